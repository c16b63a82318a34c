// The host file set: one class per host data file, the fifteen global
// instances, the host's directories, start-up and the exit path.
//
// Start-up is here, in the board layer, though it bears the toolkit's name:
// toolkit_startup() and toolkit_startup_read_only() open this file set, so
// a program that starts the toolkit includes <kxboard/board/hostfiles.h>.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <kxboard/records/counters.h>
#include <kxboard/records/index.h>
#include <kxboard/records/messages.h>
#include <kxboard/records/other.h>
#include <kxboard/records/system.h>
#include <kxboard/records/users.h>
#include <kxboard/records/whoson.h>
#include <kxboard/toolkit/datafile.h>

namespace kxboard {

// The host's system and node directories, DOS paths of at most 80
// characters. SYSPATH always ends in a backslash; NODEPATH starts empty,
// which puts the node files in the root directory of the current drive.
extern char SYSPATH[kMaxPath + 1];
extern char NODEPATH[kMaxPath + 1];

// Sets SYSPATH, adding a final backslash when path has none. Returns
// false, leaving it unchanged, when the result would be longer than 80
// characters.
[[nodiscard]] bool set_syspath(const char* path);

// Sets NODEPATH. Returns false, leaving it unchanged, for a text longer
// than 80 characters.
[[nodiscard]] bool set_nodepath(const char* path);

// Record counts of MCONF.DAT and FAREA.DAT, low 16 bits, set at start-up.
extern std::int16_t mconf_count;
extern std::int16_t farea_count;

// create_default() of the three classes below (board/defaults.cpp)
// writes the file's default record 1 when the file is missing. The file is
// created exclusively: one that exists, or that another process creates
// first, is left as it is. Returns true when this call created the file
// and wrote its record 1, false when nothing was created (the file
// existed, or a failure went to datafile_error).
class SYSDAT1_DAT : public DATAFILE<SYSDAT1DATA> {
public:
    void open_standard();
    bool create_default();  // SYSPATH\SYSDAT1.DAT
};
class SYSDAT2_DAT : public DATAFILE<SYSDAT2DATA> {
public:
    void open_standard();
    bool create_default();  // NODEPATH\SYSDAT2.DAT; node_dir is NODEPATH and a backslash
};
class NODE_DAT : public DATAFILE<NODEDATA> {
public:
    void open_standard();
    // NODEPATH\NODE.DAT. Takes its node number by raising node_count of
    // SYSDAT1 record 1 under one record lock, before the file is created;
    // false, with nothing created or raised, when node_count is already
    // 32767 or record 1 cannot be had. sysdat1 is closed afterwards and its
    // record holds SYSDAT1 record 1 as last read or written.
    bool create_default();
};
class USERS_DAT : public DATAFILE<USERSDATA> {
public:
    void open_standard();
};
class USERS_IDX : public DATAFILE<USERSINDEX> {
public:
    // 0: MWORK\USERS.IDX, 1: MWORK\ALIAS.IDX; any other value opens nothing.
    void open_standard(std::int16_t selector);

    // The hashed name index (board/name_index.cpp, docs/name-index.md).
    // find: the slot of the name's first entry, or 0. add: writes a new
    // entry (a name of at most 60 characters, the low 16 bits of number)
    // into the first slot of the name's run that is free when claimed,
    // after extending a short file to all 65521 slots; the slot, or 0 for
    // a longer or an empty name or a full table. rename: gives the old name's entry,
    // number kept, to the new name; the new slot, or 0 with the old entry
    // in place. remove: frees the slot of the name's first entry (the one
    // find gives) and moves back the entries behind it in its run that a
    // search would no longer reach; the slot freed, with the entry removed
    // in `record`, or 0 when the index has no such name (or after a
    // failure, which was reported). `record` holds the last slot read or
    // written. On a closed instance each gives 0 and touches nothing.
    [[nodiscard]] std::int32_t find(const char* name);
    [[nodiscard]] std::int32_t add(const char* name, std::int32_t number);
    [[nodiscard]] std::int32_t rename(const char* old_name, const char* new_name);
    [[nodiscard]] std::int32_t remove(const char* name);
};
class USERS_SPM : public DATAFILE<USERSSUPMESSAGES> {
public:
    void open_standard();
};
class USERS_SPF : public DATAFILE<USERSSUPFILES> {
public:
    void open_standard();
};
class MCONF_DAT : public DATAFILE<MCONFDATA> {
public:
    void open_standard();
};
class NETWORK_DAT : public DATAFILE<NETWORKDATA> {
public:
    void open_standard();
};
// A conference's message file under SYSPATH: "MWORK\M0007.HDR" for
// conference 7 and "HDR" (the number in at least four digits).
std::string message_file_name(std::int16_t conference, const char* extension);

class MNNNN_HDR : public DATAFILE<MHDRDATA> {
public:
    void open_standard(std::int16_t conference);  // message_file_name(conference, "HDR")
};
class FAREA_DAT : public DATAFILE<FAREADATA> {
public:
    void open_standard();
};
class DOORS_TMP : public DATAFILE<DOORSTMPDATA> {
public:
    void open_standard();
};
class WHOSON_DAT : public DATAFILE<WHOSONDATA> {
public:
    void open_standard();
};
class EVENTS_DAT : public DATAFILE<EVENTSDATA> {
public:
    void open_standard(const char* name);  // NWORK\<name> under NODEPATH
};

// The names under SYSPATH of the files start-up opens.
namespace board_file {
inline constexpr char kSysdat1[] = "SYSDAT1.DAT";
inline constexpr char kMconf[] = "MWORK\\MCONF.DAT";
inline constexpr char kFarea[] = "MWORK\\FAREA.DAT";
inline constexpr char kUsers[] = "MWORK\\USERS.DAT";
inline constexpr char kUsersSpm[] = "MWORK\\USERS.SPM";
inline constexpr char kUsersSpf[] = "MWORK\\USERS.SPF";
inline constexpr char kUsersIdx[] = "MWORK\\USERS.IDX";
inline constexpr char kAliasIdx[] = "MWORK\\ALIAS.IDX";
}  // namespace board_file

// The host file set, one line per instance, in the order of construction
// (the teardown closes them in reverse). Start-up's files come first, in
// start-up's order: STARTED(class, instance, name under SYSPATH, what
// start-up does with it: reads record 1 into the instance's record, counts
// the records into a count, or leaves the file open). The others follow:
// OTHER(class, instance). The instances, kStartupFiles and every other
// list of the host's files are made from this one.
#define KXBOARD_HOST_FILES(STARTED, OTHER)                                      \
    STARTED(SYSDAT1_DAT, sysdat1, board_file::kSysdat1, first_record_read)     \
    STARTED(MCONF_DAT, mconf, board_file::kMconf, counted_into(mconf_count))   \
    STARTED(FAREA_DAT, farea, board_file::kFarea, counted_into(farea_count))   \
    STARTED(USERS_DAT, users, board_file::kUsers, kept_open)                   \
    STARTED(USERS_SPM, usersspm, board_file::kUsersSpm, kept_open)             \
    STARTED(USERS_SPF, usersspf, board_file::kUsersSpf, kept_open)             \
    STARTED(USERS_IDX, usersidx, board_file::kUsersIdx, kept_open)             \
    STARTED(USERS_IDX, aliasidx, board_file::kAliasIdx, kept_open)             \
    OTHER(SYSDAT2_DAT, sysdat2)                                                \
    OTHER(NODE_DAT, node)                                                      \
    OTHER(NETWORK_DAT, network)                                                \
    OTHER(MNNNN_HDR, mhdr)                                                     \
    OTHER(DOORS_TMP, doorstmp)                                                 \
    OTHER(WHOSON_DAT, whoson)                                                  \
    OTHER(EVENTS_DAT, events)

#define KXBOARD_DECLARE_STARTED(type, instance, name, step) extern type instance;
#define KXBOARD_DECLARE_OTHER(type, instance) extern type instance;
KXBOARD_HOST_FILES(KXBOARD_DECLARE_STARTED, KXBOARD_DECLARE_OTHER)
#undef KXBOARD_DECLARE_STARTED
#undef KXBOARD_DECLARE_OTHER

// One step of start-up: the file's name under SYSPATH, and what start-up
// does with it (opens it, then reads, counts or keeps it open), for update
// or for reading only. False when the step failed (it was reported).
struct startup_file {
    const char* name;
    bool (*start)(bool read_only);
};
// Start-up's files in its order, the STARTED lines of KXBOARD_HOST_FILES:
// SYSDAT1.DAT (record 1 read into sysdat1.record), MCONF.DAT and FAREA.DAT
// (counted into mconf_count and farea_count), the user base and its four
// companions (left open).
#define KXBOARD_STARTED_ONE(...) +1
#define KXBOARD_OTHER_NONE(...)
inline constexpr std::size_t kStartupFileCount = 0 KXBOARD_HOST_FILES(KXBOARD_STARTED_ONE, KXBOARD_OTHER_NONE);
#undef KXBOARD_STARTED_ONE
#undef KXBOARD_OTHER_NONE
extern const startup_file kStartupFiles[kStartupFileCount];

// Detects sharing support, takes the steps of kStartupFiles in their order
// and registers close_all_streams as an exit handler. SYSPATH must be set
// first. Each file is opened for update and created empty when missing;
// SYSDAT1.DAT must hold record 1. True when every step was done; false
// when one failed and a handler that returns was told of it (the steps
// after it are still taken).
[[nodiscard]] bool toolkit_startup();

// The same for a board this program may only read: each file that exists
// is opened for reading only, and nothing is created. A missing file other
// than SYSDAT1.DAT stays closed (a call on it reports "Not open"; a missing
// MCONF.DAT or FAREA.DAT counts 0). Reads take shared locks only, so nodes
// may read the same records meanwhile; any write fails through the error
// handler, and the board is left exactly as it was. True when SYSDAT1
// record 1 was read and every file there was opened.
[[nodiscard]] bool toolkit_startup_read_only();

// Closes every open stream except the standard ones; registered at exit.
void close_all_streams();

}  // namespace kxboard
