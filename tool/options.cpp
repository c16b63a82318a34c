/*
 * Turns command-line arguments into the function that main() calls in place of the level change,
 * and builds the help and usage texts from the same table of options. main() first takes --quiet
 * out of the arguments, then asks chosen_run() for a function; a null answer leads to
 * usage_line(), which repeats the matching on ever longer parts of the arguments to find the one
 * to name. Option matching compares table entries, not spellings, so a new option needs only a row
 * in the table to be parsed and listed.
 */
#include "tool/options.h"

#include <cctype>
#include <cstring>

#include <kxboard/board/owner.h>
#include <kxboard/platform/dos.h>
#include "tool/check_locks.h"
#include "tool/config.h"
#include "tool/dry_run.h"
#include "tool/report.h"
#include <kxboard/toolkit/share.h>
#include "tool/undo.h"

#ifndef KX_VERSION
// Must be a string literal where the build defines it, since it is joined to its neighbours at
// compile time.
#define KX_VERSION "0.0"
#endif

using namespace kxboard;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this file only.
const char kVersionLine[] = "kx_grd10 " KX_VERSION "\n";

namespace {

// The options in the order they are listed: their spellings, what --help
// says of each, and what each does.
constexpr ToolOption kTable[] = {
    {{"-n", "--dry-run"},
     "list the users who would change and how many;\n"
     "write, create and lock for writing nothing; end\n"
     "as the run would where it would stop",
     []() -> std::int16_t {
         // dry_run() uses the configured system path and levels, so the configuration is read
         // first. The switch to the board owner's rights is left to dry_run(), which tests the log
         // and the journal before it.
         read_config();
         return dry_run();
     }},
    {{"--check-locks"},
     "check that record locks on MWORK\\USERS.DAT exclude\n"
     "another process on the board's file system; change\n"
     "nothing (status 0 when they do, 1 when not, 3 when\n"
     "a process holds the board's files without locks)",
     []() -> std::int16_t {
         read_config();
         work_as_board_owner();
         return check_locks();
     }},
    {{"--undo"},
     "revert the last run in KX_GRD10.UND not yet undone:\n"
     "each of its records still as that run left it gets\n"
     "its old level and bytes back; records changed since\n"
     "are left alone and listed; reported in the log",
     [] { return undo_last_run(false); },
     // with a dry run beside it
     "-n",
     "list what --undo would do; write nothing",
     [] { return undo_last_run(true); }},
    {{"-h", "--help", "/?"}, "show this help",
     []() -> std::int16_t {
         // The literal 0 would make the lambda return int, and it would then not convert to
         // OptionRun; hence the return type written out above.
         dos::print(help_text().c_str());
         return 0;
     }},
    {{"--version"}, "show the version",
     []() -> std::int16_t {
         dos::print(kVersionLine);
         return 0;
     }},
};

constexpr const char kHelpAbout[] =
    "Gives every user of the board at one security level a new level, writes\n"
    "each changed user record back in place in MWORK\\USERS.DAT under the\n"
    "board's system directory, and appends a dated report of the changes to\n"
    "KX_GRD10.LOG.\n"
    "\n"
    "Run it from the directory that holds KX_GRD10.CFG, three lines: the\n"
    "board's system directory (for example C:\\BBS\\), the old level, the new\n"
    "level. KX_GRD10.LOG is appended in that same directory, and so is\n"
    "KX_GRD10.UND, the undo journal: each changed record's number, name, old\n"
    "and new level and the bytes the change cleared, written before the\n"
    "record is.\n"
    "\n"
    "A level line is a whole number from -32768 to 32767, with spaces or tabs\n"
    "around it and nothing else; any other line stops the tool before any\n"
    "board file is opened. A byte order mark before line 1, and spaces or\n"
    "tabs at its end, are dropped.\n"
    "\n"
    "Messages go to standard output, one line each; where the system gave a\n"
    "reason, standard error names the file and the reason. Without a\n"
    "terminal, a wait for a record another process holds is told on standard\n"
    "error when it begins and when it ends. A completed run prints nothing.\n"
    "\n"
    "--quiet, before or after any option: nothing on standard output or\n"
    "standard error unless something fails; a run as root says in the log,\n"
    "under the heading, whose rights it took, and no lock wait is told.\n";

constexpr const char kHelpExitStatus[] =
    "Exit status:\n"
    "  0    the run was completed\n"
    "  1    a configuration error (a refused level line among them), or a\n"
    "       board file or the log that cannot be opened, read or written\n"
    "  2    an argument that is not an option of the tool\n"
    "  3    the lock check: locks work, but a process holds the board's files\n"
    "       and took no lock while watched\n"
    "  255  the run was completed, but the log could not be written whole\n"
    "  128+N  stopped by signal N (2 Ctrl-C, 15 kill, 1 hang-up) after the\n"
    "       record in hand; every record changed is in the log\n"
    "\n"
    "See kx_grd10(1).\n";

// The spellings of an option, with sep between them.
std::string joined(const ToolOption& option, const char* sep) {
    std::string text;
    for (const char* spelling : option.spellings) {
        // The array has three places, and a row with fewer spellings leaves null ones, which must
        // not reach the string append.
        if (spelling == nullptr) continue;
        if (!text.empty()) text += sep;
        text += spelling;
    }
    return text;
}

// What goes between "usage: kx_grd10 " and the line end:
// "[-n | --dry-run | --undo [-n] | ...]".
std::string usage_options() {
    std::string text;
    for (const ToolOption& option : kOptions) {
        // The empty text marks the first option, which gets the bracket instead of a separator.
        // The row for undo, for instance, adds " | --undo [-n]".
        text += text.empty() ? "[" : " | ";
        text += joined(option, " | ");
        if (option.with != nullptr) text += std::string(" [") + option.with + "]";
    }
    return text + "]";
}

// One entry of the help's option list: the names in a column of their
// own, each line of the help after them.
std::string help_entry(const std::string& names, const char* help) {
    constexpr std::size_t kNamesWidth = 15;
    // Two leading spaces, the name column and a gap of two make 19, the column where each help
    // line starts.
    const std::string indent(2 + kNamesWidth + 2, ' ');
    std::string text = "  " + names;
    // Names wider than the column get a line to themselves. Shorter ones are padded: "-n,
    // --dry-run" has 13 characters, so 4 spaces follow and the help starts at column 19 as well.
    if (names.size() > kNamesWidth) text += "\n" + indent;
    else text += std::string(kNamesWidth + 2 - names.size(), ' ');
    for (const char* line = help;;) {
        const char* end = std::strchr(line, '\n');
        // The last line has no line end in the table and gets it here. A help text that ended in
        // one would add a line of bare indentation.
        if (end == nullptr) return text + line + "\n";
        text.append(line, end + 1);
        text += indent;
        line = end + 1;
    }
}

}  // namespace

// The functions above reach this through the header's declaration. Being constexpr, it is ready
// before any initializer that runs at start-up.
constexpr std::span<const ToolOption> kOptions{kTable};

const ToolOption* option_spelt(const char* argument) {
    for (const ToolOption& option : kOptions)
        for (const char* spelling : option.spellings)
            if (spelling != nullptr && std::strcmp(spelling, argument) == 0) return &option;
    return nullptr;
}

OptionRun chosen_run(int argc, const char* const* argv) {
    // One argument must be an option by itself; its own run is taken even where it could have a
    // partner.
    if (argc == 2) {
        const ToolOption* option = option_spelt(argv[1]);
        return option != nullptr ? option->run : nullptr;
    }
    if (argc != 3) return nullptr;
    const ToolOption* first = option_spelt(argv[1]);
    const ToolOption* second = option_spelt(argv[2]);
    if (first == nullptr || second == nullptr) return nullptr;
    // The partner is looked up and compared as a table entry, so every spelling of it matches:
    // "--undo --dry-run" works although the row says "-n". The next line covers the other order.
    // An option given twice matches neither and is refused.
    if (first->with != nullptr && option_spelt(first->with) == second) return first->with_run;
    if (second->with != nullptr && option_spelt(second->with) == first) return second->with_run;
    return nullptr;
}

const std::string& help_text() {
    // Built once, on the first call, so the reference returned stays valid for later callers.
    static const std::string text = [] {
        std::string help = "Usage: kx_grd10 " + usage_options() + "\n\n" + kHelpAbout + "\nOptions:\n";
        for (const ToolOption& option : kOptions) {
            help += help_entry(joined(option, ", "), option.help);
            // A pair gets an entry of its own under the option's, such as "--undo -n" with its
            // separate help.
            if (option.with != nullptr) help += help_entry(joined(option, ", ") + " " + option.with, option.with_help);
        }
        return help + "\n" + kHelpExitStatus;
    }();
    return text;
}

const std::string& usage_text() {
    static const std::string text = "usage: kx_grd10 " + usage_options() + "\n";
    return text;
}

bool take_quiet(int& argc, char** argv) {
    bool quiet = false;
    // Place 0 holds the program's name and is kept. The other arguments move down over each
    // --quiet in their old order: "--quiet -n" leaves "-n" in place 1 and argc at 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0) quiet = true;
        else argv[kept++] = argv[i];
    }
    // The shortened list ends in a null pointer again, as argv does by the language's rule.
    argv[kept] = nullptr;
    argc = kept;
    return quiet;
}

namespace {
void keep_line_for_log(const char* line) {
    std::string text = line;
    // The line becomes a sentence of the log, so it starts with a capital. The cast to unsigned
    // char is needed because toupper() is undefined for negative values other than EOF.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    keep_for_heading(text);
}
}  // namespace

void keep_quiet() {
    tell_owner_switch_to(keep_line_for_log);
    // Clears the handlers set at this moment, so one installed later would be told of waits again.
    // main() therefore calls this a second time after watch_screen_for_lock_waits() when no screen
    // is present.
    lock_wait_started = lock_wait_ended = nullptr;
}

std::string usage_line(int argc, const char* const* argv) {
    std::string refused;
    for (int i = 1; i < argc && refused.empty(); ++i)
        if (option_spelt(argv[i]) == nullptr) refused = argv[i];
    // Each one an option: the first that the ones before it do not take.
    for (int i = 2; i < argc && refused.empty(); ++i)
        if (chosen_run(i + 1, argv) == nullptr) refused = argv[i];
    if (argc <= 1) return usage_text();
    return "kx_grd10: " + shown_text(refused, 60) + " is not an option here; " + usage_text();
}
