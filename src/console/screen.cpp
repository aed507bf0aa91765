/*
 * Renders text into a grid of cells or as bytes into a string, with console.target choosing the
 * path at each print. On the display path the text first passes the fit rule, then is either
 * copied straight into the row or fed byte by byte to put_code, which draws a glyph, ends the line
 * or moves the cursor. Line ends scroll only the print region, and the helpers that write cells
 * also set the row's dirty bit. The stream path keeps its own column and leaves cells, cursor and
 * bell count alone.
 */
#include "console/screen.hpp"

#include <algorithm>

#include "errors/run_error.hpp"

namespace quendril {
namespace {

constexpr int last_row = ConsoleState::rows;
constexpr int width = ConsoleState::columns;

void mark_row(ConsoleState& console, int row) {
    console.dirty |= std::uint64_t{1} << (row - 1);
}

void mark_rows(ConsoleState& console, int top, int bottom) {
    // With top 3 and bottom 24 this gives bits 0 to 23, and above_top gives bits 0 and 1, so bits
    // 2 to 23 are set for rows 3 to 24.
    const std::uint64_t up_to_bottom = (std::uint64_t{1} << bottom) - 1;
    const std::uint64_t above_top = (std::uint64_t{1} << (top - 1)) - 1;
    console.dirty |= up_to_bottom & ~above_top;
}

// Takes the attribute in force now, so a row cleared or scrolled in gets the current colours, not
// those of the text it replaces.
void blank_row(ConsoleState& console, int row) {
    const Cell blank{' ', console.attribute};
    auto first = console.cells.begin() + (row - 1) * width;
    std::fill(first, first + width, blank);
    mark_row(console, row);
}

bool inside_region(const ConsoleState& console) {
    return console.row >= console.region_top && console.row <= console.region_bottom;
}

// Rows above the region never scroll; row 25 counts as the region's bottom row.
void line_end(ConsoleState& console) {
    console.column = 1;
    // From row 25 with region 3 to 24 the cursor jumps to row 24 and the region scrolls, while row
    // 25 keeps its text. If the region itself ends at 25, this changes nothing.
    if (console.row == last_row) console.row = console.region_bottom;
    if (console.row != console.region_bottom) {
        ++console.row;
        return;
    }
    auto region_start = console.cells.begin() + (console.region_top - 1) * width;
    auto region_end = console.cells.begin() + console.region_bottom * width;
    // The ranges overlap, which std::copy allows because the destination starts before the source.
    // A one-row region copies nothing and is just blanked below.
    std::copy(region_start + width, region_end, region_start);
    mark_rows(console, console.region_top, console.region_bottom);
    // Must follow the copy, or the bottom row's text would be lost before it moved up. The cursor
    // stays on this row.
    blank_row(console, console.region_bottom);
}

void clear_region_and_last_row(ConsoleState& console) {
    for (int r = console.region_top; r <= console.region_bottom; ++r) blank_row(console, r);
    blank_row(console, last_row);
    console.row = console.region_top;
    console.column = 1;
}

// A full row (column 81) moves on only when the next glyph arrives.
void put_glyph(ConsoleState& console, std::uint8_t code) {
    // Without this, column 81 would address column 1 of the next row, and on row 25 a cell past
    // the end of the array.
    if (console.column > width) line_end(console);
    console.cell(console.row, console.column) = Cell{code, console.attribute};
    mark_row(console, console.row);
    ++console.column;
}

// From column 80 or 81 it steps to the next row only inside the region and above its bottom row;
// otherwise the cursor stays put, so it cannot cause a scroll.
void cursor_right(ConsoleState& console) {
    if (console.column < width) {
        ++console.column;
    } else if (inside_region(console) && console.row != console.region_bottom) {
        ++console.row;
        console.column = 1;
    }
}

void cursor_left(ConsoleState& console) {
    if (console.column > 1) {
        --console.column;
    } else if (inside_region(console) && console.row != console.region_top) {
        --console.row;
        console.column = width;
    }
}

void put_code(ConsoleState& console, std::uint8_t code) {
    switch (code) {
        case 7:
            ++console.bells;
            return;
        case 9:
            // The body runs before the test, so a tab at a stop still writes: column 9 fills 9 to
            // 16 and ends at 17. From column 81 the first blank wraps, and the loop stops at
            // column 9 of the new row.
            do {
                put_glyph(console, ' ');
            } while ((console.column - 1) % 8 != 0);
            return;
        case 10:
        case 13:
            line_end(console);
            return;
        case 11:
            console.row = console.region_top;
            console.column = 1;
            return;
        case 12:
            clear_region_and_last_row(console);
            return;
        case 28:
            cursor_right(console);
            return;
        case 29:
            cursor_left(console);
            return;
        case 30:
            if (inside_region(console) && console.row != console.region_top) --console.row;
            return;
        case 31:
            if (inside_region(console) && console.row != console.region_bottom) ++console.row;
            return;
        default:
            put_glyph(console, code);
            return;
    }
}

// A non-empty text that does not fit on the rest of the row starts on the next one.
bool needs_fresh_row(int column, std::size_t length) {
    // 81 - column is the number of cells left: 31 at column 50, none at 81. Column 1 is exempt
    // because a fresh row would offer no more room.
    return length > 0 && column > 1 && static_cast<long>(length) > 81L - column;
}

bool has_code_below_32(std::string_view text) {
    // Where char is signed, bytes from 128 up would compare as negative and be taken for control
    // codes without the cast.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 32; });
}

void print_to_display(ConsoleState& console, std::string_view text) {
    if (needs_fresh_row(console.column, text.size())) line_end(console);
    // Read after the possible line end. The column is 1 to 81 here, so room is 0 to 80 and the
    // cast cannot wrap.
    const auto room = static_cast<std::size_t>(81 - console.column);
    // Such a text can neither wrap nor move the cursor otherwise, so it is written as one run.
    // Longer texts that start in column 1 go through put_code.
    if (text.size() <= room && !has_code_below_32(text)) {
        auto out = console.cells.begin() + (console.row - 1) * width + (console.column - 1);
        for (char c : text) *out++ = Cell{static_cast<std::uint8_t>(c), console.attribute};
        if (!text.empty()) mark_row(console, console.row);
        console.column += static_cast<int>(text.size());
        return;
    }
    for (char c : text) put_code(console, static_cast<std::uint8_t>(c));
}

void stream_line_end(ConsoleState& console) {
    console.stream += "\r\n";
    console.stream_column = 1;
}

void print_to_stream(ConsoleState& console, std::string_view text) {
    if (needs_fresh_row(console.stream_column, text.size())) stream_line_end(console);
    if (!has_code_below_32(text)) {
        console.stream.append(text);
        console.stream_column += static_cast<int>(text.size());
        return;
    }
    for (char c : text) {
        switch (static_cast<unsigned char>(c)) {
            case 0:
                break;
            case 10:
            case 13:
                stream_line_end(console);
                break;
            case 9:
                console.stream += c;
                // Integer division finds the current stop: column 2 gives 9, and column 9 gives
                // 17.
                console.stream_column = (console.stream_column - 1) / 8 * 8 + 9;
                break;
            case 11:
            case 12:
                console.stream += c;
                console.stream_column = 1;
                break;
            default:
                console.stream += c;
                ++console.stream_column;
                break;
        }
    }
}

}  // namespace

std::uint8_t attribute_of(int foreground, int background) {
    // For 20 on 12 the low bits give 4 and 0x40, and the blink bit makes 0xC4.
    int attribute = (foreground & 15) | ((background & 7) << 4);
    if (foreground >= 16) attribute |= 128;
    return static_cast<std::uint8_t>(attribute);
}

void set_colour(ConsoleState& console, int foreground, int background) {
    if (foreground < 0 || foreground > 31 || background < 0 || background > 15) {
        raise_error(err::illegal_function_call);
    }
    console.foreground = foreground;
    console.background = background;
    console.attribute = attribute_of(foreground, background);
}

void clear_screen(ConsoleState& console) {
    clear_region_and_last_row(console);
}

void place_cursor(ConsoleState& console, int row, int column) {
    const bool row_ok = (row >= console.region_top && row <= console.region_bottom) || row == 25;
    if (!row_ok || column < 1 || column > width) raise_error(err::illegal_function_call);
    console.row = row;
    console.column = column;
}

void place_cursor(ConsoleState& console, int column) {
    if (column < 1 || column > width) raise_error(err::illegal_function_call);
    console.column = column;
}

void set_print_region(ConsoleState& console, int top, int bottom) {
    // Tested before the range check, so bad arguments pass silently for the stream.
    if (console.target == OutputTarget::Stream) return;
    if (top < 1 || top > bottom || bottom > last_row) raise_error(err::illegal_function_call);
    console.region_top = top;
    console.region_bottom = bottom;
    console.row = top;
    console.column = 1;
}

void print_text(ConsoleState& console, std::string_view text) {
    if (console.target == OutputTarget::Stream) {
        print_to_stream(console, text);
    } else {
        print_to_display(console, text);
    }
}

void print_line(ConsoleState& console, std::string_view text) {
    print_text(console, text);
    // Ends the line directly instead of printing a line feed: at column 81 the fit rule would move
    // such a one-byte text first and produce two line ends.
    if (console.target == OutputTarget::Stream) {
        stream_line_end(console);
    } else {
        line_end(console);
    }
}

}  // namespace quendril
