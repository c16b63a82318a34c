#include <kxboard/toolkit/file_copy.h>

#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/locked_io.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

// Moves length bytes from source to destination in blocks of kCopyBlock,
// each under its region locks. False at the first block that fails.
bool copy_blocks(void* buffer, std::int32_t length, dos::Stream* source, dos::Stream* destination) {
    while (length > 0) {
        const auto block = static_cast<std::uint16_t>(length < kCopyBlock ? length : kCopyBlock);
        if (locked_read(buffer, block, 1, source) != 1) return false;
        if (locked_write(buffer, block, 1, destination) != 1) return false;
        length -= block;
    }
    return true;
}

}  // namespace

int copy_file(const char* source_path, const char* destination_path) {
    void* buffer = dos::malloc(kCopyBlock);
    if (buffer == nullptr) return -1;
    dos::Stream* source = shared_open(source_path, "rb", dos::SH_DENYWR);
    if (source == nullptr) {
        dos::free(buffer);
        return -1;
    }
    std::uint16_t date = 0, time = 0;
    const bool stamp_known = dos::getftime(dos::fileno(source), &date, &time) == 0;
    // Opening the destination empties it: a name for the source's own file
    // would lose the source before a byte of it was read.
    if (dos::same_file(dos::fileno(source), destination_path) != 0) {
        dos::fclose(source);
        dos::free(buffer);
        return -1;
    }
    dos::Stream* destination = shared_open(destination_path, "wb", dos::SH_DENYWR);
    if (destination == nullptr) {
        dos::fclose(source);
        dos::free(buffer);
        return -1;
    }
    const std::int32_t length = file_length(source);
    // Room for the whole copy before its first block: on ext4 it keeps
    // 61440-byte writes as fast as 65536-byte ones. A hint; the copy is the
    // same without it.
    if (length > 0) dos::reserve_space(dos::fileno(destination), static_cast<std::uint32_t>(length));
    if (length < 0 || !copy_blocks(buffer, length, source, destination)) {
        dos::free(buffer);
        dos::fclose(source);
        dos::fclose(destination);
        return -1;
    }
    bool complete = dos::fflush(destination) == 0;
    complete = stamp_known && dos::setftime(dos::fileno(destination), date, time) == 0 && complete;
    if (dos::fclose(destination) != 0) complete = false;
    dos::fclose(source);
    dos::free(buffer);
    return complete ? 0 : -1;
}

}  // namespace kxboard
