#include <kxboard/board/change_recover.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/board/change_journal.h>
#include <kxboard/board/change_report.h>

namespace kxboard {

namespace {

constexpr std::int32_t kChunk = 1 << 20;
// A report's heading line and its note come before its titles within this.
constexpr std::int32_t kHeadingReach = 1024;

std::string dos_text(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool read_at(dos::Stream* stream, std::int32_t offset, std::string& bytes, std::int32_t size) {
    bytes.assign(static_cast<std::size_t>(size), '\0');
    return size == 0 ||
           (dos::fseek(stream, offset, dos::FROM_START) == 0 && dos::fread(bytes.data(), 1, bytes.size(), stream) == bytes.size());
}

// Where the last occurrence of text in the file begins, read back from its
// end a chunk at a time; -1 when it is not there or cannot be read.
std::int32_t last_of(dos::Stream* stream, std::int32_t length, const std::string& text) {
    const auto overlap = static_cast<std::int32_t>(text.size()) - 1;
    std::string chunk;
    for (std::int32_t end = length; end > overlap;) {
        const std::int32_t start = std::max<std::int32_t>(0, end - kChunk);
        const std::int32_t upto = std::min(length, end + overlap);
        if (!read_at(stream, start, chunk, upto - start)) return -1;
        const std::size_t at = chunk.rfind(text);
        if (at != std::string::npos) return start + static_cast<std::int32_t>(at);
        if (start == 0) break;
        end = start;
    }
    return -1;
}

// The lines of a file from an offset on, each without its CR LF; a last
// line without one is told apart (cut).
class Lines {
public:
    Lines(dos::Stream* stream, std::int32_t from, std::int32_t length) : stream_(stream), at_(from), length_(length) {}
    bool next(std::string& line, bool& cut) {
        for (;;) {
            const std::size_t lf = buffer_.find('\n', used_);
            if (lf != std::string::npos) {
                line.assign(buffer_, used_, lf - used_);
                used_ = lf + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                cut = false;
                return true;
            }
            if (at_ >= length_) {
                if (used_ >= buffer_.size()) return false;
                line.assign(buffer_, used_, std::string::npos);
                used_ = buffer_.size();
                cut = true;
                return true;
            }
            std::string chunk;
            const std::int32_t take = std::min(kChunk, length_ - at_);
            if (!read_at(stream_, at_, chunk, take)) return failed_ = true, false;
            at_ += take;
            buffer_.erase(0, used_);
            used_ = 0;
            buffer_ += chunk;
        }
    }
    bool failed() const { return failed_; }

private:
    dos::Stream* stream_;
    std::int32_t at_, length_;
    std::string buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

bool is_ending(const std::string& line) { return line.compare(0, 8, "Stopped ") == 0 || line.compare(0, 8, "Stopped:") == 0; }

// Of the report's rows from rows_at on and the run's record lines in order:
// whether every row is, in order, one of the run's records (a last line cut
// short and a last ending line aside); into last_matched the index of the
// run's record line whose row is the report's last, -1 for none.
bool rows_among_run(dos::Stream* log, std::int32_t rows_at, std::int32_t length, dos::Stream* journal,
                    const JournalRun& run, long& last_matched, bool& ending_seen) {
    Lines lines(log, rows_at, length);
    std::string row;
    bool cut = false;
    bool have_row = lines.next(row, cut);
    long index = 0;
    last_matched = -1;
    const bool read = each_record_of(journal, run, [&](const JournalRecord& record) {
        if (have_row && !cut && record.n != 0 && record.name_whole) {
            std::string expected = report_row_text(record.name, record.was, record.now);
            expected.pop_back();  // its LF
            if (row == expected) {
                last_matched = index;
                have_row = lines.next(row, cut);
            }
        }
        ++index;
    });
    if (!read || lines.failed()) return false;
    ending_seen = false;
    // What is left: at most an ending line, and a last line cut short.
    for (; have_row; have_row = lines.next(row, cut)) {
        if (cut) continue;
        if (ending_seen || !is_ending(row)) return false;
        ending_seen = true;
    }
    return !lines.failed();
}

std::string today_text() {
    dos::Date today;
    dos::getdate(&today);
    char text[16];
    std::snprintf(text, sizeof text, "%2d/%2d/%2d", today.month, today.day, today.year);
    return text;
}

}  // namespace

void recover_report() {
    if (report_log == nullptr) return;
    const std::string footer = kReportFooter;
    const auto footer_size = static_cast<std::int32_t>(footer.size());
    std::string tail;
    // The common case, at every start: the last report ends with its footer
    // (no line end in it: read through the open log as it is). The
    // journal's last run is then whole in the log too: marked ended when it
    // is not (a journal of a run before runs were marked), so that a later
    // report cut short is never taken for that run's.
    const std::int32_t open_length = dos::filelength(dos::fileno(report_log));
    if (open_length == 0 || (open_length >= footer_size &&
                             read_at(report_log, open_length - footer_size, tail, footer_size) && tail == footer)) {
        journal_end_last_run();
        return;
    }
    // The rest read as bytes, CR LF and all, through an open of its own.
    dos::Stream* log = dos::fopen_no_link(change_place_in_use().log_path().c_str(), "rb");
    if (log == nullptr) return;
    const std::int32_t length = dos::filelength(dos::fileno(log));
    if (length <= 0 || length != open_length) {  // not the log held open, as it was
        dos::fclose(log);
        return;
    }
    const std::string titles = dos_text(report_titles_text());
    const std::int32_t titles_at = last_of(log, length, titles);
    const auto rows_at = titles_at + static_cast<std::int32_t>(titles.size());
    std::string heading;
    if (titles_at < 0 || last_of(log, length, footer) > titles_at ||
        !read_at(log, std::max(0, titles_at - kHeadingReach), heading, std::min(titles_at, kHeadingReach))) {
        dos::fclose(log);  // no report, a whole one, or one that cannot be read
        return;
    }
    // The undo's reports carry their note under the heading.
    const std::size_t heading_end = heading.rfind(" Change Security Level Report: ");
    const std::size_t note_at = heading_end == std::string::npos ? std::string::npos : heading.find("\r\n", heading_end);
    const bool undo_report = note_at != std::string::npos && heading.compare(note_at + 2, 12, "Undo of run ") == 0;

    dos::Stream* journal = held_journal();
    JournalRun run;
    std::string problem;
    const bool open_run = journal != nullptr && find_last_open_run(journal, run, problem) == run_found::run;
    long last_matched = -1;
    bool ending_seen = false;
    const bool run_report =
        open_run && !undo_report && rows_among_run(log, rows_at, length, journal, run, last_matched, ending_seen);
    std::string ends_cut;
    const bool fresh_line = read_at(log, length - 1, ends_cut, 1) && ends_cut == "\n";
    dos::fclose(log);

    // A last row the kill cut short (a write is cut between pages) is
    // ended and marked; its record's row is recovered whole below.
    std::string out = fresh_line ? "" : " (cut short)\n";
    long recovered = 0;
    if (run_report && !ending_seen) {
        const std::int32_t count = users.is_open == 1 ? users.records() : 0;
        long index = 0;
        each_record_of(journal, run, [&](const JournalRecord& record) {
            const long at = index++;
            if (at <= last_matched || record.n == 0 || record.n > count || !users.read(record.n)) return;
            // Only a record as the run left it was changed by it.
            if (users.record.security_level != record.now || !same_name(users.record, record)) return;
            std::string row = report_row_text(users.record, record.was, record.now);
            row.pop_back();
            out += row + "  (recovered)\n";
            ++recovered;
            if (out.size() >= static_cast<std::size_t>(kChunk)) {
                dos::fputs(out.c_str(), report_log);
                out.clear();
            }
        });
    }
    const std::string rows_recovered =
        std::to_string(recovered) + (recovered == 1 ? " row" : " rows") + " recovered from " + change_place_in_use().journal_name;
    if (!ending_seen)
        out += "Stopped before its end, unseen by this report (killed, or the system went down); found on " +
               today_text() + (run_report ? ": " + rows_recovered : std::string()) + "\n";
    out += footer;
    dos::fputs(out.c_str(), report_log);
    dos::fflush(report_log);
    if (open_run && (run_report || undo_report)) journal_ended(run.number);
    change_hooks_in_use().say(change_place_in_use().log_name + "'s last report was cut short: made whole" +
                              (run_report ? ", " + rows_recovered : std::string()) + ".\n");
}

}  // namespace kxboard
