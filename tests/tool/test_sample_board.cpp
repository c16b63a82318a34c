// kxboard-sample-board, the board maker of the demo and the library's checks:
// its help, the options it refuses, and a generated user base of N users.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::TempDir;

const std::string kUsage = "usage: kxboard-sample-board [--full] [--users N] [--force] BOARD_DIR [WORK_DIR]\n";

ToolRun make_board(const std::string& cwd, std::vector<std::string> args) {
    RunOptions options;
    options.program = SAMPLE_BOARD_PATH;
    options.args = std::move(args);
    return run_tool(cwd, options);
}

struct RefusalCase {
    const char* title;
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
};

class SampleBoardArguments : public ::testing::TestWithParam<RefusalCase> {};

// Help and refusals make nothing: the directory stays empty.
TEST_P(SampleBoardArguments, MakeNothing) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    const ToolRun run = make_board(dir.path(), c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.status == 0) EXPECT_EQ(run.out.substr(0, kUsage.size()), kUsage);
    else EXPECT_EQ(run.out, "");
    EXPECT_TRUE(tree(dir.path()).empty()) << "made " << tree(dir.path()).front();
}

const std::string kUsersRange = "kxboard-sample-board: --users takes a number of users from 1 to 2097151\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleBoardArguments,
    ::testing::Values(RefusalCase{"Help", {"--help"}, 0, ""}, RefusalCase{"ShortHelp", {"-h"}, 0, ""},
                      RefusalCase{"HelpAfterADirectory", {"b", "--help"}, 0, ""},
                      RefusalCase{"UnknownOption", {"--frob", "b"}, 2, "kxboard-sample-board: unknown option --frob\n" + kUsage},
                      RefusalCase{"NoDirectory", {"--full"}, 2, kUsage},
                      RefusalCase{"ThreeDirectories", {"a", "b", "c"}, 2, kUsage},
                      RefusalCase{"UsersWithoutNumber", {"--users"}, 2, kUsersRange + kUsage},
                      RefusalCase{"NoUsers", {"--users", "0", "b"}, 2, kUsersRange + kUsage},
                      RefusalCase{"BeyondTheLimit", {"--users", "2097152", "b"}, 2, kUsersRange + kUsage},
                      RefusalCase{"NotANumber", {"--users", "12x", "b"}, 2, kUsersRange + kUsage},
                      RefusalCase{"Negative", {"--users", "-5", "b"}, 2, kUsersRange + kUsage},
                      RefusalCase{"FullPastTheIndex", {"--full", "--users", "65522", "b"}, 2,
                                  "kxboard-sample-board: --full puts every user in USERS.IDX, which holds 65521: give "
                                  "--users 65521 or fewer, or leave out --full\n" + kUsage}),
    [](const auto& info) { return std::string(info.param.title); });

// --users 25: 25 records, levels spread over several values with 8 at the
// old level, flag bits beyond the defined ones and reserved tails set in
// some records and clear in others; the tool's dry run counts them.
TEST(SampleBoard, UsersAreGeneratedWithVariedLevelsFlagsAndTails) {
    TempDir dir;
    const ToolRun made = make_board(dir.path(), {"--users", "25", dir.file("b"), dir.path()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "sample board " + test_support::dos_of(dir.file("b")) + ": 25 users, 8 at level 10\n");
    const std::string users = test_support::read_file(dir.file("b/MWORK/USERS.DAT"));
    ASSERT_EQ(users.size(), 25u * 1024);
    std::set<int> levels;
    std::set<std::string> names;
    int undefined_flags = 0, tails = 0;
    for (std::size_t n = 1; n <= 25; ++n) {
        const std::string record = record_at(users, n);
        levels.insert(level_of(record));
        names.insert(record.substr(0, record.find('\0')));
        // Flag bits 10 to 79: bytes 459 (from bit 2) to 467.
        bool flags = (static_cast<unsigned char>(record[459]) & 0xFC) != 0;
        for (std::size_t k = 460; k < 468; ++k) flags = flags || record[k] != 0;
        undefined_flags += flags;
        tails += record.find_first_not_of('\0', 468) != std::string::npos;
    }
    EXPECT_GE(levels.size(), 5u);
    EXPECT_EQ(names.size(), 25u);
    EXPECT_GT(undefined_flags, 0);
    EXPECT_LT(undefined_flags, 25);
    EXPECT_GT(tails, 0);
    EXPECT_LT(tails, 25);
    RunOptions dry_run;
    dry_run.args = {"--dry-run"};
    const ToolRun dry = run_tool(dir.path(), dry_run);
    EXPECT_EQ(dry.status, 0);
    EXPECT_NE(dry.out.find("8 of 25 users would change from level 10 to level 20.\n"), std::string::npos) << dry.out;
}

// A board, or a KX_GRD10.CFG, that is there already is refused, whatever
// the case of its name, and left byte for byte as it was; --force makes the
// board over it.
TEST(SampleBoard, NeverWritesOverABoardOrAConfigurationUnlessForced) {
    struct Case {
        const char* what;
        const char* file;  // under the scratch directory; the board is b, the work directory w
    };
    const std::vector<Case> cases = {{"a system record", "b/SYSDAT1.DAT"},
                                     {"a user base", "b/MWORK/USERS.DAT"},
                                     {"a user base in lower case", "b/mwork/users.dat"},
                                     {"a name index", "b/MWORK/USERS.IDX"},
                                     {"a configuration", "w/KX_GRD10.CFG"},
                                     {"a configuration in lower case", "w/kx_grd10.cfg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string kept = "hand edits\r\n";
        test_support::make_dir(dir.file(std::string(c.file).substr(0, std::string(c.file).rfind('/'))));
        test_support::write_file(dir.file(c.file), kept);
        const std::vector<std::string> before = tree(dir.path());
        const ToolRun refused = make_board(dir.path(), {"--users", "10", dir.file("b"), dir.file("w")});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "kxboard-sample-board: " + dir.file(c.file) +
                                   (std::string(c.file)[0] == 'b'
                                        ? " is there already: a board is not written over unless --force is given;"
                                        : " is there already: it is not replaced unless --force is given;") +
                                   " nothing was made\n");
        EXPECT_EQ(test_support::read_file(dir.file(c.file)), kept);
        EXPECT_EQ(tree(dir.path()), before);
    }
    // A board it made, with 11 users now: refused as any other, made over
    // with --force.
    TempDir dir;
    ASSERT_EQ(make_board(dir.path(), {"--users", "11", dir.file("b"), dir.file("w")}).status, 0);
    const std::string eleven = test_support::read_file(dir.file("b/MWORK/USERS.DAT"));
    EXPECT_EQ(make_board(dir.path(), {"--users", "10", dir.file("b"), dir.file("w")}).status, 1);
    EXPECT_EQ(test_support::read_file(dir.file("b/MWORK/USERS.DAT")), eleven);
    const ToolRun forced = make_board(dir.path(), {"--users", "10", "--force", dir.file("b"), dir.file("w")});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(test_support::read_file(dir.file("b/MWORK/USERS.DAT")).substr(0, 10 * 1024), eleven.substr(0, 10 * 1024));
}

}  // namespace
}  // namespace tool_test
