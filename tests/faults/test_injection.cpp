// Every system call on the path of the tool and of the record-file
// operations, broken in turn: interrupted, cut short, failing with EIO or
// ENOSPC, or a lock that never comes. The cases are generated from the
// calls a clean run makes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <kxboard/board/counters.h>
#include <kxboard/board/messages.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/whoson.h>
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/faults/harness.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/config.h"
#include "tool/journal.h"
#include "tool/run.h"
#include "tool/screen.h"
#include "tool/undo.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/locked_io.h>
#include <kxboard/toolkit/reader.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace faults {
namespace {

using test_support::dos_of;
using test_support::make_dir;
using test_support::write_file;

// Runs each case and reports the rules it breaks; the number of cases
// whose faults were all applied (a case whose path changed before reaching
// its call is left out).
// A case whose fault was not applied says nothing: at least 9 in 10 of
// the single-fault cases of each system call must fire, so that a change
// that takes most faults off the path fails here.
struct Tally {
    int cases = 0;
    int fired = 0;
};

int run_cases(const Scenario& scenario, const Reference& reference, const std::vector<Injection>& cases,
              const std::string& root, std::map<std::string, Tally>* by_call = nullptr) {
    int fired = 0;
    for (const Injection& injection : cases) {
        const Outcome faulty = run(scenario, &injection, root);
        if (by_call != nullptr) ++(*by_call)[name_of(injection.entry)].cases;
        if (!faulty.fired) continue;
        if (by_call != nullptr) ++(*by_call)[name_of(injection.entry)].fired;
        ++fired;
        for (const std::string& v : violations(scenario, injection, reference, faulty))
            ADD_FAILURE() << scenario.name << ", " << injection.describe() << ": " << v;
    }
    return fired;
}

// The board's directory is spelled as its upper-cased DOS path asks for it:
// every run of the scenario makes the same calls, whatever its neighbours
// do in /tmp meanwhile.
void expect_every_fault_handled(const Scenario& scenario) {
    test_support::TempDir dir{test_support::Spelling::capitals};
    const std::string root = dir.file("b");
    const Reference reference = clean_runs(scenario, root);
    const Outcome& clean = reference.clean;
    ASSERT_EQ(clean.status, 0) << scenario.name << ": the clean run failed: " << clean.out;
    const std::vector<Injection> singles = cases_for(clean.counts);
    const std::vector<Injection> pairs = pair_cases_for(clean.counts);
    int calls = 0;
    for (int c : clean.counts) calls += c;
    for (const auto& [file, bytes] : scenario.clean_files) {
        const auto found = clean.after.find(file);
        ASSERT_NE(found, clean.after.end()) << scenario.name << ": the clean run left no " << file;
        EXPECT_TRUE(found->second == bytes) << scenario.name << ": the clean run's " << file << " is not as expected";
    }
    std::map<std::string, Tally> by_call;
    const int fired = run_cases(scenario, reference, singles, root, &by_call);
    const int fired_pairs = run_cases(scenario, reference, pairs, root);
    for (const auto& [call, tally] : by_call)
        EXPECT_GE(tally.fired * 10, tally.cases * 9)
            << scenario.name << ": only " << tally.fired << " of " << tally.cases << " faults of " << call << " fired";
    EXPECT_GT(fired, 0);
    EXPECT_GE(fired_pairs * 5, static_cast<int>(pairs.size())) << scenario.name << ": pairs fired";
    std::printf("%s: %d system calls on the path, %zu single-fault cases (%d injected), %zu pair cases (%d injected)\n",
                scenario.name.c_str(), calls, singles.size(), fired, pairs.size(), fired_pairs);
    ::testing::Test::RecordProperty("calls", calls);
    ::testing::Test::RecordProperty("injected", fired);
    ::testing::Test::RecordProperty("injected_pairs", fired_pairs);
}

// ---------------------------------------------------------------- the tool

void tool_board(const std::string& root) {
    make_dir(root + "/bbs/MWORK");
    std::string sysdat1(tool_test::kSysdat1Size, '\x5A');
    sysdat1.replace(81, 12, std::string("Fault Board\0", 12));
    write_file(root + "/bbs/SYSDAT1.DAT", sysdat1);
    std::string users;
    const int levels[] = {10, 20, 10, 11, 10};
    for (int n = 0; n < 5; ++n) users += tool_test::patterned_user("User " + std::to_string(n + 1), static_cast<std::int16_t>(levels[n]), static_cast<unsigned>(n));
    write_file(root + "/bbs/MWORK/USERS.DAT", users);
    write_file(root + "/KX_GRD10.CFG", dos_of(root) + "\\bbs\r\n10\r\n30\r\n");
    write_file(root + "/KX_GRD10.LOG", "an earlier report\r\n");
}

int tool_run() {
    read_config();
    if (!toolkit_startup()) return 1;
    return change_levels();
}

Scenario level_change() {
    Scenario s;
    s.name = "level change";
    s.setup = tool_board;
    s.body = tool_run;
    s.record_files = {{"bbs/MWORK/USERS.DAT", tool_test::kUserSize}, {"bbs/SYSDAT1.DAT", tool_test::kSysdat1Size}};
    s.appended_files = {"KX_GRD10.LOG", "KX_GRD10.UND"};
    s.failure_statuses = {1, 255};
    s.messages.push_back("Can't open KX_GRD10.CFG!");
    s.messages.push_back("Not enough lines in KX_GRD10.CFG!");
    s.messages.push_back("Can't open KX_GRD10.LOG!");
    s.messages.push_back("Can't open KX_GRD10.UND!");
    s.messages.push_back("Can't write KX_GRD10.UND!");
    s.messages.push_back("KX_GRD10.UND is in use by another kx_grd10 in this directory: nothing was changed.");
    // The journal's run line and its ended line hold the time of day: runs
    // a second apart differ there and nowhere else.
    s.normalize = [](faults::Files& files) {
        const auto journal = files.find("KX_GRD10.UND");
        if (journal == files.end()) return;
        std::string& text = journal->second;
        for (const std::string line : {"run 1 ", "ended 1 "})
            for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                if (at + line.size() + 19 <= text.size()) text.replace(at + line.size(), 19, "<DATE AND TIME>    ");
    };
    // 255: the run completed but the log is not whole; every user was changed.
    // 1: the run stopped at its failure; no record after one it left
    // unchanged was changed.
    s.check_failure = [](const Outcome& clean, const Outcome& faulty, std::vector<std::string>& found) {
        const std::string& done = clean.after.at("bbs/MWORK/USERS.DAT");
        const std::string& users = faulty.after.at("bbs/MWORK/USERS.DAT");
        if (faulty.status == 255 && users != done) found.push_back("status 255, but not every user was changed");
        if (faulty.status != 1) return;
        const std::string& old = faulty.before.at("bbs/MWORK/USERS.DAT");
        const std::size_t size = tool_test::kUserSize;
        bool left_one = false;
        for (std::size_t at = 0; at + size <= done.size(); at += size) {
            if (done.compare(at, size, old, at, size) == 0) continue;  // not one the run changes
            const bool changed = users.compare(at, size, done, at, size) == 0;
            if (changed && left_one)
                found.push_back("status 1, but record " + std::to_string(at / size + 1) +
                                " was changed after an earlier one was left");
            left_one = left_one || !changed;
        }
    };
    return s;
}

TEST(FaultInjection, LevelChangeRun) { expect_every_fault_handled(level_change()); }

// Whether fd is open on a file whose name ends in name.
bool names(int fd, const char* name) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const std::size_t length = std::strlen(name);
    return static_cast<std::size_t>(n) >= length && std::strcmp(target + n - length, name) == 0;
}

decltype(dos::sys::table.close) g_next_close = nullptr;
decltype(dos::sys::table.pwrite) g_next_pwrite = nullptr;

// The journal's close fails, after closing, and nothing else does: the run
// changed every user but cannot say its journal is whole.
TEST(JournalFault, AFailedCloseOfTheJournalAloneFailsTheRun) {
    Scenario s = level_change();
    s.body = [] {
        g_next_close = dos::sys::table.close;
        dos::sys::table.close = [](int fd) {
            const bool journal = names(fd, "/KX_GRD10.UND");
            const int rc = g_next_close(fd);
            if (!journal || rc != 0) return rc;
            errno = EIO;
            return -1;
        };
        return tool_run();
    };
    test_support::TempDir dir{test_support::Spelling::capitals};
    const Outcome clean = run(level_change(), nullptr, dir.file("b"));
    ASSERT_EQ(clean.status, 0);
    const Outcome faulty = run(s, nullptr, dir.file("b"));
    EXPECT_EQ(faulty.status, 1);
    EXPECT_EQ(faulty.out, "Can't write KX_GRD10.UND!\n");
    EXPECT_EQ(faulty.after.at("bbs/MWORK/USERS.DAT"), clean.after.at("bbs/MWORK/USERS.DAT"));
}

// A board after a run from 10 to 30 over records 1, 3 and 5, with its
// journal, as the tool writes them.
void board_after_run(const std::string& root) {
    tool_board(root);
    std::string users = test_support::read_file(root + "/bbs/MWORK/USERS.DAT");
    std::string journal = journal_run_line(1, "2026-12-24 06:40:12", 10, 30, (dos_of(root) + "\\bbs\\").c_str());
    for (const std::size_t n : {1u, 3u, 5u}) {
        USERSDATA user;
        std::memcpy(&user, users.data() + (n - 1) * sizeof user, sizeof user);
        journal += journal_record_line(static_cast<std::int32_t>(n), user, 30);
        user.security_level = 30;
        prepare_user_record(user);
        users.replace((n - 1) * sizeof user, sizeof user, reinterpret_cast<const char*>(&user), sizeof user);
    }
    write_file(root + "/bbs/MWORK/USERS.DAT", users);
    write_file(root + "/KX_GRD10.UND", journal);
}

// A stop asked for while the undo writes its first record back (not while
// it waits for a lock) ends it before the next record.
TEST(JournalFault, AStopBetweenRecordsOfTheUndoEndsItThere) {
    Scenario s = level_change();
    s.setup = board_after_run;
    s.normalize = nullptr;
    s.body = [] {
        g_next_pwrite = dos::sys::table.pwrite;
        dos::sys::table.pwrite = [](int fd, const void* buffer, size_t n, off_t offset) {
            const ssize_t rc = g_next_pwrite(fd, buffer, n, offset);
            if (n == tool_test::kUserSize && names(fd, "/USERS.DAT")) ::raise(SIGTERM);
            return rc;
        };
        return static_cast<int>(undo_last_run(false));
    };
    test_support::TempDir dir{test_support::Spelling::capitals};
    const Outcome stopped = run(s, nullptr, dir.file("b"));
    EXPECT_EQ(stopped.status, 128 + SIGTERM);
    EXPECT_EQ(stopped.out, "Stopped by signal 15: 1 of 3 user records visited\n");
    const std::string& before = stopped.before.at("bbs/MWORK/USERS.DAT");
    const std::string& after = stopped.after.at("bbs/MWORK/USERS.DAT");
    const std::size_t size = tool_test::kUserSize;
    test_support::TempDir fresh{test_support::Spelling::capitals};
    tool_board(fresh.file("b"));
    const std::string original = test_support::read_file(fresh.file("b/bbs/MWORK/USERS.DAT"));
    EXPECT_NE(before.substr(0, size), original.substr(0, size));
    EXPECT_EQ(after.substr(0, size), original.substr(0, size)) << "record 1 restored";
    EXPECT_EQ(after.substr(size), before.substr(size)) << "no other record touched";
    EXPECT_EQ(stopped.after.at("KX_GRD10.UND"), stopped.before.at("KX_GRD10.UND"));
}

// ---------------------------------------------------------------- record files

void users_only(const std::string& root) {
    make_dir(root + "/bbs/MWORK");
    std::string users;
    for (int n = 0; n < 3; ++n) users += tool_test::patterned_user("User " + std::to_string(n + 1), 10, static_cast<unsigned>(n));
    write_file(root + "/bbs/MWORK/USERS.DAT", users);
}

// As a program built on the toolkit starts: sharing support detected, so
// that every transfer locks, and SYSPATH the board under the current
// directory.
void set_syspath() {
    detect_share();
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    const std::string path = dos_of(cwd) + "\\bbs\\";
    std::snprintf(SYSPATH, sizeof SYSPATH, "%s", path.c_str());
}

TEST(FaultInjection, RecordReadWriteAndUpdate) {
    Scenario s;
    s.name = "record transfers";
    s.setup = users_only;
    s.body = [] {
        set_syspath();
        users.open_standard();
        users.read(2);
        if (users.record.security_level != 10) return 3;
        users.record.security_level = 99;
        users.write(2);
        static_cast<void>(users.update(3, [](USERSDATA& r) {
            r.security_level = 77;
            return true;
        }));
        users.record.security_level = 55;
        users.write(4);  // appended
        users.close();
        return 0;
    };
    s.record_files = {{"bbs/MWORK/USERS.DAT", tool_test::kUserSize}};
    // Record 2 at 99, record 3 at 77, and record 3's bytes at 55 appended.
    s.clean_files["bbs/MWORK/USERS.DAT"] = tool_test::patterned_user("User 1", 10, 0) +
                                           tool_test::patterned_user("User 2", 99, 1) +
                                           tool_test::patterned_user("User 3", 77, 2) +
                                           tool_test::patterned_user("User 3", 55, 2);
    expect_every_fault_handled(s);
}

TEST(FaultInjection, DefaultRecords) {
    Scenario s;
    s.name = "default records";
    s.setup = [](const std::string& root) { make_dir(root + "/bbs/NODE1"); };
    s.body = [] {
        set_syspath();
        const std::string node_dir = std::string(SYSPATH) + "NODE1";
        if (!set_nodepath(node_dir.c_str())) return 3;
        const bool made = sysdat1.create_default() && sysdat2.create_default() && node.create_default();
        return made ? 0 : 4;
    };
    s.failure_statuses = {1, 4};
    s.record_files = {{"bbs/SYSDAT1.DAT", 4096}, {"bbs/NODE1/SYSDAT2.DAT", 256}, {"bbs/NODE1/NODE.DAT", 4096}};
    expect_every_fault_handled(s);
}

// ---------------------------------------------------------------- name index and counters

constexpr std::size_t kSlots = 65521;
constexpr std::size_t kSlotSize = 65;

// An index slot holding name for user number.
void put_entry(std::string& index, const std::string& name, int number) {
    std::size_t slot = static_cast<std::size_t>(name_hash(name.c_str()));
    while (index[slot * kSlotSize] != '\0') slot = (slot + 1) % kSlots;
    std::string entry(kSlotSize, '\0');
    entry.replace(0, name.size(), name);
    test_support::put_le16(entry, 61, number);
    index.replace(slot * kSlotSize, kSlotSize, entry);
}

// USERS.IDX with two names, whole (65521 slots) or cut after its last
// entry (slots beyond the end read as free); ALIAS.IDX empty.
// The bytes are made once: every run of a case writes them again.
const std::string& index_bytes(bool whole_index) {
    static const std::string whole = [] {
        std::string index(kSlots * kSlotSize, '\0');
        put_entry(index, "User 1", 1);
        put_entry(index, "User 2", 2);
        return index;
    }();
    static const std::string cut = whole.substr(0, whole.find_last_not_of('\0') / kSlotSize * kSlotSize + kSlotSize);
    return whole_index ? whole : cut;
}

void indexed_board(const std::string& root, bool whole_index) {
    users_only(root);
    write_file(root + "/bbs/MWORK/USERS.IDX", index_bytes(whole_index));
    write_file(root + "/bbs/MWORK/ALIAS.IDX", "");
    write_file(root + "/bbs/MWORK/USERS.SPM", std::string(13 * 2, '\0'));
}

void open_board_files() {
    set_syspath();
    usersidx.open_standard(0);
    aliasidx.open_standard(1);
    users.open_standard();
    usersspm.open_standard();
    mconf_count = 3;
}

TEST(FaultInjection, NameIndex) {
    Scenario s;
    s.name = "name index";
    s.setup = [](const std::string& root) { indexed_board(root, true); };
    s.body = [] {
        open_board_files();
        if (usersidx.add("User 3", 3) == 0) return 5;
        if (usersidx.rename("User 1", "First User") == 0) return 5;
        if (usersidx.find("User 2") == 0 || usersidx.find("First User") == 0) return 6;
        if (user_number("User 3") != 3) return 6;
        return 0;
    };
    s.failure_statuses = {1, 5, 6};
    s.record_files = {{"bbs/MWORK/USERS.IDX", kSlotSize}};
    expect_every_fault_handled(s);
}

Scenario message_counters() {
    Scenario s;
    s.name = "message counters";
    s.setup = [](const std::string& root) { indexed_board(root, false); };
    s.body = [] {
        open_board_files();
        count_message("User 1", "User 2", 2);
        adjust_message_count("User 2", 3, 5);
        adjust_conference_counts(1, 2);
        return 0;
    };
    s.record_files = {{"bbs/MWORK/USERS.DAT", tool_test::kUserSize}, {"bbs/MWORK/USERS.SPM", 13}};
    return s;
}

TEST(FaultInjection, MessageCounters) { expect_every_fault_handled(message_counters()); }

// ---------------------------------------------------------------- headers and who's-on

std::string header(std::int32_t number) {
    std::string h(1024, '\x11');
    for (int i = 0; i < 4; ++i) h[303 + i] = static_cast<char>((static_cast<std::uint32_t>(number) >> (8 * i)) & 0xFF);
    return h;
}

TEST(FaultInjection, MessageHeaders) {
    Scenario s;
    s.name = "message headers";
    s.setup = [](const std::string& root) {
        make_dir(root + "/bbs/MWORK");
        std::string headers;
        for (int n = 1; n <= 40; ++n) headers += header(n * 10);
        write_file(root + "/bbs/MWORK/M0007.HDR", headers);
        write_file(root + "/bbs/MWORK/M0007.TXT", "message text");
    };
    s.body = [] {
        set_syspath();
        mhdr.open_standard(7);
        if (find_message(mhdr, 250) != 25 || find_message_from(mhdr, 255) != 26) return 5;
        dos::Stream* text = open_message_file(7, "TXT");  // kept as it is
        dos::Stream* fresh = open_message_file(7, "IDX");  // created empty
        if (text == nullptr || fresh == nullptr) return 6;
        dos::fclose(text);
        dos::fclose(fresh);
        return 0;
    };
    s.failure_statuses = {1, 5, 6};
    s.record_files = {{"bbs/MWORK/M0007.HDR", 1024}, {"bbs/MWORK/M0007.TXT", 12}};
    expect_every_fault_handled(s);
}

Scenario whos_on_queue() {
    Scenario s;
    s.name = "who's-on queue";
    s.setup = [](const std::string& root) {
        make_dir(root + "/bbs/MWORK");
        write_file(root + "/bbs/MWORK/WHOSON.DAT", std::string(2 * 4096, '\0'));
    };
    s.body = [] {
        set_syspath();
        whoson.open_standard();
        if (!step()) return 0;
        if (whoson_puts(whoson, 2, "hello") != 5) return 5;
        if (!step()) return 0;
        if (whoson_putc(whoson, 2, '!') != 1) return 5;
        if (!step()) return 0;
        if (whoson_getc(whoson, 2) != 'h' || whoson_has_data(whoson, 2) != 1) return 6;
        whoson.close();
        return 0;
    };
    s.failure_statuses = {1, 5, 6};
    s.record_files = {{"bbs/MWORK/WHOSON.DAT", 4096}};
    s.steps = 3;
    return s;
}

TEST(FaultInjection, WhosOnQueue) { expect_every_fault_handled(whos_on_queue()); }

// ---------------------------------------------------------------- a write that stops partway

// On each record write of the path in turn, a write that moves half the
// record and whose continuation fails: the record is written again whole
// and its change is applied once, so the run ends exactly as the clean run
// (status, output, every byte of every file).
void expect_torn_writes_mended(const Scenario& scenario) {
    test_support::TempDir dir{test_support::Spelling::capitals};
    const std::string root = dir.file("b");
    const Reference reference = clean_runs(scenario, root);
    const Outcome& clean = reference.clean;
    ASSERT_EQ(clean.status, 0) << scenario.name << ": the clean run failed: " << clean.out;
    const int writes = clean.counts[static_cast<std::size_t>(Entry::pwrite)];
    int fired = 0;
    for (int n = 1; n <= writes; ++n) {
        const Injection injection{Entry::pwrite, n, Fault::short_transfer, true, Entry::pwrite, Fault::eio};
        const Outcome faulty = run(scenario, &injection, root);
        if (!faulty.fired) continue;
        ++fired;
        EXPECT_EQ(faulty.status, clean.status) << injection.describe() << ": " << faulty.out;
        EXPECT_EQ(faulty.out, clean.out) << injection.describe();
        for (const auto& [path, bytes] : clean.after) {
            const auto found = faulty.after.find(path);
            EXPECT_TRUE(found != faulty.after.end() && found->second == bytes)
                << injection.describe() << ": " << path << " differs from the clean run";
        }
    }
    EXPECT_GT(fired, 0);
}

// The level change finds the level it wrote: without the fix the run
// skipped the report row and left the record torn.
TEST(TornWrite, LevelChangeEndsAsTheCleanRun) { expect_torn_writes_mended(level_change()); }
// A take applied twice skips a byte of the queue.
TEST(TornWrite, WhosOnPutsAndTakeEndAsTheCleanRun) { expect_torn_writes_mended(whos_on_queue()); }
// A count applied twice counts a message twice.
TEST(TornWrite, CountersEndAsTheCleanRun) { expect_torn_writes_mended(message_counters()); }

// In the run under test, over the counting wrappers: the write of user
// record 3 moves half of it and fails there, and its descriptor then fails
// every transfer, as a handle a file server dropped; the tool must open the
// file again. At that open, at_reopen runs.
struct LostHandle {
    int fd = -1;
    bool torn = false;
    std::function<void()> at_reopen;
};
LostHandle g_lost;
dos::sys::Table g_under;
constexpr off_t kLostRecordOffset = 2 * tool_test::kUserSize;

ssize_t lost_pwrite(int fd, const void* buffer, std::size_t n, off_t offset) {
    if (!g_lost.torn && offset == kLostRecordOffset && n == tool_test::kUserSize) {
        g_lost.torn = true;
        g_lost.fd = fd;
        return g_under.pwrite(fd, buffer, n / 2, offset);
    }
    if (g_lost.torn && fd == g_lost.fd) {
        errno = EIO;
        return -1;
    }
    return g_under.pwrite(fd, buffer, n, offset);
}
ssize_t lost_pread(int fd, void* buffer, std::size_t n, off_t offset) {
    if (g_lost.torn && fd == g_lost.fd) {
        errno = EIO;
        return -1;
    }
    return g_under.pread(fd, buffer, n, offset);
}
int lost_open(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if (g_lost.torn && g_lost.at_reopen) std::exchange(g_lost.at_reopen, nullptr)();
    return g_under.open(dir, path, flags, mode, resolve);
}
int lost_close(int fd) {
    if (fd == g_lost.fd) g_lost.fd = -1;
    return g_under.close(fd);
}

// The level change over a handle lost in mid-record: the tool reads the
// record back under a new lock. Finding its own write in part, it writes
// the record whole and the run ends as the clean one; finding a peer's
// write (a separate process wrote the record meanwhile), it keeps it and
// ends with "Unable to write" and status 1, without a report row for it.
TEST(TornWrite, LevelChangeOverALostHandleReadsTheRecordBack) {
    for (const bool peer_writes : {false, true}) {
        SCOPED_TRACE(peer_writes ? "a peer wrote the record" : "no peer");
        test_support::TempDir dir{test_support::Spelling::capitals};
        const std::string root = dir.file("b");
        Scenario s = level_change();
        const Reference reference = clean_runs(s, root);
        ASSERT_EQ(reference.clean.status, 0);
        const std::string peer = tool_test::patterned_user("Peer", 55, 9);
        const std::string users_path = root + "/bbs/MWORK/USERS.DAT";
        test_support::Peer node([&](test_support::Peer& self) {
            if (self.wait_go() != 'w') return 0;
            const int fd = ::open(users_path.c_str(), O_RDWR);
            struct flock region = tool_test::user_region(3, F_WRLCK);
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &region) != 0) return 1;
            if (::pwrite(fd, peer.data(), peer.size(), kLostRecordOffset) != static_cast<ssize_t>(peer.size())) return 2;
            ::close(fd);
            self.signal('w');
            return 0;
        });
        s.body = [&node, peer_writes] {
            g_under = dos::sys::table;
            g_lost = LostHandle{};
            if (peer_writes)
                g_lost.at_reopen = [&node] {
                    node.go('w');
                    node.wait_signal();
                };
            dos::sys::table.pwrite = lost_pwrite;
            dos::sys::table.pread = lost_pread;
            dos::sys::table.open = lost_open;
            dos::sys::table.close = lost_close;
            watch_screen_for_lock_waits();  // the tool's own handler, as its entry sets it
            const int status = tool_run();
            return g_lost.torn ? status : 99;
        };
        const Outcome faulty = run(s, nullptr, root);
        if (!peer_writes) node.go('q');
        EXPECT_EQ(node.join(), 0);
        const Outcome& clean = reference.clean;
        if (!peer_writes) {
            EXPECT_EQ(faulty.status, 0) << faulty.out;
            EXPECT_EQ(faulty.out, clean.out);
            EXPECT_TRUE(faulty.after == clean.after) << "the run does not end as the clean one";
            continue;
        }
        EXPECT_EQ(faulty.status, 1);
        EXPECT_EQ(faulty.out, "Unable to write: " + test_support::upper(dos_of(root) + "\\bbs\\MWORK\\USERS.DAT") + "\n");
        const std::string before = faulty.before.at("bbs/MWORK/USERS.DAT");
        const std::string users = faulty.after.at("bbs/MWORK/USERS.DAT");
        const std::string done = clean.after.at("bbs/MWORK/USERS.DAT");
        ASSERT_EQ(users.size(), before.size());
        EXPECT_TRUE(tool_test::record_at(users, 1) == tool_test::record_at(done, 1)) << "record 1 changed";
        EXPECT_TRUE(tool_test::record_at(users, 3) == peer) << "the peer's record 3 kept";
        for (const std::size_t n : {2u, 4u, 5u})
            EXPECT_TRUE(tool_test::record_at(users, n) == tool_test::record_at(before, n)) << "record " << n;
        const std::string log = faulty.after.at("KX_GRD10.LOG");
        EXPECT_NE(log.find(tool_test::report_row("User 1", 10, 30)), std::string::npos) << log;
        EXPECT_EQ(log.find("User 3"), std::string::npos) << log;
        EXPECT_EQ(log.find("User 5"), std::string::npos) << log;
        // The log says how the run ended, before its footer.
        const std::string ending = "Stopped: " + faulty.out.substr(0, faulty.out.size() - 1) + "\r\n" + std::string(55, '*');
        EXPECT_TRUE(log.size() >= ending.size() && log.compare(log.size() - ending.size(), ending.size(), ending) == 0)
            << log;
    }
}

// ---------------------------------------------------------------- streams, reader, copy

// Lines of mixed lengths over three reader blocks.
std::string text_lines() {
    std::string text;
    for (int i = 0; text.size() < 70000; ++i) text += std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26) + "\r\n";
    return text;
}

std::string lf_lines() {
    std::string text = text_lines(), out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

TEST(FaultInjection, LockedStreamOperations) {
    Scenario s;
    s.name = "locked streams";
    s.setup = [](const std::string& root) {
        write_file(root + "/TEXT.TXT", "line one\r\nline two\r\n");
        write_file(root + "/LOG.TXT", "earlier\r\n");
    };
    s.body = [] {
        detect_share();
        dos::Stream* text = shared_open("TEXT.TXT", "r", dos::SH_DENYNO);
        if (text == nullptr) return 5;
        char line[64];
        const bool read = locked_gets(line, sizeof line, text) != nullptr;
        dos::fclose(text);
        if (!read) return 6;
        if (std::string(line) != "line one\n") return 7;  // wrong text taken for a line
        dos::Stream* log = shared_open("LOG.TXT", "a+", dos::SH_DENYNO);
        if (log == nullptr) return 5;
        const bool written = locked_puts("hello\n", log) >= 0 && locked_printf(log, "%d\n", 42) >= 0 &&
                             locked_putc('!', log) == '!';
        const bool closed = dos::fclose(log) == 0;
        return written && closed ? 0 : 8;
    };
    s.failure_statuses = {5, 6, 8};
    s.record_files = {{"TEXT.TXT", 20}};
    s.appended_files = {"LOG.TXT"};
    expect_every_fault_handled(s);
}

TEST(FaultInjection, TextReader) {
    Scenario s;
    s.name = "text reader";
    s.setup = [](const std::string& root) { write_file(root + "/BIG.TXT", text_lines()); };
    s.body = [] {
        detect_share();
        TEXTREADER* reader = reader_open("BIG.TXT");
        if (reader == nullptr) return 5;
        std::string text;
        char line[128];
        while (reader_gets(line, sizeof line, reader) != nullptr) text += line;
        // A block that could not be read ends the lines early; the reader's
        // position tells it from the end of the file.
        const bool ended = reader->position == reader->length;
        reader_close(reader);
        if (!ended) return 6;
        return text == lf_lines() ? 0 : 7;
    };
    s.failure_statuses = {5, 6};
    s.record_files = {{"BIG.TXT", 1}};
    expect_every_fault_handled(s);
}

TEST(FaultInjection, FileCopy) {
    Scenario s;
    s.name = "file copy";
    s.setup = [](const std::string& root) { write_file(root + "/SOURCE.DAT", std::string(130000, 'x') + text_lines()); };
    s.body = [] { return copy_file("SOURCE.DAT", "COPY.DAT") == 0 ? 0 : 5; };
    s.failure_statuses = {5};
    s.record_files = {{"SOURCE.DAT", 1}};
    s.clean_files["SOURCE.DAT"] = std::string(130000, 'x') + text_lines();
    s.clean_files["COPY.DAT"] = s.clean_files["SOURCE.DAT"];
    expect_every_fault_handled(s);
}

}  // namespace
}  // namespace faults
