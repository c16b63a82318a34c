// The tool's configuration: KX_GRD10.CFG in the current directory, three
// lines read as DOS text: the system directory, the old level, the new level.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>

using namespace kxboard;

// The levels read from lines 2 and 3.
extern std::int16_t old_level;
extern std::int16_t new_level;

// A level line: blanks (spaces or tabs), an optional sign, one or more
// decimal digits and blanks, whose value fits 16 bits signed. False, with
// level untouched, for anything else.
bool parse_level(const std::string& line, std::int16_t* level);

// Text for a message, in double quotes: at most max bytes of it, with
// quotes, backslashes, tabs and bytes that do not print escaped, and how
// many more characters there are when it is longer.
std::string shown_text(const std::string& text, std::size_t max);

// Reads KX_GRD10.CFG and sets SYSPATH and the levels. Returns only when
// all three lines were read, the system directory fits SYSPATH and both
// levels are levels; otherwise prints why and ends the program with
// status 1.
void read_config();

// The same from an open text stream, which stays open: nullptr when all was
// read and set, else the message that says why not. Line 1 may start with
// a UTF-8 byte order mark and end in blanks; neither is part of the path.
const char* read_config_from(dos::Stream* config);
