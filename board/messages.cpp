/*
 * Opens or creates a conference's files under SYSPATH, and runs the halving and forward-scan
 * templates on the real header type, MNNNN_HDR.
 */
#include <kxboard/board/messages.h>

#include <string>

#include <kxboard/board/message_search.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

dos::Stream* open_message_file(std::int16_t conference, const char* extension) {
    const std::string path = joined_path(SYSPATH, message_file_name(conference, extension).c_str());
    // A longer path is reported whole and never opened, as for record files.
    if (path.size() <= kMaxPath)
        if (dos::Stream* stream = open_or_create(path.c_str())) return stream;
    // Both failures arrive here: a path over kMaxPath skips the open, and a null stream falls
    // through the inner if.
    datafile_error(kUnableToOpen, path.c_str());
    return nullptr;
}

std::int32_t find_message(MNNNN_HDR& file, std::int32_t number) { return message_search::find_message(file, number); }

std::int32_t find_message_from(MNNNN_HDR& file, std::int32_t number) {
    return message_search::find_message_from(file, number);
}

// Halving serves number alone; secondary is compared header by header from there, so an absent
// value costs reads to the last header.
std::int32_t find_message_with(MNNNN_HDR& file, std::int32_t secondary, std::int32_t number) {
    return message_search::find_message_with(file, secondary, number);
}

}  // namespace kxboard
