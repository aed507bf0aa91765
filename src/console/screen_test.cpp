/*
 * Checks the console model by running its free functions on a ConsoleState and comparing cells,
 * cursor, dirty bits and stream bytes with worked expectations. Many tests first fill the rows
 * with letters, so that a scroll or clear shows as moved or missing labels. Table tests build a
 * new console for each case, except the one for refused arguments, which reuses a single console
 * to show that nothing changes. The later tests switch the target to the stream and also check
 * that the display stays as it was.
 */
#include "console/screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "support/board.hpp"
#include "support/console_screen.hpp"
#include "support/errors.hpp"

namespace quendril::testing {
namespace {

bool row_has_attribute(const ConsoleState& console, int row, std::uint8_t attribute) {
    for (int c = 1; c <= ConsoleState::columns; ++c) {
        if (console.cell(row, c).attribute != attribute) return false;
    }
    return true;
}

std::string blanks(int count) {
    return std::string(static_cast<std::size_t>(count), ' ');
}

// Text of the given length whose characters show their own column when printed from column 1.
std::string ruler(int length) {
    std::string text;
    // Rows of a wrapped ruler start with different letters, since 80 is not a multiple of 26: the
    // first with A, the second with C (80 % 26 = 2), the third with E (160 % 26 = 4). A row in the
    // wrong place therefore fails the comparison.
    for (int i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    return text;
}

// Every row holds its own label so that moved rows can be recognised.
void label_rows(ConsoleState& console, int first = 1, int last = ConsoleState::rows) {
    for (int r = first; r <= last; ++r) {
        for (int c = 1; c <= ConsoleState::columns; ++c) {
            // Writes the cells directly, so cursor, current attribute and dirty bits stay as they
            // are. Row 1 gets 'a' and row 25 gets 'y'; the attribute 0x1E differs from the default
            // 0x07.
            console.cell(r, c) = Cell{static_cast<std::uint8_t>('a' + r - 1), 0x1E};
        }
    }
}

// Must use the same letter formula as label_rows, because tests compare a moved row with the label
// of the row it came from.
std::string label_of(int row) {
    return std::string(ConsoleState::columns, static_cast<char>('a' + row - 1));
}

TEST(ConsoleAttribute, ColourPairsGiveTheirAttributeByte) {
    struct Case {
        int foreground, background;
        std::uint8_t attribute;
    };
    // Bits can be checked by hand: 23 on 1 gives 7 from the low foreground bits, 0x10 from the
    // background and 0x80 for blinking, together 0x97. Backgrounds 7 and 15 give the same byte.
    const Case cases[] = {
        {7, 0, 0x07},  {15, 4, 0x4F},  {15, 0, 0x0F}, {11, 0, 0x0B}, {14, 0, 0x0E},
        {9, 0, 0x09},  {0, 7, 0x70},   {16, 0, 0x80}, {31, 7, 0xFF}, {20, 12, 0xC4},
        {15, 8, 0x0F}, {31, 15, 0xFF}, {23, 1, 0x97},
    };
    for (const Case& c : cases) {
        ConsoleState console;
        set_colour(console, c.foreground, c.background);
        EXPECT_EQ(console.attribute, c.attribute) << c.foreground << " on " << c.background;
        EXPECT_EQ(console.foreground, c.foreground);
        // The field keeps the number as given, so background 8 stays 8 although its attribute bits
        // are those of 0.
        EXPECT_EQ(console.background, c.background);
        EXPECT_EQ(attribute_of(c.foreground, c.background), c.attribute);
    }
}

TEST(ConsoleAttribute, SetColourWritesNothingAndKeepsWrittenCells) {
    ConsoleState console;
    set_colour(console, 14, 0);
    print_text(console, "kept");
    // Printing marked row 1; clearing the bits here makes the check below speak for set_colour
    // alone.
    console.dirty = 0;
    set_colour(console, 11, 0);
    EXPECT_EQ(console.dirty, 0u);
    EXPECT_EQ(console.cell(1, 1), (Cell{'k', 0x0E}));
    // The four letters fill columns 1 to 4, so column 5 shows that neither the text nor the colour
    // change reached further.
    EXPECT_EQ(console.cell(1, 5), Cell{});
}

TEST(ConsoleValidity, RefusedArgumentsRaiseFiveAndChangeNothing) {
    ConsoleState console;
    draw_title_bar(console);
    print_text(console, "some text");
    // Equality covers all data members of ConsoleState, so a partly applied change to colours,
    // cursor, region, stream or dirty bits would show up.
    const ConsoleState before = console;
    struct Case {
        const char* what;
        void (*operation)(ConsoleState&);
    };
    // Most values sit just outside a limit. The values 256 and 281 would become 0 and 25 if cut to
    // a byte, and would then be accepted. The cases for rows 1 and 2 need the region that
    // draw_title_bar leaves, which starts at row 3.
    const Case cases[] = {
        {"colour 32 on 0", [](ConsoleState& s) { set_colour(s, 32, 0); }},
        {"colour 15 on 16", [](ConsoleState& s) { set_colour(s, 15, 16); }},
        {"colour -1 on 0", [](ConsoleState& s) { set_colour(s, -1, 0); }},
        {"colour 0 on -1", [](ConsoleState& s) { set_colour(s, 0, -1); }},
        {"colour 256 on 0", [](ConsoleState& s) { set_colour(s, 256, 0); }},
        {"cursor above region", [](ConsoleState& s) { place_cursor(s, 1, 10); }},
        {"cursor on row 2", [](ConsoleState& s) { place_cursor(s, 2, 1); }},
        {"cursor row 0", [](ConsoleState& s) { place_cursor(s, 0, 1); }},
        {"cursor row 26", [](ConsoleState& s) { place_cursor(s, 26, 1); }},
        {"cursor row 281", [](ConsoleState& s) { place_cursor(s, 281, 1); }},
        {"cursor column 0", [](ConsoleState& s) { place_cursor(s, 3, 0); }},
        {"cursor column 81", [](ConsoleState& s) { place_cursor(s, 3, 81); }},
        {"cursor column -1", [](ConsoleState& s) { place_cursor(s, 3, -1); }},
        {"column only 0", [](ConsoleState& s) { place_cursor(s, 0); }},
        {"column only 81", [](ConsoleState& s) { place_cursor(s, 81); }},
        {"region top 0", [](ConsoleState& s) { set_print_region(s, 0, 24); }},
        {"region top above bottom", [](ConsoleState& s) { set_print_region(s, 5, 4); }},
        {"region bottom 26", [](ConsoleState& s) { set_print_region(s, 3, 26); }},
        {"region negative", [](ConsoleState& s) { set_print_region(s, -1, 3); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { c.operation(console); }), err::illegal_function_call) << c.what;
        // The console is shared by all cases, so a change made by one of them would also fail the
        // cases after it.
        EXPECT_TRUE(console == before) << c.what;
    }
}

TEST(ConsoleTitleBar, StepsDrawTheRedBarTheTitleAndAnEmptyRow) {
    ConsoleState console;
    // Gives the clear something to remove. The region is still 1 to 24 here, so together with row
    // 25 the clear reaches all 25 rows.
    label_rows(console);
    set_colour(console, 7, 0);
    clear_screen(console);
    for (int r = 1; r <= 25; ++r) {
        EXPECT_EQ(row_text(console, r), blanks(80)) << r;
        EXPECT_TRUE(row_has_attribute(console, r, 0x07)) << r;
    }
    EXPECT_EQ(console.row, 1);
    EXPECT_EQ(console.column, 1);

    set_colour(console, 15, 4);
    // The 80 blanks fill row 1 and leave the cursor at column 81; the line end then moves to row 2
    // without scrolling. Blanks are needed because only written cells take the red attribute.
    print_line(console, blanks(80));
    EXPECT_TRUE(row_has_attribute(console, 1, 0x4F));
    EXPECT_TRUE(row_has_attribute(console, 2, 0x07));
    EXPECT_EQ(console.row, 2);
    EXPECT_EQ(console.column, 1);

    // Gives column 18 for a title of 46 characters, with 17 blanks on each side. Row 1 is still
    // allowed because the region has not been narrowed yet; after set_print_region below it would
    // be refused.
    place_cursor(console, 1, 41 - 46 / 2);
    print_line(console, report::title);
    EXPECT_EQ(row_text(console, 1), blanks(17) + report::title + blanks(17));
    EXPECT_TRUE(row_has_attribute(console, 1, 0x4F));
    EXPECT_EQ(console.row, 2);
    EXPECT_EQ(console.column, 1);

    set_colour(console, 15, 0);
    // The region starts at row 3, so later scrolling leaves the bar and the empty row 2 in place.
    set_print_region(console, 3, 24);
    EXPECT_EQ(console.row, 3);
    EXPECT_EQ(console.column, 1);
    print_line(console, report::opening_paths);
    EXPECT_EQ(row_text(console, 3).substr(0, 24), report::opening_paths + " ");
    EXPECT_EQ(console.cell(3, 1).attribute, 0x0F);
    // The line end does not pad the row, so the first cell after the 23 characters keeps the
    // attribute from the clear.
    EXPECT_EQ(console.cell(3, 24).attribute, 0x07);
    EXPECT_EQ(row_text(console, 2), blanks(80));
    EXPECT_EQ(console.row, 4);
}

TEST(ConsolePrinting, EightyOneCharactersWrapTheLastOneToTheNextRow) {
    ConsoleState console;
    place_cursor(console, 5, 1);
    // Starting in column 1 exempts the text from the fit rule, so it wraps only when the 81st
    // character arrives.
    print_text(console, ruler(81));
    EXPECT_EQ(row_text(console, 5), ruler(80));
    EXPECT_EQ(console.cell(6, 1).character, 'C');  // the 81st letter of the ruler
    EXPECT_EQ(console.cell(6, 2), Cell{});
    EXPECT_EQ(console.row, 6);
    EXPECT_EQ(console.column, 2);
}

TEST(ConsolePrinting, LongTextWrapsCharacterByCharacterAndScrolls) {
    ConsoleState console;
    set_print_region(console, 3, 5);
    place_cursor(console, 5, 75);
    print_text(console, ruler(170));  // fit rule moves it to row 6, i.e. scrolls; then 2 more
    // The fit rule scrolls once and the text starts on row 5. Characters 81 and 161 each scroll
    // again, so the first 80 end on row 3, the next 80 on row 4 and the last 10 on row 5.
    EXPECT_EQ(row_text(console, 3), ruler(80));
    EXPECT_EQ(row_text(console, 4), ruler(160).substr(80));
    EXPECT_EQ(row_text(console, 5).substr(0, 11), ruler(170).substr(160) + " ");
    EXPECT_EQ(console.row, 5);
    EXPECT_EQ(console.column, 11);
}

TEST(ConsolePrinting, FitRuleMovesATextThatDoesNotFitToTheNextRow) {
    struct Case {
        int column;  // 81 is reached by filling the row first
        int length;
        int first_row, first_column;  // where the text's first character lands
        int end_row, end_column;      // the cursor afterwards
    };
    const Case cases[] = {
        {50, 40, 11, 1, 11, 41},                             // 40 > 31 cells left
        {50, 31, 10, 50, 10, 81},                            // exactly fits and ends in column 80
        {50, 32, 11, 1, 11, 33},  {12, 27, 10, 12, 10, 39},  // "  Moving   " and a name of 27
        {1, 100, 10, 1, 11, 21},  // column 1 never triggers it; the text wraps instead
        {80, 1, 10, 80, 10, 81},  {80, 2, 11, 1, 11, 3},
        {81, 1, 11, 1, 11, 2},    {81, 0, 0, 0, 10, 81},  // empty text never moves the cursor
        {50, 0, 0, 0, 10, 50},
    };
    for (const Case& c : cases) {
        ConsoleState console;
        // place_cursor refuses column 81, while 80 blanks printed from column 1 leave the cursor
        // there with the row full.
        if (c.column == 81) {
            place_cursor(console, 10, 1);
            print_text(console, blanks(80));
        } else {
            place_cursor(console, 10, c.column);
        }
        print_text(console, ruler(c.length));
        const std::string where =
            "column " + std::to_string(c.column) + " length " + std::to_string(c.length);
        if (c.length > 0) {
            EXPECT_EQ(console.cell(c.first_row, c.first_column).character, 'A') << where;
        }
        // A text that moves leaves the rest of the old row untouched, so no part of it was drawn
        // there first. The case from column 1 is left out because its text does fill row 10.
        if (c.first_row == 11 && c.column > 1) {
            EXPECT_EQ(row_text(console, 10).substr(static_cast<std::size_t>(c.column - 1)),
                      blanks(81 - c.column))
                << where;
        }
        EXPECT_EQ(console.row, c.end_row) << where;
        EXPECT_EQ(console.column, c.end_column) << where;
    }
}

TEST(ConsolePrinting, ControlCharactersCountForTheFitRule) {
    ConsoleState console;
    place_cursor(console, 10, 70);
    // The fit rule compares the byte count before any code acts, so the bell counts although it
    // takes no cell. Counting glyphs alone would leave the 'a' at column 70.
    print_text(console, "abcdefghijk\a");  // 12 characters, 11 cells left, 11 glyphs
    EXPECT_EQ(console.cell(11, 1).character, 'a');
}

TEST(ConsolePrinting, PrintLineOfEmptyTextIsOneLineEnd) {
    ConsoleState console;
    place_cursor(console, 5, 10);
    // The empty text draws nothing and does not trigger the fit rule, so the single step down
    // comes from the line end alone.
    print_line(console, "");
    EXPECT_EQ(console.row, 6);
    EXPECT_EQ(console.column, 1);
    print_line(console, "");
    EXPECT_EQ(console.row, 7);
    EXPECT_EQ(console.column, 1);
}

TEST(ConsolePrinting, FullRowEndedByPrintLineMovesDownOneRowNotTwo) {
    ConsoleState console;
    place_cursor(console, 5, 1);
    print_line(console, ruler(80));
    EXPECT_EQ(console.row, 6);
    EXPECT_EQ(console.column, 1);
    // Reaches column 81 from the middle of a row: the 10 characters exactly fill columns 71 to 80,
    // so the fit rule does not move them.
    place_cursor(console, 7, 71);
    print_line(console, ruler(10));
    EXPECT_EQ(console.row, 8);
    EXPECT_EQ(console.column, 1);
}

TEST(ConsolePrinting, ColumnEightyOneWaitsForTheNextPrintableCharacter) {
    ConsoleState console;
    place_cursor(console, 10, 1);
    // After the row is full a bell and a cursor-up keep column 81; the 'z' then ends the line
    // from row 9 and lands in column 1 of row 10.
    print_text(console, ruler(80) + "\a\x1e" + "z");
    EXPECT_EQ(console.bells, 1);
    EXPECT_EQ(console.cell(10, 1).character, 'z');
    EXPECT_EQ(console.row, 10);
    EXPECT_EQ(console.column, 2);
    // The cursor passes through row 9 only at column 81, so no glyph lands there.
    EXPECT_EQ(row_text(console, 9), blanks(80));
}

TEST(ConsoleLineEnd, BottomRowOfRegionScrollsInTheCurrentAttribute) {
    ConsoleState console;
    set_print_region(console, 3, 24);
    label_rows(console);
    place_cursor(console, 24, 1);
    set_colour(console, 11, 0);
    console.dirty = 0;
    // NAME overwrites the first four letters of row 24 before the line end scrolls, so row 23 ends
    // up with NAME followed by the rest of that label.
    print_line(console, "NAME");
    for (int r = 3; r <= 22; ++r) EXPECT_EQ(row_text(console, r), label_of(r + 1)) << r;
    EXPECT_EQ(row_text(console, 23), "NAME" + label_of(24).substr(4));
    EXPECT_EQ(console.cell(23, 1).attribute, 0x0B);
    EXPECT_EQ(row_text(console, 24), blanks(80));
    EXPECT_TRUE(row_has_attribute(console, 24, 0x0B));
    for (int r : {1, 2, 25}) EXPECT_EQ(row_text(console, r), label_of(r)) << r;
    EXPECT_EQ(console.row, 24);
    EXPECT_EQ(console.column, 1);
    // Bits 2 to 23, for rows 3 to 24: the scroll marks the whole region, and the print itself had
    // only marked row 24. Rows 1, 2 and 25 stay unmarked.
    EXPECT_EQ(console.dirty, ((std::uint64_t{1} << 24) - 1) & ~std::uint64_t{3});
}

TEST(ConsoleLineEnd, RowsAboveTheRegionMoveDownWithoutScrolling) {
    ConsoleState console;
    label_rows(console);
    set_print_region(console, 10, 12);
    console.row = 8;  // where a process may start; place_cursor cannot reach it
    // Two line ends go from row 8 to 9 to 10. Since neither starts on the region's bottom row 12,
    // all labels stay where they were.
    print_line(console, "");
    EXPECT_EQ(console.row, 9);
    print_line(console, "");
    EXPECT_EQ(console.row, 10);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(row_text(console, r), label_of(r)) << r;
}

TEST(ConsoleLineEnd, RowTwentyFiveIsReachableAndScrollsTheRegion) {
    ConsoleState console;
    draw_title_bar(console);
    label_rows(console);
    EXPECT_EQ(error_of([&] { place_cursor(console, 1, 10); }), err::illegal_function_call);
    place_cursor(console, 25, 1);
    EXPECT_EQ(console.row, 25);
    place_cursor(console, 40);  // column only: row 25 is kept without a check
    EXPECT_EQ(console.row, 25);
    EXPECT_EQ(console.column, 40);
    // From row 25 the line end goes to the region's bottom row 24 and scrolls rows 3 to 24, so row
    // 3 takes the label of row 4 and row 25 keeps its own.
    print_line(console, "");
    EXPECT_EQ(console.row, 24);
    EXPECT_EQ(console.column, 1);
    EXPECT_EQ(row_text(console, 3), label_of(4));
    EXPECT_EQ(row_text(console, 24), blanks(80));
    EXPECT_EQ(row_text(console, 25), label_of(25));
    EXPECT_EQ(row_text(console, 1), label_of(1));
}

TEST(ConsoleLineEnd, RegionThatHoldsRowTwentyFiveScrollsIt) {
    ConsoleState console;
    label_rows(console);
    // With 25 as the bottom row, row 25 takes part in the scroll: its text moves to row 24 and a
    // blank row replaces it, unlike with a region that ends at 24.
    set_print_region(console, 20, 25);
    place_cursor(console, 25, 5);
    print_line(console, "x");
    std::string moved = label_of(25);
    // Index 4 is column 5, where the x was printed; the other letters of the label move up
    // unchanged.
    moved[4] = 'x';
    EXPECT_EQ(row_text(console, 24), moved);
    EXPECT_EQ(row_text(console, 25), blanks(80));
    EXPECT_EQ(row_text(console, 19), label_of(19));
    EXPECT_EQ(row_text(console, 20), label_of(21));
}

TEST(ConsoleClear, BlanksTheRegionAndRowTwentyFiveOnly) {
    ConsoleState console;
    draw_title_bar(console);
    const std::string bar = row_text(console, 1);
    set_print_region(console, 3, 20);
    // Starts at row 3 to keep the bar and the empty row, which the clear must not touch.
    label_rows(console, 3, 25);
    place_cursor(console, 12, 7);
    set_colour(console, 14, 1);
    clear_screen(console);
    EXPECT_EQ(row_text(console, 1), bar);
    EXPECT_TRUE(row_has_attribute(console, 1, 0x4F));
    EXPECT_EQ(row_text(console, 2), blanks(80));
    for (int r = 3; r <= 20; ++r) {
        EXPECT_EQ(row_text(console, r), blanks(80)) << r;
        EXPECT_TRUE(row_has_attribute(console, r, 0x1E)) << r;
    }
    // These rows lie below the region but above row 25, so the clear skips them.
    for (int r = 21; r <= 24; ++r) EXPECT_EQ(row_text(console, r), label_of(r)) << r;
    EXPECT_EQ(row_text(console, 25), blanks(80));
    EXPECT_TRUE(row_has_attribute(console, 25, 0x1E));
    EXPECT_EQ(console.row, 3);
    EXPECT_EQ(console.column, 1);
}

TEST(ConsoleRegion, SetPrintRegionMovesTheCursorAndClearsNothing) {
    ConsoleState console;
    label_rows(console);
    const auto cells = console.cells;
    place_cursor(console, 12, 7);
    set_print_region(console, 5, 25);
    EXPECT_EQ(console.region_top, 5);
    EXPECT_EQ(console.region_bottom, 25);
    EXPECT_EQ(console.row, 5);
    EXPECT_EQ(console.column, 1);
    EXPECT_TRUE(console.cells == cells);
    // A region of one row is valid, even when that row is 25, since top and bottom may be equal.
    set_print_region(console, 25, 25);
    EXPECT_EQ(console.row, 25);
}

TEST(ConsoleControl, CodesBelow32ActOnTheCursorOrAreDrawn) {
    struct Case {
        const char* what;
        int row, column;
        char code;
        int end_row, end_column;
        // True where the code is drawn as a glyph at the starting cell; false where it must leave
        // all cells alone.
        bool drawn;
    };
    // Region rows 3 to 24 as in every run.
    const Case cases[] = {
        {"bell", 10, 5, 7, 10, 5, false},
        {"line feed", 10, 5, 10, 11, 1, false},
        {"carriage return", 10, 5, 13, 11, 1, false},
        {"home of region", 10, 5, 11, 3, 1, false},
        {"right", 10, 5, 28, 10, 6, false},
        {"right from 80", 10, 80, 28, 11, 1, false},
        {"right from 80 on bottom row", 24, 80, 28, 24, 80, false},
        {"right from 80 outside region", 25, 80, 28, 25, 80, false},
        {"right outside region", 25, 5, 28, 25, 6, false},
        {"left", 10, 5, 29, 10, 4, false},
        {"left from 1", 10, 1, 29, 9, 80, false},
        {"left from 1 on top row", 3, 1, 29, 3, 1, false},
        {"left from 1 outside region", 25, 1, 29, 25, 1, false},
        {"up", 10, 5, 30, 9, 5, false},
        {"up on top row", 3, 5, 30, 3, 5, false},
        {"up outside region", 25, 5, 30, 25, 5, false},
        {"down", 10, 5, 31, 11, 5, false},
        {"down on bottom row", 24, 5, 31, 24, 5, false},
        {"down outside region", 25, 5, 31, 25, 5, false},
        {"NUL", 10, 5, 0, 10, 6, true},
        {"code 1", 10, 5, 1, 10, 6, true},
        {"backspace", 10, 5, 8, 10, 6, true},
        {"escape", 10, 5, 27, 10, 6, true},
        {"code 14", 10, 5, 14, 10, 6, true},
        {"code 26", 10, 5, 26, 10, 6, true},
    };
    for (const Case& c : cases) {
        ConsoleState console;
        set_print_region(console, 3, 24);
        label_rows(console);
        place_cursor(console, c.row, c.column);
        // Gives attribute 0x0C, unlike the 0x1E of the labels, so a drawn cell must show both the
        // new code and the new attribute.
        set_colour(console, 12, 0);
        const ConsoleState before = console;
        // Built by count, because a string made from a character pointer would end at the NUL and
        // print nothing in that case.
        print_text(console, std::string(1, c.code));
        EXPECT_EQ(console.row, c.end_row) << c.what;
        EXPECT_EQ(console.column, c.end_column) << c.what;
        if (c.drawn) {
            EXPECT_EQ(console.cell(c.row, c.column),
                      (Cell{static_cast<std::uint8_t>(c.code), 0x0C}))
                << c.what;
        } else {
            EXPECT_TRUE(console.cells == before.cells) << c.what;
        }
        EXPECT_EQ(console.bells, c.code == 7 ? 1 : 0) << c.what;
    }
}

TEST(ConsoleControl, FormFeedClearsLikeClearScreen) {
    ConsoleState by_code;
    set_print_region(by_code, 3, 20);
    label_rows(by_code);
    place_cursor(by_code, 10, 5);
    set_colour(by_code, 14, 2);
    // Copied after all the setup, so the two consoles can differ only through the last call, and
    // the comparison includes dirty bits and cursor.
    ConsoleState by_call = by_code;
    print_text(by_code, "\f");
    clear_screen(by_call);
    EXPECT_TRUE(by_code == by_call);
    // Row 22 lies outside the region 3 to 20, so this shows that the form feed clears the region
    // and not the whole screen.
    EXPECT_EQ(row_text(by_code, 22), label_of(22));
}

TEST(ConsoleControl, TabWritesAtLeastOneBlankToTheNextStop) {
    struct Case {
        int column;
        int end_row, end_column;
    };
    // From column 14 the tab writes columns 14 to 16 and stops at 17; from 16 it writes one blank.
    // From 80 it fills the last cell and rests at 81, while from 81 it wraps and writes columns 1
    // to 8 of row 11.
    const Case cases[] = {{14, 10, 17}, {1, 10, 9},   {9, 10, 17}, {16, 10, 17},
                          {73, 10, 81}, {80, 10, 81}, {81, 11, 9}};
    for (const Case& c : cases) {
        ConsoleState console;
        label_rows(console);
        place_cursor(console, 10, 1);
        set_colour(console, 11, 0);
        // One text from column 1, so the fit rule cannot move it.
        print_text(console, std::string(static_cast<std::size_t>(c.column - 1), '=') + "\tN");
        // From column 81 the blanks begin on the next row, so the check starts at column 1 there.
        const int first_blank = c.column == 81 ? 1 : c.column;
        for (int col = first_blank; col < c.end_column && col <= 80; ++col) {
            EXPECT_EQ(console.cell(c.end_row, col), (Cell{' ', 0x0B})) << c.column << " " << col;
        }
        // The next character goes to the stop (from column 81 it wraps first).
        if (c.end_column <= 80) {
            EXPECT_EQ(console.cell(c.end_row, c.end_column).character, 'N') << c.column;
            EXPECT_EQ(console.column, c.end_column + 1) << c.column;
        } else {
            EXPECT_EQ(console.cell(c.end_row + 1, 1).character, 'N') << c.column;
        }
    }
}

TEST(ConsoleDirty, OnlyRowsWhoseCellsChangeAreMarked) {
    ConsoleState console;
    draw_title_bar(console);
    console.dirty = 0;
    place_cursor(console, 7, 3);
    set_colour(console, 14, 0);
    // The bell changes only its count and the other codes only the cursor. The last one goes home
    // to the region's top row, so the cursor is placed again below.
    print_text(console, "\a\x1c\x1d\x1e\x1f\v");
    EXPECT_EQ(console.dirty, 0u);
    place_cursor(console, 7, 3);
    print_text(console, "abc");
    EXPECT_EQ(console.dirty, std::uint64_t{1} << 6);
    console.dirty = 0;
    place_cursor(console, 7, 1);
    // The text is 81 bytes long: 78 signs, the 'a' and the drawn code 1 fill row 7, and the 'b'
    // wraps. The literals are split because b is a hex digit and would otherwise become part of
    // the \x01 escape.
    print_text(console, std::string(78, '=') +
                            "a\x01"
                            "b");  // slow path, wraps onto row 8
    EXPECT_EQ(console.dirty, (std::uint64_t{1} << 6) | (std::uint64_t{1} << 7));
    console.dirty = 0;
    clear_screen(console);
    // Bits 2 to 23 stand for the region rows 3 to 24, and bit 24 for row 25, which the clear adds.
    EXPECT_EQ(console.dirty,
              (((std::uint64_t{1} << 24) - 1) & ~std::uint64_t{3}) | (std::uint64_t{1} << 24));
}

// The stream target: exact bytes and the stream column.

ConsoleState stream_console() {
    ConsoleState console;
    console.target = OutputTarget::Stream;
    return console;
}

TEST(ConsoleStream, RunFrameGivesExactBytesAndLeavesTheDisplayAlone) {
    ConsoleState console = stream_console();
    // Labels make the clear visible: without it the rows would still hold letters at the end,
    // since no text reaches the display.
    label_rows(console);
    draw_title_bar(console);
    print_line(console, report::opening_paths);
    print_text(console, report::moving);
    set_colour(console, 11, 0);
    // Lands on the same stream line as the text before it, because print_text adds no line end and
    // set_colour writes no bytes.
    print_line(console, "SOME NAME");
    set_colour(console, 15, 0);
    print_line(console, report::done);
    print_line(console, "");
    const std::string contact = report::closing("quendril@example.org");
    set_colour(console, 9, 0);
    // Moves only the display's cursor, so the contact line appears in the stream without leading
    // blanks.
    place_cursor(console, 41 - static_cast<int>(contact.size()) / 2);
    print_line(console, contact);
    set_colour(console, 7, 0);

    EXPECT_EQ(console.stream,
              title_lines() + lines_of({report::opening_paths, report::moving + "SOME NAME",
                                        report::done, "", contact}));
    EXPECT_EQ(console.stream_column, 1);
    // The display was cleared by clear_screen and shows none of the text.
    for (int r = 1; r <= 25; ++r) {
        EXPECT_EQ(row_text(console, r), blanks(80)) << r;
        EXPECT_TRUE(row_has_attribute(console, r, 0x07)) << r;
    }
    // set_print_region did nothing at all; place_cursor still moved the display's cursor.
    EXPECT_EQ(console.region_top, 1);
    EXPECT_EQ(console.region_bottom, 24);
    // clear_screen and place_cursor act on the display whatever the target, but printing to the
    // stream does not advance this cursor.
    EXPECT_EQ(console.row, 1);
    EXPECT_EQ(console.column, 41 - static_cast<int>(contact.size()) / 2);
}

TEST(ConsoleStream, BytesAndColumnFollowTheStreamRules) {
    struct Case {
        const char* what;
        int start_column;  // reached by printing that many minus one 'x' first
        std::string text;
        std::string bytes;  // written by this text
        int end_column;
    };
    // CR and LF each become a full CR LF pair, so the input CR LF gives two line ends. For the
    // vertical tab at 5, the 'a' leads to column 6, the code resets to 1 and the 'b' ends at 2.
    // The NUL case passes its length, since the literal alone would stop at the NUL.
    const Case cases[] = {
        {"plain", 1, "abc", "abc", 4},
        {"tab from 1", 1, "a\tb", "a\tb", 10},
        {"tab at a stop", 9, "\tb", "\tb", 18},
        {"NUL dropped", 1, std::string("a\0b", 3), "ab", 3},
        {"CR", 1, "a\rb", "a\r\nb", 2},
        {"LF", 1, "a\nb", "a\r\nb", 2},
        {"CR LF", 1, "a\r\nb", "a\r\n\r\nb", 2},
        {"vertical tab", 5, "a\vb", "a\vb", 2},
        {"form feed", 5, "a\fb", "a\fb", 2},
        {"bell and escape advance", 1, "\a\x1b", "\a\x1b", 3},
        {"high bytes", 1, "\xC4\xFF", "\xC4\xFF", 3},
        {"fit rule 40 at 50", 50, std::string(40, 'y'), "\r\n" + std::string(40, 'y'), 41},
        {"fit rule 31 at 50", 50, std::string(31, 'y'), std::string(31, 'y'), 81},
        {"no wrap", 1, std::string(200, 'y'), std::string(200, 'y'), 201},
        {"past 80 any text", 81, "y", "\r\ny", 2},
        {"empty text", 81, "", "", 81},
    };
    for (const Case& c : cases) {
        ConsoleState console = stream_console();
        print_text(console, std::string(static_cast<std::size_t>(c.start_column - 1), 'x'));
        // Marks where the filler ends, so that only the bytes of the case's own text are compared.
        const std::size_t before = console.stream.size();
        print_text(console, c.text);
        EXPECT_EQ(console.stream.substr(before), c.bytes) << c.what;
        EXPECT_EQ(console.stream_column, c.end_column) << c.what;
        EXPECT_TRUE(row_has_attribute(console, 1, 0x07)) << c.what;
        EXPECT_EQ(row_text(console, 1), blanks(80)) << c.what;
    }
}

TEST(ConsoleStream, PlaceCursorNeverMovesTheStreamColumn) {
    ConsoleState console = stream_console();
    print_text(console, "abc");
    place_cursor(console, 25, 70);
    place_cursor(console, 60);
    // The 'd' follows "abc" directly: the fit rule reads the stream column 4, not the display's
    // 60. The line end writes CR LF and leaves the display's row at 25.
    print_line(console, "d");
    EXPECT_EQ(console.stream, "abcd\r\n");
    EXPECT_EQ(console.row, 25);
    EXPECT_EQ(console.column, 60);
}

TEST(ConsoleStream, PrintRegionIsIgnoredEvenWithRefusedArguments) {
    ConsoleState console = stream_console();
    place_cursor(console, 10, 4);
    const ConsoleState before = console;
    set_print_region(console, 3, 24);
    // These arguments would raise an error on the display; here the target is tested first, so the
    // call returns without looking at them.
    set_print_region(console, 0, 99);
    EXPECT_TRUE(console == before);
    // Cursor and colour arguments are still checked for the stream; only the print region is
    // skipped.
    EXPECT_EQ(error_of([&] { place_cursor(console, 25, 81); }), err::illegal_function_call);
    EXPECT_EQ(error_of([&] { set_colour(console, 32, 0); }), err::illegal_function_call);
    EXPECT_TRUE(console == before);
}

TEST(ConsoleStream, ControlCodesDoNotActOnTheDisplay) {
    ConsoleState console = stream_console();
    label_rows(console);
    const auto cells = console.cells;
    place_cursor(console, 10, 5);
    // On the display these codes would ring, clear and move the cursor. The stream path passes
    // them on as bytes, so the bell count stays 0 too.
    print_text(console, "\a\f\v\x1c\x1e");
    EXPECT_TRUE(console.cells == cells);
    EXPECT_EQ(console.bells, 0);
    EXPECT_EQ(console.row, 10);
    EXPECT_EQ(console.column, 5);
    EXPECT_EQ(console.stream, "\a\f\v\x1c\x1e");
}

}  // namespace
}  // namespace quendril::testing
