#include <kxboard/board/hostfiles.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/toolkit/share.h>

namespace kxboard {

char SYSPATH[kMaxPath + 1];
char NODEPATH[kMaxPath + 1];
std::int16_t mconf_count;
std::int16_t farea_count;

bool set_syspath(const char* path) {
    const std::size_t length = std::strlen(path);
    const bool slash = length > 0 && path[length - 1] == '\\';
    if (length + (slash ? 0 : 1) > kMaxPath) return false;
    std::strcpy(SYSPATH, path);
    if (!slash) std::strcpy(SYSPATH + length, "\\");
    return true;
}

bool set_nodepath(const char* path) {
    if (std::strlen(path) > kMaxPath) return false;
    std::strcpy(NODEPATH, path);
    return true;
}

// Definition order is construction order; static teardown runs in reverse.
SYSDAT1_DAT sysdat1;
SYSDAT2_DAT sysdat2;
NODE_DAT node;
USERS_DAT users;
USERS_IDX usersidx;
USERS_IDX aliasidx;
USERS_SPM usersspm;
USERS_SPF usersspf;
MCONF_DAT mconf;
NETWORK_DAT network;
MNNNN_HDR mhdr;
FAREA_DAT farea;
DOORS_TMP doorstmp;
WHOSON_DAT whoson;
EVENTS_DAT events;

void SYSDAT1_DAT::open_standard() { open_in(SYSPATH, board_file::kSysdat1); }
void SYSDAT2_DAT::open_standard() { open_in(NODEPATH, "SYSDAT2.DAT"); }
void NODE_DAT::open_standard() { open_in(NODEPATH, "NODE.DAT"); }
void USERS_DAT::open_standard() { open_in(SYSPATH, board_file::kUsers); }
void USERS_SPM::open_standard() { open_in(SYSPATH, board_file::kUsersSpm); }
void USERS_SPF::open_standard() { open_in(SYSPATH, board_file::kUsersSpf); }
void MCONF_DAT::open_standard() { open_in(SYSPATH, board_file::kMconf); }
void NETWORK_DAT::open_standard() { open_in(SYSPATH, "MWORK\\NETWORK.DAT"); }
void FAREA_DAT::open_standard() { open_in(SYSPATH, board_file::kFarea); }
void DOORS_TMP::open_standard() { open_in(NODEPATH, "NWORK\\DOORS.TMP"); }
void WHOSON_DAT::open_standard() { open_in(SYSPATH, "MWORK\\WHOSON.DAT"); }

void USERS_IDX::open_standard(std::int16_t selector) {
    if (selector == 0) open_in(SYSPATH, board_file::kUsersIdx);
    else if (selector == 1) open_in(SYSPATH, board_file::kAliasIdx);
}

std::string message_file_name(std::int16_t conference, const char* extension) {
    char number[8];  // "%04d" of a 16-bit number is at most 6 characters
    std::snprintf(number, sizeof number, "%04d", conference);
    return std::string("MWORK\\M") + number + "." + extension;
}

void MNNNN_HDR::open_standard(std::int16_t conference) {
    open_in(SYSPATH, message_file_name(conference, "HDR").c_str());
}

void EVENTS_DAT::open_standard(const char* name) {
    std::string joined = std::string("NWORK\\") + name;
    open_in(NODEPATH, joined.c_str());
}

void close_all_streams() { dos::fcloseall(); }

namespace {

// Opens the file of a start-up step under SYSPATH: for update, created
// when missing; or, read_only, for reading alone when it exists, a missing
// one left closed. False when an open failed (it was reported).
template <typename File>
bool open_step(File& file, const char* name, bool read_only) {
    const std::string path = joined_path(SYSPATH, name);
    if (!read_only) {
        file.open(path.c_str());  // as open_standard() opens it
        return file.is_open == 1;
    }
    file.close();
    if (file_exists(path.c_str()) == 0) return true;
    file.open_read_only(path.c_str());
    return file.is_open == 1;
}

// The file's record count, low 16 bits, into count; the file closed again.
template <typename File>
bool count_step(File& file, const char* name, bool read_only, std::int16_t& count) {
    count = 0;
    if (!open_step(file, name, read_only)) return false;
    if (file.is_open == 1) count = static_cast<std::int16_t>(file.records());
    file.close();
    return true;
}

}  // namespace

const startup_file kStartupFiles[kStartupFileCount] = {
    {board_file::kSysdat1,
     [](bool read_only) {
         // Record 1 is needed: a missing file is opened, and its read fails.
         if (read_only) sysdat1.open_read_only(joined_path(SYSPATH, board_file::kSysdat1).c_str());
         else sysdat1.open_standard();
         const bool read = sysdat1.is_open == 1 && sysdat1.read(1);
         sysdat1.close();
         return read;
     }},
    {board_file::kMconf, [](bool read_only) { return count_step(mconf, board_file::kMconf, read_only, mconf_count); }},
    {board_file::kFarea, [](bool read_only) { return count_step(farea, board_file::kFarea, read_only, farea_count); }},
    {board_file::kUsers, [](bool read_only) { return open_step(users, board_file::kUsers, read_only); }},
    {board_file::kUsersSpm, [](bool read_only) { return open_step(usersspm, board_file::kUsersSpm, read_only); }},
    {board_file::kUsersSpf, [](bool read_only) { return open_step(usersspf, board_file::kUsersSpf, read_only); }},
    {board_file::kUsersIdx, [](bool read_only) { return open_step(usersidx, board_file::kUsersIdx, read_only); }},
    {board_file::kAliasIdx, [](bool read_only) { return open_step(aliasidx, board_file::kAliasIdx, read_only); }},
};

static bool start_up(bool read_only) {
    detect_share();
    bool completed = true;
    for (const startup_file& file : kStartupFiles) completed = file.start(read_only) && completed;
    dos::atexit(close_all_streams);
    return completed;
}

bool toolkit_startup() { return start_up(false); }

bool toolkit_startup_read_only() { return start_up(true); }

}  // namespace kxboard
