// kxboard-sample-board [--full] [--users N] [--force] BOARD_DIR [WORK_DIR]:
// makes a sample board in BOARD_DIR (system record, node files, MWORK with
// a user base) and a KX_GRD10.CFG in WORK_DIR (default: the current
// directory) that changes its users at level 10 to level 20. A board or a
// KX_GRD10.CFG already there is refused unless --force is given.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <kxboard/records/users.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

constexpr const char* kBoardName = "Sample Board";
constexpr int kOldLevel = 10;
constexpr int kNewLevel = 20;

struct SampleUser {
    const char* name;
    int level;
};

// A dozen at the old level, the rest spread over other levels.
constexpr SampleUser kUsers[] = {
    {"Night Owl", 10},    {"Byte Rider", 20},  {"Modem Mole", 10},   {"Packet Pilot", 30},  {"Silent Sysop", 255},
    {"Echo Walker", 10},  {"Baud Runner", 50}, {"Carrier Lost", 10}, {"Parity Pete", 20},   {"Stop Bit", 10},
    {"Xmodem Kid", 100},  {"Ansi Artist", 10}, {"Door Keeper", 30},  {"Ratio Ruler", 20},   {"Upload Hero", 10},
    {"Download Dan", 50}, {"Node Hopper", 10}, {"Chat Chaser", 20},  {"Message Maven", 30}, {"Zip Zapper", 10},
    {"File Finder", 100}, {"Local Login", 20}, {"Line Hacker", 10},  {"Dial Tone", 50},     {"Busy Signal", 20},
    {"Ring Back", 10},    {"Null Modem", 30},  {"Serial Sam", 20},   {"Terminal Tess", 10}, {"Offline Reader", 50},
    {"Quiet Quill", 20},  {"Last Caller", 10},
};

bool fail(const std::string& what) {
    std::fprintf(stderr, "kxboard-sample-board: %s\n", what.c_str());
    return false;
}

// "C:" and the absolute host path with backslashes.
std::string dos_path_of(const std::filesystem::path& host) {
    char text[4096];
    return dos::dos_path_of(host.string().c_str(), text, sizeof text) ? text : std::string();
}

bool make_dirs(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    return !error || fail("cannot create " + dir.string());
}

bool make_system_files(const std::string& board) {
    std::strcpy(SYSPATH, (board + "\\").c_str());
    sysdat1.create_default();
    sysdat1.open_standard();
    const bool named = sysdat1.update(1, [](SYSDAT1DATA& record) {
        std::memset(record.bbs_name, 0, sizeof record.bbs_name);
        std::strcpy(record.bbs_name, kBoardName);
        prepare_sysdat1_record(record);
        return true;
    });
    if (!named) return fail("cannot name the board in SYSDAT1.DAT");
    sysdat1.close();

    if (!set_nodepath((board + "\\NODE1").c_str())) return fail("node path too long");
    sysdat2.create_default();
    node.create_default();
    return true;
}

// The most users a user base holds: its length stays below 2 GiB, which
// 32-bit offsets reach.
constexpr long kMostUsers = INT32_MAX / static_cast<long>(sizeof(USERSDATA));

// The levels a generated user base spreads its users over, the old level
// among them.
constexpr int kGeneratedLevels[] = {10, 20, 30, 10, 50, 100, 10, 255, 20, 5};

// Generated user n (from 1): a name with its number, a level from
// kGeneratedLevels, and defined flag bits, undefined ones and a reserved
// tail that vary from user to user, as a long-used board's records do.
void generated_user(long n, USERSDATA& user) {
    std::memset(&user, 0, sizeof user);
    std::snprintf(user.user_name, sizeof user.user_name, "%s %ld", kUsers[(n - 1) % std::size(kUsers)].name, n);
    user.security_level = static_cast<std::int16_t>(kGeneratedLevels[(n - 1) % std::size(kGeneratedLevels)]);
    auto bytes = static_cast<unsigned long>(n) * 2654435761UL;
    for (std::uint8_t& flag : user.flags) flag = static_cast<std::uint8_t>((bytes >>= 3) ^ static_cast<unsigned long>(n));
    // Every fourth user has only the defined flag bits, 0 to 9.
    if (n % 4 == 0) {
        user.flags[1] &= 0x03;
        std::memset(user.flags + 2, 0, sizeof user.flags - 2);
    }
    // Every third user's tail is zero, as a record the host wrote lately is.
    if (n % 3 != 0)
        for (std::size_t k = 0; k < sizeof user.reserved; k += 37)
            user.reserved[k] = static_cast<std::uint8_t>(n + static_cast<long>(k));
}

// users users generated, or the 32 sample users with prepared records when
// users is 0.
void make_user_base(long count) {
    // Companions that start-up would otherwise create on the first run.
    mconf.open_standard();
    mconf.close();
    farea.open_standard();
    farea.close();

    users.open_standard();
    if (count == 0) {
        std::int32_t n = 0;
        for (const SampleUser& user : kUsers) {
            std::memset(&users.record, 0, sizeof users.record);
            std::strcpy(users.record.user_name, user.name);
            users.record.security_level = static_cast<std::int16_t>(user.level);
            prepare_user_record(users.record);
            users.write(++n);
        }
    }
    for (long n = 1; n <= count; ++n) {
        generated_user(n, users.record);
        users.write(static_cast<std::int32_t>(n));
    }
    users.close();
}

long users_at_old_level(long count) {
    if (count == 0)
        return static_cast<long>(std::count_if(std::begin(kUsers), std::end(kUsers),
                                               [](const SampleUser& u) { return u.level == kOldLevel; }));
    long at = 0;
    for (long n = 1; n <= count; ++n) at += kGeneratedLevels[(n - 1) % std::size(kGeneratedLevels)] == kOldLevel;
    return at;
}

constexpr const char* kUsage = "usage: kxboard-sample-board [--full] [--users N] [--force] BOARD_DIR [WORK_DIR]\n";

constexpr const char* kHelp =
    "usage: kxboard-sample-board [--full] [--users N] [--force] BOARD_DIR [WORK_DIR]\n"
    "\n"
    "Makes a sample board in BOARD_DIR: its system record (SYSDAT1.DAT), a node\n"
    "(NODE1) and MWORK with a user base, and a KX_GRD10.CFG in WORK_DIR (the\n"
    "current directory when not given) that gives the users at level 10 level 20.\n"
    "The board's DOS path (C: and its absolute path) must leave room for its\n"
    "files within 80 characters.\n"
    "\n"
    "  --full       also every user in USERS.IDX (so at most 65521 users), three\n"
    "               empty who's-on records in WHOSON.DAT and two conferences in\n"
    "               MCONF.DAT, for the library's examples\n"
    "  --users N    N generated users (1 to 2097151) instead of the 32 sample\n"
    "               users: levels 5 to 255, three in ten at level 10, and flag\n"
    "               bits and reserved tails that vary from user to user\n"
    "  --force      make the board even where one is (its files are written\n"
    "               over), and the KX_GRD10.CFG even where one is\n"
    "  -h, --help   show this help\n"
    "\n"
    "Without --force, a BOARD_DIR that holds a board's files (SYSDAT1.DAT,\n"
    "MWORK\\USERS.DAT or MWORK\\USERS.IDX, in any case) and a WORK_DIR that\n"
    "holds a KX_GRD10.CFG are refused, and nothing is made.\n";

// A name in dir, matched in any case as DOS does, that is there as
// anything (a link too): its path; empty when none is.
std::filesystem::path present(const std::filesystem::path& dir, const std::string& upper_name) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == upper_name) return it->path();
    }
    return {};
}

// A board's file that making the board would write over; empty when
// BOARD_DIR holds none.
std::filesystem::path board_in_the_way(const std::filesystem::path& board_dir) {
    if (auto found = present(board_dir, "SYSDAT1.DAT"); !found.empty()) return found;
    const std::filesystem::path mwork = present(board_dir, "MWORK");
    for (const char* name : {"USERS.DAT", "USERS.IDX"})
        if (!mwork.empty())
            if (auto found = present(mwork, name); !found.empty()) return found;
    return {};
}

// A whole number from 1 to kMostUsers; false for anything else.
bool parse_count(const char* text, long& count) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMostUsers) return false;
    count = value;
    return true;
}

// For the library's examples: every user in USERS.IDX, an empty who's-on
// queue for each of three nodes in WHOSON.DAT, and two conferences in
// MCONF.DAT.
void make_application_files(long count) {
    usersidx.open_standard(0);
    std::int32_t n = 0;
    if (count == 0)
        for (const SampleUser& user : kUsers)
            if (usersidx.add(user.name, ++n) == 0) fail(std::string("cannot index ") + user.name);
    static USERSDATA user;
    for (long k = 1; k <= count; ++k) {
        generated_user(k, user);
        if (usersidx.add(user.user_name, static_cast<std::int32_t>(k)) == 0)
            fail(std::string("cannot index ") + user.user_name);
    }
    usersidx.close();

    whoson.open_standard();
    std::memset(&whoson.record, 0, sizeof whoson.record);
    prepare_whoson_record(whoson.record);
    for (std::int32_t node = 1; node <= 3; ++node) whoson.write(node);
    whoson.close();

    mconf.open_standard();
    std::memset(&mconf.record, 0, sizeof mconf.record);
    for (std::int32_t conference = 1; conference <= 2; ++conference) mconf.write(conference);
    mconf.close();
}

bool write_config(const std::filesystem::path& work, const std::string& board) {
    std::ofstream out(work / "KX_GRD10.CFG", std::ios::binary | std::ios::trunc);
    out << board << "\r\n" << kOldLevel << "\r\n" << kNewLevel << "\r\n";
    return static_cast<bool>(out) || fail("cannot write KX_GRD10.CFG");
}

}  // namespace

int main(int argc, char** argv) {
    bool full = false, force = false;
    long count = 0;
    std::vector<const char*> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--full") {
            full = true;
        } else if (arg == "--force") {
            force = true;
        } else if (arg == "--users") {
            if (i + 1 >= argc || !parse_count(argv[i + 1], count)) {
                std::fprintf(stderr, "kxboard-sample-board: --users takes a number of users from 1 to %ld\n%s",
                             kMostUsers, kUsage);
                return 2;
            }
            ++i;
        } else if (arg == "--") {
            for (++i; i < argc; ++i) dirs.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "kxboard-sample-board: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            dirs.push_back(argv[i]);
        }
    }
    if (dirs.empty() || dirs.size() > 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Every user in USERS.IDX: no more than its slots.
    if (full && count > kIndexSlots) {
        std::fprintf(stderr,
                     "kxboard-sample-board: --full puts every user in USERS.IDX, which holds %ld: give --users %ld or "
                     "fewer, or leave out --full\n%s",
                     static_cast<long>(kIndexSlots), static_cast<long>(kIndexSlots), kUsage);
        return 2;
    }
    std::error_code error;
    const std::filesystem::path board_dir = std::filesystem::absolute(dirs[0], error);
    const std::filesystem::path work_dir = std::filesystem::absolute(dirs.size() == 2 ? dirs[1] : ".", error);
    if (error) return fail("cannot resolve the directories"), 1;

    const std::string board = dos_path_of(board_dir);
    // The longest path joined to the board must fit the 80 DOS characters.
    if (board.size() + std::strlen("\\NODE1\\SYSDAT2.DAT") > kMaxPath) return fail("board path too long"), 1;

    if (!force) {
        if (const auto there = board_in_the_way(board_dir); !there.empty())
            return fail(there.string() + " is there already: a board is not written over unless --force is given;"
                                         " nothing was made"),
                   1;
        if (const auto there = present(work_dir, "KX_GRD10.CFG"); !there.empty())
            return fail(there.string() + " is there already: it is not replaced unless --force is given;"
                                         " nothing was made"),
                   1;
    }
    if (!make_dirs(board_dir / "MWORK") || !make_dirs(board_dir / "NODE1") || !make_dirs(work_dir)) return 1;
    detect_share();
    if (!make_system_files(board)) return 1;
    make_user_base(count);
    if (full) make_application_files(count);
    if (!write_config(work_dir, board)) return 1;
    std::printf("sample board %s: %ld users, %ld at level %d\n", board.c_str(),
                count == 0 ? static_cast<long>(std::size(kUsers)) : count, users_at_old_level(count), kOldLevel);
    return 0;
}
