#include "tool/journal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/dos.h"
#include "tool/config.h"
#include "board/hostfiles.h"

namespace {

dos::Stream* g_journal = nullptr;
long g_run_number = 0;
bool g_run_written = false;
std::int32_t g_last_record = 0;  // the record of the last record line

// Longest line: the words, the kept bytes in hex, a name of 408 bytes.
constexpr int kLineRoom = 200 + 2 * static_cast<int>(kKeptSize) + 408;

char g_read_line[kLineRoom + 2];
char g_write_line[kLineRoom + 2];

dos::Stream* g_opened_ahead = nullptr;  // for appending, by open_journal_ahead()

// The journal, in the run directory: never through a symbolic link there.
// An append stream opened ahead is the one given for appending.
dos::Stream* open_journal_file(const char* mode) {
    if (g_opened_ahead != nullptr && std::strcmp(mode, "a+") == 0) return std::exchange(g_opened_ahead, nullptr);
    return dos::fopen_no_link(kJournalName, mode);
}

// Calls each(line) for every line of the journal, its line end removed,
// and into last_line_ended whether the last line had its line end (true
// for none). False, last_line_ended untouched, when the journal cannot be
// opened.
template <typename Each>
bool each_line(Each each, bool* last_line_ended = nullptr) {
    dos::Stream* journal = open_journal_file("r");
    if (journal == nullptr) return false;
    bool ended = true;
    char* line = g_read_line;
    while (dos::fgets(line, kLineRoom + 2, journal) != nullptr) {
        std::size_t length = std::strlen(line);
        ended = length > 0 && line[length - 1] == '\n';
        if (ended) line[--length] = '\0';
        each(static_cast<const char*>(line));
    }
    if (last_line_ended != nullptr) *last_line_ended = ended;
    dos::fclose(journal);
    return true;
}

bool write_out(const char* text) {
    return dos::fputs(text, g_journal) >= 0 && dos::fflush(g_journal) == 0 && dos::ferror(g_journal) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name as the journal holds it: a control character (which would end
// or cut a line of DOS text) and the backslash as \xNN.
std::string escaped_name(const USERSDATA& user) {
    std::string text;
    for (std::size_t i = 0; i < sizeof user.user_name && user.user_name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(user.user_name[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string unescaped(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'x' && hex_digit(p[2]) >= 0 && hex_digit(p[3]) >= 0) {
            name += static_cast<char>(hex_digit(p[2]) * 16 + hex_digit(p[3]));
            p += 3;
        } else {
            name += *p;
        }
    }
    return name;
}

// "record N was W now V keep HEX name NAME"; false for any other line.
bool parse_record(const char* line, JournalRecord& record) {
    long n = 0, was = 0, now = 0;
    int keep_at = 0;
    if (std::sscanf(line, "record %ld was %ld now %ld keep %n", &n, &was, &now, &keep_at) != 3 || keep_at == 0)
        return false;
    const char* p = line + keep_at;
    std::memset(record.kept, 0, sizeof record.kept);
    if (*p == '-') {
        ++p;
    } else {
        std::size_t at = 0;
        for (; hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0; p += 2) {
            if (at == kKeptSize) return false;
            record.kept[at++] = static_cast<unsigned char>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
        }
    }
    if (std::strncmp(p, " name ", 6) != 0) return false;
    record.n = static_cast<std::int32_t>(n);
    record.was = static_cast<std::int16_t>(was);
    record.now = static_cast<std::int16_t>(now);
    record.name = unescaped(p + 6);
    return true;
}

}  // namespace

bool open_journal_ahead() {
    g_opened_ahead = open_journal_file("a+");
    return g_opened_ahead != nullptr;
}

std::string now_text() {
    dos::Date date;
    dos::Time time;
    dos::getdate(&date);
    dos::gettime(&time);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year, date.month, date.day, time.hour,
                  time.minute, time.second);
    return text;
}

void open_journal() {
    long runs = 0;
    bool last_line_ended = true;
    each_line(
        [&runs](const char* line) {
            if (std::strncmp(line, "run ", 4) == 0) ++runs;
        },
        &last_line_ended);
    g_run_number = runs + 1;
    g_run_written = false;
    g_journal = open_journal_file("a+");
    // A line cut short by a crash is ended, so that the run's first line
    // starts a line of its own.
    if (g_journal == nullptr || (!last_line_ended && !write_out("\n"))) {
        dos::print("Can't open KX_GRD10.UND!\n");
        print_host_reason(kJournalName);
        dos::exit(1);
    }
}

bool journal_change(std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    if (g_journal == nullptr) return false;
    // A change tried again after a failed write-back keeps the line of the
    // first try: it holds the record as it was before any of our writes.
    if (n == g_last_record) return true;
    char* line = g_write_line;
    if (!g_run_written) {
        std::snprintf(line, kLineRoom, "run %ld %s from %d to %d in %s\n", g_run_number, now_text().c_str(),
                      old_level, new_level, SYSPATH);
        if (!write_out(line)) return false;
        g_run_written = true;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&user) + kKeptFrom;
    std::size_t kept = kKeptSize;
    while (kept > 0 && bytes[kept - 1] == 0) --kept;
    std::string hex(kept == 0 ? 1 : 2 * kept, '-');
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kept; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    std::snprintf(line, kLineRoom, "record %ld was %d now %d keep %s name %s\n", static_cast<long>(n),
                  static_cast<int>(user.security_level), new_level, hex.c_str(), escaped_name(user).c_str());
    if (!write_out(line)) return false;
    g_last_record = n;
    return true;
}

bool close_journal() {
    if (g_journal == nullptr) return true;
    const bool closed = dos::fclose(g_journal) == 0;
    g_journal = nullptr;
    return closed;
}

bool last_run_to_undo(JournalRun& run) {
    // The runs' numbers, and the last not undone.
    std::vector<long> numbers, undone;
    const bool read = each_line([&](const char* line) {
        long number = 0;
        if (std::sscanf(line, "run %ld ", &number) == 1) numbers.push_back(number);
        else if (std::sscanf(line, "undone %ld ", &number) == 1) undone.push_back(number);
    });
    if (!read) return false;
    run = JournalRun{};
    for (auto it = numbers.rbegin(); it != numbers.rend() && run.number == 0; ++it) {
        bool was_undone = false;
        for (const long u : undone) was_undone = was_undone || u == *it;
        if (!was_undone) run.number = *it;
    }
    if (run.number == 0) return true;
    // Its records: the record lines after its run line, up to the next run.
    bool in_run = false;
    return each_line([&](const char* line) {
        long number = 0;
        int path_at = 0;
        char date[16] = {}, time[16] = {};
        long from = 0, to = 0;
        if (std::strncmp(line, "run ", 4) == 0) {
            in_run = std::sscanf(line, "run %ld %15s %15s from %ld to %ld in %n", &number, date, time, &from, &to,
                                 &path_at) == 5 &&
                     path_at > 0 && number == run.number;
            if (in_run) {
                run.when = std::string(date) + " " + time;
                run.from = static_cast<std::int16_t>(from);
                run.to = static_cast<std::int16_t>(to);
                run.system_path = line + path_at;
            }
            return;
        }
        JournalRecord record;
        if (in_run && parse_record(line, record)) run.records.push_back(record);
    });
}

bool journal_undone(long number) {
    dos::Stream* journal = open_journal_file("a+");
    if (journal == nullptr) return false;
    char line[64];
    std::snprintf(line, sizeof line, "undone %ld %s\n", number, now_text().c_str());
    const bool written = dos::fputs(line, journal) >= 0;
    return dos::fclose(journal) == 0 && written;
}

void restore_kept(USERSDATA& user, const JournalRecord& record) {
    user.security_level = record.was;
    std::memcpy(reinterpret_cast<unsigned char*>(&user) + kKeptFrom, record.kept, kKeptSize);
}

bool same_name(const USERSDATA& user, const JournalRecord& record) {
    return record.name == std::string(user.user_name, strnlen(user.user_name, sizeof user.user_name));
}
