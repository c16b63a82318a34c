// Runs killed at random points, then started again: the log and the journal
// together name every record the killed run changed, and the next start (a
// run or an undo) makes the killed run's report whole, its missing rows
// recovered from the journal and marked, ended by a line on the stop and
// the footer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

// Twenty whole blocks of 128 records and a last one of 100: every block
// has records to change, and the last block several before its last one.
constexpr std::size_t kUsers = 20 * 128 + 100;
constexpr std::size_t kBlock = 128;
constexpr int kRounds = 60;
constexpr char kFooter[] = "*******************************************************";

bool to_change(std::size_t n) { return n % 3 != 0; }

// Returns once record n of the user base at path has the level, or the
// process ended first: watched, never waited for a time.
void await_level(const std::string& path, std::size_t n, std::int16_t level, pid_t pid) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    for (;;) {
        unsigned char bytes[2] = {};
        if (::pread(fd, bytes, 2, static_cast<off_t>((n - 1) * kUserSize + 408)) == 2 &&
            static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)) == level)
            break;
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            break;
        ::sched_yield();
    }
    ::close(fd);
}

// The user numbers of the rows of a report ("User N   10    20"), and of
// those marked recovered; a row a kill cut short (the last line without its
// end, or one the next start marked "(cut short)") is none.
struct Rows {
    std::vector<std::size_t> all, recovered, cut;
};
Rows rows_of(const std::string& report) {
    Rows rows;
    std::size_t at = 0;
    while (at < report.size()) {
        const std::size_t end = report.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string line = report.substr(at, end - at);
        at = end + 2;
        const std::string cut = " (cut short)";
        if (line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0) {
            rows.cut.push_back(0);
            continue;
        }
        if (line.compare(0, 5, "User ") != 0 || line.size() < 6 || !std::isdigit(static_cast<unsigned char>(line[5])))
            continue;
        const std::size_t n = std::strtoul(line.c_str() + 5, nullptr, 10);
        rows.all.push_back(n);
        const std::string mark = "  (recovered)";
        if (line.size() > mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
            rows.recovered.push_back(n);
    }
    return rows;
}

// The record numbers of the journal's record lines.
std::set<std::size_t> journalled(const std::string& journal) {
    std::set<std::size_t> numbers;
    for (std::size_t at = journal.find("record "); at != std::string::npos; at = journal.find("record ", at + 1))
        if (at == 0 || journal[at - 1] == '\n') numbers.insert(std::strtoul(journal.c_str() + at + 7, nullptr, 10));
    return numbers;
}

struct KilledRuns {
    Board& board;
    std::vector<std::string> records, changed;
    std::string original;
    // Of a whole run: the log's size after its heading and in all, and the
    // journal's size.
    off_t heading = 0, log_whole = 0, journal_whole = 0;

    explicit KilledRuns(Board& b) : board(b) {
        for (std::size_t n = 1; n <= kUsers; ++n) {
            records.push_back(patterned_user("User " + std::to_string(n), to_change(n) ? 10 : 11,
                                             static_cast<unsigned>(n)));
            changed.push_back(to_change(n) ? changed_record(records.back(), 20) : records.back());
            original += records.back();
        }
        board.write_config_10_to_20();
        reset();
        const ToolRun whole = run_tool(board.root());
        EXPECT_EQ(whole.status, 0) << whole.out;
        const std::string log = board.log();
        const std::size_t first_row = log.find("\r\nUser ");
        EXPECT_NE(first_row, std::string::npos);
        heading = static_cast<off_t>(first_row + 2);
        log_whole = static_cast<off_t>(log.size());
        journal_whole = static_cast<off_t>(journal_text().size());
        reset();
    }
    std::string journal_text() const { return test_support::read_file(board.file("KX_GRD10.UND")); }
    void reset() const {
        board.write_users(records);
        test_support::write_file(board.file("KX_GRD10.LOG"), "");
        ::unlink(board.file("KX_GRD10.UND").c_str());
    }
    std::set<std::size_t> changed_now() const {
        const std::string now = board.users();
        std::set<std::size_t> numbers;
        EXPECT_EQ(now.size(), kUsers * kUserSize);
        for (std::size_t n = 1; n <= kUsers && now.size() == kUsers * kUserSize; ++n) {
            const std::string r = record_at(now, n);
            EXPECT_TRUE(r == records[n - 1] || r == changed[n - 1]) << "record " << n << " is torn";
            if (r != records[n - 1]) numbers.insert(n);
        }
        return numbers;
    }
};

unsigned next(unsigned& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// Each round kills a run at a random point: when its log or its journal
// has reached a random size, or, with a node holding a random record to
// change, once the record to change before it in its block is written
// back (the run then has a row of the block in hand it has not written). A node holds the last record to change in the other
// rounds, so no run ends before the signal. Then a run or an undo starts.
TEST(Kill, AfterAKillAtAnyPointTheNextStartMakesTheLogListEveryChangedUser) {
    Board board;
    const KilledRuns runs(board);
    ASSERT_GT(runs.journal_whole, 0);
    unsigned seed = 4242;
    int recovering_rounds = 0, held_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        runs.reset();
        const int kind = round % 3;
        std::size_t held = kUsers - 1;  // the last record to change
        std::string watched = board.file("KX_GRD10.LOG");
        off_t point = runs.heading + 1 + static_cast<off_t>(next(seed) % ((runs.log_whole - runs.heading) * 9 / 10));
        if (kind == 1) {
            watched = board.file("KX_GRD10.UND");
            point = 1 + static_cast<off_t>(next(seed) % (runs.journal_whole * 9 / 10));
        } else if (kind == 2) {
            // A record with at least two to change before it in its block.
            do held = 1 + next(seed) % kUsers;
            while (!to_change(held) || (held - 1) % kBlock < 4);
            std::size_t before = held - 1;
            while (!to_change(before)) --before;
            watched.clear();
            point = static_cast<off_t>(before);
            ++held_rounds;
        }
        const std::string path = board.users_path();
        test_support::PeerHold node([&path, held]() -> std::function<void()> {
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0 || !lock_user_record(fd, held, F_WRLCK)) return {};
            return [fd] { ::close(fd); };
        });
        ASSERT_TRUE(node.held()) << "the node could not lock record " << held;
        const pid_t pid = start_tool(board.root());
        ASSERT_GT(pid, 0);
        if (watched.empty()) await_level(path, static_cast<std::size_t>(point), 20, pid);
        else await_file_size(watched, pid, point);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        node.release();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before its signal: " << status;

        // After the stop: the log's rows and the journal's lines together
        // name every record changed; the log names none it did not change.
        const std::set<std::size_t> changed = runs.changed_now();
        const std::string killed_log = board.log();
        const Rows before = rows_of(killed_log);
        const std::set<std::size_t> lines = journalled(runs.journal_text());
        for (const std::size_t n : changed) EXPECT_EQ(lines.count(n), 1u) << "record " << n << " has no journal line";
        for (const std::size_t n : before.all) EXPECT_EQ(changed.count(n), 1u) << "row of unchanged user " << n;
        EXPECT_EQ(killed_log.find(kFooter), std::string::npos);
        if (kind == 2) {
            EXPECT_LT(before.all.size(), changed.size()) << "no row was left to recover";
        }
        if (before.all.size() < changed.size()) ++recovering_rounds;

        // The next start, a run or an undo, makes the killed run's report
        // whole before its own.
        RunOptions start;
        const bool undo = round % 2 == 1;
        if (undo) start.args = {"--undo"};
        const ToolRun next_start = run_tool(board.root(), start);
        EXPECT_TRUE(next_start.status == 0 || (undo && next_start.status == 1 && changed.empty())) << next_start.out;
        const std::string log = board.log();
        ASSERT_EQ(log.compare(0, killed_log.size(), killed_log), 0) << "the log was not only appended to";
        const std::size_t footer = log.find(kFooter);
        ASSERT_NE(footer, std::string::npos) << log.substr(killed_log.size());
        const Rows after = rows_of(log.substr(0, footer));
        EXPECT_EQ(std::set<std::size_t>(after.all.begin(), after.all.end()), changed);
        EXPECT_EQ(after.all.size(), changed.size()) << "a user listed twice";
        EXPECT_EQ(after.recovered.size(), changed.size() - before.all.size());
        EXPECT_NE(log.find("Stopped before its end, unseen by this report", killed_log.size()), std::string::npos);
        if (undo) {
            EXPECT_TRUE(board.users() == runs.original) << "the undo left a difference";
        } else {
            const std::string all = board.users();
            for (std::size_t n = 1; n <= kUsers; ++n) ASSERT_EQ(record_at(all, n), runs.changed[n - 1]) << n;
        }
        // Made whole once: the journal marks the killed run ended.
        if (!lines.empty()) {
            EXPECT_NE(runs.journal_text().find("\r\nended 1 "), std::string::npos);
        }
    }
    EXPECT_GE(recovering_rounds, held_rounds);
}

// What the next start does with the log's last report cut short, by what
// the journal says of it: its rows recovered only from the run it is; an
// undo's report, and one whose run wrote no journal line, get their stop
// line and footer only. Each case starts from a whole run of five users.
TEST(Kill, TheNextStartRecoversRowsOnlyFromTheRunTheCutReportIs) {
    struct Case {
        const char* title;
        // Leaves the log's last report cut short; returns the users the
        // start must find listed in it.
        std::function<std::set<std::size_t>(Board&, const std::string& log, const std::string& journal)> cut;
        bool rows_recovered;
    };
    auto without_ended = [](const std::string& journal) {
        const std::size_t at = journal.find("ended 1 ");
        return at == std::string::npos ? journal : journal.substr(0, at);
    };
    // The report up to its row of user rows + 1 (users 1 to 5 in order).
    auto rows_cut_after = [](const std::string& log, std::size_t rows) {
        return log.substr(0, log.find("\r\nUser " + std::to_string(rows + 1) + " ") + 2);
    };
    const std::vector<Case> cases = {
        {"a run killed after two rows",
         [&](Board& b, const std::string& log, const std::string& journal) {
             test_support::write_file(b.file("KX_GRD10.LOG"), rows_cut_after(log, 2));
             test_support::write_file(b.file("KX_GRD10.UND"), without_ended(journal));
             return std::set<std::size_t>{1, 2, 3, 4, 5};
         },
         true},
        {"a run killed after two rows, user 4 renamed by a node since",
         [&](Board& b, const std::string& log, const std::string& journal) {
             test_support::write_file(b.file("KX_GRD10.LOG"), rows_cut_after(log, 2));
             test_support::write_file(b.file("KX_GRD10.UND"), without_ended(journal));
             // At the level the run gave it, but no longer the record it changed.
             std::vector<std::string> now;
             for (unsigned n = 1; n <= 5; ++n)
                 now.push_back(patterned_user(n == 4 ? "User 40" : "User " + std::to_string(n), 20, n));
             b.write_users(now);
             return std::set<std::size_t>{1, 2, 3, 5};
         },
         true},
        {"a run killed in its third row, from a journal before runs were marked ended",
         [&](Board& b, const std::string& log, const std::string& journal) {
             const std::string cut = rows_cut_after(log, 2);
             test_support::write_file(b.file("KX_GRD10.LOG"), cut + log.substr(cut.size(), 7));
             test_support::write_file(b.file("KX_GRD10.UND"), without_ended(journal));
             return std::set<std::size_t>{1, 2, 3, 4, 5};
         },
         true},
        {"a later run killed before its first journal line",
         [&](Board& b, const std::string& log, const std::string&) {
             // The first report whole, the second's heading alone.
             const std::size_t titles_end = log.find("\r\nUser 1 ") + 2;
             test_support::write_file(b.file("KX_GRD10.LOG"), log + log.substr(0, titles_end));
             return std::set<std::size_t>{};
         },
         false},
        {"a later run killed before its first journal line, the journal from before runs were marked ended",
         [&](Board& b, const std::string& log, const std::string& journal) {
             test_support::write_file(b.file("KX_GRD10.UND"), without_ended(journal));
             // Run 2 waits for a node's lock on its first record before it
             // journals anything, and is killed once its heading is out.
             b.write_config(b.dos(), "20", "30");
             const std::string path = b.users_path();
             test_support::PeerHold node([&path]() -> std::function<void()> {
                 const int fd = ::open(path.c_str(), O_RDWR);
                 if (fd < 0 || !lock_user_record(fd, 1, F_WRLCK)) return {};
                 return [fd] { ::close(fd); };
             });
             EXPECT_TRUE(node.held());
             const pid_t pid = start_tool(b.root());
             await_file_size(b.file("KX_GRD10.LOG"), pid, static_cast<off_t>(log.size()) + 200);
             ::kill(pid, SIGKILL);
             int status = 0;
             EXPECT_EQ(::waitpid(pid, &status, 0), pid);
             node.release();
             EXPECT_TRUE(WIFSIGNALED(status));
             return std::set<std::size_t>{};
         },
         false},
        {"an undo killed after two rows",
         [&](Board& b, const std::string&, const std::string&) {
             RunOptions undo;
             undo.args = {"--undo"};
             EXPECT_EQ(run_tool(b.root(), undo).status, 0);
             const std::string both = b.log();
             const std::size_t second = both.find(kFooter) + sizeof kFooter - 1;
             test_support::write_file(b.file("KX_GRD10.LOG"),
                                      both.substr(0, second) + rows_cut_after(both.substr(second), 2));
             return std::set<std::size_t>{1, 2};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Board board;
        std::vector<std::string> users;
        for (std::size_t n = 1; n <= 5; ++n) users.push_back(patterned_user("User " + std::to_string(n), 10, static_cast<unsigned>(n)));
        board.write_users(users);
        board.write_config_10_to_20();
        ASSERT_EQ(run_tool(board.root()).status, 0);
        const std::string journal = test_support::read_file(board.file("KX_GRD10.UND"));
        const std::set<std::size_t> listed = c.cut(board, board.log(), journal);
        const std::string cut_log = board.log();
        ASSERT_EQ(cut_log.find(kFooter, cut_log.rfind("User Name")), std::string::npos);

        const ToolRun start = run_tool(board.root());
        EXPECT_EQ(start.status, 0) << start.out;
        const std::string log = board.log();
        ASSERT_EQ(log.compare(0, cut_log.size(), cut_log), 0);
        const std::string added = log.substr(cut_log.size());
        // A row cut short is ended and marked, never taken for a row.
        EXPECT_EQ(added.compare(0, 14, " (cut short)\r\n") == 0, cut_log.back() != '\n') << added;
        const std::size_t footer = added.find(kFooter);
        ASSERT_NE(footer, std::string::npos) << added;
        // The cut report, from its titles to the footer the start added.
        const std::string report = log.substr(cut_log.rfind("User Name"), cut_log.size() - cut_log.rfind("User Name") + footer);
        const Rows rows = rows_of(report);
        EXPECT_EQ(std::set<std::size_t>(rows.all.begin(), rows.all.end()), listed) << report;
        EXPECT_EQ(rows.recovered.empty(), !c.rows_recovered) << report;
        EXPECT_NE(added.find("Stopped before its end, unseen by this report (killed, or the system went down); found on " +
                             date_today()),
                  std::string::npos)
            << added;
        EXPECT_EQ(added.find("recovered from KX_GRD10.UND") < footer, c.rows_recovered) << added;
        EXPECT_NE(start.out.find("KX_GRD10.LOG's last report was cut short: made whole"), std::string::npos) << start.out;
        // Whole now: the next start adds a report of its own and nothing else.
        const ToolRun again = run_tool(board.root());
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(again.out.find("cut short"), std::string::npos) << again.out;
    }
}

}  // namespace
}  // namespace tool_test
