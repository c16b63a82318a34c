// The default records of SYSDAT1.DAT, SYSDAT2.DAT and NODE.DAT: their bytes
// in the files, files that exist or appear meanwhile, node numbers taken by
// concurrent nodes, the count's limit, a missing SYSDAT1 record, and a
// record 1 that cannot be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/board/fixture.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

using test_support::exists;
using test_support::make_dir;
using test_support::Peer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// ---------------------------------------------------------------- helpers

using test_support::le16_of;
using test_support::le32_of;
using test_support::le_i16;
using test_support::upper;
using toolkit_test::record_error;

// The same list the fixture uses, returned by reference, so errors().clear() empties what a later
// check reads. A child process has its own copy, which is why children report through their exit
// status instead.
std::vector<std::string>& errors() { return toolkit_test::reported; }

// Counts calls without sleeping, so a retry loop would run through quickly and still be seen. The
// counter is global: a test with several cases sets it back to 0 before each one.
unsigned delays = 0;
void count_delay(unsigned) { ++delays; }
void short_pause(unsigned) { ::usleep(5000); }

// Text with its NUL, and zero bytes.
std::string z(const char* text) { return std::string(text, std::strlen(text) + 1); }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A run of expected bytes at a fixed file offset. The offset plus the length must stay within the
// size given to image(), or the image no longer has that size.
struct Field {
    std::size_t offset;
    std::string bytes;
};

// size zero bytes with the fields laid over them.
std::string image(std::size_t size, const std::vector<Field>& fields) {
    std::string bytes = zeros(size);
    // Equal lengths are exchanged, so the image keeps its size. A field reaching past the end
    // would lengthen the string, and an offset past the end would throw.
    for (const Field& f : fields) bytes.replace(f.offset, f.bytes.size(), f.bytes);
    return bytes;
}

// Every field of the table where it belongs, then the whole file, so that
// a byte outside the table that is not zero is caught too.
void expect_file(const std::string& os_path, std::size_t size, const std::vector<Field>& fields) {
    // The ASSERT lines here leave this helper only, not the calling test, which goes on with its
    // next statement. The size is checked first because the loops below index the file's bytes
    // without another bounds check.
    const std::string actual = read_file(os_path);
    ASSERT_EQ(actual.size(), size) << os_path;
    // These checks don't stop at a mismatch, so one run names each wrong field by its offset
    // before the byte loop ends at the first difference.
    for (const Field& f : fields) {
        SCOPED_TRACE(testing::Message() << "field at " << f.offset);
        EXPECT_EQ(actual.substr(f.offset, f.bytes.size()), f.bytes);
    }
    const std::string expected = image(size, fields);
    for (std::size_t i = 0; i < size; ++i)
        ASSERT_EQ(static_cast<int>(static_cast<unsigned char>(actual[i])),
                  static_cast<int>(static_cast<unsigned char>(expected[i])))
            << "first difference at offset " << i;
}

// The object's memory as it stands, for comparing a record buffer with a file. This works only
// while the record type has exactly the file's size and layout, since padding would show up as
// extra bytes.
template <typename T>
std::string bytes_of(const T& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Most texts are shorter than the room up to the next offset, and image() leaves that gap zero.
// For example "Unnamed BBS" with its NUL fills 81 to 92, and 93 to 121 must be zero. The node
// count is the 16-bit value at 1427. The two bytes at 1437 are given with an explicit length,
// because the literal holds a zero byte that would otherwise end it.
std::vector<Field> sysdat1_defaults() {
    return {
        {0, zeros(81)},
        {81, z("Unnamed BBS")},
        {122, z("Joe Sysop")},
        {183, z("ZIP")},
        {187, zeros(16)},
        {203, z("SCAN.EXE %F /ALL /NOMEM")},
        {284, z("PKZIP.EXE -a -ex %F")},
        {365, z("PKUNZIP.EXE -o %F")},
        {446, z("ARJ.EXE a %F")},
        {527, z("ARJ.EXE e %F")},
        {608, z("LHA.EXE a /m %F")},
        {689, z("LHA.EXE e %F")},
        {770, z("PAK.EXE a /c %F")},
        {851, z("PAK.EXE e %F")},
        {932, z("PAK.EXE a %F")},
        {1013, z("PAK.EXE e %F")},
        {1094, z("PKZIP.EXE -a -ex %F")},
        {1175, z("PKUNZIP.EXE -o %F")},
        {1256, z("RAR.EXE a %F")},
        {1337, z("RAR.EXE e %F")},
        {1418, z("01/01/90")},
        {1427, le16_of(0)},
        {1429, le16_of(0) + le16_of(0) + le16_of(0) + le16_of(0)},
        {1437, std::string("\x3C\x00", 2)},
        {1439, le16_of(5)},
        {1441, le16_of(60)},
        {1443, le16_of(100)},
        {1445, le16_of(10)},
        {1447, le16_of(60)},
        {1449, le16_of(1)},
        {1451, le16_of(0) + le16_of(0) + le16_of(0)},
        {1457, le32_of(0)},
        {1461, std::string("\x19", 1)},
        {1462, zeros(9)},
        {1471, zeros(4096 - 1471)},
    };
}

// Only the 16-bit value at 159 depends on the argument; the rest is the same for each node. The
// six values from 161 take 12 bytes and so end where the field at 173 starts.
std::vector<Field> node_defaults(int node_number) {
    return {
        {0, z("ATS0=0Q0E0M0V1H0S2=43X1^M")},
        {81, z("ARQ")},
        {86, z("ATZ^M")},
        {102, z("ATA^M")},
        {118, z("ATH0^M")},
        {134, z("ATH1^M")},
        {150, z("01/01/90")},
        {159, le16_of(node_number)},
        {161, le16_of(1) + le16_of(5) + le16_of(1) + le16_of(0) + le16_of(3) + le16_of(0)},
        {173, zeros(2)},
        {175, std::string("\x60\x09\x00\x00", 4)},
        {179, std::string("\x20", 1)},
        {180, zeros(9)},
        {189, zeros(4096 - 189)},
    };
}

// The text is passed in with its final backslashes already on, since their number is what the
// tests vary. Everything from 81 to the end of the 256 bytes is zero.
std::vector<Field> sysdat2_defaults(const std::string& node_dir) {
    return {{0, z(node_dir.c_str())}, {81, zeros(256 - 81)}};
}

// A SYSDAT1 record 1 as a sysop's editor might leave it: some text, the
// given count, and junk where the layout reserves bytes or defines no flag.
std::string sysdat1_with_count(int count) {
    std::string bytes = image(4096, sysdat1_defaults());
    // Nine bytes with the NUL, laid over the twelve of "Unnamed BBS", so the old "BS" stays behind
    // the new NUL at 90 and 91. As sysdat1_written_back() keeps those bytes, a write that tidied
    // up text fields would fail the comparison.
    bytes.replace(81, 9, z("Test BBS"));
    bytes.replace(1427, 2, le16_of(count));
    // The flags start at 1461, so this is their third byte, with bits 16 to 23. 0Ch sets its bits
    // 2 and 3, which are flags 18 and 19.
    bytes[1463] = static_cast<char>(0x0C);   // flag bits 18 (defined) and 19 (not)
    bytes[1471] = static_cast<char>(0xAA);   // reserved
    // With 1471 this marks both ends of the reserved range, so clearing just a part of it is
    // noticed.
    bytes[4095] = static_cast<char>(0x55);
    return bytes;
}

// What record 1 above becomes when written back with the given count.
std::string sysdat1_written_back(int count) {
    std::string bytes = sysdat1_with_count(count);
    // 0Ch becomes 04h: the defined flag 18 survives and the undefined 19 is dropped. Together with
    // the zeroed reserved range this shows whether a record was really written back, even if the
    // count is the same.
    bytes[1463] = static_cast<char>(0x04);
    bytes.replace(1471, 4096 - 1471, zeros(4096 - 1471));
    return bytes;
}

// The number takes bytes 159 and 160, so a file under 161 bytes has none and gives -1, which can't
// be mistaken for a number handed out, as those start at 1.
int node_number_in(const std::string& os_path) {
    const std::string bytes = read_file(os_path);
    if (bytes.size() < 161) return -1;
    return le_i16(bytes, 159);
}

// The count ends at byte 1428. A shorter file gives -1, distinct from a stored count of 0.
int node_count_in(const std::string& os_path) {
    const std::string bytes = read_file(os_path);
    if (bytes.size() < 1429) return -1;
    return le_i16(bytes, 1427);
}

bool is_directory(const std::string& path) {
    struct stat info;
    // lstat doesn't follow links, so a symbolic link to a directory doesn't pass for a directory.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// These three instances are globals shared by all tests of the program, so one left open would
// carry its stream and path into the next test.
void close_globals() {
    sysdat1.close();
    sysdat2.close();
    node.close();
}

// ---------------------------------------------------------------- fixture

// SYSPATH is <temp>\SYS\, NODEPATH <temp>\NODE1 (no final backslash).
class DefaultRecords : public testing::Test {
protected:
    TempDir dir;

    void SetUp() override {
        make_dir(dir.file("SYS"));
        make_dir(dir.file("NODE1"));
        std::strcpy(SYSPATH, (dir.dos() + "\\SYS\\").c_str());
        // A failure here leaves SetUp at once and the test body is skipped, but TearDown still
        // runs.
        ASSERT_TRUE(set_nodepath((dir.dos() + "\\NODE1").c_str()));
        share_installed = 1;
        // The standard handler ends the program, so a test that expects or tolerates a report has
        // to install record_error first. Otherwise the whole run stops instead of one check
        // failing.
        datafile_error = fatal_error;
        dos::set_delay_hook(nullptr);
        errors().clear();
        delays = 0;
        close_globals();
    }
    // Runs before the member dir is destroyed, so the files are closed before their directory
    // goes. The handler and the hook are globals and would otherwise stay in force for later
    // tests.
    void TearDown() override {
        datafile_error = fatal_error;
        dos::set_delay_hook(nullptr);
        close_globals();
    }

    std::string sysdat1_file() const { return dir.file("SYS/SYSDAT1.DAT"); }
    std::string sysdat2_file() const { return dir.file("NODE1/SYSDAT2.DAT"); }
    std::string node_file() const { return dir.file("NODE1/NODE.DAT"); }
};

// ---------------------------------------------------------------- bytes

TEST_F(DefaultRecords, Sysdat1DefaultByteForByte) {
    EXPECT_TRUE(sysdat1.create_default());
    expect_file(sysdat1_file(), 4096, sysdat1_defaults());
    // create_default() leaves the instance closed, yet the new record stays in its buffer, as the
    // next check shows. A caller can use the record without reading the file again.
    EXPECT_EQ(sysdat1.is_open, 0);
    EXPECT_EQ(bytes_of(sysdat1.record), read_file(sysdat1_file()));
}

TEST_F(DefaultRecords, Sysdat2NodeDirIsNodepathAndOneMoreBackslash) {
    struct Case {
        const char* nodepath_tail;  // after <temp>\NODE1
        const char* node_dir_tail;
    };
    const Case cases[] = {
        {"", "\\"},
        {"\\", "\\\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "NODEPATH ends in \"" << c.nodepath_tail << '"');
        // An existing file makes create_default() return false, so the file of the round before
        // has to go.
        std::remove(sysdat2_file().c_str());
        const std::string nodepath = dir.dos() + "\\NODE1" + c.nodepath_tail;
        ASSERT_TRUE(set_nodepath(nodepath.c_str()));
        EXPECT_TRUE(sysdat2.create_default());
        expect_file(sysdat2_file(), 256, sysdat2_defaults(dir.dos() + "\\NODE1" + c.node_dir_tail));
        EXPECT_EQ(sysdat2.is_open, 0);
        EXPECT_EQ(bytes_of(sysdat2.record), read_file(sysdat2_file()));
    }
}

// An empty NODEPATH is the root directory: the child makes the temporary
// directory its root, so nothing lands in the real one.
TEST_F(DefaultRecords, Sysdat2WithEmptyNodepathIsInTheRootWithNodeDirOneBackslash) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs chroot, so root, to keep the real root directory clean";
    // Only the child changes its root, so the parent's paths stay valid and it can look at the
    // result from outside. Statuses 90 and 91 mean the setup failed, and 1 means the create gave
    // false.
    Peer child([&](Peer&) {
        if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) return 90;
        if (!set_nodepath("")) return 91;
        return sysdat2.create_default() ? 0 : 1;
    });
    ASSERT_EQ(child.join(), 0);
    expect_file(dir.file("SYSDAT2.DAT"), 256, sysdat2_defaults("\\"));
}

TEST_F(DefaultRecords, NodeDefaultTakesTheNextNumber) {
    struct Case {
        int count_before;
        int node_number;
    };
    // The new node gets the count plus one, and that number becomes the new count. 32766 is the
    // last count that still allows a node, giving 32767, the largest signed 16-bit value.
    const Case cases[] = {{0, 1}, {4, 5}, {32766, 32767}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "node_count " << c.count_before);
        std::remove(node_file().c_str());
        write_file(sysdat1_file(), sysdat1_with_count(c.count_before));

        EXPECT_TRUE(node.create_default());
        expect_file(node_file(), 4096, node_defaults(c.node_number));
        EXPECT_EQ(bytes_of(node.record), read_file(node_file()));
        EXPECT_EQ(node.is_open, 0);

        // The whole record is rewritten, not just the count: the undefined flag and the reserved
        // bytes are gone as well. The global buffer must hold the same bytes afterwards.
        EXPECT_EQ(read_file(sysdat1_file()), sysdat1_written_back(c.node_number));
        EXPECT_EQ(sysdat1.is_open, 0);
        EXPECT_EQ(bytes_of(sysdat1.record), sysdat1_written_back(c.node_number));
    }
}

TEST_F(DefaultRecords, ExistingNodeFileLeavesTheCountAlone) {
    write_file(sysdat1_file(), sysdat1_with_count(4));
    write_file(node_file(), "node");
    // A pattern that the file doesn't contain. If the create read SYSDAT1.DAT before finding that
    // the node file exists, the buffer would change and the last check would fail.
    std::memset(&sysdat1.record, 0x5A, sizeof sysdat1.record);
    const std::string sysdat1_buffer = bytes_of(sysdat1.record);

    EXPECT_FALSE(node.create_default());
    EXPECT_EQ(read_file(node_file()), "node");
    EXPECT_EQ(read_file(sysdat1_file()), sysdat1_with_count(4));
    EXPECT_EQ(sysdat1.is_open, 0);
    EXPECT_EQ(bytes_of(sysdat1.record), sysdat1_buffer);
}

// ---------------------------------------------------------------- existing

// The instance as it was: open or closed, same stream, path and record.
template <typename File>
struct Snapshot {
    std::int16_t is_open;
    dos::Stream* stream;
    std::string path;
    std::string record;
    explicit Snapshot(const File& f)
        : is_open(f.is_open), stream(f.stream), path(f.path), record(bytes_of(f.record)) {}
    void expect_same(const File& f) const {
        EXPECT_EQ(f.is_open, is_open);
        EXPECT_EQ(f.stream, stream);
        EXPECT_EQ(std::string(f.path), path);
        EXPECT_EQ(bytes_of(f.record), record);
    }
};

// All three kinds count as existing. The empty file matters because a test by size would take it
// for missing, and the directory because it can't be opened as a record file.
enum class existing { empty_file, full_file, directory };

void make_existing(existing kind, const std::string& os_path) {
    if (kind == existing::directory) make_dir(os_path);
    else write_file(os_path, kind == existing::empty_file ? "" : "keep me");
}

void expect_existing(existing kind, const std::string& os_path) {
    if (kind == existing::directory) EXPECT_TRUE(is_directory(os_path));
    else EXPECT_EQ(read_file(os_path), kind == existing::empty_file ? "" : "keep me");
}

template <typename File>
void expect_untouched(File& f, const std::string& os_path, existing kind, bool open_elsewhere,
                      const std::string& elsewhere) {
    make_existing(kind, os_path);
    // The fill and the open come before the snapshot, so whatever open() does to the instance
    // belongs to the starting state, and only changes by create_default() count as differences.
    std::memset(&f.record, 0x5A, sizeof f.record);
    if (open_elsewhere) f.open(elsewhere.c_str());
    const Snapshot<File> before(f);

    EXPECT_FALSE(f.create_default());
    expect_existing(kind, os_path);
    before.expect_same(f);
    // Closes the instance opened elsewhere, so that the next round starts with a closed one.
    f.close();
}

TEST_F(DefaultRecords, ExistingFileIsLeftUntouched) {
    struct Case {
        const char* name;
        existing kind;
        bool open_elsewhere;
    };
    const Case cases[] = {
        {"empty file, instance closed", existing::empty_file, false},
        {"empty file, instance open", existing::empty_file, true},
        {"file with bytes, instance closed", existing::full_file, false},
        {"file with bytes, instance open", existing::full_file, true},
        {"directory, instance closed", existing::directory, false},
        {"directory, instance open", existing::directory, true},
    };
    const std::string elsewhere = dir.dos() + "\\OTHER.DAT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, because the three kinds can't share one path. SYSPATH
        // and NODEPATH must follow it. OTHER.DAT lies in the fixture's directory instead and
        // outlives the rounds.
        TempDir round;
        make_dir(round.file("SYS"));
        make_dir(round.file("NODE1"));
        std::strcpy(SYSPATH, (round.dos() + "\\SYS\\").c_str());
        ASSERT_TRUE(set_nodepath((round.dos() + "\\NODE1").c_str()));
        write_file(round.file("SYS/SYSDAT1.DAT"), sysdat1_with_count(4));

        {
            SCOPED_TRACE("SYSDAT2.DAT");
            expect_untouched(sysdat2, round.file("NODE1/SYSDAT2.DAT"), c.kind, c.open_elsewhere, elsewhere);
        }
        {
            SCOPED_TRACE("NODE.DAT");
            expect_untouched(node, round.file("NODE1/NODE.DAT"), c.kind, c.open_elsewhere, elsewhere);
            EXPECT_EQ(read_file(round.file("SYS/SYSDAT1.DAT")), sysdat1_with_count(4));
        }
        {
            SCOPED_TRACE("SYSDAT1.DAT");
            // SYSDAT1.DAT comes last, because the NODE.DAT block above still needs its record to
            // show that the count stayed at 4. The file is removed here so that make_existing()
            // can put the wanted kind in its place.
            std::remove(round.file("SYS/SYSDAT1.DAT").c_str());
            expect_untouched(sysdat1, round.file("SYS/SYSDAT1.DAT"), c.kind, c.open_elsewhere, elsewhere);
        }
    }
}

// ---------------------------------------------------------------- created meanwhile

// A dangling symbolic link is missing to the existence test and present to
// an exclusive create: exactly a file made by another process in between.
// Whatever it points at must stay uncreated, and nothing be reported.
TEST_F(DefaultRecords, FileCreatedMeanwhileIsNeverReplaced) {
    datafile_error = record_error;
    write_file(sysdat1_file(), sysdat1_with_count(4));
    struct Case {
        const char* name;
        std::string os_path;
        std::string dos_path;
        bool (*create)();
    };
    // The instances are globals, so the lambdas capture nothing and convert to plain function
    // pointers.
    const Case cases[] = {
        {"SYSDAT1.DAT", sysdat1_file(), std::string(SYSPATH) + "SYSDAT1.DAT", [] { return sysdat1.create_default(); }},
        {"SYSDAT2.DAT", sysdat2_file(), std::string(NODEPATH) + "\\SYSDAT2.DAT", [] { return sysdat2.create_default(); }},
        {"NODE.DAT", node_file(), std::string(NODEPATH) + "\\NODE.DAT", [] { return node.create_default(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(std::string("target-") + c.name);
        std::string saved;
        // The link needs this path for itself. The record is put back at the end of the round,
        // since creating NODE.DAT later takes its number from it.
        if (c.os_path == sysdat1_file()) {
            saved = read_file(c.os_path);
            std::remove(c.os_path.c_str());
        }
        ASSERT_EQ(::symlink(target.c_str(), c.os_path.c_str()), 0);
        ASSERT_EQ(file_exists(c.dos_path.c_str()), 0) << "the link must look missing to the existence test";

        EXPECT_FALSE(c.create());
        EXPECT_FALSE(exists(target));
        EXPECT_TRUE(errors().empty()) << errors().front();

        ::unlink(c.os_path.c_str());
        if (!saved.empty()) write_file(c.os_path, saved);
    }
}

// Two real processes set up the same SYSDAT2.DAT at the same moment, each
// with its own spelling of the directory: exactly one creates it, and the
// file holds that one's record whole.
TEST_F(DefaultRecords, RacingCreatorsMakeTheFileOnce) {
    datafile_error = record_error;
    dos::set_delay_hook(short_pause);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::string name = "R" + std::to_string(round);
        make_dir(dir.file(name));
        const std::string ours = dir.dos() + "\\" + name + "\\";
        const std::string theirs = dir.dos() + "\\r" + std::to_string(round);
        ASSERT_TRUE(set_nodepath(ours.c_str()));

        // The peer's status carries its result: 0 for made, 1 for not made, 2 for an error
        // reported, 90 for a failed setup. The parent accepts only the first two.
        Peer peer([&](Peer& p) {
            if (!set_nodepath(theirs.c_str())) return 90;
            dos::set_delay_hook(short_pause);
            p.signal();
            p.wait_go();
            const bool made = sysdat2.create_default();
            if (!errors().empty()) return 2;
            return made ? 0 : 1;
        });
        // The peer signals once its own setup is done, so that after go() both sides have little
        // left but the create itself and are likely to overlap.
        ASSERT_EQ(peer.wait_signal(), '!');
        peer.go();
        const bool we_made = sysdat2.create_default();
        const int peer_status = peer.join();
        ASSERT_TRUE(peer_status == 0 || peer_status == 1) << peer_status;
        EXPECT_TRUE(errors().empty()) << errors().front();

        ASSERT_NE(we_made, peer_status == 0) << "exactly one creates the file";
        // Both spellings get one more backslash, as create_default() adds it in any case. A file
        // mixing the two records, or holding the loser's, fails here.
        expect_file(dir.file(name + "/SYSDAT2.DAT"), 256, sysdat2_defaults((we_made ? ours : theirs) + "\\"));
    }
}

// ---------------------------------------------------------------- node numbers

// Two processes released at the same moment each set up a run of nodes, so
// that their raises of the count overlap many times: every node gets its
// own number and the count rises by one for each.
TEST_F(DefaultRecords, NodesCreatedAtOnceGetDifferentNumbers) {
    write_file(sysdat1_file(), sysdat1_with_count(0));
    constexpr int kProcesses = 2;
    constexpr int kNodesEach = 300;
    std::vector<std::string> node_files;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int process = 0; process < kProcesses; ++process) {
        std::vector<std::string> nodepaths;
        for (int i = 0; i < kNodesEach; ++i) {
            const std::string name = "P" + std::to_string(process) + "N" + std::to_string(i);
            make_dir(dir.file(name));
            node_files.push_back(dir.file(name + "/NODE.DAT"));
            nodepaths.push_back(dir.dos() + "\\" + name);
        }
        // The paths are captured by copy, because the vector belongs to this turn of the loop. The
        // hook is set inside the child and affects that process alone.
        peers.push_back(std::make_unique<Peer>([nodepaths](Peer& p) {
            dos::set_delay_hook(short_pause);  // lock retries come quickly
            p.signal();
            p.wait_go();
            for (const std::string& nodepath : nodepaths) {
                if (!set_nodepath(nodepath.c_str())) return 90;
                if (!node.create_default()) return 1;
            }
            return 0;
        }));
    }
    for (auto& p : peers) ASSERT_EQ(p->wait_signal(), '!');
    for (auto& p : peers) p->go();
    for (auto& p : peers) EXPECT_EQ(p->join(), 0);

    std::vector<int> numbers;
    for (const std::string& f : node_files) numbers.push_back(node_number_in(f));
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(kProcesses * kNodesEach);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
    // The sorted numbers must be exactly 1 to 600. A number given twice or left out shifts the
    // list and fails, whichever process got which number.
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(node_count_in(sysdat1_file()), kProcesses * kNodesEach);
}

TEST_F(DefaultRecords, NoNodeBeyondTheLargestCount) {
    datafile_error = record_error;
    write_file(sysdat1_file(), sysdat1_with_count(32767));

    EXPECT_FALSE(node.create_default());
    EXPECT_FALSE(exists(node_file()));
    // Not even the write preparation: the junk bytes show nothing was written.
    EXPECT_EQ(read_file(sysdat1_file()), sysdat1_with_count(32767));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(sysdat1.is_open, 0);
    EXPECT_EQ(node.is_open, 0);
    // The record was read, so the refusal rests on the count found in the file: 32767 plus one
    // doesn't fit a signed 16-bit field. The buffer keeps the count as read.
    EXPECT_EQ(sysdat1.record.node_count.get(), 32767);
}

// ---------------------------------------------------------------- failures

TEST_F(DefaultRecords, MissingSysdat1RecordIsReportedAndNoNodeIsMade) {
    struct Case {
        const char* name;
        bool sysdat1_present;  // as an empty file
    };
    const Case cases[] = {{"SYSDAT1.DAT missing", false}, {"SYSDAT1.DAT empty", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors().clear();
        delays = 0;
        std::remove(sysdat1_file().c_str());
        if (c.sysdat1_present) write_file(sysdat1_file(), "");
        datafile_error = record_error;
        dos::set_delay_hook(count_delay);

        EXPECT_FALSE(node.create_default());
        // The whole list is compared, so a second report for the same failure would also fail. The
        // path in the message is in upper case.
        EXPECT_EQ(errors(), std::vector<std::string>{"Unable to read: " + upper(SYSPATH) + "SYSDAT1.DAT"});
        EXPECT_EQ(delays, 0u) << "a record that is not there is not waited for";
        EXPECT_FALSE(exists(node_file()));
        EXPECT_EQ(read_file(sysdat1_file()), "");
        EXPECT_EQ(sysdat1.is_open, 0);
    }
}

// With the standard handler the program ends: status 1, the message on
// standard output, no node file.
TEST_F(DefaultRecords, MissingSysdat1RecordEndsTheProgram) {
    const std::string output = dir.file("stdout.txt");
    // The handler ends its process, so the call has to run in a child. Descriptor 1 is pointed at
    // a file first, which lets the parent read the message after the child is gone.
    Peer child([&](Peer&) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) return 90;
        ::close(fd);
        node.create_default();
        return 91;  // not reached
    });
    EXPECT_EQ(child.join(), 1);
    EXPECT_EQ(read_file(output), "Unable to read: " + upper(SYSPATH) + "SYSDAT1.DAT\n");
    EXPECT_FALSE(exists(node_file()));
}

// A create that fails other than on an existing file is reported as a
// failed open of the record file.
TEST_F(DefaultRecords, FailedCreateIsReportedAsAFailedOpen) {
    // The directory comes to 71 characters, so it fits as a path by itself, while the backslash
    // and the 11 of the file name bring it to 83. The temporary directory's own path must not
    // exceed 70, or the subtraction wraps around.
    const std::string long_dir = dir.dos() + "\\" + std::string(70 - dir.dos().size(), 'L');
    struct Case {
        const char* name;
        std::string syspath;
        std::string nodepath;
        bool (*create)();
        std::string message;
    };
    const Case cases[] = {
        {"SYSDAT1.DAT, directory missing", dir.dos() + "\\NONE\\", "", [] { return sysdat1.create_default(); },
         "Unable to open: " + upper(dir.dos()) + "\\NONE\\SYSDAT1.DAT"},
        {"SYSDAT2.DAT, directory missing", "", dir.dos() + "\\NONE", [] { return sysdat2.create_default(); },
         "Unable to open: " + upper(dir.dos()) + "\\NONE\\SYSDAT2.DAT"},
        {"SYSDAT1.DAT, path over 80 characters", long_dir + "\\", "", [] { return sysdat1.create_default(); },
         "Unable to open: " + upper(long_dir) + "\\SYSDAT1.DAT"},
        {"SYSDAT2.DAT, path over 80 characters", "", long_dir, [] { return sysdat2.create_default(); },
         "Unable to open: " + upper(long_dir) + "\\SYSDAT2.DAT"},
    };
    datafile_error = record_error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors().clear();
        // An empty entry leaves the path as the round before set it, since the create under test
        // uses only the other one.
        if (!c.syspath.empty()) std::strcpy(SYSPATH, c.syspath.c_str());
        if (!c.nodepath.empty()) {
            ASSERT_TRUE(set_nodepath(c.nodepath.c_str()));
        }
        EXPECT_FALSE(c.create());
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
        EXPECT_EQ(sysdat1.is_open, 0);
        EXPECT_EQ(sysdat2.is_open, 0);
    }
    EXPECT_FALSE(exists(dir.file("NONE")));
}

// Record 1 cannot be written to the file just made: the failure is
// reported, and the create gives false.
TEST_F(DefaultRecords, FailedWriteOfRecordOneGivesFalse) {
    struct Case {
        const char* name;
        std::string file;
        std::string dos_path;
        bool (*create)();
    };
    const Case cases[] = {
        {"SYSDAT1.DAT", sysdat1_file(), upper(SYSPATH) + "SYSDAT1.DAT", [] { return sysdat1.create_default(); }},
        {"SYSDAT2.DAT", sysdat2_file(), upper(NODEPATH) + "\\SYSDAT2.DAT", [] { return sysdat2.create_default(); }},
        {"NODE.DAT", node_file(), upper(NODEPATH) + "\\NODE.DAT", [] { return node.create_default(); }},
    };
    datafile_error = record_error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors().clear();
        // SYSDAT1.DAT must be absent for its own case, or its create would stop at the existing
        // file. For the others it is written anew with count 4.
        std::remove(sysdat1_file().c_str());
        if (c.file != sysdat1_file()) write_file(sysdat1_file(), sysdat1_with_count(4));  // NODE.DAT's number
        {
            // Writes fail for this one file and only within the block. In the NODE.DAT case
            // SYSDAT1.DAT stays writable, so a count raised too early would really reach the disk
            // and show up below.
            toolkit_test::WatchedFile file(c.file);
            file.fail_writes = true;
            EXPECT_FALSE(c.create());
        }
        ASSERT_FALSE(errors().empty());
        // The number of reports is left open, but each must name the file whose write failed.
        for (const std::string& message : errors()) EXPECT_EQ(message, "Unable to write: " + c.dos_path);
        // The new file has to be gone again: if it stayed, later calls would find it existing and
        // never give it a record.
        EXPECT_FALSE(exists(c.file)) << "the empty file is left behind";
        if (c.file != sysdat1_file()) {
            EXPECT_EQ(node_count_in(sysdat1_file()), 4) << "a node number taken";
        }
        EXPECT_EQ(sysdat1.is_open, 0);
        EXPECT_EQ(sysdat2.is_open, 0);
        EXPECT_EQ(node.is_open, 0);
    }
}

}  // namespace
