/*
 * Builds a sample board on disk, acts as another process on single user records, and works out the
 * records and log text that a run should leave. A test fills the board through the write methods,
 * runs the tool, then compares users() and log() with changed_record and report. Records count
 * from 1, and string slices, file reads and locks all place record n at (n - 1) * kUserSize, so a
 * locked region is exactly the record read or written.
 */
#include "tests/tool/board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tool_test {

using test_support::make_dir;
using test_support::read_file;
using test_support::write_file;

std::string patterned_user(const std::string& name, std::int16_t level, unsigned seed) {
    std::string pattern(kUserSize, '\0');
    // Pattern bytes run from 1 to 251 and are never zero, so a pattern byte that gets cleared
    // shows as a change. Byte 0 with seed 0 is 2.
    for (std::size_t i = 0; i < kUserSize; ++i) pattern[i] = static_cast<char>((i * 7 + seed * 13 + 1) % 251 + 1);
    return test_support::user_record(name, level, pattern);
}

std::int16_t level_of(const std::string& record) { return static_cast<std::int16_t>(test_support::le_i16(record, 408)); }

std::string changed_record(std::string record, std::int16_t new_level) {
    test_support::put_le16(record, 408, new_level);
    // Bit 8 is the low bit of byte 459, so the mask also clears bits 10 to 15: 0xFF becomes 0x03.
    // The loop clears bit 16 onwards with the rest of the record.
    record[459] = static_cast<char>(record[459] & 0x03);  // bits 8 and 9 of the flags stay
    for (std::size_t i = 460; i < kUserSize; ++i) record[i] = '\0';
    return record;
}

// n must be at least 1: 0 wraps to a huge offset and substr throws. One past the last record gives
// an empty string.
std::string record_at(const std::string& base, std::size_t n) { return base.substr((n - 1) * kUserSize, kUserSize); }

struct flock user_region(std::size_t n, short type) {
    return test_support::lock_region(type, static_cast<off_t>((n - 1) * kUserSize), static_cast<off_t>(kUserSize));
}

// With a SETLK command a conflicting lock returns false at once, with errno EAGAIN or EACCES,
// which raise_node_counter tells apart from other failures.
bool lock_user_record(int fd, std::size_t n, short type, int command) {
    struct flock region = user_region(n, type);
    return ::fcntl(fd, command, &region) == 0;
}

std::int16_t level_in_file(int fd, std::size_t n) {
    std::string bytes(2, '\0');
    // pread takes no lock, so the level can be watched while another process holds the record.
    if (::pread(fd, bytes.data(), 2, static_cast<off_t>((n - 1) * kUserSize + 408)) != 2) return -1;
    return static_cast<std::int16_t>(test_support::le_i16(bytes, 0));
}

std::uint32_t raise_node_counter(int fd, std::size_t n, int command) {
    // Polls without a pause until the lock is free; an error other than a conflict gives up.
    while (!lock_user_record(fd, n, F_WRLCK, command))
        if (errno != EAGAIN && errno != EACCES) return 0;
    char record[kUserSize];
    const off_t at = static_cast<off_t>((n - 1) * kUserSize);
    std::uint32_t counter = 0;
    // Read only once the lock is held, so that writing all 1024 bytes back does not undo a change
    // made by the previous holder.
    if (::pread(fd, record, kUserSize, at) == static_cast<ssize_t>(kUserSize)) {
        // Offset 410 is not a multiple of 4, so the counter is copied out rather than read through
        // a pointer.
        std::memcpy(&counter, record + 410, 4);
        ++counter;
        std::memcpy(record + 410, &counter, 4);
        if (::pwrite(fd, record, kUserSize, at) != static_cast<ssize_t>(kUserSize)) counter = 0;
    }
    // Unlocks with the command that locked: open-file-description locks and classic process locks
    // have different owners.
    if (!lock_user_record(fd, n, F_UNLCK, command)) counter = 0;
    return counter;
}

test_support::Peer node_holding(const std::string& path, std::size_t n, short type) {
    return test_support::Peer([path, n, type](test_support::Peer& self) {
        // fcntl grants a write lock only on a descriptor open for writing.
        const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
        if (fd < 0 || !lock_user_record(fd, n, type)) return 10;
        self.signal('L');
        self.wait_go();
        lock_user_record(fd, n, F_UNLCK);
        ::close(fd);
        return 0;
    });
}

bool is_wait_end(const std::string& text, std::size_t n, const std::string& path) {
    const std::string head = "kx_grd10: Waited ";
    const std::string tail = " s for record " + std::to_string(n) + " of " + path + "\n";
    // Equal sizes are refused too, so at least one character stands between head and tail; "Waited
    // 12 s" leaves "12" for the digit check.
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string seconds = text.substr(head.size(), text.size() - head.size() - tail.size());
    return seconds.find_first_not_of("0123456789") == std::string::npos;
}

bool give_to_unprivileged(const std::string& dir) {
    if (::getuid() != 0 || ::lchown(dir.c_str(), 65534, 65534) != 0) return false;
    // lchown changes a symbolic link itself, not its target, so a link cannot carry the change
    // outside dir.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return false;
    return true;
}

// Writes neither users nor configuration, so a test can leave either out.
Board::Board() {
    make_dir(file("bbs/MWORK"));
    write_sysdat1("Test Board");
}

std::string Board::dos_upper() const { return upper(dos()); }

void Board::write_sysdat1(const std::string& board_name) {
    std::string record(kSysdat1Size, '\x5A');
    // The field fills bytes 81 to 121; "Test Board" is followed by 31 NULs, and the filler around
    // it stays 0x5A.
    std::string field(41, '\0');
    field.replace(0, board_name.size() < 41 ? board_name.size() : 41, board_name);
    record.replace(81, 41, field);
    write_file(file("bbs/SYSDAT1.DAT"), record);
}

void Board::write_users(const std::string& bytes) { write_file(users_path(), bytes); }

void Board::write_users(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    write_users(bytes);
}

std::string Board::users() const { return read_file(users_path()); }

void Board::write_config(const std::string& text) { write_file(file("KX_GRD10.CFG"), text); }

void Board::write_config(const std::string& path, const std::string& old_level, const std::string& new_level) {
    write_config(path + "\r\n" + old_level + "\r\n" + new_level + "\r\n");
}

std::string Board::log() const { return read_file(file("KX_GRD10.LOG")); }

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> entries;
    std::error_code error;
    // With an error code, a failed open or step ends the loop instead of throwing, so a missing
    // dir gives an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string entry = std::filesystem::relative(it->path(), dir, error).string();
        if (it->is_regular_file(error)) entry += " " + std::to_string(it->file_size(error));
        entries.push_back(entry);
    }
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool is_lock_notice(const std::string& text, std::size_t n, const std::string& path) {
    const std::string head = "Waiting: record " + std::to_string(n) + " of ";
    const std::string tail = " is locked by another process";
    // The lower bound keeps head and tail from overlapping and the length below from wrapping.
    if (text.size() > 80 || text.size() < head.size() + tail.size()) return false;
    if (text.compare(0, head.size(), head) != 0 || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string shown = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (shown == path) return true;
    if (shown.size() < 3) return false;
    const std::string end = shown.substr(3);
    // What follows the dots must be a shorter end of path: "...USERS.DAT" fits any longer path
    // ending in USERS.DAT.
    return shown.rfind("...", 0) == 0 && path.size() > end.size() &&
           path.compare(path.size() - end.size(), end.size(), end) == 0;
}

std::string date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The width pads with a space but never cuts: month 3 and day 7 give " 3/ 7/", then all four
    // digits of the year.
    std::snprintf(text, sizeof text, "%2d/%2d/%2d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    return text;
}

std::string report_row(const std::string& name, int old_level, int new_level) {
    char levels[64];
    std::snprintf(levels, sizeof levels, "   %d    %9d\r\n", old_level, new_level);
    std::string row = name;
    // A name of 28 characters or more is kept whole and pushes the levels to the right.
    if (row.size() < 28) row.append(28 - row.size(), ' ');
    return row + levels;
}

std::string report(const std::string& board_name, const std::string& date, const std::vector<std::string>& rows) {
    const std::string rule(57, '-');
    std::string text = "\r\n\r\n\r\n" + board_name + " Change Security Level Report: " + date + "\r\n";
    text += rule + "\r\n\r\n";
    text += "User Name                  Old Level     New Level\r\n";
    text += rule + "\r\n";
    for (const std::string& row : rows) text += row;
    text += std::string(55, '*');
    return text;
}

std::string mask_dates(std::string log, const std::vector<std::string>& dates) {
    for (const std::string& date : dates) {
        const std::string heading = "Report: " + date + "\r\n";
        // Resumes at the replacement, which no longer holds the date, so the search moves on to
        // the next heading.
        for (std::size_t at = log.find(heading); at != std::string::npos; at = log.find(heading, at))
            log.replace(at, heading.size(), "Report: <DATE>\r\n");
    }
    return log;
}

}  // namespace tool_test
