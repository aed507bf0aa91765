#pragma once
// The text console as pure data: 25 rows of 80 cells, the cursor, the colours and the print
// region. No I/O happens here; a ConsoleDevice shows the model or sends its byte stream.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendril {

struct Cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 0x07;

    friend bool operator==(const Cell&, const Cell&) = default;
};

enum class OutputTarget { Display, Stream };

struct ConsoleState {
    static constexpr int rows = 25;
    static constexpr int columns = 80;

    int row = 1;     // 1..25
    int column = 1;  // 1..81; 81 means the row is full
    int foreground = 7;
    int background = 0;
    std::uint8_t attribute = 0x07;
    int region_top = 1;
    int region_bottom = 24;
    OutputTarget target = OutputTarget::Display;
    int stream_column = 1;

    std::array<Cell, rows * columns> cells{};
    std::string stream;       // bytes for standard output not yet handed to the device
    long bells = 0;           // bells sounded so far
    std::uint64_t dirty = 0;  // bit r-1 set when row r changed since the device last looked

    Cell& cell(int r, int c) {
        return cells[static_cast<std::size_t>((r - 1) * columns + (c - 1))];
    }
    const Cell& cell(int r, int c) const {
        return cells[static_cast<std::size_t>((r - 1) * columns + (c - 1))];
    }

    friend bool operator==(const ConsoleState&, const ConsoleState&) = default;
};

// The attribute byte of a colour pair: foreground bits 0-3, background bits 4-6, bit 7 for the
// blinking foregrounds 16..31. Bit 3 of the background is dropped.
std::uint8_t attribute_of(int foreground, int background);

// Sets the colours and the attribute; raises 5 (state unchanged) for a foreground outside 0..31
// or a background outside 0..15.
void set_colour(ConsoleState& console, int foreground, int background);

// Blanks the region's rows and row 25 in the current attribute; cursor to the region's top row.
void clear_screen(ConsoleState& console);

// Moves the cursor; raises 5 (state unchanged) for a column outside 1..80 or a row neither in
// the region nor 25. The stream column does not move.
void place_cursor(ConsoleState& console, int row, int column);

// Moves the cursor to a column of the current row; raises 5 for a column outside 1..80.
void place_cursor(ConsoleState& console, int column);

// Sets the print region and puts the cursor at its top row; raises 5 unless 1 <= top <= bottom
// <= 25. Does nothing when the output goes to standard output.
void set_print_region(ConsoleState& console, int top, int bottom);

// Prints a text at the cursor (display: fit rule, wrap at column 80, control codes 7, 9-13 and
// 28-31 act on the cursor, every other byte is a glyph) or appends its bytes to the stream
// (fit rule on the stream column, no wrap, line ends as CR LF, NUL dropped). Never fails.
void print_text(ConsoleState& console, std::string_view text);

// print_text, then one line end (on the display a full row ends with one row down, not two).
void print_line(ConsoleState& console, std::string_view text);

}  // namespace quendril
