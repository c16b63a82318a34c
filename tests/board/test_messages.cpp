// A conference's message files: the searches of its header file by message
// number (small tables, negative numbers, empty and closed files, a file of
// 40000 headers with its reads counted, 2^31 - 1 headers that stand in as
// numbers), and the opening of its companion files (names, creation, files
// held by another process, path limits).
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <kxboard/board/message_search.h>
#include <kxboard/board/messages.h>
#include "tests/support/support.h"
#include "tests/board/fixture.h"

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::exists;
using test_support::read_file;
using test_support::write_file;

// ---------------------------------------------------------------- headers

struct Header {
    std::int32_t number;
    std::int32_t secondary;
};

using test_support::put_le32;

// One header of 1024 bytes; every byte the searches must not read is junk
// that would read as a large number.
std::string header_bytes(const Header& h) {
    std::string bytes(1024, '\x7E');
    put_le32(bytes, 303, h.number);
    put_le32(bytes, 315, h.secondary);
    return bytes;
}

std::string header_file(const std::vector<Header>& headers) {
    std::string bytes;
    bytes.reserve(headers.size() * 1024);
    for (const Header& h : headers) bytes += header_bytes(h);
    return bytes;
}

// Counts the reads of the searches, which are the same templates that
// find_message and its siblings instantiate for MNNNN_HDR.
struct CountingHeaders : MNNNN_HDR {
    int reads = 0;
    void read(std::int32_t n) {
        ++reads;
        MNNNN_HDR::read(n);
    }
};

class MessageHeaders : public board_test::HostFilesTest {
protected:
    // Writes conference 1's header file and opens it in mhdr.
    void open_headers(const std::vector<Header>& headers) {
        write_file(host("MWORK/M0001.HDR"), header_file(headers));
        mhdr.open_standard(1);
        ASSERT_EQ(mhdr.is_open, 1);
    }
};

TEST_F(MessageHeaders, FindMessageAndFindMessageFrom) {
    open_headers({{10, 0}, {20, 0}, {30, 0}});
    struct Case {
        std::int32_t number;
        std::int32_t exact;  // find_message
        std::int32_t from;   // find_message_from
    };
    const Case cases[] = {
        {10, 1, 1}, {20, 2, 2}, {30, 3, 3}, {25, -1, 3}, {5, -1, 1}, {31, -1, -1}, {15, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << c.number);
        EXPECT_EQ(find_message(mhdr, c.number), c.exact);
        if (c.exact > 0) {
            EXPECT_EQ(mhdr.record.message_number.get(), c.number) << "the header found is in the buffer";
        }
        EXPECT_EQ(find_message_from(mhdr, c.number), c.from);
        if (c.from > 0) {
            EXPECT_EQ(mhdr.record.message_number.get(), 10 * c.from) << "the header found is in the buffer";
        }
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(MessageHeaders, FindMessageWithASecondaryNumber) {
    open_headers({{10, 7}, {20, 3}, {30, 7}});
    struct Case {
        std::int32_t secondary;
        std::int32_t number;
        std::int32_t result;
    };
    const Case cases[] = {
        {7, 15, 3}, {7, 10, 1}, {3, 20, 2}, {3, 21, -1}, {7, 35, -1}, {3, 5, 2}, {9, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "secondary " << c.secondary << ", message " << c.number);
        EXPECT_EQ(find_message_with(mhdr, c.secondary, c.number), c.result);
        if (c.result > 0) {
            EXPECT_EQ(mhdr.record.secondary_number.get(), c.secondary);
        } else {
            EXPECT_EQ(mhdr.record.message_number.get(), 30) << "the scan goes on to the last header";
        }
    }
}

TEST_F(MessageHeaders, NegativeNumbersOrderBelowPositiveOnes) {
    open_headers({{-10, -1}, {3, -1}});
    EXPECT_EQ(find_message(mhdr, -5), -1);
    EXPECT_EQ(find_message_from(mhdr, -5), 2);
    EXPECT_EQ(find_message(mhdr, -10), 1);
    EXPECT_EQ(find_message_with(mhdr, -1, -10), 1);
    EXPECT_EQ(find_message_from(mhdr, INT32_MIN), 1);
    EXPECT_EQ(find_message_from(mhdr, INT32_MAX), -1);
}

// A closed file is reported as well, once a search.
TEST_F(MessageHeaders, EmptyOrClosedFileGivesMinusOneWithoutReading) {
    struct Case {
        const char* name;
        bool open;
    };
    const Case cases[] = {{"empty file", true}, {"closed file object", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(host("MWORK/M0002.HDR"), std::string(1023, 'x'));  // no whole header
        CountingHeaders headers;
        if (c.open) headers.open_standard(2);
        ASSERT_EQ(headers.is_open, c.open ? 1 : 0);
        std::memset(&headers.record, 0x5A, sizeof headers.record);
        const MHDRDATA before = headers.record;

        EXPECT_EQ(message_search::find_message(headers, 10), -1);
        EXPECT_EQ(message_search::find_message_from(headers, 10), -1);
        EXPECT_EQ(message_search::find_message_with(headers, 7, 10), -1);
        EXPECT_EQ(find_message(headers, 10), -1);
        EXPECT_EQ(find_message_from(headers, 10), -1);
        EXPECT_EQ(find_message_with(headers, 7, 10), -1);
        EXPECT_EQ(headers.reads, 0);
        EXPECT_EQ(std::memcmp(&headers.record, &before, sizeof before), 0) << "nothing was read";
        const std::size_t reports = c.open ? 0 : 6;
        EXPECT_EQ(reported, std::vector<std::string>(reports, "Not open: (a record file never opened)"));
        reported.clear();
    }
}

// Far more headers than 16-bit record numbers reach: every header is found
// at its own record number. The halving reads at most as many headers as
// 40000 has binary digits, 16; the scan after it at most two more.
TEST_F(MessageHeaders, FortyThousandHeadersAreSearchedToTheLast) {
    constexpr std::int32_t kHeaders = 40000;
    constexpr int kMostHalvingReads = 16;
    auto number_of = [](std::int32_t r) { return 100000 + 3 * r; };
    std::vector<Header> list;
    for (std::int32_t r = 1; r <= kHeaders; ++r) list.push_back({number_of(r), r % 5});
    write_file(host("MWORK/M0003.HDR"), header_file(list));
    CountingHeaders headers;
    headers.open_standard(3);
    ASSERT_EQ(headers.records(), kHeaders);

    struct Case {
        const char* name;
        std::int32_t record;
    };
    const Case cases[] = {{"first", 1}, {"middle", kHeaders / 2}, {"past 32767", 32768}, {"last", kHeaders}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headers.reads = 0;
        EXPECT_EQ(message_search::find_message(headers, number_of(c.record)), c.record);
        EXPECT_LE(headers.reads, kMostHalvingReads);
        EXPECT_EQ(headers.record.message_number.get(), number_of(c.record));
        const int halving_reads = headers.reads;

        // Just below the header's number: no match, so a full halving.
        headers.reads = 0;
        EXPECT_EQ(message_search::find_message_from(headers, number_of(c.record) - 1), c.record);
        EXPECT_LE(headers.reads, kMostHalvingReads + 2);
        std::printf("[   INFO   ] %s header (record %d): %d reads to find it, %d to find what follows %d\n",
                    c.name, c.record, halving_reads, headers.reads, number_of(c.record) - 1);

        EXPECT_EQ(find_message(headers, number_of(c.record)), c.record);
        EXPECT_EQ(find_message_from(headers, number_of(c.record) - 1), c.record);
        EXPECT_EQ(find_message_with(headers, c.record % 5, number_of(c.record)), c.record);
    }
    // Two scans that run to the end, beyond the 16-bit range.
    EXPECT_EQ(find_message_with(headers, 7, number_of(1)), -1);
    EXPECT_EQ(headers.record.message_number.get(), number_of(kHeaders));
    EXPECT_EQ(find_message(headers, number_of(kHeaders) + 1), -1);
    EXPECT_EQ(find_message_from(headers, number_of(kHeaders) + 1), -1);
    EXPECT_TRUE(reported.empty());
}

// A header file of 2^31 - 1 headers, the most record numbers reach, which
// exists only as numbers: header r holds message number 2r - 2^31 (every
// even number up to 2^31 - 2) and secondary number r % 5. A read outside
// the file, or a read beyond the 100th of one search, is a failure; it
// gives a header that ends any search, its secondary number the one sought.
struct StandInHeaders {
    static constexpr std::int32_t kHeaders = INT32_MAX;
    static std::int32_t number_of(std::int64_t r) { return static_cast<std::int32_t>(2 * r + INT32_MIN); }

    MHDRDATA record{};
    int reads = 0;
    std::int32_t sought = 0;
    std::int32_t records() const { return kHeaders; }
    void read(std::int32_t n) {
        if (n < 1 || n > kHeaders || ++reads > 100) {
            ADD_FAILURE() << "read of header " << n << " (outside 1 to " << kHeaders << "?), read " << reads;
            record.message_number = INT32_MAX;
            record.secondary_number = sought;
            return;
        }
        record.message_number = number_of(n);
        record.secondary_number = n % 5;
    }
};

// The halving's midpoint never overflows: every header is found at its own
// record number within 31 reads, the most 2^31 - 1 headers take, and the
// scans after it run to the last header and stop there.
TEST(MessageSearch, AFileOfTwoToThe31MinusOneHeadersIsSearchedToTheLast) {
    using H = StandInHeaders;
    constexpr int kMostHalvingReads = 31;
    struct Case {
        const char* name;
        std::int32_t record;
    };
    const Case cases[] = {
        {"first", 1},
        {"second", 2},
        {"middle", H::kHeaders / 2 + 1},
        {"2^30", 1 << 30},
        {"2^30 + 1", (1 << 30) + 1},
        {"last but one", H::kHeaders - 1},
        {"last", H::kHeaders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H headers;
        ASSERT_EQ(message_search::find_message(headers, H::number_of(c.record)), c.record);
        EXPECT_LE(headers.reads, kMostHalvingReads);
        EXPECT_EQ(headers.record.message_number.get(), H::number_of(c.record));

        // Just below the header's number, which no header holds.
        headers.reads = 0;
        ASSERT_EQ(message_search::find_message(headers, H::number_of(c.record) - 1), -1);
        EXPECT_LE(headers.reads, kMostHalvingReads);
        headers.reads = 0;
        ASSERT_EQ(message_search::find_message_from(headers, H::number_of(c.record) - 1), c.record);
        EXPECT_LE(headers.reads, kMostHalvingReads + 2);
        headers.reads = 0;
        headers.sought = c.record % 5;
        ASSERT_EQ(message_search::find_message_with(headers, headers.sought, H::number_of(c.record) - 1), c.record);
        EXPECT_LE(headers.reads, kMostHalvingReads + 2);
    }
    // Beyond the last header's number: the scans read the last header and stop.
    H headers;
    EXPECT_EQ(message_search::find_message(headers, INT32_MAX), -1);
    headers.reads = 0;
    EXPECT_EQ(message_search::find_message_from(headers, INT32_MAX), -1);
    EXPECT_LE(headers.reads, kMostHalvingReads + 1);
    EXPECT_EQ(headers.record.message_number.get(), H::number_of(H::kHeaders));
    // The last header's number, with a secondary number the last header lacks.
    headers.reads = 0;
    headers.sought = 1;
    EXPECT_EQ(message_search::find_message_with(headers, headers.sought, H::number_of(H::kHeaders)), -1);
    EXPECT_LE(headers.reads, kMostHalvingReads + 1);
    // Before the first header's number.
    headers.reads = 0;
    EXPECT_EQ(message_search::find_message(headers, INT32_MIN), -1);
    headers.reads = 0;
    EXPECT_EQ(message_search::find_message_from(headers, INT32_MIN), 1);
}

// ---------------------------------------------------------------- companion files

using CompanionFile = board_test::HostFilesTest;

std::string stream_content(dos::Stream* stream) {
    std::string content;
    char block[256];
    for (std::size_t n; (n = dos::fread(block, 1, sizeof block, stream)) > 0;) content.append(block, n);
    return content;
}

TEST_F(CompanionFile, NamedAfterTheConferenceInAtLeastFourDigits) {
    struct Case {
        std::int16_t conference;
        const char* extension;
        const char* name;
    };
    const Case cases[] = {
        {7, "TXT", "M0007.TXT"}, {0, "IDX", "M0000.IDX"}, {1234, "TXT", "M1234.TXT"}, {12345, "TXT", "M12345.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dos::Stream* stream = open_message_file(c.conference, c.extension);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(exists(host(std::string("MWORK/") + c.name)));
        EXPECT_EQ(read_file(host(std::string("MWORK/") + c.name)), "") << "created empty";
        EXPECT_GE(dos::fputs("written", stream), 0);
        EXPECT_EQ(dos::fseek(stream, 0, dos::FROM_START), 0);
        EXPECT_EQ(stream_content(stream), "written") << "open for reading and writing";
        EXPECT_EQ(dos::fclose(stream), 0);
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(pauses, 0);
}

TEST_F(CompanionFile, ExistingFileIsOpenedAtItsStartWithItsContent) {
    const std::string content = "first message\0second message" + std::string(3000, 'm');
    write_file(host("MWORK/M0007.TXT"), content);
    dos::Stream* stream = open_message_file(7, "TXT");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(dos::ftell(stream), 0);
    EXPECT_EQ(stream_content(stream), content);
    EXPECT_EQ(dos::fclose(stream), 0);
    EXPECT_EQ(read_file(host("MWORK/M0007.TXT")), content);
}

// A node holds the file deny-write for the whole update open: when it lets
// go just before the creating open, the file must still be opened with
// every byte, and while it holds on, nothing is created over it.
TEST_F(CompanionFile, FileHeldByAnotherProcessIsNeverEmptied) {
    const std::string content(5000, 'k');
    write_file(host("MWORK/M0007.TXT"), content);
    const std::string dos_path = dos_dir() + "MWORK\\M0007.TXT";
    DenyWriteHolder holder(dos_path);
    ASSERT_TRUE(holder.held());

    EXPECT_EQ(open_message_file(7, "TXT"), nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"Unable to open: " + dos_path});
    EXPECT_EQ(pauses, 2 * kAttempts) << "the update open, then again once the file was found there";
    EXPECT_EQ(read_file(host("MWORK/M0007.TXT")), content);

    reported.clear();
    pauses = 0;
    release_at_pause(holder, kAttempts);  // the update open has just given up
    dos::Stream* stream = open_message_file(7, "TXT");
    on_pause = nullptr;
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(pauses, kAttempts);
    EXPECT_EQ(read_file(host("MWORK/M0007.TXT")), content);
    EXPECT_EQ(stream_content(stream), content);
    EXPECT_EQ(dos::fclose(stream), 0);
}

TEST_F(CompanionFile, PathsBeyondTheLimitAreReportedNeverOpened) {
    const std::string base = dos_dir() + "MWORK\\M0007.";
    ASSERT_LT(base.size(), 70u);
    struct Case {
        const char* name;
        std::size_t extension_length;
        bool opens;
    };
    const Case cases[] = {
        {"80 characters", 80 - base.size(), true},
        {"81 characters", 81 - base.size(), false},
        {"an extension of 600 characters", 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        const std::string extension(c.extension_length, 'E');
        dos::Stream* stream = open_message_file(7, extension.c_str());
        EXPECT_EQ(stream != nullptr, c.opens);
        if (stream) {
            EXPECT_EQ(dos::fclose(stream), 0);
        }
        const std::vector<std::string> expected =
            c.opens ? std::vector<std::string>{} : std::vector<std::string>{"Unable to open: " + base + extension};
        EXPECT_EQ(reported, expected);
    }
    EXPECT_EQ(pauses, 0);
}

TEST_F(CompanionFile, MissingDirectoryIsReportedAtOnce) {
    std::strcpy(SYSPATH, (dos_dir() + "NONE\\").c_str());
    EXPECT_EQ(open_message_file(7, "TXT"), nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"Unable to open: " + dos_dir() + "NONE\\MWORK\\M0007.TXT"});
    EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace toolkit_test
