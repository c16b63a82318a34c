// make_sample_board BOARD_DIR [WORK_DIR]: makes a small sample board in
// BOARD_DIR (system record, node files, MWORK with a user base) and a
// KX_GRD10.CFG in WORK_DIR (default: the current directory) that changes
// its users at level 10 to level 20.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "records/users.h"
#include "board/hostfiles.h"
#include "toolkit/share.h"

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
    std::fprintf(stderr, "make_sample_board: %s\n", what.c_str());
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

void make_user_base() {
    // Companions that start-up would otherwise create on the first run.
    mconf.open_standard();
    mconf.close();
    farea.open_standard();
    farea.close();

    users.open_standard();
    std::int32_t n = 0;
    for (const SampleUser& user : kUsers) {
        std::memset(&users.record, 0, sizeof users.record);
        std::strcpy(users.record.user_name, user.name);
        users.record.security_level = static_cast<std::int16_t>(user.level);
        prepare_user_record(users.record);
        users.write(++n);
    }
    users.close();
}

// For the library's examples: every user in USERS.IDX, an empty who's-on
// queue for each of three nodes in WHOSON.DAT, and two conferences in
// MCONF.DAT.
void make_application_files() {
    usersidx.open_standard(0);
    std::int32_t n = 0;
    for (const SampleUser& user : kUsers)
        if (usersidx.add(user.name, ++n) == 0) fail(std::string("cannot index ") + user.name);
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
    // --full: also the files the library's examples use (USERS.IDX,
    // WHOSON.DAT, conferences in MCONF.DAT).
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    if (full) --argc, ++argv;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_sample_board [--full] BOARD_DIR [WORK_DIR]\n");
        return 2;
    }
    std::error_code error;
    const std::filesystem::path board_dir = std::filesystem::absolute(argv[1], error);
    const std::filesystem::path work_dir = std::filesystem::absolute(argc == 3 ? argv[2] : ".", error);
    if (error) return fail("cannot resolve the directories"), 1;

    const std::string board = dos_path_of(board_dir);
    // The longest path joined to the board must fit the 80 DOS characters.
    if (board.size() + std::strlen("\\NODE1\\SYSDAT2.DAT") > kMaxPath) return fail("board path too long"), 1;

    if (!make_dirs(board_dir / "MWORK") || !make_dirs(board_dir / "NODE1") || !make_dirs(work_dir)) return 1;
    detect_share();
    if (!make_system_files(board)) return 1;
    make_user_base();
    if (full) make_application_files();
    if (!write_config(work_dir, board)) return 1;
    std::printf("sample board %s: %zu users, %zu at level %d\n", board.c_str(), std::size(kUsers),
                static_cast<std::size_t>(std::count_if(std::begin(kUsers), std::end(kUsers),
                                                       [](const SampleUser& u) { return u.level == kOldLevel; })),
                kOldLevel);
    return 0;
}
