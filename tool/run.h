// The level change run over the user base.
#pragma once

#include <cstdint>

// Gives every user at old_level the new_level, each record changed and
// written back under one lock, and reports each change in the log.
// Returns the log's close result: 0, or -1 when closing it failed.
std::int16_t change_levels();
