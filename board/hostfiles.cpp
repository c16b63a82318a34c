#include <kxboard/board/hostfiles.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/board/owner.h>
#include <kxboard/toolkit/paths.h>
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
#define KX_DEFINE_STARTED(type, instance, name, step) type instance;
#define KX_DEFINE_OTHER(type, instance) type instance;
KXBOARD_HOST_FILES(KX_DEFINE_STARTED, KX_DEFINE_OTHER)
#undef KX_DEFINE_STARTED
#undef KX_DEFINE_OTHER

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

// What start-up does with each of its files, the last column of
// KXBOARD_HOST_FILES's STARTED lines.
struct first_record_read_t {};  // record 1 read, the file closed again
struct counted_into_t {          // the record count into count
    std::int16_t& count;
};
struct kept_open_t {};  // left open
constexpr first_record_read_t first_record_read;
counted_into_t counted_into(std::int16_t& count) { return {count}; }
constexpr kept_open_t kept_open;

template <typename File>
bool take_step(File& file, const char* name, bool read_only, first_record_read_t) {
    // Record 1 is needed: a missing file is opened, and its read fails.
    const std::string path = joined_path(SYSPATH, name);
    if (read_only) file.open_read_only(path.c_str());
    else file.open(path.c_str());  // as open_standard() opens it
    const bool read = file.is_open == 1 && file.read(1);
    file.close();
    return read;
}
template <typename File>
bool take_step(File& file, const char* name, bool read_only, counted_into_t step) {
    return count_step(file, name, read_only, step.count);
}
template <typename File>
bool take_step(File& file, const char* name, bool read_only, kept_open_t) {
    return open_step(file, name, read_only);
}

}  // namespace

#define KX_START_STEP(type, instance, name, step) \
    {name, [](bool read_only) { return take_step(instance, name, read_only, step); }},
#define KX_NO_STEP(type, instance)
const startup_file kStartupFiles[kStartupFileCount] = {KXBOARD_HOST_FILES(KX_START_STEP, KX_NO_STEP)};
#undef KX_START_STEP
#undef KX_NO_STEP

static bool start_up(bool read_only) {
    hold_board_directories();
    detect_share();
    bool completed = true;
    for (const startup_file& file : kStartupFiles) completed = file.start(read_only) && completed;
    dos::atexit(close_all_streams);
    return completed;
}

bool toolkit_startup() { return start_up(false); }

bool toolkit_startup_read_only() { return start_up(true); }

}  // namespace kxboard
