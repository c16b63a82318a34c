/*
 * Drives the toolkit's record files through opening, reading, writing and failing, mostly with the
 * fixture's users instance on USERS.DAT. A test writes the file's bytes from the host, opens it by
 * its DOS path, then compares the record, the count, the reported messages and the bytes left on
 * disk. The number of pauses tells a failure that was retried from one given up at once. Later
 * tests replace the recorder with an error handler, or with one that throws, and must put things
 * back, as those hooks are global.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "tests/support/support.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/fixture.h"

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;

// The iterator's own descriptor is in the count too, so compare two counts with each other and do
// not read one alone.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

using test_support::write_file;
using RecordFile = BoardTest;

// The path is kept even though the open failed, which is why the message can name it.
TEST_F(RecordFile, PathIsStoredAndReportedUpperCased) {
    const std::string lower = dos_dir() + "nodir\\users.dat";
    users.open(lower.c_str());
    EXPECT_EQ(users.is_open, 0);
    const std::string upper = test_support::upper(lower);
    EXPECT_STREQ(users.path, upper.c_str());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to open: " + upper);
    EXPECT_EQ(pauses, 0) << "a missing directory fails at once";
}

TEST_F(RecordFile, MissingFileIsCreatedEmptyWithoutWaiting) {
    users.open_standard();
    EXPECT_EQ(users.is_open, 1);
    EXPECT_EQ(users.records(), 0);
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(test_support::exists(host("MWORK/USERS.DAT"))) << "created under its upper-case name";
}

TEST_F(RecordFile, WholeRecordsAreCountedAndTheIncompleteTailIsNotARecord) {
    // Two records of 1024 bytes and 452 more make 2500 bytes, which hold two whole records. Record
    // 3 would need bytes 2048 to 3071.
    std::string bytes = user_record("ONE", 10) + user_record("TWO", 20) + std::string(452, 'x');
    write_file(host("MWORK/USERS.DAT"), bytes);
    users.open_standard();
    EXPECT_EQ(users.records(), 2);
    users.read(2);
    EXPECT_STREQ(users.record.user_name, "TWO");
    EXPECT_EQ(users.record.security_level, 20);
    EXPECT_TRUE(reported.empty());

    users.read(3);  // the 452 bytes after record 2 are no record
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to read: " + reported_path("MWORK\\USERS.DAT"));
    EXPECT_EQ(pauses, 0) << "a record that cannot exist is not retried";
    EXPECT_EQ(read_file(host("MWORK/USERS.DAT")), bytes);
}

TEST_F(RecordFile, RecordNumbersOutsideTheFileFailAtOnce) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10) + user_record("TWO", 20));
    users.open_standard();
    // With two records in the file, 1 and 2 can be read, and 1 to 3 written, 3 being the append.
    // Writing 4 would leave a gap where 3 belongs. Record 1 << 30 starts near 2^40, an offset that
    // 32 bits cannot hold.
    struct Case {
        bool write;
        std::int32_t n;
    } const cases[] = {{false, 0}, {false, -1}, {false, 3}, {false, 1 << 30}, {true, 0}, {true, 4}, {true, -5}};
    for (const auto& c : cases) {
        reported.clear();
        c.write ? users.write(c.n) : users.read(c.n);
        ASSERT_EQ(reported.size(), 1u) << c.n;
        EXPECT_EQ(reported[0], std::string(c.write ? "Unable to write: " : "Unable to read: ") +
                                   reported_path("MWORK\\USERS.DAT"));
    }
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(users.records(), 2) << "no hole was written";
}

TEST_F(RecordFile, WriteAfterTheLastRecordAppends) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    // Copies the full 1024-byte image, so the file can be compared byte for byte afterwards.
    std::memcpy(&users.record, user_record("TWO", 20).data(), 1024);
    users.write(users.records() + 1);
    EXPECT_EQ(users.records(), 2);
    EXPECT_EQ(read_file(host("MWORK/USERS.DAT")), user_record("ONE", 10) + user_record("TWO", 20));
    EXPECT_TRUE(reported.empty());
}

// Each call on a closed instance transfers nothing and is reported as a
// failure, naming the file it had open last, or none.
TEST_F(RecordFile, ClosedInstanceTransfersNothingAndReportsIt) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    // Its name is used by open_standard() alone, so until then the instance has no path to report.
    UsersFile never_opened("MWORK\\USERS.DAT");
    users.open_standard();
    users.close();
    for (UsersFile* file : {&users, &never_opened}) {
        reported.clear();
        // A marker: it must still be 77 after the failed read.
        file->record.security_level = 77;
        EXPECT_FALSE(file->read(1));
        EXPECT_FALSE(file->write(1));
        EXPECT_EQ(file->records(), 0);
        EXPECT_EQ(file->record.security_level, 77);
        EXPECT_FALSE(file->update(1, [](USERSDATA&) { return true; }));
        EXPECT_FALSE(file->read_or_zero(1));
        EXPECT_FALSE(file->extend(2));
        const std::string named = file == &users ? reported_path("MWORK\\USERS.DAT") : "(a record file never opened)";
        // Six calls, six reports: records() on a closed instance returns 0 but reports as well.
        EXPECT_EQ(reported, std::vector<std::string>(6, "Not open: " + named));
    }
    EXPECT_EQ(read_file(host("MWORK/USERS.DAT")), user_record("ONE", 10));
}

TEST_F(RecordFile, ReopeningClosesTheOldStreamEvenWhenTheNewOpenFails) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    ASSERT_EQ(users.is_open, 1);
    // The baseline with one file open. A reopen must leave it unchanged, and a failed open must
    // bring it down by one, since the old stream is closed either way.
    const int with_one = open_descriptors();
    users.open_standard();  // reopen of the same file
    EXPECT_EQ(users.is_open, 1);
    EXPECT_EQ(users.records(), 1);
    EXPECT_EQ(open_descriptors(), with_one);

    users.open((dos_dir() + "NODIR\\X.DAT").c_str());
    EXPECT_EQ(users.is_open, 0);
    // Checked before records() is called, as that adds a report of its own on a closed file.
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(users.records(), 0);
    EXPECT_EQ(open_descriptors(), with_one - 1);
}

TEST_F(RecordFile, PathsLongerThan80CharactersAreNeitherTruncatedNorOpened) {
    // Fills the path up to 81 characters whatever the length of the temporary directory, which
    // must itself be shorter than that.
    std::string name(81 - dos_dir().size(), 'a');  // one character over the limit
    std::string path = dos_dir() + name;
    ASSERT_EQ(path.size(), 81u);
    users.open(path.c_str());
    EXPECT_EQ(users.is_open, 0);
    ASSERT_EQ(reported.size(), 1u);
    const std::string upper = test_support::upper(path);
    EXPECT_EQ(reported[0], "Unable to open: " + upper);
    EXPECT_FALSE(test_support::exists(host(name)));
    EXPECT_FALSE(test_support::exists(host(name.substr(0, name.size() - 1))));

    // Exactly 80 is fine.
    users.open(path.substr(0, 80).c_str());
    EXPECT_EQ(users.is_open, 1);
}

// A record of this file is one byte, so 1234 bytes are 1234 records.
TEST_F(RecordFile, UsersSpfCountsBytes) {
    write_file(host("MWORK/USERS.SPF"), std::string(1234, '\1'));
    usersspf.open_standard();
    EXPECT_EQ(usersspf.records(), 1234);
}

// An existing file that the update open cannot have (here: held deny-write
// by a peer) must never be emptied by the creating open.
TEST_F(RecordFile, CreatingOpenNeverEmptiesAnExistingFile) {
    const std::string content = user_record("KEEP", 5);
    write_file(host("MWORK/USERS.DAT"), content);
    const std::string dos_path = reported_path("MWORK\\USERS.DAT");
    DenyWriteHolder holder(dos_path);
    // If the peer did not hold the file, the open would succeed and the rest would test nothing.
    ASSERT_TRUE(holder.held());

    users.open_standard();
    EXPECT_EQ(users.is_open, 0);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to open: " + dos_path);
    // The update open uses up its kAttempts pauses, the creating open is refused because the file
    // exists, and the update open gets a second round.
    EXPECT_EQ(pauses, 2 * kAttempts) << "two rounds of the update open";
    EXPECT_EQ(read_file(host("MWORK/USERS.DAT")), content);

    // Released during the second round of the update open: opened, intact.
    reported.clear();
    // The release is matched against this counter, so it has to start again from 0. kAttempts + 3
    // is then the third pause of the second round.
    pauses = 0;
    release_at_pause(holder, kAttempts + 3);
    users.open_standard();
    EXPECT_EQ(users.is_open, 1);
    EXPECT_TRUE(reported.empty());
    users.read(1);
    EXPECT_STREQ(users.record.user_name, "KEEP");
    EXPECT_EQ(read_file(host("MWORK/USERS.DAT")), content);
    on_pause = nullptr;
}

// What an application's handler is told of each failure: the message as
// fatal_error prints it, the path, the DOS error and the system's reason.
struct HandlerCase {
    const char* label;
    std::function<void(const std::string& board)> fail;
    std::string message;  // with <path> for the file's path
    std::string path;     // DOS name under the board
    // 0 with an empty reason where the toolkit itself refused, as for a record beyond the end; no
    // system call failed there.
    int dos_error;
    std::string reason;
};

std::vector<toolkit_error> g_errors;
std::vector<std::string> g_texts;  // message, path and reason of each, kept
// The texts are joined into a string while the handler runs, since the struct's pointers need not
// stay valid after it returns. From the copied struct the test reads dos_error alone.
void keep_error(const toolkit_error& error) {
    g_errors.push_back(error);
    g_texts.push_back(std::string(error.message) + "|" + error.path + "|" + error.reason);
}

TEST_F(RecordFile, AHandlerIsToldTheMessagePathDosErrorAndReason) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    const HandlerCase cases[] = {
        {"a directory that is missing", [](const std::string& board) { users.open((board + "GONE\\USERS.DAT").c_str()); },
         "Unable to open: <path>", "GONE\\USERS.DAT", dos::ERR_FILE_NOT_FOUND, "No such file or directory"},
        {"a record beyond the end",
         [](const std::string&) {
             users.open_standard();
             static_cast<void>(users.read(2));
         },
         "Unable to read: <path>", "MWORK\\USERS.DAT", 0, ""},
        {"a file that is not open",
         [](const std::string&) {
             users.open_standard();
             users.close();
             static_cast<void>(users.write(1));
         },
         "Not open: <path>", "MWORK\\USERS.DAT", 0, ""},
    };
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.label);
        g_errors.clear();
        g_texts.clear();
        // set_error_handler returns the handler it replaces: none before each case, and keep_error
        // when it is taken out again.
        EXPECT_EQ(set_error_handler(keep_error), nullptr);
        c.fail(dos_dir());
        EXPECT_EQ(set_error_handler(nullptr), keep_error);
        const std::string path = reported_path(c.path);
        std::string message = c.message;
        // 6 is the length of "<path>".
        message.replace(message.find("<path>"), 6, path);
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_texts[0], message + "|" + path + "|" + c.reason);
        EXPECT_EQ(g_errors[0].dos_error, c.dos_error);
        EXPECT_TRUE(reported.empty()) << "datafile_error was told as well";
        // Closed so that the next case does not start with this one's file.
        users.close();
    }
}

// A handler that throws: the exception reaches the caller, and
// datafile_error_path, set while the handler runs, is not left behind.
void throw_from_datafile_error(const char*, ...) {
    EXPECT_NE(datafile_error_path, nullptr);
    throw std::runtime_error("handler");
}
// Here the path arrives twice, in the struct and in datafile_error_path, and both must agree.
void throw_from_handler(const toolkit_error& error) {
    EXPECT_STREQ(datafile_error_path, error.path);
    throw std::runtime_error("handler");
}

TEST_F(RecordFile, AHandlerThatThrowsLeavesNoErrorPathBehind) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    // datafile_error throws in both rounds. In the second a handler is set too and is called in
    // its place.
    for (bool own_handler : {false, true}) {
        SCOPED_TRACE(own_handler ? "set_error_handler" : "datafile_error");
        datafile_error = throw_from_datafile_error;
        set_error_handler(own_handler ? throw_from_handler : nullptr);
        // Without this flag, a read that threw nothing would pass unnoticed.
        bool caught = false;
        try {
            static_cast<void>(users.read(2));
        } catch (const std::runtime_error&) {
            caught = true;
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(datafile_error_path, nullptr);
    }
    // Put back here and not left to TearDown, which closes the files before it replaces the hooks:
    // a report during that close would throw.
    set_error_handler(nullptr);
    datafile_error = record_error;
}

}  // namespace
}  // namespace toolkit_test
