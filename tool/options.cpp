#include "tool/options.h"

#include <cstring>

#ifndef KX_VERSION
#define KX_VERSION "0.0"
#endif

const char kHelpText[] =
    "Usage: kx_grd10 [-n | --dry-run | --check-locks | -h | --help | /? | --version]\n"
    "\n"
    "Gives every user of the board at one security level a new level, writes\n"
    "each changed user record back in place in MWORK\\USERS.DAT under the\n"
    "board's system directory, and appends a dated report of the changes to\n"
    "KX_GRD10.LOG.\n"
    "\n"
    "Run it from the directory that holds KX_GRD10.CFG, three lines: the\n"
    "board's system directory (for example C:\\BBS\\), the old level, the new\n"
    "level. KX_GRD10.LOG is appended in that same directory.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run    list the users who would change and how many;\n"
    "                   write, create and lock for writing nothing\n"
    "  --check-locks    check that record locks on MWORK\\USERS.DAT exclude\n"
    "                   another process on the board's file system; change\n"
    "                   nothing (status 0 when they do, 1 when not)\n"
    "  -h, --help, /?   show this help\n"
    "  --version        show the version\n"
    "\n"
    "Exit status:\n"
    "  0    the run was completed\n"
    "  1    a configuration error, or a board file that cannot be opened,\n"
    "       read or written\n"
    "  2    an argument that is not an option of the tool\n"
    "  255  the run was completed, but the log could not be written whole\n"
    "\n"
    "See kx_grd10(1).\n";

const char kUsageLine[] = "usage: kx_grd10 [-n | --dry-run | --check-locks | -h | --help | /? | --version]\n";

const char kVersionLine[] = "kx_grd10 " KX_VERSION "\n";

Action parse_arguments(int argc, const char* const* argv) {
    if (argc <= 1) return Action::change_levels;
    if (argc > 2) return Action::usage_error;
    const char* option = argv[1];
    auto is = [option](const char* name) { return std::strcmp(option, name) == 0; };
    if (is("--help") || is("-h") || is("/?")) return Action::help;
    if (is("--version")) return Action::version;
    if (is("--dry-run") || is("-n")) return Action::dry_run;
    if (is("--check-locks")) return Action::check_locks;
    return Action::usage_error;
}
