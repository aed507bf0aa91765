/*
 * Checks the store of text lines and the sort keys it derives from them. The key tests run each
 * line through two routes, line_key on the bare line and numeric_value on a blank-filled slot, and
 * want the same error and value from both. The store tests add lines, then go from a position
 * through lines() to a record holding the key, and from that record through bytes() back to the
 * text. Lines whose key could not be read appear in failed_keys() by position and error number, so
 * the tests that join two stores also check that those positions shift with the lines.
 */
#include "text/line_store.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "text/numeric.hpp"
#include "text/slots.hpp"

namespace quendril {
namespace {

// The key as the ordering once worked it out: from the line stored in a 95-character slot,
// characters 3 to 95, blank fill and all.
int slot_form_key(const std::string& line, double& value) {
    LineSlot slot;
    store_fixed(fixed_view(slot), line);
    // The first two characters never count towards the key: "--1E999" is read as "1E999" and
    // overflows, while a line of just "7" leaves 93 blanks and gives 0 without an error.
    const int error =
        numeric_value(std::string_view(slot.bytes.data() + 2, line_slot_width - 2), value);
    // numeric_value leaves the value unspecified on error, so it is set to 0 here; callers can
    // then compare values for failing lines too.
    if (error != 0) value = 0;
    return error;
}

TEST(LineKey, IsTheKeyOfTheLineFilledOutTo95Characters) {
    // Pieces of numbers in every arrangement: signs, points, exponents, radix prefixes, type
    // marks, blanks inside, and lines that reach past the 95th character.
    static const char* pieces[] = {"0",     "7",  "12", " ",     "  ",
                                   "-",     "+",  ".",  "E",     "e",
                                   "D",     "E+", "E-", "&H",    "&O",
                                   "&",     "FF", "%",  "!",     "#",
                                   "x",     "\t", "\n", "1E999", "99999999999999999999",
                                   "@1:2/3"};
    // The fixed seed makes a failing round come up again on the next run of the same build.
    std::mt19937 random(95);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        // Zero pieces gives the empty line, and one piece can give a line shorter than the two
        // characters the key skips.
        const int count = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < count; ++i) {
            line += pieces[std::uniform_int_distribution<std::size_t>(
                0, std::size(pieces) - 1)(random)];
        }
        // About one line in eight gets up to 99 blanks or nines in front, which pushes its number
        // towards the slot's edge. With 94 blanks before "12", the slot ends after the "1" and the
        // key is 1.
        if (random() % 8 == 0)
            line.insert(0, std::string(random() % 100, random() % 2 ? ' ' : '9'));
        double slot_value = 0, line_value = 0;
        const int slot_error = slot_form_key(line, slot_value);
        EXPECT_EQ(line_key(line, line_value), slot_error) << '"' << line << '"';
        EXPECT_EQ(line_value, slot_value) << '"' << line << '"';
    }
    // Lines as boards log them, and whole numbers around the 15 digits a double holds exactly.
    static const char* calls[] = {"  1801 LOCAL A",
                                  "  1802 HUB @1:2/3",
                                  "    42",
                                  "  0000000000000000000017 z",
                                  "  123456789012345 z",
                                  "  1234567890123456 z",
                                  "  999999999999999 z",
                                  "  9999999999999999 z",
                                  "  12345678901234567890 z",
                                  "  12 34 z",
                                  "  12\t34\n5 z",
                                  "  1\r2 z",
                                  "  \r12 z",
                                  "  12. z",
                                  "  12.5 z",
                                  "  12e3 z",
                                  "  12D2 z",
                                  "  12d2 z",
                                  "  12& z",
                                  "  12#",
                                  "  12!",
                                  "  12%",
                                  "  12+3",
                                  "  12-3",
                                  "  1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6",
                                  "  7@1:2/3",
                                  "  7/8",
                                  "  7,5",
                                  "  99999%",
                                  "  3000000000&"};
    // Blanks, tabs and line ends inside a number are passed over, so "  12\t34\n5 z" has the key
    // 12345; "  99999%" and "  3000000000&" fail with 13 because their marks do not allow such
    // values.
    for (const char* call : calls) {
        const std::string line = call;
        double slot_value = 0, line_value = 0;
        const int slot_error = slot_form_key(line, slot_value);
        EXPECT_EQ(line_key(line, line_value), slot_error) << '"' << line << '"';
        EXPECT_EQ(line_value, slot_value) << '"' << line << '"';
    }
}

TEST(LineStore, GivesBackEveryLineAndTheFailedKeys) {
    LineStore store;
    std::vector<std::string> lines = {"", "  5 first", "--1E999 overflow", std::string(32767, 'w'),
                                      "  1.5% mark"};
    // Enough long lines to fill several blocks: a line never straddles two.
    for (int i = 0; i < 1200; ++i)
        lines.push_back("  " + std::to_string(i) + std::string(30000, 'z'));
    for (const std::string& line : lines) store.add(line);
    ASSERT_EQ(store.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(store.bytes(store.lines()[i]), lines[i]) << i;
    }
    // A failed key does not keep its line out: both lines were read back above, and only their
    // positions and errors are listed here.
    ASSERT_EQ(store.failed_keys().size(), 2u);
    EXPECT_EQ(store.failed_keys()[0].index, 2u);
    EXPECT_EQ(store.failed_keys()[0].error, 6);
    EXPECT_EQ(store.failed_keys()[1].index, 4u);
    EXPECT_EQ(store.failed_keys()[1].error, 13);
    EXPECT_EQ(store.lines()[1].key, ordered_key(5));
    // A lower bound only: the 1200 long lines hold 36,000,000 bytes of "z" before their blanks and
    // numbers are counted.
    EXPECT_GE(store.bytes_held(), std::size_t{1200} * 30000);

    try {
        store.add(std::string(32768, 'x'));
        ADD_FAILURE() << "a line longer than a text was stored";
    } catch (const RunError& e) {
        EXPECT_EQ(e.number(), 5);
    }
    // The refused line must leave no record behind, so the count is the same as before the throw.
    EXPECT_EQ(store.size(), lines.size());
}

TEST(LineStore, TakesTheLinesOfAnotherAfterItsOwn) {
    LineStore first, second;
    first.add("  3 first");
    first.add("--1E999 first");
    for (int i = 0; i < 700; ++i) second.add("  " + std::to_string(i) + std::string(30000, 's'));
    second.add("  1.5% second");
    first.append(std::move(second));
    // Reading the store after the move is deliberate: append has to leave its source empty, not
    // merely unspecified.
    EXPECT_EQ(second.size(), 0u);
    // 2 lines of its own plus 701 taken over. The taken line at position i lands at i + 2, so the
    // line numbered 699 is found at 701.
    ASSERT_EQ(first.size(), 703u);
    EXPECT_EQ(first.bytes(first.lines()[1]), "--1E999 first");
    EXPECT_EQ(first.bytes(first.lines()[2]), "  0" + std::string(30000, 's'));
    EXPECT_EQ(first.bytes(first.lines()[701]), "  699" + std::string(30000, 's'));
    EXPECT_EQ(first.lines()[701].key, ordered_key(699));
    ASSERT_EQ(first.failed_keys().size(), 2u);
    EXPECT_EQ(first.failed_keys()[0].index, 1u);
    // The failure was at position 700 in the second store and must be moved by the same 2 as its
    // line.
    EXPECT_EQ(first.failed_keys()[1].index, 702u);
    first.add("  after");  // the store goes on in the blocks it took
    EXPECT_EQ(first.bytes(first.lines()[703]), "  after");
    // Read again after the add, since new text placed in a taken block must not overwrite the last
    // line there.
    EXPECT_EQ(first.bytes(first.lines()[702]), "  1.5% second");
}

// With no lines in front, positions stay as they were: the failed key keeps index 1.
TEST(LineStore, AnEmptyStoreTakesAnothersLinesAsTheyAre) {
    LineStore empty, other;
    other.add("  2 two");
    other.add("--1E999 fails");
    other.add("");
    empty.append(std::move(other));
    EXPECT_EQ(other.size(), 0u);
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty.bytes(empty.lines()[0]), "  2 two");
    EXPECT_EQ(empty.lines()[0].key, ordered_key(2));
    ASSERT_EQ(empty.failed_keys().size(), 1u);
    EXPECT_EQ(empty.failed_keys()[0].index, 1u);
    empty.add("  after");  // the store goes on in the block it took
    EXPECT_EQ(empty.bytes(empty.lines()[3]), "  after");
    EXPECT_EQ(empty.bytes(empty.lines()[0]), "  2 two");
    EXPECT_EQ(empty.bytes(empty.lines()[1]), "--1E999 fails");
    other.add("  again");  // and the other is a store of its own again
    EXPECT_EQ(other.bytes(other.lines()[0]), "  again");
}

TEST(OrderedKey, OrdersAsTheValuesDo) {
    // The values ascend, so comparing neighbours settles the order of the whole list. The pair
    // ±5e-324 are the doubles closest to zero on either side, and each must still get a key
    // different from that of 0.
    const double values[] = {-1e300, -3.5, -5e-324, 0.0, 5e-324, 2.25, 1e300};
    for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
        EXPECT_LT(ordered_key(values[i]), ordered_key(values[i + 1])) << values[i];
    }
    // The two zeros differ in their sign bit but are equal as doubles, so a key taken straight
    // from the bits would part them.
    EXPECT_EQ(ordered_key(-0.0), ordered_key(0.0));
}

}  // namespace
}  // namespace quendril
