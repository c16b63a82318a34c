// A sample board for the tool's end-to-end tests, built byte by byte in a
// temporary directory: the board under <root>/bbs (SYSDAT1.DAT, MWORK),
// KX_GRD10.CFG and KX_GRD10.LOG in <root>, where the tool runs.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tool_test {

inline constexpr std::size_t kUserSize = 1024;
inline constexpr std::size_t kSysdat1Size = 4096;

// A user record: the name and its NUL, the level at 408, every other byte
// a pattern drawn from seed, so that any byte the tool touches shows.
std::string patterned_user(const std::string& name, std::int16_t level, unsigned seed = 0);
std::int16_t level_of(const std::string& record);
// The record as the tool writes it back: the new level, flag bits 10..79
// cleared, bytes 468..1023 zero.
std::string changed_record(std::string record, std::int16_t new_level);
// Record n (from 1) of a user base.
std::string record_at(const std::string& base, std::size_t n);

// Exactly the 1024 bytes of user record n, as a region of type for fcntl;
// and that region set (or tested) on fd with command, as a node would.
struct flock user_region(std::size_t n, short type);
bool lock_user_record(int fd, std::size_t n, short type, int command = F_OFD_SETLK);
// The security level of record n as it is in the file now; -1 when unread.
std::int16_t level_in_file(int fd, std::size_t n);
// A node's change of record n: under its own lock (command: F_OFD_SETLK or
// the classic F_SETLK), waited for, it raises the counter in bytes 410..413,
// which the tool leaves alone, and writes the whole record back. The new
// counter, or 0 when a call failed.
std::uint32_t raise_node_counter(int fd, std::size_t n, int command);
// A node process that takes a lock of type on user record n of path (on a
// descriptor opened for reading only for a read lock), signals 'L' once it
// holds it, and lets go at the test's go(): a test that needs the tool to
// wait releases the lock once it has seen the tool waiting, never after a
// time, which a loaded machine may let pass before the tool gets there.
test_support::Peer node_holding(const std::string& path, std::size_t n, short type);

class Board {
public:
    Board();

    const std::string& root() const { return root_.path(); }
    std::string file(const std::string& name) const { return root_.file(name); }
    // <root>/bbs as a DOS path, without a final backslash.
    std::string dos() const { return root_.dos() + "\\bbs"; }
    // The DOS path upper-cased, as the toolkit reports paths.
    std::string dos_upper() const;
    std::string root_dos() const { return root_.dos(); }

    std::string users_path() const { return file("bbs/MWORK/USERS.DAT"); }
    void write_sysdat1(const std::string& board_name);
    void write_users(const std::string& bytes);
    void write_users(const std::vector<std::string>& records);
    std::string users() const;
    // "<system path>\r\n<old>\r\n<new>\r\n".
    void write_config(const std::string& text);
    void write_config(const std::string& path, const std::string& old_level, const std::string& new_level);
    // The configuration most tests run: this board, users at level 10 to 20.
    void write_config_10_to_20() { write_config(dos(), "10", "20"); }
    std::string log() const;

private:
    test_support::TempDir root_;
};

// Gives dir and everything under it to the unprivileged user 65534 that
// RunOptions::unprivileged runs as; false when that cannot be done (the
// tests are not root).
bool give_to_unprivileged(const std::string& dir);

// Every file and directory under dir, relative, sorted, with file sizes.
std::vector<std::string> tree(const std::string& dir);

using test_support::upper;

// True when text is the tool's notice of a wait for record n of path:
// "Waiting: record n of PATH is locked by another process" in at most 80
// characters, the path whole or, when it would not fit, "..." and its end.
bool is_lock_notice(const std::string& text, std::size_t n, const std::string& path);

// True when text is the line that ends a wait for record n of path told
// on standard error: "kx_grd10: Waited S s for record n of PATH\n", S
// whole seconds.
bool is_wait_end(const std::string& text, std::size_t n, const std::string& path);

// ---------------------------------------------------------------- the log

// The heading's date for now, "%2d/%2d/%2d" of month, day and year.
std::string date_today();

// A run's report as the tool writes it, CR LF line ends, with date in the
// heading.
std::string report_row(const std::string& name, int old_level, int new_level);
std::string report(const std::string& board_name, const std::string& date, const std::vector<std::string>& rows);

// Replaces the heading dates that are one of dates with "<DATE>", so that a
// log written around midnight still compares.
std::string mask_dates(std::string log, const std::vector<std::string>& dates);

}  // namespace tool_test
