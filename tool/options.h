// The command line: no argument runs the level change; one option asks
// for help, the version, or a dry run instead.
#pragma once

#include <string>

enum class Action { change_levels, dry_run, help, version, usage_error, undo, undo_dry_run, check_locks };

// The action the arguments ask for. More than one argument (but --undo
// with --dry-run or -n, in either order), or one that is not an option of
// the tool, is a usage error.
Action parse_arguments(int argc, const char* const* argv);

// The help text, for standard output.
extern const char kHelpText[];
// The one-line usage message, for standard error after a usage error.
extern const char kUsageLine[];
// The usage line for arguments parse_arguments() refused, naming the one
// refused: the first that is not an option, or the first that the ones
// before it do not go with.
std::string usage_line(int argc, const char* const* argv);
// "kx_grd10 " and the version, with a line end.
extern const char kVersionLine[];
