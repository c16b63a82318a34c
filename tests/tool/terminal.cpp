/*
 * Replays a program's terminal output onto a fixed grid of 132 by 60 cells, so that tests can ask
 * for the text or colour at a position. Bytes pass one at a time through feed(), which either
 * gathers an escape sequence in pending_ and hands it to sequence(), or moves the cursor or draws
 * with put(). Both work on the same cursor and current colour, so order matters. Sequences it
 * cannot play are kept in unknown_ rather than dropped.
 */
#include "tests/tool/terminal.h"

#include <cstdlib>

namespace tool_test {

Terminal::Terminal() : cells_(static_cast<std::size_t>(kColumns * kRows)) {}

void Terminal::feed(std::string_view bytes) {
    for (const char ch : bytes) {
        // pending_ outlives the call, so a sequence cut between two reads is completed by the next
        // feed().
        if (!pending_.empty()) {
            pending_ += ch;
            if (pending_.size() == 2 && ch != '[') {
                unknown_.push_back(pending_);
                pending_.clear();
            } else if (pending_.size() > 2 && ch >= 0x40 && ch <= 0x7E) {
                // Drops ESC, '[' and the final byte: the 7 bytes of ESC[12;5H leave the 4 of
                // "12;5".
                sequence(pending_.substr(2, pending_.size() - 3), ch);
                pending_.clear();
            }
            continue;
        }
        if (ch == '\x1b') pending_ = ch;
        else if (ch == '\r') column_ = 1;
        else if (ch == '\n') ++row_;
        else put(ch);
    }
}

void Terminal::put(char ch) {
    // Text past an edge is lost, with no wrapping or scrolling, yet the column still advances.
    if (column_ >= 1 && column_ <= kColumns && row_ >= 1 && row_ <= kRows)
        cells_[static_cast<std::size_t>((row_ - 1) * kColumns + column_ - 1)] = {ch, colour_};
    ++column_;
}

void Terminal::sequence(const std::string& params, char final) {
    if (final == 'H') {
        const std::size_t semi = params.find(';');
        row_ = params.empty() ? 1 : std::atoi(params.substr(0, semi).c_str());
        column_ = semi == std::string::npos ? 1 : std::atoi(params.substr(semi + 1).c_str());
    } else if (final == 'm') {
        const int code = params.empty() ? 0 : std::atoi(params.c_str());
        // ECMA-48 red, green, yellow, blue... to the DOS palette's blue,
        // green, cyan, red...: the same three bits, red and blue swapped.
        static constexpr int kDosOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        if (code == 0) colour_ = kDefault;
        else if (code >= 30 && code <= 37) colour_ = kDosOf[code - 30];
        else if (code >= 90 && code <= 97) colour_ = kDosOf[code - 90] + 8;
        else unknown_.push_back("ESC[" + params + "m");
        ++colour_changes_;
    } else if (final == 'J' && params == "2") {
        for (Cell& cell : cells_) cell = Cell{};
        ++clears_;
    } else if (final == 'K' && params.empty()) {
        for (int c = column_; c <= kColumns && row_ >= 1 && row_ <= kRows; ++c)
            cells_[static_cast<std::size_t>((row_ - 1) * kColumns + c - 1)] = Cell{};
    } else {
        unknown_.push_back("ESC[" + params + final);
    }
}

std::string Terminal::row(int row) const {
    std::string text;
    for (int c = 1; c <= kColumns; ++c) text += cells_[static_cast<std::size_t>((row - 1) * kColumns + c - 1)].ch;
    // On a blank row the search gives npos, and npos + 1 is 0, so the text is empty.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

int Terminal::colour_at(int column, int row) const {
    return cells_[static_cast<std::size_t>((row - 1) * kColumns + column - 1)].colour;
}

}  // namespace tool_test

namespace tool_test {

bool shows_lock_wait(const std::string& bytes) {
    Terminal screen;
    screen.feed(bytes);
    return screen.row(12).find("is locked by another process") != std::string::npos;
}

}  // namespace tool_test
