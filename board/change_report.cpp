#include <kxboard/board/change_report.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/board/change_journal.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/board/hostfiles.h>

namespace kxboard {

dos::Stream* report_log;

namespace {
std::string log_path() { return change_place_in_use().log_path(); }
const std::string& log_name() { return change_place_in_use().log_name; }
}  // namespace

namespace {
// Whether this run's heading is in the open log.
bool g_heading_written = false;
std::string g_kept_for_heading;
// The rows of the block in hand, not yet written.
std::string g_queued_rows;
}  // namespace

namespace {

constexpr char kRule[] = "---------------------------------------------------------";
constexpr char kTitles[] = "User Name                  Old Level     New Level";
constexpr char kFooter[] = "*******************************************************";
static_assert(sizeof kRule - 1 == 57);
static_assert(sizeof kTitles - 1 == 9 + 18 + 9 + 5 + 9);
static_assert(sizeof kFooter - 1 == 55);

}  // namespace

const char* const kReportFooter = kFooter;

std::string report_titles_text() { return std::string(kRule) + "\n\n" + kTitles + "\n" + kRule + "\n"; }

namespace {

// The board's name holds at most 40 characters in its 41-byte field.
constexpr std::size_t kBoardNameChars = sizeof(SYSDAT1DATA::bbs_name) - 1;

// Copies at most max characters of a field that may lack its terminator.
void copy_text(char* dest, const char* field, std::size_t max) {
    const std::size_t length = strnlen(field, max);
    std::memcpy(dest, field, length);
    dest[length] = '\0';
}

// On standard error, after a close that lost some of the log's text: the
// log's host path and the host's reason for the first lost write.
void tell_log_incomplete() {
    char host[4096], reason[256];
    if (!dos::os_name(log_path().c_str(), host, sizeof host)) std::snprintf(host, sizeof host, "%s", log_path().c_str());
    const bool known = dos::os_reason(reason, sizeof reason);
    change_hooks_in_use().say_error(std::string(dos::program_name()) + ": " + host +
                                    ": the report was not written whole" + (known ? ": " : "") +
                                    (known ? reason : "") + "\n");
}

}  // namespace

namespace {
bool g_log_created = false;  // this run's open made the log
}  // namespace

std::string open_change_report() {
    g_log_created = dos::plain_file(log_path().c_str(), false) == 0;
    report_log = dos::fopen_no_link(log_path().c_str(), "a+");
    if (!report_log) return "Can't open " + log_name() + "!\n";
    return "";
}

void write_report_header(const char* note) {
    dos::Date today;
    dos::getdate(&today);

    char board_name[kBoardNameChars + 1];
    sysdat1.open_standard();
    sysdat1.read(1);
    copy_text(board_name, sysdat1.record.bbs_name, kBoardNameChars);
    sysdat1.close();

    dos::fprintf(report_log, "\n\n\n%s Change Security Level Report: %2d/%2d/%2d\n", log_text(board_name).c_str(),
                 today.month, today.day, today.year);
    if (note != nullptr) dos::fprintf(report_log, "%s\n", note);
    if (!g_kept_for_heading.empty()) dos::fprintf(report_log, "%s\n", log_text(g_kept_for_heading).c_str());
    g_kept_for_heading.clear();
    dos::fputs(kRule, report_log);
    dos::fputs("\n\n", report_log);
    dos::fputs(kTitles, report_log);
    dos::fputs("\n", report_log);
    dos::fputs(kRule, report_log);
    dos::fputs("\n", report_log);
    dos::fflush(report_log);
    g_heading_written = true;
}

void keep_for_heading(const std::string& line) { g_kept_for_heading = line; }

std::string report_row_text(const std::string& name, std::int16_t from, std::int16_t to) {
    // "%-28s   %d    %9d\n", put together by hand: formatted printing was
    // the larger part of a row's cost.
    std::string row = log_text(name);
    if (row.size() < 28) row.append(28 - row.size(), ' ');
    char number[8];
    row += "   ";
    row.append(number, std::to_chars(number, number + sizeof number, from).ptr);
    row += "    ";
    const std::size_t digits = static_cast<std::size_t>(std::to_chars(number, number + sizeof number, to).ptr - number);
    if (digits < 9) row.append(9 - digits, ' ');
    row.append(number, digits);
    row += '\n';
    return row;
}

std::string report_row_text(const USERSDATA& user, std::int16_t from, std::int16_t to) {
    // A name may fill its whole field; it is printed up to the field's end.
    return report_row_text(std::string(user.user_name, strnlen(user.user_name, sizeof user.user_name)), from, to);
}

void write_report_row(const USERSDATA& user, std::int16_t from, std::int16_t to) {
    write_queued_rows();
    dos::fputs(report_row_text(user, from, to).c_str(), report_log);
    // Out to the file at once, in one write.
    dos::fflush(report_log);
}

void queue_report_row(const USERSDATA& user, std::int16_t from, std::int16_t to) {
    g_queued_rows += report_row_text(user, from, to);
}

void write_queued_rows() {
    if (g_queued_rows.empty() || report_log == nullptr) return;
    // One write: a text longer than the stream's buffer goes out whole
    // by itself.
    dos::fputs(g_queued_rows.c_str(), report_log);
    dos::fflush(report_log);
    g_queued_rows.clear();
}

void write_report_ending(const std::string& how) {
    if (report_log == nullptr) return;
    write_queued_rows();
    dos::fputs((how + "\n").c_str(), report_log);
    dos::fflush(report_log);
}

void forget_unused_report() {
    if (report_log == nullptr || g_heading_written) return;
    dos::fclose(report_log);
    report_log = nullptr;
    // No node opens the log: removing the empty file this run made is safe.
    if (g_log_created) dos::remove_if_empty(log_path().c_str());
}

void close_report_stopped(const std::string& message) {
    if (report_log == nullptr) return;
    std::string line = message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!g_heading_written) {
        // Opened before the switch to the board owner's rights, which can
        // no longer remove it: the log says why the run went no further.
        dos::fputs(("Stopped before the board was opened: " + log_text(line) + "\n").c_str(), report_log);
        const int closed = dos::fclose(report_log);
        report_log = nullptr;
        if (closed != 0) tell_log_incomplete();
        return;
    }
    write_report_ending("Stopped: " + log_text(line));
    close_report();
}

std::int16_t close_report() {
    write_queued_rows();
    dos::fputs(kFooter, report_log);
    const int closed = dos::fclose(report_log);
    report_log = nullptr;
    g_heading_written = false;
    if (closed != 0) tell_log_incomplete();
    return closed == 0 ? 0 : -1;
}

}  // namespace kxboard
