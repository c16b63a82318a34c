// The default records of SYSDAT1.DAT, SYSDAT2.DAT and NODE.DAT, written
// when a board or a node is set up and the file is still missing.
#include <algorithm>
#include <cstring>
#include <string>

#include <kxboard/toolkit/datafile.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

// Copies a text constant, its NUL included, into a field it must fit.
template <std::size_t Field, std::size_t Text>
void put(char (&field)[Field], const char (&text)[Text]) {
    static_assert(Text <= Field, "the default text does not fit its field");
    std::memcpy(field, text, Text);
}

enum class creation { written, existed, failed };

// Creates the file exclusively, so that a file another process made since
// our existence test keeps what it holds, and writes the instance's
// prepared record as record 1 through the instance's own write, so locking
// and failure reports are those of every record file. A file made but
// left without its record is removed again while it is still empty.
template <typename File>
creation create_with_record(File& file, const std::string& path) {
    if (!file.create_new(path.c_str())) return file_exists(path.c_str()) == 1 ? creation::existed : creation::failed;
    file.write(1);
    const bool written = file.records() >= 1;
    file.close();
    if (written) return creation::written;
    remove_if_created_empty(path.c_str());
    return creation::failed;
}

void store_sysdat1_defaults(SYSDAT1DATA& r) {
    put(r.bbs_name, "Unnamed BBS");
    put(r.sysop_name, "Joe Sysop");
    put(r.archive_type, "ZIP");
    put(r.scan_command, "SCAN.EXE %F /ALL /NOMEM");

    static constexpr const char* kArchivers[7][2] = {
        {"PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F"},
        {"ARJ.EXE a %F", "ARJ.EXE e %F"},
        {"LHA.EXE a /m %F", "LHA.EXE e %F"},
        {"PAK.EXE a /c %F", "PAK.EXE e %F"},
        {"PAK.EXE a %F", "PAK.EXE e %F"},
        {"PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F"},
        {"RAR.EXE a %F", "RAR.EXE e %F"},
    };
    for (int pair = 0; pair < 7; ++pair)
        for (int command = 0; command < 2; ++command)
            std::strcpy(r.archivers[2 * pair + command], kArchivers[pair][command]);

    put(r.date_text, "01/01/90");
    r.node_count = 0;
    static constexpr std::int16_t kSettings[14] = {0, 0, 0, 0, 60, 5, 60, 100, 10, 60, 1, 0, 0, 0};
    for (int i = 0; i < 14; ++i) r.settings[i] = kSettings[i];
    r.setting_1457 = 0;
    r.flags[0] = 0x19;  // bits 0, 3 and 4
}

// The texts come first: they are in place before SYSDAT1 is asked for a
// node number.
void store_node_texts(NODEDATA& r) {
    put(r.modem_init, "ATS0=0Q0E0M0V1H0S2=43X1^M");
    put(r.text_81, "ARQ");
    put(r.modem_reset, "ATZ^M");
    put(r.modem_answer, "ATA^M");
    put(r.modem_hangup, "ATH0^M");
    put(r.modem_offhook, "ATH1^M");
    put(r.date_text, "01/01/90");
}

void store_node_numbers(NODEDATA& r, std::int16_t node_number) {
    r.node_number = node_number;
    static constexpr std::int16_t kSettings[6] = {1, 5, 1, 0, 3, 0};
    for (int i = 0; i < 6; ++i) r.settings[i] = kSettings[i];
    r.setting_175 = 2400;
    r.flags[0] = 0x20;  // bit 5
}

constexpr std::int16_t kMaxNodeCount = 32767;

}  // namespace

bool SYSDAT1_DAT::create_default() {
    const std::string path = joined_path(SYSPATH, "SYSDAT1.DAT");
    if (file_exists(path.c_str()) == 1) return false;
    std::memset(&record, 0, sizeof record);
    store_sysdat1_defaults(record);
    prepare_sysdat1_record(record);
    return create_with_record(*this, path) == creation::written;
}

bool SYSDAT2_DAT::create_default() {
    const std::string path = joined_path(NODEPATH, "SYSDAT2.DAT");
    if (file_exists(path.c_str()) == 1) return false;
    std::memset(&record, 0, sizeof record);
    // Always one more backslash, as the host writes it. A NODEPATH too long
    // for the field is cut; its file path is then too long to open anyway.
    const std::size_t length = std::min(std::strlen(NODEPATH), sizeof record.node_dir - 2);
    std::memcpy(record.node_dir, NODEPATH, length);
    record.node_dir[length] = '\\';
    prepare_sysdat2_record(record);
    return create_with_record(*this, path) == creation::written;
}

bool NODE_DAT::create_default() {
    const std::string path = joined_path(NODEPATH, "NODE.DAT");
    if (file_exists(path.c_str()) == 1) return false;
    std::memset(&record, 0, sizeof record);
    store_node_texts(record);

    // The number is taken before the node file exists, so that a count at
    // its limit or a missing SYSDAT1 record leaves no node file behind.
    // Read, raise and write-back share one lock: nodes set up at the same
    // moment get different numbers.
    std::int16_t node_number = 0;
    sysdat1.open_standard();
    const bool raised = sysdat1.update(1, [&node_number](SYSDAT1DATA& r) {
        if (r.node_count >= kMaxNodeCount) return false;
        node_number = static_cast<std::int16_t>(r.node_count + 1);
        r.node_count = node_number;
        prepare_sysdat1_record(r);
        return true;
    });
    sysdat1.close();
    if (!raised) return false;

    // Should another process create this very NODE.DAT from here on, the
    // number stays unused: a gap is harmless, a second node of it is not.
    store_node_numbers(record, node_number);
    prepare_node_record(record);
    const creation made = create_with_record(*this, path);
    if (made == creation::failed) {
        // No node file of this number: the count goes back, unless another
        // node was counted since.
        // A give-back that fails leaves a gap in the numbers, which is harmless.
        sysdat1.open_standard();
        static_cast<void>(sysdat1.update(1, [node_number](SYSDAT1DATA& r) {
            if (r.node_count != node_number) return false;
            r.node_count = static_cast<std::int16_t>(node_number - 1);
            prepare_sysdat1_record(r);
            return true;
        }));
        sysdat1.close();
    }
    return made == creation::written;
}

}  // namespace kxboard
