#include "tool/options.h"

#include <array>
#include <cstring>

#include "tool/config.h"

#ifndef KX_VERSION
#define KX_VERSION "0.0"
#endif

using namespace kxboard;

const char kHelpText[] =
    "Usage: kx_grd10 [-n | --dry-run | --undo [-n] | --check-locks | -h | --help | /? | --version]\n"
    "\n"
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
    "Options:\n"
    "  -n, --dry-run    list the users who would change and how many;\n"
    "                   write, create and lock for writing nothing; end\n"
    "                   as the run would where it would stop\n"
    "  --check-locks    check that record locks on MWORK\\USERS.DAT exclude\n"
    "                   another process on the board's file system; change\n"
    "                   nothing (status 0 when they do, 1 when not)\n"
    "  --undo           revert the last run in KX_GRD10.UND not yet undone:\n"
    "                   each of its records still as that run left it gets\n"
    "                   its old level and bytes back; records changed since\n"
    "                   are left alone and listed; reported in the log\n"
    "  --undo -n        list what --undo would do; write nothing\n"
    "  -h, --help, /?   show this help\n"
    "  --version        show the version\n"
    "\n"
    "Exit status:\n"
    "  0    the run was completed\n"
    "  1    a configuration error (a refused level line among them), or a\n"
    "       board file or the log that cannot be opened, read or written\n"
    "  2    an argument that is not an option of the tool\n"
    "  255  the run was completed, but the log could not be written whole\n"
    "  128+N  stopped by signal N (2 Ctrl-C, 15 kill, 1 hang-up) after the\n"
    "       record in hand; every record changed is in the log\n"
    "\n"
    "See kx_grd10(1).\n";

const char kUsageLine[] = "usage: kx_grd10 [-n | --dry-run | --undo [-n] | --check-locks | -h | --help | /? | --version]\n";

const char kVersionLine[] = "kx_grd10 " KX_VERSION "\n";

// --undo, alone or with a dry run; usage_error for anything else.
static Action undo_action(int argc, const char* const* argv) {
    bool undo = false, dry = false;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--undo") == 0 && !undo) undo = true;
        else if ((std::strcmp(option, "--dry-run") == 0 || std::strcmp(option, "-n") == 0) && !dry) dry = true;
        else return Action::usage_error;
    }
    if (!undo) return Action::usage_error;
    return dry ? Action::undo_dry_run : Action::undo;
}

Action parse_arguments(int argc, const char* const* argv) {
    if (argc <= 1) return Action::change_levels;
    if (argc <= 3) {
        const Action undo = undo_action(argc, argv);
        if (undo != Action::usage_error) return undo;
    }
    if (argc > 2) return Action::usage_error;
    const char* option = argv[1];
    auto is = [option](const char* name) { return std::strcmp(option, name) == 0; };
    if (is("--help") || is("-h") || is("/?")) return Action::help;
    if (is("--version")) return Action::version;
    if (is("--dry-run") || is("-n")) return Action::dry_run;
    if (is("--check-locks")) return Action::check_locks;
    return Action::usage_error;
}

std::string usage_line(int argc, const char* const* argv) {
    std::string refused;
    for (int i = 1; i < argc && refused.empty(); ++i)
        if (parse_arguments(2, std::array<const char*, 2>{argv[0], argv[i]}.data()) == Action::usage_error) refused = argv[i];
    // Each one an option: the first that the ones before it do not take.
    for (int i = 2; i < argc && refused.empty(); ++i)
        if (parse_arguments(i + 1, argv) == Action::usage_error) refused = argv[i];
    if (argc <= 1) return kUsageLine;
    return "kx_grd10: " + shown_text(refused, 60) + " is not an option here; " + kUsageLine;
}
