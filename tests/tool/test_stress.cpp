// The tool's level change while real peer processes work on the same board
// at the same time: names added and renamed, messages counted, and user
// records changed under the peers' own locks, open-file-description and
// classic POSIX both. Afterwards every count adds up, every name is
// findable and every matching user has the new level.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <kxboard/board/counters.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/whoson.h>
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace tool_test {
namespace {

using test_support::Peer;

constexpr std::size_t kUsers = 3000;
constexpr int kNames = 300;
constexpr int kRenamed = 100;
constexpr int kMessages = 400;
constexpr int kRecordChanges = 1500;
constexpr int kQueued = 3000;  // bytes each who's-on writer gets into the queue
// How long a who's-on peer keeps at it before it gives up: a queue that
// loses or withholds bytes would otherwise keep it waiting for ever.
constexpr auto kGiveUp = std::chrono::seconds(120);

std::uint32_t u32_at(const std::string& record, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, record.data() + at, 4);
    return value;
}

void short_pause(unsigned) { ::usleep(500); }

// Opens the board's files as a node built on the toolkit would; a node's
// wait for a lock is cut to half a millisecond, so that the nodes meet
// often while the tool runs.
void open_as_node(const std::string& syspath) {
    dos::set_delay_hook(short_pause);
    detect_share();
    std::snprintf(SYSPATH, sizeof SYSPATH, "%s", syspath.c_str());
    users.open_standard();
    usersidx.open_standard(0);
    aliasidx.open_standard(1);
    usersspm.open_standard();
    mconf_count = 3;
}

// Set once the tool's run is over: the record changers go on until then.
std::atomic<int>* g_stop = nullptr;

// A node that changes bytes 410..413 of records (which the tool leaves
// alone) under its own lock on the record: read, raise a counter, write
// back. classic picks F_SETLK, held per process, over F_OFD_SETLK. Each
// record's raises are counted in the record's own slot of `raised`.
int record_changer(const std::string& path, bool classic, unsigned seed, std::vector<int>* raised, int pipe_out) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 10;
    const int command = classic ? F_SETLK : F_OFD_SETLK;
    unsigned state = seed;
    for (int i = 0; i < kRecordChanges || g_stop->load() == 0; ++i) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = 1 + (state >> 8) % kUsers;
        if (raise_node_counter(fd, n, command) == 0) return 11;
        ++(*raised)[n];
    }
    ::close(fd);
    // The counts go back through the pipe: the parent adds them up.
    for (std::size_t n = 1; n <= kUsers; ++n)
        if ((*raised)[n] != 0) {
            const int pair[2] = {static_cast<int>(n), (*raised)[n]};
            if (::write(pipe_out, pair, sizeof pair) != sizeof pair) return 15;
        }
    return 0;
}

TEST(Stress, LevelChangeBesideNodesThatAddNamesCountMessagesQueueBytesAndChangeRecords) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_stop = new (shared) std::atomic<int>(0);
    Board board;
    std::vector<std::string> records;
    for (std::size_t n = 1; n <= kUsers; ++n) {
        std::string r = patterned_user("User " + std::to_string(n), n % 2 == 0 ? 10 : 11, static_cast<unsigned>(n));
        r.replace(410, 4, std::string(4, '\0'));
        r.replace(448, 4, std::string(4, '\0'));  // user_counter
        records.push_back(r);
    }
    board.write_users(records);
    board.write_config_10_to_20();
    test_support::write_file(board.file("bbs/MCONF.DAT"), std::string(3 * 1024, '\0'));
    const std::string syspath = board.dos() + "\\";

        test_support::write_file(board.file("bbs/MWORK/WHOSON.DAT"), std::string(4096, '\0'));
    // The sender and the receiver of the messages: entered before the run.
    Peer setup([&syspath](Peer&) {
        open_as_node(syspath);
        return usersidx.add("User 5", 5) != 0 && usersidx.add("User 8", 8) != 0 ? 0 : 20;
    });
    ASSERT_EQ(setup.join(), 0);

    Peer names([&syspath](Peer& self) {
        open_as_node(syspath);
        self.wait_go();
        for (int i = 0; i < kNames; ++i)
            if (usersidx.add(("Peer Name " + std::to_string(i)).c_str(), 100 + i) == 0) return 21;
        for (int i = 0; i < kRenamed; ++i)
            if (usersidx.rename(("Peer Name " + std::to_string(i)).c_str(), ("Renamed " + std::to_string(i)).c_str()) == 0)
                return 22;
        return 0;
    });
    Peer counter([&syspath](Peer& self) {
        open_as_node(syspath);
        self.wait_go();
        for (int i = 0; i < kMessages; ++i) count_message("User 5", "User 8", 2);
        return 0;
    });
    // Two nodes queue bytes for node 1 while it takes them: writer k sends
    // 1 + k * 100 + (i mod 100) for its i-th byte, putting again what did
    // not fit; the taker writes what it took to a pipe.
    std::vector<std::unique_ptr<Peer>> writers;
    for (int k = 0; k < 2; ++k)
        writers.push_back(std::make_unique<Peer>([&syspath, k](Peer& self) {
            open_as_node(syspath);
            whoson.open_standard();
            self.wait_go();
            const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
            for (int i = 0; i < kQueued;) {
                if (std::chrono::steady_clock::now() > give_up) return 43;
                const char c[2] = {static_cast<char>(1 + k * 100 + i % 100), '\0'};
                i += whoson_puts(whoson, 1, c);
            }
            return 0;
        }));
    int taken_pipe[2];
    ASSERT_EQ(::pipe(taken_pipe), 0);
    Peer taker([&syspath, &taken_pipe](Peer& self) {
        ::close(taken_pipe[0]);
        open_as_node(syspath);
        whoson.open_standard();
        self.wait_go();
        std::string taken;
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (taken.size() < 2u * kQueued) {
            if (std::chrono::steady_clock::now() > give_up) return 40;
            const int c = whoson_getc(whoson, 1);
            if (c >= 0) taken += static_cast<char>(c);
        }
        if (whoson_getc(whoson, 1) != -1) return 41;  // nothing delivered twice
        return ::write(taken_pipe[1], taken.data(), taken.size()) == static_cast<ssize_t>(taken.size()) ? 0 : 42;
    });
    ::close(taken_pipe[1]);

    int pipes[2][2];
    ASSERT_EQ(::pipe(pipes[0]), 0);
    ASSERT_EQ(::pipe(pipes[1]), 0);
    const std::string users_path = board.users_path();
    std::vector<std::unique_ptr<Peer>> changers;
    for (int k = 0; k < 2; ++k) {
        changers.push_back(std::make_unique<Peer>([&, k](Peer& self) {
            std::vector<int> raised(kUsers + 1, 0);
            self.wait_go();
            ::close(pipes[k][0]);
            return record_changer(users_path, k == 1, 7u + static_cast<unsigned>(k), &raised, pipes[k][1]);
        }));
        ::close(pipes[k][1]);
    }

    names.go();
    counter.go();
    taker.go();
    for (auto& w : writers) w->go();
    for (auto& c : changers) c->go();
    const ToolRun run = run_tool(board.root());
    g_stop->store(1);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(names.join(), 0);
    EXPECT_EQ(counter.join(), 0);
    std::vector<int> raised(kUsers + 1, 0);
    for (int k = 0; k < 2; ++k) {
        int pair[2];
        while (::read(pipes[k][0], pair, sizeof pair) == static_cast<ssize_t>(sizeof pair)) raised[static_cast<std::size_t>(pair[0])] += pair[1];
        ::close(pipes[k][0]);
        EXPECT_EQ(changers[static_cast<std::size_t>(k)]->join(), 0);
    }

    for (auto& w : writers) EXPECT_EQ(w->join(), 0);
    EXPECT_EQ(taker.join(), 0);
    std::string taken;
    char buffer[4096];
    for (ssize_t n; (n = ::read(taken_pipe[0], buffer, sizeof buffer)) > 0;) taken.append(buffer, static_cast<std::size_t>(n));
    ::close(taken_pipe[0]);
    ASSERT_EQ(taken.size(), 2u * kQueued) << "a queued byte was lost";
    int next[2] = {0, 0};
    for (const char c : taken) {
        const int value = static_cast<unsigned char>(c) - 1;
        const int k = value / 100;
        ASSERT_TRUE(k == 0 || k == 1) << value;
        ASSERT_EQ(value % 100, next[k] % 100) << "writer " << k << "'s bytes out of order";
        ++next[k];
    }
    EXPECT_EQ(next[0], kQueued);
    EXPECT_EQ(next[1], kQueued);

    const std::string after = board.users();
    ASSERT_EQ(after.size(), kUsers * kUserSize);
    for (std::size_t n = 1; n <= kUsers; ++n) {
        const std::string r = record_at(after, n);
        EXPECT_EQ(level_of(r), n % 2 == 0 ? 20 : 11) << "record " << n;
        EXPECT_EQ(u32_at(r, 410), static_cast<std::uint32_t>(raised[n])) << "record " << n << ": a node's change was lost";
    }
    EXPECT_EQ(u32_at(record_at(after, 5), 448), static_cast<std::uint32_t>(kMessages)) << "user_counter of the sender";

    // The board as a node sees it now.
    Peer check([&syspath](Peer&) {
        open_as_node(syspath);
        for (int i = 0; i < kNames; ++i) {
            const std::string name = i < kRenamed ? "Renamed " + std::to_string(i) : "Peer Name " + std::to_string(i);
            if (user_number(name.c_str()) != 100 + i) return 30;
            if (i < kRenamed && usersidx.find(("Peer Name " + std::to_string(i)).c_str()) != 0) return 31;
        }
        const std::int32_t n = counter_record(8, 2);
        usersspm.read(n);
        return usersspm.record.message_count == kMessages ? 0 : 32;
    });
    EXPECT_EQ(check.join(), 0) << "30: a name is not findable, 31: an old name stayed, 32: messages lost";
    ::munmap(shared, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace tool_test
