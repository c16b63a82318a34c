// The board's system record and the two records of each node.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

// Record 1 of SYSDAT1.DAT under SYSPATH, 4096 bytes.
struct SYSDAT1DATA {
    std::uint8_t host_0[81];
    char bbs_name[41];
    char sysop_name[61];
    char archive_type[4];
    char text_187[16];
    char scan_command[81];
    char archivers[14][81];       // add command of pair i at [2i], its extract command at [2i + 1]
    char date_text[9];
    le_int16 node_count;
    le_int16 settings[14];
    le_int32 setting_1457;
    std::uint8_t flags[10];       // bits 0..18 defined
    std::uint8_t reserved[2625];
};

static_assert(sizeof(SYSDAT1DATA) == 4096);
static_assert(offsetof(SYSDAT1DATA, host_0) == 0);
static_assert(offsetof(SYSDAT1DATA, bbs_name) == 81);
static_assert(offsetof(SYSDAT1DATA, sysop_name) == 122);
static_assert(offsetof(SYSDAT1DATA, archive_type) == 183);
static_assert(offsetof(SYSDAT1DATA, text_187) == 187);
static_assert(offsetof(SYSDAT1DATA, scan_command) == 203);
static_assert(offsetof(SYSDAT1DATA, archivers) == 284);
static_assert(sizeof(SYSDAT1DATA::archivers) == 14 * 81);
static_assert(offsetof(SYSDAT1DATA, date_text) == 1418);
static_assert(offsetof(SYSDAT1DATA, node_count) == 1427);
static_assert(offsetof(SYSDAT1DATA, settings) == 1429);
static_assert(sizeof(SYSDAT1DATA::settings) == 28);
static_assert(offsetof(SYSDAT1DATA, setting_1457) == 1457);
static_assert(offsetof(SYSDAT1DATA, flags) == 1461);
static_assert(offsetof(SYSDAT1DATA, reserved) == 1471);

// Record 1 of SYSDAT2.DAT under NODEPATH, 256 bytes.
struct SYSDAT2DATA {
    char node_dir[81];            // ends in a backslash
    std::uint8_t reserved[175];
};

static_assert(sizeof(SYSDAT2DATA) == 256);
static_assert(offsetof(SYSDAT2DATA, node_dir) == 0);
static_assert(offsetof(SYSDAT2DATA, reserved) == 81);

// Record 1 of NODE.DAT under NODEPATH, 4096 bytes.
struct NODEDATA {
    char modem_init[81];
    char text_81[5];
    char modem_reset[16];
    char modem_answer[16];
    char modem_hangup[16];
    char modem_offhook[16];
    char date_text[9];
    le_int16 node_number;
    le_int16 settings[6];
    std::uint8_t host_173[2];
    le_int32 setting_175;
    std::uint8_t flags[10];       // bits 0..10 defined
    std::uint8_t reserved[3907];
};

static_assert(sizeof(NODEDATA) == 4096);
static_assert(offsetof(NODEDATA, modem_init) == 0);
static_assert(offsetof(NODEDATA, text_81) == 81);
static_assert(offsetof(NODEDATA, modem_reset) == 86);
static_assert(offsetof(NODEDATA, modem_answer) == 102);
static_assert(offsetof(NODEDATA, modem_hangup) == 118);
static_assert(offsetof(NODEDATA, modem_offhook) == 134);
static_assert(offsetof(NODEDATA, date_text) == 150);
static_assert(offsetof(NODEDATA, node_number) == 159);
static_assert(offsetof(NODEDATA, settings) == 161);
static_assert(sizeof(NODEDATA::settings) == 12);
static_assert(offsetof(NODEDATA, host_173) == 173);
static_assert(offsetof(NODEDATA, setting_175) == 175);
static_assert(offsetof(NODEDATA, flags) == 179);
static_assert(offsetof(NODEDATA, reserved) == 189);

// Write preparations: clear the undefined flag bits and zero the reserved tail.
void prepare_sysdat1_record(SYSDAT1DATA& record);
void prepare_sysdat2_record(SYSDAT2DATA& record);
void prepare_node_record(NODEDATA& record);

}  // namespace kxboard
