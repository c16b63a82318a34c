// The undo journal's reader on arbitrary KX_GRD10.UND bytes, checked
// against a plain reading of the same bytes split at their line feeds:
// the next run number is one more than the last run line's; the run to
// undo is the last run line with a line after it (but undone lines) that
// no later undone line marks (an undone line marks the last run of its number
// before it); its record lines read back as the lines they were written as.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <map>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "tests/fuzz/fuzz_support.h"
#include "tool/journal.h"

using namespace kxboard;

namespace {

std::string g_file;

struct Line {
    std::size_t offset;
    std::string text;  // without its LF
};

std::vector<Line> lines_of(const std::string& bytes) {
    std::vector<Line> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t lf = bytes.find('\n', at);
        const std::size_t end = lf == std::string::npos ? bytes.size() : lf;
        lines.push_back({at, bytes.substr(at, end - at)});
        at = end + 1;
    }
    return lines;
}

// The number after word, when digits follow it up to a space, from 1 to
// the highest run number; 0 otherwise.
long number_after(const std::string& text, const char* word) {
    const std::size_t start = std::strlen(word);
    if (text.compare(0, start, word) != 0) return 0;
    std::size_t at = start;
    long long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        if (value > kMaxRunNumber) return 0;
    }
    if (at == start || value == 0) return 0;
    if (at == text.size() || text[at] != ' ') return 0;
    return static_cast<long>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_file.empty()) g_file = fuzz::scratch_dir("kx_fuzz_journal") + "/KX_GRD10.UND";
    fuzz::write_all(g_file, data, size);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<Line> lines = lines_of(bytes);

    dos::Stream* stream = dos::fopen(("C:" + g_file).c_str(), "rb");
    check(stream != nullptr);

    long expected_next = 1;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (const long n = number_after(it->text, "run ")) {
            expected_next = n + 1;
            break;
        }
    long next = 0;
    bool ends_line = false;
    const bool read = read_journal_end(stream, next, ends_line);
    check(read == (expected_next <= kMaxRunNumber));
    if (read) {
        check(next == expected_next);
        check(ends_line == (bytes.empty() || bytes.back() == '\n'));
    }

    // The run to undo, read plainly from the end.
    std::multimap<long, int> undone;
    std::size_t expected_offset = std::string::npos;
    bool records_after = false;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string& text = it->text;
        if (text.compare(0, 7, "undone ") == 0) {  // an undone line, read or not
            if (const long n = number_after(text, "undone ")) undone.emplace(n, 0);
            continue;
        }
        if (text.compare(0, 6, "ended ") == 0) continue;  // a run's end, read or not: no record of it
        if (text.compare(0, 4, "run ") != 0) {
            records_after = true;
            continue;
        }
        const bool changed = records_after;
        records_after = false;
        if (const long n = number_after(text, "run ")) {
            const auto mark = undone.find(n);
            if (mark != undone.end()) {
                undone.erase(mark);
                continue;
            }
        }
        if (!changed) continue;
        expected_offset = it->offset;
        break;
    }
    JournalRun run;
    std::string problem;
    const run_found found = find_run_to_undo(stream, run, problem);
    check(found != run_found::unopenable);
    if (expected_offset == std::string::npos) {
        check(found == run_found::none);
    } else {
        check(found == run_found::run || found == run_found::unreadable);
        check(static_cast<std::size_t>(run.offset) == expected_offset);
    }
    if (found == run_found::unreadable) {
        check(problem.compare(0, 5, "Line ") == 0 && problem.find(" of KX_GRD10.UND cannot be read: ") != std::string::npos);
        check(problem.back() == '\n' && problem.find('\n') == problem.size() - 1);
    }
    if (found == run_found::run) {
        check(problem.empty());
        check(run.number >= 1 && run.system_path.size() <= 80 && run.system_path.back() == '\\');
        std::int32_t seen = 0;
        std::set<std::int32_t> handed;  // a record of two lines comes once, from its last
        const bool each = each_record_of(stream, run, [&](const JournalRecord& record) {
            ++seen;
            check(record.n == 0 || handed.insert(record.n).second);
            check(record.line >= run.line);
            check(record.name.size() <= sizeof(USERSDATA::user_name));
            check(record.name.find('\0') == std::string::npos);
            check(record.kept_known <= kKeptSize);
            if (record.cut) return;
            check(record.n >= 1 && record.n <= kMaxRecordNumber && record.kept_whole && record.name_whole);
            // Written again, the record reads back the same.
            USERSDATA user{};
            std::memcpy(user.user_name, record.name.data(), record.name.size());
            user.security_level = record.was;
            std::memcpy(reinterpret_cast<unsigned char*>(&user) + kKeptFrom, record.kept, kKeptSize);
            std::string line = journal_record_line(record.n, user, record.now);
            line.resize(line.size() - 2);
            JournalRecord again;
            check(read_record_line(line, again).empty());
            check(again.n == record.n && again.was == record.was && again.now == record.now);
            check(again.name == record.name && std::memcmp(again.kept, record.kept, kKeptSize) == 0);
        });
        check(each && seen <= run.records);
    }
    dos::fclose(stream);
    return 0;
}
