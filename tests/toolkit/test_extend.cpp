// Records beyond the end of a file: read_or_zero gives zeros without a
// report, and extend appends zeroed records without overwriting any,
// waiting for a record lock another process holds inside the range.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolkit/files.h"
#include "tests/toolkit/fixture.h"

using namespace kxboard;

namespace {

using test_support::read_file;
using test_support::write_file;
using toolkit_test::BoardTest;
using toolkit_test::LockHolder;
using toolkit_test::usersspm;

class RecordsBeyondTheEnd : public BoardTest {
protected:
    std::string file() const { return host("MWORK/USERS.SPM"); }
    std::string records(int n) const {
        std::string bytes(13 * n, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 200 + 1);
        return bytes;
    }
};

TEST_F(RecordsBeyondTheEnd, ReadOrZeroGivesZerosPastTheEnd) {
    write_file(file(), records(2) + "xyz");
    usersspm.open_standard();
    EXPECT_TRUE(usersspm.read_or_zero(2));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&usersspm.record), 13), records(2).substr(13));
    for (int n : {3, 4, 1000}) {
        EXPECT_TRUE(usersspm.read_or_zero(n)) << n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&usersspm.record), 13), std::string(13, '\0'));
    }
    EXPECT_TRUE(toolkit_test::reported.empty());
    EXPECT_FALSE(usersspm.read_or_zero(0));
    EXPECT_EQ(toolkit_test::reported, std::vector<std::string>{"Unable to read: " + reported_path("MWORK\\USERS.SPM")});
    usersspm.close();
    EXPECT_FALSE(usersspm.read_or_zero(1));
}

TEST_F(RecordsBeyondTheEnd, ExtendAppendsZeroedRecordsOnly) {
    write_file(file(), records(3) + "xyz");
    usersspm.open_standard();
    EXPECT_TRUE(usersspm.extend(2));
    EXPECT_EQ(read_file(file()), records(3) + "xyz") << "long enough: nothing written";
    EXPECT_TRUE(usersspm.extend(10));
    EXPECT_EQ(read_file(file()), records(3) + "xyz" + std::string(7 * 13 - 3, '\0'))
        << "the partial last record keeps its bytes; zeros only after them";
    EXPECT_TRUE(toolkit_test::reported.empty());
}

// Whatever the length of a partial last record, no byte that is there is
// overwritten, and the file ends with n whole records.
TEST_F(RecordsBeyondTheEnd, ExtendKeepsThePartialLastRecord) {
    for (const std::size_t tail : {1u, 7u, 12u}) {
        const std::string bytes = records(4) + std::string(tail, '\x7F');
        write_file(file(), bytes);
        usersspm.open_standard();
        EXPECT_TRUE(usersspm.extend(5)) << tail;
        EXPECT_EQ(read_file(file()), bytes + std::string(13 - tail, '\0')) << tail;
        EXPECT_TRUE(usersspm.extend(7)) << tail;
        EXPECT_EQ(read_file(file()), bytes + std::string(13 - tail + 2 * 13, '\0')) << tail;
        EXPECT_EQ(usersspm.records(), 7) << tail;
        usersspm.close();
    }
    EXPECT_TRUE(toolkit_test::reported.empty());
}

// A node holds record 5 while the file is being extended past it: the
// extension waits for it, and writes nothing over what is there.
TEST_F(RecordsBeyondTheEnd, ExtendWaitsForARecordLockInItsRange) {
    write_file(file(), records(6));
    usersspm.open_standard();
    LockHolder holder(file(), 4 * 13, 13);
    ASSERT_TRUE(holder.held());
    static LockHolder* releasing = nullptr;
    releasing = &holder;
    toolkit_test::on_pause = [](int pause) {
        if (pause == 3) releasing->release();
    };
    EXPECT_TRUE(usersspm.extend(8));
    EXPECT_GE(toolkit_test::pauses, 3);
    EXPECT_EQ(read_file(file()), records(6) + std::string(2 * 13, '\0'));
    EXPECT_TRUE(toolkit_test::reported.empty());
}

}  // namespace
