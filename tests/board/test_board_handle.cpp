// kxboard::Board, the handle for applications, on sample boards: a missing
// board creates nothing, a record a peer process holds ends in busy within
// busy_timeout, on_busy can cancel, a full disk is no_space, user numbers
// are 32-bit, the name index changes with one meaning a result and waits
// for a slot a peer holds no longer than busy_timeout, a read-only board without USERS.SPM reads counters as 0, a
// change is judged under the record's lock, and no result has two meanings.
// A binary of its own: its waits run on the real clock.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "tests/support/support.h"
#include <kxboard/board/board.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>
#include <kxboard/platform/dos.h>

using namespace kxboard;
using test_support::Peer;
using test_support::TempDir;
using test_support::le_i16;

namespace {

constexpr long kUserRecord = 1024;

// A sample board (32 users, their index, three nodes, two conferences)
// under a fresh directory: its system directory is board().
struct SampleBoard {
    TempDir top;
    std::string board() const { return top.file("bbs"); }
    std::string file(const std::string& name) const { return board() + "/" + name; }
    SampleBoard() {
        const std::string command = std::string(SAMPLE_BOARD_PATH) + " --full " + board() + " " + top.path() + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

// Every name and size under dir, for "nothing was created".
std::string tree_of(const std::string& dir) {
    std::string out;
    const std::string command = "cd " + dir + " && find . -printf '%p %s\\n' | sort";
    FILE* listing = ::popen(command.c_str(), "r");
    if (listing == nullptr) return "popen failed";
    char line[512];
    while (std::fgets(line, sizeof line, listing) != nullptr) out += line;
    ::pclose(listing);
    return out;
}

std::int16_t level_in(const std::string& users_dat, long n) {
    const std::string bytes = test_support::read_file(users_dat);
    return static_cast<std::int16_t>(le_i16(bytes, static_cast<std::size_t>((n - 1) * kUserRecord + 408)));
}

// A node: a second process with its own open of path that holds a write
// lock on [offset, offset + length) until told; with `level`, it writes that
// level into the user record it holds before it lets go.
Peer node_holding(const std::string& path, long offset, long length, int level = -1) {
    return Peer([=](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock region = test_support::lock_region(F_WRLCK, offset, length);
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &region) != 0) return 1;
        self.signal('L');
        self.wait_go();
        if (level >= 0) {
            const std::string bytes = test_support::le16_of(level);
            if (::pwrite(fd, bytes.data(), 2, offset + 408) != 2) return 2;
        }
        region.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &region);
        self.signal('U');
        self.wait_go();
        return 0;
    });
}

struct busy_seen {
    std::vector<busy_wait> waits;
    std::vector<std::string> paths;
    bool answer = true;
    Peer* node = nullptr;  // let go at the first wait
};

bool note_busy(void* context, const busy_wait& wait) {
    auto* seen = static_cast<busy_seen*>(context);
    seen->waits.push_back(wait);
    seen->paths.emplace_back(wait.path);
    if (seen->node != nullptr && seen->waits.size() == 1) {
        seen->node->go();
        EXPECT_EQ(seen->node->wait_signal(), 'U');
    }
    return seen->answer;
}

// Options whose every wait is told to seen, as a program's on_busy is
// told, and that give up after busy_timeout_ms.
board_options told_to(busy_seen& seen, unsigned busy_timeout_ms = board_options{}.busy_timeout_ms) {
    board_options options;
    options.busy_timeout_ms = busy_timeout_ms;
    options.on_busy = note_busy;
    options.busy_context = &seen;
    return options;
}

// ---------------------------------------------------------------- opening

// A directory that is no board (or lacks its user base) is not_found,
// whether opened for writing or reading, with its host path in the message,
// and nothing is made in it: also when create_missing is asked for on a
// read-only open, which may create nothing.
TEST(BoardHandle, MissingBoardCreatesNothingAndIsNotFound) {
    struct Case {
        const char* what;
        bool read_only;
        const char* remove;  // under the sample board; nullptr: an empty directory
        bool create_missing;
    };
    const Case cases[] = {
        {"empty directory, for writing", false, nullptr, false},
        {"empty directory, read-only", true, nullptr, false},
        {"no USERS.DAT, for writing", false, "MWORK/USERS.DAT", false},
        {"no SYSDAT1.DAT, for writing", false, "SYSDAT1.DAT", false},
        {"empty directory, read-only, create_missing", true, nullptr, true},
        {"no USERS.DAT, read-only, create_missing", true, "MWORK/USERS.DAT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleBoard sample;
        std::string dir = sample.board();
        if (c.remove == nullptr) {
            dir = sample.top.file("empty");
            test_support::make_dir(dir);
        } else {
            ASSERT_EQ(::unlink(sample.file(c.remove).c_str()), 0);
        }
        const std::string before = tree_of(dir);
        board_options options;
        options.read_only = c.read_only;
        options.create_missing = c.create_missing;
        Result<Board> board = Board::open(dir.c_str(), options);
        EXPECT_FALSE(board.ok());
        EXPECT_EQ(board.status(), status::not_found) << board.message();
        EXPECT_EQ(board.os_errno(), ENOENT);
        EXPECT_NE(board.message().find(dir + "/"), std::string::npos) << board.message();
        EXPECT_EQ(board.message().find('\\'), std::string::npos) << board.message();
        EXPECT_EQ(tree_of(dir), before);
    }
}

TEST(BoardHandle, OneBoardAtATimeAndClosedByItsDestructor) {
    SampleBoard sample;
    {
        Result<Board> first = Board::open(sample.board().c_str());
        ASSERT_TRUE(first.ok()) << first.message();
        EXPECT_EQ(first->name(), "Sample Board");
        EXPECT_EQ(first->conferences(), 2);
        Result<Board> second = Board::open(sample.board().c_str());
        EXPECT_EQ(second.status(), status::not_open);
        EXPECT_EQ(users.is_open, 1);
    }
    EXPECT_EQ(users.is_open, 0);
    Result<Board> again = Board::open(sample.board().c_str());
    ASSERT_TRUE(again.ok()) << again.message();
    Board moved = std::move(*again);
    EXPECT_EQ(again->user_count().status(), status::not_open);
    EXPECT_EQ(moved.user_count().value_or(0), 32);
}

// ---------------------------------------------------------------- waits

// A node holds user 2's record past busy_timeout: the read ends busy, every
// on_busy call came within the timeout and named the record and the host
// file, and the node is still holding it (nothing waited it out).
TEST(BoardHandle, RecordHeldPastBusyTimeoutIsBusy) {
    SampleBoard sample;
    busy_seen seen;
    board_options options = told_to(seen, 300);
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    Peer node = node_holding(sample.file("MWORK/USERS.DAT"), kUserRecord, kUserRecord);
    ASSERT_EQ(node.wait_signal(), 'L');
    const std::uint64_t started = dos::clock_ms();
    Result<USERSDATA> user = board->user(2);
    const std::uint64_t took = dos::clock_ms() - started;
    EXPECT_EQ(user.status(), status::busy) << user.message();
    EXPECT_EQ(user.os_errno(), EAGAIN);
    EXPECT_NE(user.message().find(sample.file("MWORK/USERS.DAT")), std::string::npos) << user.message();
    ASSERT_FALSE(seen.waits.empty());
    for (std::size_t i = 0; i < seen.waits.size(); ++i) {
        EXPECT_LT(seen.waits[i].waited_ms, options.busy_timeout_ms);
        EXPECT_EQ(seen.waits[i].record, 2);
        EXPECT_EQ(seen.paths[i], sample.file("MWORK/USERS.DAT"));
    }
    std::printf("busy after %llu ms of a %u ms busy_timeout, %zu waits told\n", static_cast<unsigned long long>(took),
                options.busy_timeout_ms, seen.waits.size());
    // Still held: the node lets go only now.
    node.go();
    EXPECT_EQ(node.wait_signal(), 'U');
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(board->user(2).status(), status::ok);
}

// on_busy cancels at its first call: the change never runs, nothing is
// written, and the operation is cancelled, told as such (no failed read is
// reported after it).
TEST(BoardHandle, OnBusyCancels) {
    SampleBoard sample;
    busy_seen seen;
    seen.answer = false;
    board_options options = told_to(seen);
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    Peer node = node_holding(sample.file("MWORK/USERS.DAT"), 2 * kUserRecord, kUserRecord);
    ASSERT_EQ(node.wait_signal(), 'L');
    bool ran = false;
    Result<update_outcome> changed = board->update_user(3, [&](USERSDATA& user) {
        ran = true;
        user.security_level = 99;
        return true;
    });
    EXPECT_EQ(changed.status(), status::cancelled) << changed.message();
    EXPECT_EQ(changed.message(), "Cancelled while waiting for another process");
    EXPECT_FALSE(ran);
    EXPECT_EQ(seen.waits.size(), 1u);
    node.go();
    EXPECT_EQ(node.wait_signal(), 'U');
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(level_in(sample.file("MWORK/USERS.DAT"), 3), 10);
}

// on_busy cancels once, and would let later waits go on: a cancel ends the
// operation's later waits as well. A message from Night Owl to Modem Mole
// meets a node on the sender's record, then one on the receiver's counters:
// on_busy is asked once, and neither count rises.
TEST(BoardHandle, ACancelEndsEveryLaterWaitOfTheOperation) {
    SampleBoard sample;
    int asked = 0;
    board_options options;
    options.busy_timeout_ms = 300;
    options.on_busy = [](void* context, const busy_wait&) { return ++*static_cast<int*>(context) > 1; };
    options.busy_context = &asked;
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    Peer sender = node_holding(sample.file("MWORK/USERS.DAT"), 0, kUserRecord);  // Night Owl, user 1
    Peer counters = node_holding(sample.file("MWORK/USERS.SPM"), 0, 1L << 30);
    ASSERT_EQ(sender.wait_signal(), 'L');
    ASSERT_EQ(counters.wait_signal(), 'L');
    Result<void> counted = board->count_message("Night Owl", "Modem Mole", 1);
    EXPECT_EQ(counted.status(), status::cancelled) << counted.message();
    EXPECT_EQ(asked, 1);
    for (Peer* node : {&sender, &counters}) {
        node->go();
        EXPECT_EQ(node->wait_signal(), 'U');
        node->go();
        EXPECT_EQ(node->join(), 0);
    }
    EXPECT_EQ(board->message_count("Modem Mole", 1).value_or(-1), 0);
    EXPECT_EQ(board->user(1).value_or(USERSDATA{}).user_counter, 0);
}

// A node that opened WHOSON.DAT denying writes, and holds node 2's record
// through an open of its own: on_busy is told first of the open (the file,
// record 0), then, once the node has closed that open, of the record.
TEST(BoardHandle, OnBusyIsToldOfAnOpenThenOfARecord) {
    SampleBoard sample;
    const std::string whoson_dat = sample.file("MWORK/WHOSON.DAT");
    const long record = static_cast<long>(sizeof(WHOSONDATA));
    struct told {
        std::vector<std::int32_t> records;
        std::vector<std::string> paths;
        Peer* node = nullptr;
    } seen;
    board_options options;
    options.busy_timeout_ms = 300;
    options.busy_context = &seen;
    options.on_busy = [](void* context, const busy_wait& wait) {
        auto* s = static_cast<told*>(context);
        s->records.push_back(wait.record);
        s->paths.emplace_back(wait.path);
        if (s->records.size() == 1) {
            s->node->go();
            EXPECT_EQ(s->node->wait_signal(), 'C');
        }
        return true;
    };
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    Peer node([&](Peer& self) {
        dos::Stream* denying = dos::fsopen(whoson_dat.c_str(), "rb", dos::SH_DENYWR);
        const int fd = ::open(whoson_dat.c_str(), O_RDWR);
        struct flock region = test_support::lock_region(F_WRLCK, record, record);
        if (denying == nullptr || fd < 0 || ::fcntl(fd, F_OFD_SETLK, &region) != 0) return 1;
        self.signal('L');
        self.wait_go();
        dos::fclose(denying);
        self.signal('C');
        self.wait_go();
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    seen.node = &node;
    Result<queued> paged = board->page(2, "hello");
    EXPECT_EQ(paged.status(), status::busy) << paged.message();
    ASSERT_GE(seen.records.size(), 2u);
    EXPECT_EQ(seen.records[0], 0);
    for (std::size_t i = 1; i < seen.records.size(); ++i) EXPECT_EQ(seen.records[i], 2) << i;
    for (const std::string& path : seen.paths) EXPECT_EQ(path, whoson_dat);
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_TRUE(board->page(2, "hello").ok());
}

// "Raise level 10 to 20": a node changes the user's level to 50 while it
// holds the record; the change, judged again under the lock, sees 50 and
// writes nothing, and the node's 50 stays.
TEST(BoardHandle, ChangeIsJudgedUnderTheRecordsLock) {
    SampleBoard sample;
    busy_seen seen;
    board_options options = told_to(seen);
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    const long ansi_artist = 12;
    ASSERT_EQ(level_in(sample.file("MWORK/USERS.DAT"), ansi_artist), 10);
    Peer node = node_holding(sample.file("MWORK/USERS.DAT"), (ansi_artist - 1) * kUserRecord, kUserRecord, 50);
    ASSERT_EQ(node.wait_signal(), 'L');
    seen.node = &node;
    Result<update_outcome> changed = board->update_user(ansi_artist, [](USERSDATA& user) {
        if (user.security_level != 10 || user.user_name[0] != 'A') return false;
        user.security_level = 20;
        return true;
    });
    ASSERT_TRUE(changed.ok()) << changed.message();
    EXPECT_EQ(*changed, update_outcome::unchanged);
    EXPECT_EQ(level_in(sample.file("MWORK/USERS.DAT"), ansi_artist), 50);
    node.go();
    EXPECT_EQ(node.join(), 0);
    // Without a node in the way the same change is written.
    Result<update_outcome> again = board->update_user(3, [](USERSDATA& user) {
        if (user.security_level != 10) return false;
        user.security_level = 20;
        return true;
    });
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(*again, update_outcome::written);
    EXPECT_EQ(level_in(sample.file("MWORK/USERS.DAT"), 3), 20);
}

// ---------------------------------------------------------------- results

int g_write_errno = 0;
ssize_t failing_pwrite(int, const void*, size_t, off_t) {
    errno = g_write_errno;
    return -1;
}
ssize_t failing_write(int, const void*, size_t) {
    errno = g_write_errno;
    return -1;
}

// Every write fails with the disk full, a refusal (as a file server's
// share may refuse) or another host error: the status says which, with the
// host's errno, and the program goes on.
TEST(BoardHandle, FailedWritesAreSortedByTheHostsError) {
    struct Case {
        int error;
        status expected;
    };
    for (const Case c : {Case{ENOSPC, status::no_space}, Case{EDQUOT, status::no_space}, Case{EACCES, status::permission},
                         Case{EIO, status::io}}) {
        SCOPED_TRACE(std::strerror(c.error));
        SampleBoard sample;
        Result<Board> board = Board::open(sample.board().c_str());
        ASSERT_TRUE(board.ok()) << board.message();
        {
            dos::sys::Restore restore;
            g_write_errno = c.error;
            dos::sys::table.pwrite = failing_pwrite;
            dos::sys::table.write = failing_write;
            Result<queued> paged = board->page(2, "hello");
            EXPECT_EQ(paged.status(), c.expected) << paged.message();
            EXPECT_EQ(paged.os_errno(), c.error);
            EXPECT_NE(paged.message().find(sample.file("MWORK/WHOSON.DAT")), std::string::npos) << paged.message();
            Result<void> counted = board->count_message("Night Owl", "Modem Mole", 1);
            EXPECT_EQ(counted.status(), c.expected) << counted.message();
        }
        // The disk has room again: the same board goes on.
        Result<queued> paged = board->page(2, "hello");
        ASSERT_TRUE(paged.ok()) << paged.message();
        EXPECT_EQ(paged->stored, 5);
    }
}

// A full queue is a put that stored part of the text, not a failure.
TEST(BoardHandle, FullQueueIsApartFromAFailedWrite) {
    SampleBoard sample;
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    const std::string text(1100, 'x');
    Result<queued> first = board->page(1, text.c_str());
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_EQ(first->stored, 1023);
    EXPECT_EQ(first->dropped, 77);
    Result<queued> full = board->page(1, "more");
    ASSERT_TRUE(full.ok()) << full.message();
    EXPECT_EQ(full->stored, 0);
    EXPECT_EQ(full->dropped, 4);
    Result<std::string> taken = board->take(1);
    ASSERT_TRUE(taken.ok()) << taken.message();
    EXPECT_EQ(*taken, text.substr(0, 1023));
    EXPECT_EQ(board->has_data(1).value_or(true), false);
    EXPECT_EQ(board->page(4, "x").status(), status::not_found);
}

int g_read_errno = 0;
ssize_t failing_pread(int, void*, size_t, off_t) {
    errno = g_read_errno;
    return -1;
}

// A take whose first read of the queue fails is that failure, not an empty
// queue, with or without room for a part; the bytes stay for the next take.
TEST(BoardHandle, TakeFailingBeforeAnyByteIsAFailure) {
    SampleBoard sample;
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    ASSERT_TRUE(board->page(2, "hello").ok());
    for (const bool with_partial : {false, true}) {
        SCOPED_TRACE(with_partial ? "with partial" : "without partial");
        std::string partial = "unset";
        {
            dos::sys::Restore restore;
            g_read_errno = EIO;
            dos::sys::table.pread = failing_pread;
            Result<std::string> taken = board->take(2, with_partial ? &partial : nullptr);
            EXPECT_EQ(taken.status(), status::io) << (taken.ok() ? "taken: " + *taken : taken.message());
            EXPECT_EQ(taken.os_errno(), EIO);
        }
        if (with_partial) {
            EXPECT_EQ(partial, "");
        }
    }
    Result<std::string> taken = board->take(2);
    ASSERT_TRUE(taken.ok()) << taken.message();
    EXPECT_EQ(*taken, "hello");
}

// User numbers are 32-bit: an index entry for user 40000 or 65535 gives
// that number, in USERS.IDX or in ALIAS.IDX alone, and a name no index
// holds is not_found.
TEST(BoardHandle, UserNumbersAre32Bit) {
    SampleBoard sample;
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    struct Case {
        const char* name;
        std::int32_t number;
    };
    for (const Case c : {Case{"Forty Thousand", 40000}, Case{"Last Of All", 65535}, Case{"Bit Low", 32768}}) {
        ASSERT_NE(usersidx.add(c.name, c.number), 0);
        Result<std::int32_t> found = board->find_user(c.name);
        ASSERT_TRUE(found.ok()) << found.message();
        EXPECT_EQ(*found, c.number);
    }
    ASSERT_NE(aliasidx.add("Far Alias", 40001), 0);
    EXPECT_EQ(board->find_user("far alias").value_or(0), 40001);
    EXPECT_EQ(board->find_user("modem mole").value_or(0), 3);
    EXPECT_EQ(board->find_user("Nobody Here").status(), status::not_found);
    EXPECT_EQ(board->user(33).status(), status::not_found);
}

// A read-only board without USERS.SPM: every counter reads 0, and nothing
// is created or changed.
TEST(BoardHandle, ReadOnlyBoardWithoutCounterFileReadsZero) {
    SampleBoard sample;
    ::unlink(sample.file("MWORK/USERS.SPM").c_str());
    const std::string before = tree_of(sample.board());
    board_options options;
    options.read_only = true;
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    for (const int conference : {1, 2}) {
        Result<std::int32_t> count = board->message_count("Modem Mole", conference);
        ASSERT_TRUE(count.ok()) << count.message();
        EXPECT_EQ(*count, 0);
    }
    EXPECT_EQ(board->message_count("Modem Mole", 3).status(), status::not_found);
    EXPECT_EQ(board->message_count("Nobody Here", 1).status(), status::not_found);
    EXPECT_EQ(board->count_message("Night Owl", "Modem Mole", 1).status(), status::permission);
    EXPECT_EQ(board->user(3).value_or(USERSDATA{}).security_level, 10);
    board->close();
    EXPECT_EQ(tree_of(sample.board()), before);
}

TEST(BoardHandle, CountsAMessage) {
    SampleBoard sample;
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(board->count_message("Night Owl", "Modem Mole", 2).ok());
        EXPECT_EQ(board->message_count("modem mole", 2).value_or(-1), round);
    }
    EXPECT_EQ(board->user(1).value_or(USERSDATA{}).user_counter, 2);
    EXPECT_EQ(board->count_message("Night Owl", "Nobody Here", 2).status(), status::not_found);
    // A sender no index holds counts nothing, not even the receiver's message.
    EXPECT_EQ(board->count_message("Nobody Here", "Modem Mole", 2).status(), status::not_found);
    EXPECT_EQ(board->message_count("modem mole", 2).value_or(-1), 2);
    EXPECT_EQ(board->count_message(nullptr, "Modem Mole", 9).status(), status::not_found);
}

// ---------------------------------------------------------------- name index

constexpr long kIndexSlot = 65;

// A name's entry in the index file: its user number, or 0 when no slot of
// the file holds the name exactly.
int entry_in(const std::string& index_file, const std::string& name) {
    const std::string bytes = test_support::read_file(index_file);
    for (std::size_t at = 0; at + kIndexSlot <= bytes.size(); at += kIndexSlot)
        if (bytes.compare(at, name.size() + 1, name.c_str(), name.size() + 1) == 0)
            return static_cast<std::uint16_t>(le_i16(bytes, at + 61));
    return 0;
}

// Adds, renames and removes on USERS.IDX and ALIAS.IDX, in order: each
// step's status, errno, the number it gives, and what a lookup finds after
// it. "AAZ", "BAK" and "CA<" share a home slot (15 c1 + 256 c2 + c3), so
// removing the first moves the others back.
TEST(BoardHandle, NameIndexAddRenameRemove) {
    SampleBoard sample;
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    ASSERT_EQ(name_hash("AAZ"), name_hash("BAK"));
    ASSERT_EQ(name_hash("AAZ"), name_hash("CA<"));
    const std::string long_name(61, 'x');
    enum op { add, rename, remove };
    struct Step {
        op what;
        const char* name;
        const char* other;  // rename: the new name
        std::int32_t number;  // add: the user; else the number given back
        name_index index;
        status expected;
        int os_errno;
        bool written;  // add: written rather than unchanged
    };
    const name_index names = name_index::names, aliases = name_index::aliases;
    const Step steps[] = {
        {add, "New Caller", nullptr, 5, names, status::ok, 0, true},
        {add, "NEW caller", nullptr, 5, names, status::ok, 0, false},  // there already, for that user
        {add, "New Caller", nullptr, 6, names, status::permission, EEXIST, false},
        {add, "Night Owl", nullptr, 6, names, status::permission, EEXIST, false},
        {add, "Beyond", nullptr, 33, names, status::not_found, 0, false},
        {add, "Nobody Zero", nullptr, 0, names, status::not_found, 0, false},
        {add, long_name.c_str(), nullptr, 5, names, status::not_found, ENAMETOOLONG, false},
        {add, "", nullptr, 5, names, status::not_found, EINVAL, false},
        {rename, "new caller", "Renamed Caller", 5, names, status::ok, 0, false},
        {rename, "Renamed Caller", "night owl", 0, names, status::permission, EEXIST, false},
        {rename, "Renamed Caller", "RENAMED CALLER", 5, names, status::ok, 0, false},  // its own name, recased
        {rename, "New Caller", "Anyone", 0, names, status::not_found, 0, false},
        {rename, "RENAMED CALLER", long_name.c_str(), 0, names, status::not_found, ENAMETOOLONG, false},
        {add, "AAZ", nullptr, 7, names, status::ok, 0, true},
        {add, "BAK", nullptr, 8, names, status::ok, 0, true},
        {add, "CA<", nullptr, 9, names, status::ok, 0, true},
        {remove, "aaz", nullptr, 7, names, status::ok, 0, false},
        {remove, "AAZ", nullptr, 0, names, status::not_found, 0, false},
        {remove, "Renamed Caller", nullptr, 5, names, status::ok, 0, false},
        {add, "The Owl", nullptr, 1, aliases, status::ok, 0, true},
        {rename, "The Owl", "Old Owl", 1, aliases, status::ok, 0, false},
        {remove, "Night Owl", nullptr, 0, aliases, status::not_found, 0, false},  // a name, no alias
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what == add ? "add " : step.what == rename ? "rename " : "remove ") + step.name +
                     (step.other != nullptr ? std::string(" to ") + step.other : std::string()));
        status got = status::io;
        int os_errno = -1;
        std::int32_t number = -1;
        std::string message;
        if (step.what == add) {
            Result<update_outcome> added = board->index_add(step.name, step.number, step.index);
            got = added.status(), os_errno = added.os_errno(), message = added.message();
            if (added) {
                EXPECT_EQ(*added, step.written ? update_outcome::written : update_outcome::unchanged);
            }
        } else {
            Result<std::int32_t> changed = step.what == rename ? board->index_rename(step.name, step.other, step.index)
                                                               : board->index_remove(step.name, step.index);
            got = changed.status(), os_errno = changed.os_errno(), message = changed.message();
            if (changed) number = *changed;
        }
        EXPECT_EQ(got, step.expected) << message;
        EXPECT_EQ(os_errno, step.os_errno) << message;
        if (got == status::permission) {
            EXPECT_NE(message.find(sample.file("MWORK/USERS.IDX")), std::string::npos) << message;
        }
        if (step.what != add && step.expected == status::ok) {
            EXPECT_EQ(number, step.number);
        }
    }
    // What the files hold now, read as the host reads them.
    struct Found {
        const char* name;
        std::int32_t number;  // 0: no user of that name
    };
    for (const Found f : {Found{"New Caller", 0}, Found{"Renamed Caller", 0}, Found{"AAZ", 0}, Found{"BAK", 8},
                          Found{"ca<", 9}, Found{"Night Owl", 1}, Found{"old owl", 1}, Found{"The Owl", 0}}) {
        SCOPED_TRACE(f.name);
        Result<std::int32_t> found = board->find_user(f.name);
        EXPECT_EQ(found.ok() ? *found : 0, f.number) << found.message();
    }
    board->close();
    EXPECT_EQ(entry_in(sample.file("MWORK/ALIAS.IDX"), "Old Owl"), 1);
    EXPECT_EQ(entry_in(sample.file("MWORK/USERS.IDX"), "Old Owl"), 0);
    EXPECT_EQ(entry_in(sample.file("MWORK/USERS.IDX"), "BAK"), 8);
    EXPECT_EQ(entry_in(sample.file("MWORK/USERS.IDX"), "New Caller"), 0);
}

// An index without a free slot: an add, and a rename to a name of another
// home slot, are no_space, and the old entry stays.
TEST(BoardHandle, FullNameIndexIsNoSpace) {
    SampleBoard sample;
    std::string slot("Filler", 6);
    slot.resize(61, '\0');
    slot += test_support::le16_of(1) + std::string(2, '\0');
    std::string table;
    for (std::int32_t i = 0; i < kIndexSlots; ++i) table += slot;
    test_support::write_file(sample.file("MWORK/USERS.IDX"), table);
    Result<Board> board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board.ok()) << board.message();
    const Result<update_outcome> added = board->index_add("New Caller", 5);
    const Result<std::int32_t> renamed = board->index_rename("Filler", "New Caller");
    for (const failure_info& f : {added.failure(), renamed.failure()}) {
        EXPECT_EQ(f.status, status::no_space) << f.message;
        EXPECT_EQ(f.os_errno, ENOSPC);
        EXPECT_EQ(f.path, sample.file("MWORK/USERS.IDX"));
    }
    EXPECT_EQ(board->find_user("filler").value_or(0), 1);
    board->close();
    EXPECT_EQ(test_support::read_file(sample.file("MWORK/USERS.IDX")), table);
}

// A read-only board changes no index: permission, EROFS, files as they were.
TEST(BoardHandle, ReadOnlyBoardChangesNoIndex) {
    SampleBoard sample;
    const std::string before = test_support::read_file(sample.file("MWORK/USERS.IDX"));
    board_options options;
    options.read_only = true;
    Result<Board> board = Board::open(sample.board().c_str(), options);
    ASSERT_TRUE(board.ok()) << board.message();
    const Result<update_outcome> added = board->index_add("New Caller", 5);
    const Result<std::int32_t> renamed = board->index_rename("Night Owl", "Day Owl");
    const Result<std::int32_t> removed = board->index_remove("Night Owl");
    for (const failure_info& f : {added.failure(), renamed.failure(), removed.failure()}) {
        EXPECT_EQ(f.status, status::permission) << f.message;
        EXPECT_EQ(f.os_errno, EROFS);
    }
    board->close();
    EXPECT_EQ(test_support::read_file(sample.file("MWORK/USERS.IDX")), before);
}

// A node holds the slot a change must read: each change ends busy within
// busy_timeout (on_busy told of USERS.IDX and the slot), changes nothing,
// and is made once the node lets go.
TEST(BoardHandle, NameIndexSlotHeldPastBusyTimeoutIsBusy) {
    enum op { add, rename, remove };
    struct Case {
        op what;
        const char* held_name;  // whose home slot the node holds
    };
    for (const Case c : {Case{add, "New Caller"}, Case{rename, "Day Owl"}, Case{remove, "Modem Mole"}}) {
        SCOPED_TRACE(c.held_name);
        SampleBoard sample;
        const std::string index_file = sample.file("MWORK/USERS.IDX");
        busy_seen seen;
        board_options options = told_to(seen, 300);
        Result<Board> board = Board::open(sample.board().c_str(), options);
        ASSERT_TRUE(board.ok()) << board.message();
        const std::string before = test_support::read_file(index_file);
        const std::int32_t slot = name_hash(c.held_name) + 1;
        auto change = [&]() -> failure_info {
            if (c.what == add) return board->index_add("New Caller", 5).failure();
            if (c.what == rename) return board->index_rename("Night Owl", "Day Owl").failure();
            return board->index_remove("Modem Mole").failure();
        };
        {
            Peer node = node_holding(index_file, (slot - 1) * kIndexSlot, kIndexSlot);
            ASSERT_EQ(node.wait_signal(), 'L');
            const std::uint64_t started = dos::clock_ms();
            const failure_info failed = change();
            const std::uint64_t took = dos::clock_ms() - started;
            EXPECT_EQ(failed.status, status::busy) << failed.message;
            EXPECT_NE(failed.message.find(index_file), std::string::npos) << failed.message;
            ASSERT_FALSE(seen.waits.empty());
            for (std::size_t i = 0; i < seen.waits.size(); ++i) {
                EXPECT_LT(seen.waits[i].waited_ms, options.busy_timeout_ms);
                EXPECT_EQ(seen.paths[i], index_file);
                EXPECT_EQ(seen.waits[i].record, slot);
            }
            std::printf("busy after %llu ms of a %u ms busy_timeout\n", static_cast<unsigned long long>(took),
                        options.busy_timeout_ms);
            EXPECT_EQ(test_support::read_file(index_file), before);  // the node held it throughout
            node.go();
            EXPECT_EQ(node.wait_signal(), 'U');
            node.go();
            EXPECT_EQ(node.join(), 0);
        }
        const failure_info done = change();
        EXPECT_EQ(done.status, status::ok) << done.message;
        EXPECT_NE(test_support::read_file(index_file), before);
    }
}

}  // namespace
