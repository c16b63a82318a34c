/*
 * Replaces the whole name index so that an interrupted write can be completed later. The new table
 * is first written to a separate file with a magic and a checksum, and then over the live index
 * under a lock. At start, finish_index_roll_forward() looks for such a file, checks it, and either
 * writes its table again or drops it. The file must be on the disk before the index is touched,
 * and may go only once the index is committed.
 */
#include <kxboard/board/index_roll.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <kxboard/board/name_index.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

constexpr char kMagic[8] = {'K', 'X', 'I', 'D', 'X', 'N', 'E', 'W'};
constexpr std::size_t kTableBytes = sizeof(USERSINDEX) * static_cast<std::size_t>(kIndexSlots);
constexpr std::size_t kFileBytes = sizeof kMagic + kTableBytes + 4;

std::uint32_t fnv1a(const unsigned char* bytes, std::size_t n, std::uint32_t sum = 2166136261u) {
    for (std::size_t i = 0; i < n; ++i) sum = (sum ^ bytes[i]) * 16777619u;
    return sum;
}

std::vector<unsigned char> file_image(const USERSINDEX* table) {
    std::vector<unsigned char> image(kFileBytes);
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    std::memcpy(image.data() + sizeof kMagic, table, kTableBytes);
    // The sum covers the magic and the table, which is everything but the last four bytes. The
    // reader has to sum the same range.
    const std::uint32_t sum = fnv1a(image.data(), kFileBytes - 4);
    for (int i = 0; i < 4; ++i) image[kFileBytes - 4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(sum >> (8 * i));
    return image;
}

// The table of a complete roll-forward at path into table; false when the
// file is short, long or its sum is wrong; error when it could not be read.
bool read_roll_forward(const std::string& path, std::vector<USERSINDEX>& table, bool& error) {
    error = false;
    dos::Stream* file = shared_open(path.c_str(), "rb", dos::SH_DENYNO);
    if (file == nullptr) {
        // A missing file is no error here: another process may have finished and removed it since
        // the caller last looked.
        error = dos::error_number() != dos::ERR_FILE_NOT_FOUND;
        return false;
    }
    // The one byte of extra room exposes a file that is too long: the read then gives kFileBytes +
    // 1 and fails the size test below.
    std::vector<unsigned char> image(kFileBytes + 1);
    const std::size_t got = dos::fread(image.data(), 1, image.size(), file);
    error = dos::ferror(file) != 0;
    dos::fclose(file);
    if (error || got != kFileBytes || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return false;
    std::uint32_t stored = 0;
    // Each byte is widened to 32 unsigned bits first, since shifting a promoted int left by 24
    // could reach its sign bit.
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t{image[kFileBytes - 4 + static_cast<std::size_t>(i)]} << (8 * i);
    if (fnv1a(image.data(), kFileBytes - 4) != stored) return false;
    table.resize(static_cast<std::size_t>(kIndexSlots));
    std::memcpy(table.data(), image.data() + sizeof kMagic, kTableBytes);
    return true;
}

}  // namespace

std::string index_roll_forward_path() { return joined_path(SYSPATH, kIndexRollForwardName); }

bool write_index_roll_forward(const std::string& path, const USERSINDEX* table) {
    const std::vector<unsigned char> image = file_image(table);
    // The "x" makes creation fail when the file exists, so a roll-forward that is still waiting is
    // not overwritten.
    dos::Stream* file = shared_open(path.c_str(), "w+bx", dos::SH_DENYWR);
    if (file == nullptr) return false;
    // Its bytes and its name on the disk before the index is touched: a
    // power cut in the write that follows finds it, whole.
    const bool written = dos::fwrite(image.data(), 1, image.size(), file) == image.size() &&
                         dos::commit(dos::fileno(file)) == 0 && dos::commit_directory_of(path.c_str()) == 0;
    if (!written) report_failure(kUnableToWrite, path.c_str());
    const bool closed = dos::fclose(file) == 0;
    // A failed close is reported only when the write succeeded, so one failure gives one report.
    if (written && !closed) report_failure(kUnableToWrite, path.c_str());
    if (written && closed) return true;
    // Reached only after the exclusive create above succeeded, so the file removed is the one this
    // call made.
    dos::remove_own_file(path.c_str());  // made by this program alone, and of no use cut short
    return false;
}

bool write_table_in_place(USERS_IDX& index, const USERSINDEX* table) {
    // No return may come between this call and let_stops_in(), or stops would stay held off.
    dos::hold_stops();
    const bool written = held_write(index.stream, table, sizeof(USERSINDEX), 1, kIndexSlots) &&
                         dos::commit(dos::fileno(index.stream)) == 0;
    dos::let_stops_in();
    return written;
}

roll_forward finish_index_roll_forward(USERS_IDX& index) {
    const std::string path = index_roll_forward_path();
    if (file_exists(path.c_str()) != 1) return roll_forward::none;
    // Another start may be finishing it at this moment: looked at again
    // under the lock, which that one holds until the file is gone.
    if (index.is_open != 1 || !index.extend(kIndexSlots)) return roll_forward::failed;
    if (!lock_records(index.stream, sizeof(USERSINDEX), 1, kIndexSlots)) {
        report_failure(kUnableToWrite, index.path);
        return roll_forward::failed;
    }
    std::vector<USERSINDEX> table;
    bool error = false;
    // Stays none when the file has gone by the time the lock is held.
    roll_forward result = roll_forward::none;
    if (read_roll_forward(path, table, error)) {
        result = write_table_in_place(index, table.data()) ? roll_forward::finished : roll_forward::failed;
        if (result == roll_forward::failed) report_failure(kUnableToWrite, index.path);
    } else if (error) {
        report_failure(kUnableToRead, path.c_str());
        result = roll_forward::failed;
    } else if (file_exists(path.c_str()) == 1) {
        result = roll_forward::discarded;
    }
    // After a failed table write the roll-forward is kept, so a later start can try again.
    if (result == roll_forward::finished || result == roll_forward::discarded) {
        if (dos::remove_own_file(path.c_str()) != 0) {
            report_failure("Unable to remove: %s", path.c_str());
            result = roll_forward::failed;
        }
    }
    unlock_records(index.stream, sizeof(USERSINDEX), 1, kIndexSlots);
    return result;
}

}  // namespace kxboard
