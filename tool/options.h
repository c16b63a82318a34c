// The command line: no argument runs the level change; otherwise the
// arguments name one option of kOptions, or --undo with a dry run, and the
// program does what that option asks instead. The parsing, the usage line
// and the option list of --help are all made from kOptions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

// What an option does: it runs and gives the program's exit status.
using OptionRun = std::int16_t (*)();

struct ToolOption {
    // How it may be written, in the order the help lists them; the places
    // left over are null.
    std::array<const char*, 3> spellings;
    // Its part of the option list of --help: lines without their
    // indentation, '\n' between them.
    const char* help;
    OptionRun run;
    // The one option it may be given with, in either order (a spelling of
    // it, the one the usage line and the help show), with the help and
    // the run of the two together; null where it takes none.
    const char* with = nullptr;
    const char* with_help = nullptr;
    OptionRun with_run = nullptr;
};

// Every option of the tool, in the order the usage line, --help and the
// manual page list them.
extern const std::span<const ToolOption> kOptions;

// The option spelt so, or nullptr.
const ToolOption* option_spelt(const char* argument);

// What the arguments after argv[0] ask for: the run of the option one of
// them names, or of the two that go together; nullptr for none, and for
// arguments that are refused.
OptionRun chosen_run(int argc, const char* const* argv);

// The help text, for standard output.
const std::string& help_text();
// The one-line usage message, for standard error after a usage error.
const std::string& usage_text();
// The usage line for arguments chosen_run() refused, naming the one
// refused: the first that is not an option, or the first that the ones
// before it do not go with.
std::string usage_line(int argc, const char* const* argv);
// Takes --quiet out of the arguments, wherever it is: true when it was
// there. A quiet run says the switch of identity only in the log and tells
// no lock wait; what fails is said as ever.
bool take_quiet(int& argc, char** argv);
// Sets up what take_quiet() promised, once the run's waits are watched.
void keep_quiet();

// "kx_grd10 " and the version, with a line end.
extern const char kVersionLine[];
