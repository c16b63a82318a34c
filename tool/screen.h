// The text screen of a run: the banner, and the spinner turned once per
// record. Both go through the DOS console, which shows nothing when the
// tool has no terminal.
#pragma once

#include <cstdint>

// The tool's own notice line under the title; exactly 36 characters.
inline constexpr char kNoticeLine[] = "Gives users at one level a new level";
static_assert(sizeof kNoticeLine - 1 == 36, "the notice line fills 36 columns");

// Title, notice and "WORKING - ", each in its colour at its place.
void show_banner();

// The turning character right after "WORKING - ": \ | / - in turn.
class Spinner {
public:
    // Shows the character of the current state and advances the state.
    void step();

private:
    std::uint8_t state_ = 0;
};
