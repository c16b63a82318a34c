// In-place edits of NUL-terminated strings. See docs/utilities.md.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <string>

#include <kxboard/toolkit/file_copy.h>  // copy_file, declared here before

namespace kxboard {

// Removes one LF at the end of text (a CR before it stays). Returns text.
char* strip_newline(char* text);

// Removes the spaces (32 only) at both ends of text. Returns text.
char* trim_spaces(char* text);

// a..z upper-cased in place, as DOS folds a path or a name. Returns text.
char* upper_case(char* text);
std::string upper_cased(std::string text);

// The first character of every space-separated word in upper case, the
// others in lower case; only a..z and A..Z change. Returns text.
char* proper_case(char* text);

}  // namespace kxboard
