// The library's version: the macros as the headers an application is built
// with give it, and version() as the library it runs with was built.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#define KXBOARD_VERSION_MAJOR 2
#define KXBOARD_VERSION_MINOR 0
#define KXBOARD_VERSION_PATCH 0

namespace kxboard {

// "MAJOR.MINOR.PATCH" of the library the program runs with. A program built
// with other headers of the same major version runs with it.
[[nodiscard]] const char* version();

}  // namespace kxboard
