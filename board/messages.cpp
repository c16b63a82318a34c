#include "board/messages.h"

#include <cstdio>
#include <string>

#include "board/message_search.h"
#include "toolkit/share.h"

dos::Stream* open_message_file(std::int16_t conference, const char* extension) {
    char number[8];  // "%04d" of a 16-bit number is at most 6 characters
    std::snprintf(number, sizeof number, "%04d", conference);
    const std::string name = std::string("MWORK\\M") + number + "." + extension;

    const std::string path = joined_path(SYSPATH, name.c_str());
    // A longer path is reported whole and never opened, as for record files.
    if (path.size() <= kMaxPath)
        if (dos::Stream* stream = open_or_create(path.c_str())) return stream;
    datafile_error(kUnableToOpen, path.c_str());
    return nullptr;
}

std::int32_t find_message(MNNNN_HDR& file, std::int32_t number) { return message_search::find_message(file, number); }

std::int32_t find_message_from(MNNNN_HDR& file, std::int32_t number) {
    return message_search::find_message_from(file, number);
}

std::int32_t find_message_with(MNNNN_HDR& file, std::int32_t secondary, std::int32_t number) {
    return message_search::find_message_with(file, secondary, number);
}
