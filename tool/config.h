// The tool's configuration: KX_GRD10.CFG in the current directory, three
// lines read as DOS text: the system directory, the old level, the new level.
#pragma once

#include <cstdint>

#include "platform/dos.h"

// The level lines as read (at most 9 characters, the line feed included
// when it fitted) and the levels converted from them.
extern char old_level_text[10];
extern char new_level_text[10];
extern std::int16_t old_level;
extern std::int16_t new_level;

// Decimal text to a level: dos::atol's reading, then the low 16 bits.
std::int16_t level_from_text(const char* text);

// Reads KX_GRD10.CFG and sets SYSPATH, the level texts and the levels.
// Returns only when all three lines were read and the system directory
// fits SYSPATH; otherwise prints why and ends the program with status 1.
void read_config();

// The same from an open text stream, which stays open: nullptr when all was
// read and set, else the message that says why not.
const char* read_config_from(dos::Stream* config);
