// The change rule on the user base: which records change, and how much.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

// Levels 11, -10, 266 (0x010A) and 0 surround the two records at 10, so a comparison by magnitude
// or by low byte alone would change a record too many.
TEST(Change, OnlyMatchingRecordsChangeAndOnlyWhereTheRuleSays) {
    Board board;
    const std::vector<std::string> records = {
        patterned_user("Match One", 10, 1),  patterned_user("Level Eleven", 11, 2),          patterned_user("Match Two", 10, 3),
        patterned_user("Minus Ten", -10, 4), patterned_user("High Byte Differs", 0x010A, 5),  // low byte 10: levels compare
                                                                                        // as 16 bits
        patterned_user("Level Zero", 0, 6),
    };
    // An incomplete last record that would match if it were whole.
    const std::string tail = patterned_user("Partial", 10, 7).substr(0, 600);
    std::string base;
    for (const std::string& r : records) base += r;
    // The level sits in bytes 408 and 409 of a record, so the 600-byte tail still carries its 10;
    // only its missing end keeps it from being changed.
    board.write_users(base + tail);
    board.write_config_10_to_20();

    const ToolRun run = run_tool(board.root());
    ASSERT_EQ(run.status, 0) << run.out;

    const std::string after = board.users();
    // The records are cut out by position, so the size must hold before the comparisons below mean
    // anything.
    ASSERT_EQ(after.size(), base.size() + tail.size());
    EXPECT_EQ(record_at(after, 1), changed_record(records[0], 20));
    EXPECT_EQ(record_at(after, 2), records[1]);
    EXPECT_EQ(record_at(after, 3), changed_record(records[2], 20));
    for (std::size_t n = 4; n <= records.size(); ++n) EXPECT_EQ(record_at(after, n), records[n - 1]) << n;
    EXPECT_EQ(after.substr(base.size()), tail);
    EXPECT_EQ(level_of(record_at(after, 1)), 20);
}

// With equal levels the level itself cannot show that a record was touched. The test relies on the
// other bytes that changed_record() alters, and checks below that the expected record really
// differs from the original.
TEST(Change, SameOldAndNewLevelStillRewritesAndReports) {
    Board board;
    const std::vector<std::string> records = {patterned_user("Same Level", 10, 1), patterned_user("Other", 12, 2)};
    board.write_users(records);
    board.write_config(board.dos(), "10", "10");
    // Taken before the run and again after it: a run that crosses midnight may log either date,
    // and both are masked.
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);

    EXPECT_EQ(record_at(board.users(), 1), changed_record(records[0], 10));
    EXPECT_NE(record_at(board.users(), 1), records[0]);  // the preparation did happen
    EXPECT_EQ(record_at(board.users(), 2), records[1]);
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>", {report_row("Same Level", 10, 10)}));
}

// The names sort against the record order (Zed in record 3, Abe in record 7), so a report sorted
// by name would list them the other way round and fail.
TEST(Change, MatchesAreReportedInRecordOrder) {
    Board board;
    std::vector<std::string> records;
    // Everyone starts at level 11, which the 10 to 20 rule passes over; the two records replaced
    // below are then the only matches.
    for (int n = 1; n <= 10; ++n) records.push_back(patterned_user("User " + std::to_string(n), 11, n));
    records[2] = patterned_user("Zed Last By Name", 10, 3);   // record 3
    records[6] = patterned_user("Abe First By Name", 10, 7);  // record 7
    board.write_users(records);
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);

    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>",
                     {report_row("Zed Last By Name", 10, 20), report_row("Abe First By Name", 10, 20)}));
    const std::string after = board.users();
    for (std::size_t n = 1; n <= 10; ++n)
        EXPECT_EQ(record_at(after, n), n == 3 || n == 7 ? changed_record(records[n - 1], 20) : records[n - 1]) << n;
}

// The record counter is 32-bit: a base beyond 32767 records is scanned to
// its last whole record.
TEST(Change, BaseBeyond32767RecordsIsScannedToTheEnd) {
    constexpr std::size_t kRecords = 33000;
    // The matches sit at the first record, in the middle, on both sides of 32767, where a signed
    // 16-bit counter would run out, and at the last two records, so that stopping early or
    // wrapping shows up. They are in ascending order because the report rows are built from this
    // list and must follow record order.
    const std::vector<std::size_t> matching = {1, 16384, 32767, 32768, 32769, 32999, 33000};
    Board board;
    std::string base;
    base.reserve(kRecords * kUserSize);
    for (std::size_t n = 1; n <= kRecords; ++n) {
        const bool match = std::find(matching.begin(), matching.end(), n) != matching.end();
        base += patterned_user("User " + std::to_string(n), match ? 10 : 11, static_cast<unsigned>(n));
    }
    board.write_users(base);
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);

    std::vector<std::string> rows;
    for (std::size_t n : matching) rows.push_back(report_row("User " + std::to_string(n), 10, 20));
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", "<DATE>", rows));

    // Starts from the base as written and replaces just the matching records, record n at offset
    // (n - 1) * kUserSize, so the final comparison also covers the records that must stay as they
    // were.
    std::string expected = base;
    for (std::size_t n : matching)
        expected.replace((n - 1) * kUserSize, kUserSize, changed_record(record_at(base, n), 20));
    const std::string after = board.users();
    ASSERT_EQ(after.size(), expected.size());
    // Compared as a bool because EXPECT_EQ would print both bases, 33000 records each, when they
    // differ.
    EXPECT_TRUE(after == expected) << "the user base differs from the expected one";
}

}  // namespace
}  // namespace tool_test
