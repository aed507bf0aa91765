/*
 * Checks the slot rule (cut at the width, fill with blanks) on whole slots and on an area inside a
 * larger record, then the table's starting contents and its larger indexes.
 */
#include "text/slots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quendril {
namespace {

// The length is passed explicitly because an unused slot is all NUL, and a string built from the
// pointer alone would be empty.
std::string slot_text(const SlotTable& table, int index) {
    return std::string(table[index].bytes.data(), line_slot_width);
}

TEST(Slots, StoreFillsWithBlanksOrCutsAndFetchGivesTheWholeWidth) {
    struct Case {
        std::string stored;
        std::string fetched;
    } cases[] = {
        {"abc", "abc" + std::string(92, ' ')},
        {"", std::string(95, ' ')},
        {std::string(100, 'x'), std::string(95, 'x')},
        {std::string("a\0b", 3), std::string("a\0b", 3) + std::string(92, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.size());
        LineSlot slot;
        store_fixed(fixed_view(slot), c.stored);
        EXPECT_EQ(fetch_fixed(fixed_view(slot)).str(), c.fetched);
    }
}

TEST(Slots, ShortStoreLeavesNoRemnantOfALongerOne) {
    LineSlot slot;
    store_fixed(fixed_view(slot), std::string(90, 'y'));
    // Bytes 3 to 90 still hold 'y' before this store, so the blank fill has to overwrite them.
    store_fixed(fixed_view(slot), "ab");
    EXPECT_EQ(fetch_fixed(fixed_view(slot)).str(), "ab" + std::string(93, ' '));
}

TEST(Slots, DataPathViewInsideARecord) {
    std::string record(360, '\0');
    // The area covers bytes 80 to 119, which makes 79 and 120 the neighbours that must stay NUL.
    FixedText path(record.data() + 80, 40);
    EXPECT_EQ(fetch_fixed(path).str(), std::string(40, '\0'));
    store_fixed(path, "C:\\BBS");
    EXPECT_EQ(fetch_fixed(path).str(), "C:\\BBS" + std::string(34, ' '));
    EXPECT_EQ(record[79], '\0');
    EXPECT_EQ(record[120], '\0');
}

TEST(SlotTable, StartsWithFiveHundredNulSlots) {
    SlotTable table;
    // At least, not exactly: slots come in whole chunks, so size() is larger than the number asked
    // for.
    ASSERT_GE(table.size(), 500);
    EXPECT_EQ(slot_text(table, 1), std::string(95, '\0'));
    EXPECT_EQ(slot_text(table, 500), std::string(95, '\0'));
    EXPECT_EQ(table.overflow(7), "");
}

TEST(SlotTable, GrowsPastFiveHundredKeepingWhatItHolds) {
    SlotTable table;
    store_fixed(fixed_view(table[500]), "last of the first 500");
    table.reserve_slots(1201);
    ASSERT_GE(table.size(), 1201);
    EXPECT_EQ(slot_text(table, 500).substr(0, 21), "last of the first 500");
    EXPECT_EQ(slot_text(table, 1201), std::string(95, '\0'));
    store_fixed(fixed_view(table[1201]), "far");
    EXPECT_EQ(slot_text(table, 1201).substr(0, 3), "far");
}

}  // namespace
}  // namespace quendril
