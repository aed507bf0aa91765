/*
 * Turns rows of the console model into text and repeats the drawing calls for the title bar.
 */
#include "support/console_screen.hpp"

#include "support/board.hpp"

namespace quendril::testing {

std::string row_text(const ConsoleState& console, int row) {
    std::string text;
    for (int c = 1; c <= ConsoleState::columns; ++c) {
        text += static_cast<char>(console.cell(row, c).character);
    }
    return text;
}

void draw_title_bar(ConsoleState& console) {
    set_colour(console, 7, 0);
    clear_screen(console);
    set_colour(console, 15, 4);
    print_line(console, report::blank_row);
    // Centres the title: its 46 characters start in column 41 - 23 = 18, leaving 17 columns free
    // on either side.
    place_cursor(console, 1, 41 - static_cast<int>(report::title.size()) / 2);
    print_line(console, report::title);
    set_colour(console, 15, 0);
    set_print_region(console, 3, 24);
}

}  // namespace quendril::testing
