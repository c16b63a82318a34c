#include "board/hostfiles.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "toolkit/share.h"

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

const startup_file kStartupFiles[kStartupFileCount] = {
    {board_file::kSysdat1,
     [] {
         sysdat1.open_standard();
         sysdat1.read(1);
         sysdat1.close();
     }},
    {board_file::kMconf,
     [] {
         mconf.open_standard();
         mconf_count = static_cast<std::int16_t>(mconf.records());
         mconf.close();
     }},
    {board_file::kFarea,
     [] {
         farea.open_standard();
         farea_count = static_cast<std::int16_t>(farea.records());
         farea.close();
     }},
    {board_file::kUsers, [] { users.open_standard(); }},
    {board_file::kUsersSpm, [] { usersspm.open_standard(); }},
    {board_file::kUsersSpf, [] { usersspf.open_standard(); }},
    {board_file::kUsersIdx, [] { usersidx.open_standard(0); }},
    {board_file::kAliasIdx, [] { aliasidx.open_standard(1); }},
};

void toolkit_startup() {
    detect_share();
    for (const startup_file& file : kStartupFiles) file.start();
    dos::atexit(close_all_streams);
}
