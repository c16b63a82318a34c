// The string edits and the file copy: contents, block division, date and
// time, the room reserved ahead, sharing while it runs, and what a failed or
// refused copy leaves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;

struct EditCase {
    const char* text;
    const char* edited;
};

template <std::size_t N>
void expect_edits(char* (*edit)(char*), const EditCase (&cases)[N]) {
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.text);
        EXPECT_EQ(edit(buf), buf) << c.text;
        EXPECT_STREQ(buf, c.edited) << '"' << c.text << '"';
    }
}

TEST(StringEdits, StripNewline) {
    const EditCase cases[] = {
        {"abc\n", "abc"}, {"abc\r\n", "abc\r"}, {"ab\n\n", "ab\n"}, {"abc", "abc"},
        {"", ""},         {"\n", ""},           {"a\nb", "a\nb"},
    };
    expect_edits(strip_newline, cases);
}

TEST(StringEdits, TrimSpaces) {
    const EditCase cases[] = {
        {"  a b  ", "a b"}, {"    ", ""},           {"", ""},      {"a   b", "a   b"},
        {" x", "x"},        {"x ", "x"},            {"abc", "abc"}, {" \tx\t ", "\tx\t"},
        {"\n a \n", "\n a \n"},
    };
    expect_edits(trim_spaces, cases);
}

TEST(StringEdits, ProperCase) {
    const EditCase cases[] = {
        {"hello world", "Hello World"},
        {"  two   spaces", "  Two   Spaces"},
        {"UPPER CASE", "Upper Case"},
        {"o'neil mary-jane", "O'neil Mary-jane"},
        {"3COM rules", "3com Rules"},
        {"\xe9T\xc9 x", "\xe9t\xc9 X"},
        {"a\tb", "A\tb"},
        {"x", "X"},
        {"", ""},
        {" ", " "},
    };
    expect_edits(proper_case, cases);
}

class Copy : public BoardTest {
protected:
    std::string dos_of(const std::string& name) const { return dos_dir() + name; }
    int copy(const std::string& from, const std::string& to) { return copy_file(dos_of(from).c_str(), dos_of(to).c_str()); }

    // Gives the file an old modification time, in whole even seconds as a
    // DOS stamp holds it.
    void make_old(const std::string& name) {
        struct tm tm {};
        tm.tm_year = 101, tm.tm_mon = 1, tm.tm_mday = 3, tm.tm_hour = 4, tm.tm_min = 5, tm.tm_sec = 6;
        tm.tm_isdst = -1;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::mktime(&tm);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, host(name).c_str(), times, 0), 0);
    }
    std::time_t mtime(const std::string& name) const {
        struct stat st {};
        if (::stat(host(name).c_str(), &st) != 0) return -1;
        return st.st_mtime;
    }
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

TEST_F(Copy, CopiesTheBytesAndTheDateAndTime) {
    for (std::size_t size : {0u, 1u, 61440u, 61441u, 130000u}) {
        write_file(host("SOURCE.DAT"), pattern(size));
        make_old("SOURCE.DAT");
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0) << size;
        EXPECT_EQ(read_file(host("COPY.DAT")), pattern(size)) << size;
        EXPECT_EQ(mtime("COPY.DAT"), mtime("SOURCE.DAT")) << size << " bytes: the stamp after the close";
    }
    EXPECT_EQ(pauses, 0);
}

TEST_F(Copy, AnExistingDestinationIsReplaced) {
    write_file(host("SOURCE.DAT"), "new");
    write_file(host("COPY.DAT"), std::string(100000, 'o'));
    EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0);
    EXPECT_EQ(read_file(host("COPY.DAT")), "new");
}

// The calls that can empty a file, counted through the system-call table.
int g_truncates = 0;      // ftruncate, to any length
int g_truncating_opens = 0;  // open with O_TRUNC
int counting_ftruncate(int fd, off_t size) {
    ++g_truncates;
    return dos::sys::real.ftruncate(fd, size);
}
int counting_open(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if ((flags & O_TRUNC) != 0) ++g_truncating_opens;
    return dos::sys::real.open(dir, path, flags, mode, resolve);
}

// The destination ends with exactly the source's bytes and stamp whatever it
// held; only one that held bytes is truncated (ext4 writes a file truncated
// to zero out at its close, which made the copy twice as slow as cp).
TEST_F(Copy, EmptiesOnlyADestinationThatHoldsBytes) {
    struct Case {
        const char* label;
        bool exists;
        std::size_t old_size;
        int truncates;
    };
    const Case cases[] = {
        {"new", false, 0, 0},
        {"empty", true, 0, 0},
        {"shorter", true, 100, 1},
        {"longer", true, 200000, 1},
    };
    write_file(host("SOURCE.DAT"), pattern(70000));
    make_old("SOURCE.DAT");
    for (const Case& c : cases) {
        ::unlink(host("COPY.DAT").c_str());
        if (c.exists) write_file(host("COPY.DAT"), std::string(c.old_size, 'o'));
        dos::sys::Restore restore;
        dos::sys::table.ftruncate = counting_ftruncate;
        dos::sys::table.open = counting_open;
        g_truncates = g_truncating_opens = 0;
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0) << c.label;
        EXPECT_EQ(g_truncates, c.truncates) << c.label;
        EXPECT_EQ(g_truncating_opens, 0) << c.label;
        EXPECT_EQ(read_file(host("COPY.DAT")), pattern(70000)) << c.label;
        EXPECT_EQ(mtime("COPY.DAT"), mtime("SOURCE.DAT")) << c.label;
    }
}

// The reservations asked for through the system-call table, with what the
// file on that descriptor was at the time; failing with g_reserve_errno
// when it is set.
struct Reservation {
    int mode;
    off_t offset, length;
    off_t size_then;
    ino_t inode;
};
std::vector<Reservation> g_reservations;
int g_reserve_errno = 0;

int recording_fallocate(int fd, int mode, off_t offset, off_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) st.st_size = -1;
    g_reservations.push_back({mode, offset, length, st.st_size, st.st_ino});
    if (g_reserve_errno != 0) {
        errno = g_reserve_errno;
        return -1;
    }
    return dos::sys::real.fallocate(fd, mode, offset, length);
}

void record_reservations(int error = 0) {
    g_reservations.clear();
    g_reserve_errno = error;
    dos::sys::table.fallocate = recording_fallocate;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The destination, empty once opened, gets room for the source's length
// before the first block, keeping its size; an empty source asks for none.
TEST_F(Copy, TheDestinationGetsRoomForTheSourcesLength) {
    struct Case {
        std::size_t size;
        long old_size;  // -1: no destination yet
    };
    const Case cases[] = {{0, -1}, {1, -1}, {61440, -1}, {130000, -1}, {130000, 0}, {130000, 200000}, {0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes over " + std::to_string(c.old_size));
        write_file(host("SOURCE.DAT"), pattern(c.size));
        ::unlink(host("COPY.DAT").c_str());
        if (c.old_size >= 0) write_file(host("COPY.DAT"), std::string(static_cast<std::size_t>(c.old_size), 'o'));
        dos::sys::Restore restore;
        record_reservations();
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0);
        EXPECT_EQ(read_file(host("COPY.DAT")), pattern(c.size));
        if (c.size == 0) {
            EXPECT_TRUE(g_reservations.empty());
            continue;
        }
        ASSERT_EQ(g_reservations.size(), 1u);
        const Reservation& r = g_reservations[0];
        EXPECT_EQ(r.mode, FALLOC_FL_KEEP_SIZE);
        EXPECT_EQ(r.offset, 0);
        EXPECT_EQ(r.length, static_cast<off_t>(c.size));
        EXPECT_EQ(r.size_then, 0) << "reserved before the first block";
        EXPECT_EQ(r.inode, inode_of(host("COPY.DAT"))) << "reserved in the destination";
    }
}

// A reservation the system refuses leaves the copy as it would be without
// one: every byte, the stamp, success.
TEST_F(Copy, ARefusedReservationMakesTheSameCopy) {
    write_file(host("SOURCE.DAT"), pattern(130000));
    make_old("SOURCE.DAT");
    for (const int error : {EOPNOTSUPP, EIO, ENOSPC}) {
        SCOPED_TRACE(error);
        ::unlink(host("COPY.DAT").c_str());
        dos::sys::Restore restore;
        record_reservations(error);
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0);
        EXPECT_EQ(g_reservations.size(), 1u);
        EXPECT_EQ(read_file(host("COPY.DAT")), pattern(130000));
        EXPECT_EQ(mtime("COPY.DAT"), mtime("SOURCE.DAT"));
    }
    EXPECT_EQ(pauses, 0);
}

// Which block of the source a peer's one-byte lock delays shows how the
// copy divides the file: whole 61440-byte blocks, then the rest.
TEST_F(Copy, MovesBlocksOf61440BytesThenTheRest) {
    struct Case {
        std::size_t size;
        long locked_byte;
        int pauses;
    };
    const Case cases[] = {{61440, 0, 1}, {61440, 61439, 1}, {61440, 61440, 0}, {61441, 61440, 1}, {122881, 122880, 1}};
    for (const auto& c : cases) {
        write_file(host("SOURCE.DAT"), pattern(c.size));
        LockHolder holder(host("SOURCE.DAT"), c.locked_byte, 1);
        ASSERT_TRUE(holder.held());
        release_at_next_pause(holder);
        pauses = 0;
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0);
        EXPECT_EQ(pauses, c.pauses) << c.size << " bytes, byte " << c.locked_byte << " locked";
        EXPECT_EQ(read_file(host("COPY.DAT")), pattern(c.size));
        holder.release();
    }
}

// While the copy waits for a lock, both files are open for reading only.
TEST_F(Copy, BothFilesDenyWritingWhileTheCopyRuns) {
    static std::string source, destination;
    source = dos_of("SOURCE.DAT");
    destination = dos_of("COPY.DAT");
    static bool write_refused[2], read_allowed[2];
    write_file(host("SOURCE.DAT"), pattern(70000));
    LockHolder holder(host("SOURCE.DAT"), 61440, 1);
    ASSERT_TRUE(holder.held());
    static LockHolder* held;
    held = &holder;
    on_pause = [](int n) {
        if (n != 1) return;
        const std::string* paths[] = {&source, &destination};
        for (int i = 0; i < 2; ++i) {
            write_refused[i] = dos::fsopen(paths[i]->c_str(), "r+b", dos::SH_DENYNO) == nullptr &&
                               dos::error_number() == dos::ERR_SHARING_VIOLATION;
            dos::Stream* reading = dos::fsopen(paths[i]->c_str(), "rb", dos::SH_DENYNO);
            read_allowed[i] = reading != nullptr;
            if (reading != nullptr) dos::fclose(reading);
        }
        held->release();
    };
    EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), 0);
    EXPECT_TRUE(write_refused[0] && write_refused[1]);
    EXPECT_TRUE(read_allowed[0] && read_allowed[1]);
    EXPECT_EQ(read_file(host("COPY.DAT")), pattern(70000));
}

TEST_F(Copy, AMissingSourceLeavesTheDestinationUntouched) {
    write_file(host("COPY.DAT"), "keep");
    make_old("COPY.DAT");
    const std::time_t before = mtime("COPY.DAT");
    EXPECT_EQ(copy("NOSUCH.DAT", "COPY.DAT"), -1);
    EXPECT_EQ(read_file(host("COPY.DAT")), "keep");
    EXPECT_EQ(mtime("COPY.DAT"), before);
    EXPECT_EQ(pauses, 0);
}

TEST_F(Copy, ADestinationThatCannotBeOpenedFails) {
    write_file(host("SOURCE.DAT"), "data");
    EXPECT_EQ(copy("SOURCE.DAT", "NODIR\\COPY.DAT"), -1);
    EXPECT_EQ(read_file(host("SOURCE.DAT")), "data");
    EXPECT_EQ(pauses, 0);
}

// The source under another name is refused before anything is opened for
// writing, and at once: the source is neither emptied nor waited for.
TEST_F(Copy, TheSourceUnderAnotherNameIsRefused) {
    test_support::make_dir(host("SUB"));
    write_file(host("Source.Dat"), pattern(1000));
    make_old("Source.Dat");
    ASSERT_EQ(::symlink(host("Source.Dat").c_str(), host("LINK.DAT").c_str()), 0);
    ASSERT_EQ(::link(host("Source.Dat").c_str(), host("HARD.DAT").c_str()), 0);
    const std::time_t stamp = mtime("Source.Dat");
    for (const char* name : {"Source.Dat", "SOURCE.DAT", "SUB\\..\\source.dat", "LINK.DAT", "HARD.DAT"}) {
        EXPECT_EQ(copy("Source.Dat", name), -1) << name;
        EXPECT_EQ(read_file(host("Source.Dat")), pattern(1000)) << name;
        EXPECT_EQ(mtime("Source.Dat"), stamp) << name;
    }
    EXPECT_EQ(copy("LINK.DAT", "source.dat"), -1);
    EXPECT_EQ(read_file(host("Source.Dat")), pattern(1000));
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(copy("Source.Dat", "OTHER.DAT"), 0);
}

TEST_F(Copy, ABlockThatCannotBeMovedFailsAndLeavesWhatWasCopied) {
    write_file(host("SOURCE.DAT"), pattern(61441));
    make_old("SOURCE.DAT");
    LockHolder holder(host("SOURCE.DAT"), 61440, 1);  // the rest, for longer than all attempts
    ASSERT_TRUE(holder.held());
    {
        dos::sys::Restore restore;
        record_reservations();
        EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), -1);
        ASSERT_EQ(g_reservations.size(), 1u);
        EXPECT_EQ(g_reservations[0].length, 61441) << "room for the whole copy, yet the length is what was written";
    }
    EXPECT_EQ(pauses, kAttempts);
    EXPECT_EQ(read_file(host("COPY.DAT")), pattern(61440));
    EXPECT_NE(mtime("COPY.DAT"), mtime("SOURCE.DAT")) << "a failed copy has the time of its close";
    holder.release();

    write_file(host("COPY.DAT"), "");
    LockHolder on_destination(host("COPY.DAT"), 0, 1);
    ASSERT_TRUE(on_destination.held());
    pauses = 0;
    EXPECT_EQ(copy("SOURCE.DAT", "COPY.DAT"), -1);
    EXPECT_EQ(pauses, kAttempts);
    EXPECT_EQ(read_file(host("COPY.DAT")), "");
}

}  // namespace
}  // namespace toolkit_test
