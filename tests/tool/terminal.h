// A small terminal for the screen tests: it plays the bytes a program sent
// to its terminal (text, ESC[r;cH, ESC[nm, ESC[2J, ESC[K, CR, LF) onto a
// grid of cells, so that a test sees the screen as a person would, not
// the exact sequences that drew it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool_test {

class Terminal {
public:
    static constexpr int kColumns = 132;
    static constexpr int kRows = 60;
    static constexpr int kDefault = -1;  // the terminal's own colour

    Terminal();

    // Plays bytes; may be called with any split of the stream.
    void feed(std::string_view bytes);

    // The text of a row (from 1), trailing blanks removed.
    std::string row(int row) const;
    // The DOS colour (0..15, or kDefault) of the cell at column, row.
    int colour_at(int column, int row) const;

    int column() const { return column_; }
    int row_of_cursor() const { return row_; }
    int colour() const { return colour_; }
    int clears() const { return clears_; }
    int colour_changes() const { return colour_changes_; }
    // Sequences this terminal does not know; a test expects none.
    const std::vector<std::string>& unknown() const { return unknown_; }

private:
    struct Cell {
        char ch = ' ';
        int colour = kDefault;
    };
    void sequence(const std::string& params, char final);
    void put(char ch);

    std::vector<Cell> cells_;
    int column_ = 1, row_ = 1, colour_ = kDefault;
    int clears_ = 0, colour_changes_ = 0;
    std::string pending_;  // an escape sequence not yet complete
    std::vector<std::string> unknown_;
};

}  // namespace tool_test

namespace tool_test {

// True when bytes, played on a fresh terminal, leave a lock-wait notice on
// row 12, as a run shows while it waits for a record.
bool shows_lock_wait(const std::string& bytes);

}  // namespace tool_test
