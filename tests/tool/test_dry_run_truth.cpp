// The dry run ends as the run would: for every stop the run can make
// before its first change, as a user the file modes bind, the dry run
// gives the run's status, its message as its last line on standard
// output and the same host reason on standard error, and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// fs::permissions replaces the whole mode by default, so a file given this value loses its write
// bit and the bits of group and others too.
constexpr fs::perms kReadOnlyFile = fs::perms::owner_read;
// The execute bit still lets paths through the directory be resolved, so files already in it can
// be opened; without the write bit no entry can be created or removed.
constexpr fs::perms kReadOnlyDir = fs::perms::owner_read | fs::perms::owner_exec;

// One stop of the run. The expected texts are functions of the board because they contain its
// paths, which are not known until the test has built it.
struct TruthCase {
    const char* title;
    std::function<void(Board&)> damage;                     // after the board is handed over
    std::function<std::string(const Board&)> message;       // the run's standard output
    std::function<std::string(const Board&)> reason;        // the run's standard error
    // When true, empty companion files are put in place before the runs, so the run need not
    // create them; false leaves that to the run. As the last member with a default, it can be left
    // out of a case.
    bool keep_companions = true;
};

// The fixture holds no state, since each test builds its own Board. The instantiation prefix names
// this suite Cases/DryRunTruth, which keeps it apart from the plain TEST that uses the bare name
// DryRunTruth.
class DryRunTruth : public ::testing::TestWithParam<TruthCase> {};

// Both runs get their options here, so they differ in the --dry-run argument and in nothing else.
RunOptions as_unprivileged(bool dry) {
    RunOptions options;
    options.unprivileged = true;
    if (dry) options.args = {"--dry-run"};
    return options;
}

// Returns the last line with its newline. The search starts at the second last character to step
// over the final newline: in "a\nb\n" it starts at index 2, finds the newline at 1 and returns
// "b\n". Text with no earlier newline comes back whole, as do an empty text and a lone "\n".
std::string last_line(const std::string& text) {
    const std::size_t cut = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return cut == std::string::npos || cut + 1 >= text.size() ? text : text.substr(cut + 1);
}

// The real run's results are checked against the case, then the dry run's against the real run's.
// The dry run has to go first, because it must meet the board exactly as the damage left it.
TEST_P(DryRunTruth, EndsAsTheRunWould) {
    const TruthCase& c = GetParam();
    Board board;
    if (c.keep_companions)
        for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
            write_file(board.file(std::string("bbs/MWORK/") + name), "");
    std::vector<std::string> records;
    // Odd numbers get level 10 and even ones 11, so three users match the configured change from
    // 10 to 20 and a run that failed to stop would show in the user base.
    for (int n = 1; n <= 6; ++n) records.push_back(patterned_user("User " + std::to_string(n), n % 2 ? 10 : 11, n));
    board.write_users(records);
    const std::string users = board.users();
    board.write_config_10_to_20();
    // The hand-over follows the setup so that all files written so far change owner, and precedes
    // the damage so that the modes set there are the ones the runs meet.
    if (!give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    c.damage(board);

    // Taken after the damage, so that a difference can come from the dry run alone.
    const std::vector<std::string> before = tree(board.root());
    const ToolRun dry = run_tool(board.root(), as_unprivileged(true));
    EXPECT_EQ(tree(board.root()), before) << "the dry run wrote";
    const ToolRun run = run_tool(board.root(), as_unprivileged(false));

    // The status is pinned to 1 here; comparing the two runs with each other would also pass if
    // both wrongly succeeded.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.message(board));
    EXPECT_EQ(run.err, c.reason(board));
    EXPECT_EQ(board.users(), users) << "the run changed a user before it stopped";

    EXPECT_EQ(dry.status, run.status) << dry.out;
    // The run's output is the message alone, while the dry run may print other lines before it, so
    // just its last line is compared.
    EXPECT_EQ(last_line(dry.out), run.out) << dry.out;
    EXPECT_EQ(dry.err, run.err);
}

// The name is relative to the board's root, so files of the board itself need the leading "bbs/".
std::string denied(const Board& b, const std::string& name) {
    return "kx_grd10: " + b.file(name) + ": Permission denied\n";
}

// Standard output names board files by upper-cased DOS path, standard error by host path in its
// own spelling: "gone" appears as \GONE in one and bbs/gone in the other. The last two cases
// expect an empty standard error because their stops come from a file's content, not from a failed
// system call.
INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunTruth,
    ::testing::Values(
        // The sysop's case: a user base the user may only read, and two
        // companions the run creates on its way there.
        TruthCase{"ReadOnlyUserBase", [](Board& b) { fs::permissions(b.users_path(), kReadOnlyFile); },
                  [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\MWORK\\USERS.DAT\n"; },
                  [](const Board& b) { return denied(b, "bbs/MWORK/USERS.DAT"); }, false},
        TruthCase{"ReadOnlySystemRecord", [](Board& b) { fs::permissions(b.file("bbs/SYSDAT1.DAT"), kReadOnlyFile); },
                  [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\SYSDAT1.DAT\n"; },
                  [](const Board& b) { return denied(b, "bbs/SYSDAT1.DAT"); }},
        TruthCase{"CompanionThatCannotBeCreated",
                  [](Board& b) {
                      // The setup has already created this file, so it must be removed to make the
                      // run try to create it. The other companions stay and can still be opened in
                      // the read-only directory.
                      fs::remove(b.file("bbs/MWORK/USERS.SPF"));
                      fs::permissions(b.file("bbs/MWORK"), kReadOnlyDir);
                  },
                  [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\MWORK\\USERS.SPF\n"; },
                  [](const Board& b) { return denied(b, "bbs/MWORK/USERS.SPF"); }},
        TruthCase{"SystemRecordThatCannotBeCreated",
                  [](Board& b) {
                      // With the directory read-only the missing file cannot be created, hence
                      // "Unable to open"; where it can be, the stop is "Unable to read", as the
                      // Missing case of BadSysdat1 expects.
                      fs::remove(b.file("bbs/SYSDAT1.DAT"));
                      fs::permissions(b.file("bbs"), kReadOnlyDir);
                  },
                  [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\SYSDAT1.DAT\n"; },
                  [](const Board& b) { return denied(b, "bbs/SYSDAT1.DAT"); }},
        TruthCase{"LogNotAppendable",
                  [](Board& b) {
                      write_file(b.file("KX_GRD10.LOG"), "earlier runs\r\n");
                      fs::permissions(b.file("KX_GRD10.LOG"), kReadOnlyFile);
                  },
                  [](const Board&) { return std::string("Can't open KX_GRD10.LOG!\n"); },
                  [](const Board& b) { return denied(b, "KX_GRD10.LOG"); }},
        TruthCase{"LogWriteOnly",
                  [](Board& b) {
                      write_file(b.file("KX_GRD10.LOG"), "earlier runs\r\n");
                      // The log was written after the first hand-over, so the board is handed over
                      // again; the refusal then comes from the missing read bit and not from a
                      // foreign owner. The stop is expected although the mode would allow
                      // appending.
                      give_to_unprivileged(b.root());  // the log the user's own, but not readable
                      fs::permissions(b.file("KX_GRD10.LOG"), fs::perms::owner_write);
                  },
                  [](const Board&) { return std::string("Can't open KX_GRD10.LOG!\n"); },
                  [](const Board& b) { return denied(b, "KX_GRD10.LOG"); }},
        TruthCase{"LogNotCreatable", [](Board& b) { fs::permissions(b.root(), kReadOnlyDir); },
                  [](const Board&) { return std::string("Can't open KX_GRD10.LOG!\n"); },
                  [](const Board& b) { return denied(b, "KX_GRD10.LOG"); }},
        TruthCase{"JournalNotAppendable",
                  [](Board& b) {
                      write_file(b.file("KX_GRD10.UND"), "");
                      fs::permissions(b.file("KX_GRD10.UND"), kReadOnlyFile);
                  },
                  [](const Board&) { return std::string("Can't open KX_GRD10.UND!\n"); },
                  [](const Board& b) { return denied(b, "KX_GRD10.UND"); }},
        TruthCase{"MissingSystemDirectory", [](Board& b) { b.write_config(b.dos() + "\\gone", "10", "20"); },
                  [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\GONE\\SYSDAT1.DAT\n"; },
                  [](const Board& b) { return "kx_grd10: " + b.file("bbs/gone/SYSDAT1.DAT") + ": No such file or directory\n"; }},
        TruthCase{"ShortSystemRecord", [](Board& b) { write_file(b.file("bbs/SYSDAT1.DAT"), std::string(100, 's')); },
                  [](const Board& b) { return "Unable to read: " + b.dos_upper() + "\\SYSDAT1.DAT\n"; },
                  [](const Board&) { return std::string(); }},
        TruthCase{"RefusedLevel", [](Board& b) { b.write_config(b.dos(), "10", "twenty"); },
                  [](const Board&) {
                      return std::string("Line 3 of KX_GRD10.CFG is not a security level (a whole number from -32768 "
                                         "to 32767): \"twenty\"\n");
                  },
                  [](const Board&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.title); });

// Where nothing stops the run, the dry run says so, and the run then
// changes the users it listed.
TEST(DryRunTruth, ACompletedRunChangesWhatTheDryRunListed) {
    // No companion files are written here, so the run also has to cope with their absence.
    Board board;
    std::vector<std::string> records;
    for (int n = 1; n <= 6; ++n) records.push_back(patterned_user("User " + std::to_string(n), n % 2 ? 10 : 11, n));
    board.write_users(records);
    board.write_config_10_to_20();
    if (!give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    // The order matters: after the run no user would be left at level 10 for the dry run to count.
    const ToolRun dry = run_tool(board.root(), as_unprivileged(true));
    const ToolRun run = run_tool(board.root(), as_unprivileged(false));
    EXPECT_EQ(dry.status, 0);
    // Users 1, 3 and 5 are at level 10, which gives 3 of 6.
    EXPECT_EQ(last_line(dry.out), "3 of 6 users would change from level 10 to level 20.\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const std::string after = board.users();
    // record_at counts from 1 and the vector from 0, hence n - 1. Odd records must equal the
    // original with level 20 set, and even ones must be unchanged byte for byte.
    for (std::size_t n = 1; n <= 6; ++n)
        EXPECT_EQ(record_at(after, n), n % 2 ? changed_record(records[n - 1], 20) : records[n - 1]) << n;
}

}  // namespace
}  // namespace tool_test
