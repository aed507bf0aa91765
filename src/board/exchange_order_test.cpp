/*
 * Holds exchange_order to a slow reference that sorts by passes, then holds order_lines to
 * exchange_order. Keys go through both sides of each comparison, and the order and, where keys can
 * fail, the sequence of reported errors must agree. Some small cases also spell out the expected
 * result, so that those do not rest on the reference alone.
 */
#include "board/exchange_order.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/work_threads.hpp"
#include "support/exchange_reference.hpp"

namespace quendril {
namespace {

using testing::exchange_order_by_passes;

// order[i] is the original position of the line that ends up at place i; reports keeps the errors
// in the order the callback got them.
struct Outcome {
    std::vector<std::uint32_t> order;
    std::vector<int> reports;
};

template <class Sort>
Outcome run(Sort sort, const std::vector<SortKey>& keys) {
    Outcome out;
    out.order = sort(keys, [&](int error) { out.reports.push_back(error); });
    return out;
}

TEST(ExchangeOrder, AscendingAndStableWithoutFailingKeys) {
    const std::vector<SortKey> keys = {{12, 0},   {7, 0}, {3, 0},  {5, 0},
                                       {-0.0, 0}, {5, 0}, {0.0, 0}};
    const Outcome fast = run(exchange_order, keys);
    // Positions 4 and 6 hold -0.0 and 0.0, which compare equal and so keep their order, as do the
    // two 5s at positions 3 and 5.
    EXPECT_EQ(fast.order, (std::vector<std::uint32_t>{4, 6, 2, 3, 5, 1, 0}));
    EXPECT_TRUE(fast.reports.empty());
    EXPECT_EQ(run(exchange_order_by_passes, keys).order, fast.order);
}

TEST(ExchangeOrder, FailingFirstLineIsCarriedToTheEndReportingEveryComparison) {
    // 3 lines, the first one failing: pass 1 carries it to the end (2 reports), pass 2 compares
    // the two good lines and exchanges them, pass 3 has no comparison.
    const std::vector<SortKey> keys = {{0, 6}, {9, 0}, {1, 0}};
    const Outcome slow = run(exchange_order_by_passes, keys);
    // Pass 1 leaves the positions as 1, 2, 0; pass 2 then exchanges the keys 9 and 1, which gives
    // 2, 1, 0.
    EXPECT_EQ(slow.order, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(slow.reports, (std::vector<int>{6, 6}));
    const Outcome fast = run(exchange_order, keys);
    EXPECT_EQ(fast.order, slow.order);
    EXPECT_EQ(fast.reports, slow.reports);
}

TEST(ExchangeOrder, OrdersTheWholeRangeOfDoubles) {
    const std::vector<SortKey> keys = {{1e300, 0},   {-3.5, 0}, {5e-324, 0}, {-1e300, 0},
                                       {-5e-324, 0}, {0.0, 0},  {-3.5, 0},   {2.25, 0}};
    const Outcome fast = run(exchange_order, keys);
    // Positions 4, 5 and 2 hold -5e-324, 0.0 and 5e-324, neighbouring doubles that a narrower type
    // would merge into one value.
    EXPECT_EQ(fast.order, (std::vector<std::uint32_t>{3, 1, 6, 4, 5, 2, 7, 0}));
    EXPECT_EQ(run(exchange_order_by_passes, keys).order, fast.order);
}

TEST(ExchangeOrder, AgreesWithThePassByPassSortOnRandomLogs) {
    std::mt19937 random(20261231);
    for (int round = 0; round < 3000; ++round) {
        // Starts at 0, so empty and one-line logs come up too.
        const int n = std::uniform_int_distribution<int>(0, 40)(random);
        // Gives 0, 10, 20 or 30; at 0 the draw from 1 to 100 below can't make a key fail.
        const int fail_percent = std::uniform_int_distribution<int>(0, 3)(random) * 10;
        std::vector<SortKey> keys(static_cast<std::size_t>(n));
        for (SortKey& key : keys) {
            // Only eleven values, -2.5 to 2.5 in halves, so longer logs must hold equal keys and
            // test stability.
            key.value = std::uniform_int_distribution<int>(-5, 5)(random) / 2.0;
            if (std::uniform_int_distribution<int>(1, 100)(random) <= fail_percent) {
                key.error = std::uniform_int_distribution<int>(0, 1)(random) ? 6 : 13;
            }
        }
        SCOPED_TRACE(round);
        const Outcome slow = run(exchange_order_by_passes, keys);
        const Outcome fast = run(exchange_order, keys);
        ASSERT_EQ(fast.order, slow.order);
        ASSERT_EQ(fast.reports, slow.reports);
    }
}

TEST(ExchangeOrder, LongLogsOfEveryShape) {
    std::mt19937_64 random(99);
    for (int shape = 0; shape < 3; ++shape) {
        SCOPED_TRACE(shape);
        std::vector<SortKey> keys(3000);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // In the second shape only the last 100 lines take the noise, and its negative values
            // belong ahead of all 2900 sorted ones. In the third, the remainder becomes a double
            // before 3 is taken off, so it gives -3 to 3 without unsigned wraparound.
            const double noise = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
            // Random; sorted with new lines appended; few distinct values.
            keys[i].value = shape == 0   ? noise
                            : shape == 1 ? (i < 2900 ? static_cast<double>(i) : noise)
                                         : static_cast<double>(random() % 7) - 3;
        }
        ASSERT_EQ(run(exchange_order, keys).order, run(exchange_order_by_passes, keys).order);
    }
}

TEST(ExchangeOrder, OneFailingKeyAtTheEndOfALongSortedLog) {
    // The common case: an old sorted log and a few new lines, one of them unreadable.
    std::vector<SortKey> keys;
    for (int i = 0; i < 2000; ++i) keys.push_back({static_cast<double>(i), 0});
    keys.push_back({0, 13});
    // A good key behind the failing one, which has to get past it to come ahead of 2000 sorted
    // lines.
    keys.push_back({-1, 0});
    const Outcome slow = run(exchange_order_by_passes, keys);
    const Outcome fast = run(exchange_order, keys);
    EXPECT_EQ(fast.order, slow.order);
    // Every report here is 13, so this in effect compares how many there are.
    EXPECT_EQ(fast.reports, slow.reports);
}

// The store's own ordering against exchange_order on the same keys: the same lines in the same
// places, the same failures reported, for logs sorted, reversed, random, sorted but for their
// last lines, with equal keys, with keys of every size (fractions, negative numbers, whole
// numbers past what a double holds exactly) and with failing ones; on one thread and spread
// over several.
TEST(OrderLines, GivesExchangeOrdersResultForStoredLines) {
    // "0" and "-0" are equal keys with different text, and 9007199254740993 is 2^53 + 1, which no
    // double holds.
    static const char* wide_keys[] = {
        "0.5", "-3", "1E300", "9007199254740991", "9007199254740993", "1E17",
        "7",   "0",  "-0",    "123456789012",     "4294967296",       "2.5E-300"};
    WorkCrew crew(8);
    std::mt19937 random(1231);
    for (int round = 0; round < 400; ++round) {
        const int n = std::uniform_int_distribution<int>(0, round < 300 ? 60 : 5000)(random);
        const int shape = round % 6;
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) {
            int number = std::uniform_int_distribution<int>(-50, 50)(random);
            if (shape == 1) number = i;                        // sorted
            if (shape == 2) number = n - i;                    // reversed
            // With n = 100 the first 95 lines rise in runs of three equal keys and the last 5 stay
            // random; below 20 lines n / 20 is 0 and the whole log is sorted.
            if (shape == 3 && i < n - n / 20) number = i / 3;  // sorted but for the end
            // The index at the end makes each line's text unique, so two lines with equal keys
            // that changed places would be noticed.
            std::string line = "  " + std::to_string(number) + " call " + std::to_string(i);
            if (shape == 4) {
                line = std::string("  ") + wide_keys[random() % std::size(wide_keys)] + " call " +
                       std::to_string(i);
            }
            if (shape == 5) {
                static const char* fractions[] = {
                    "0", "0.5", "1", "1.5", "7", "123456789012", "9007199254740991"};
                line = std::string("  ") + fractions[random() % std::size(fractions)] + " call " +
                       std::to_string(i);
            }
            if (round % 5 == 0 && random() % 40 == 0) line = "--1E999 " + std::to_string(i);
            if (round % 7 == 0 && random() % 60 == 0) line = "  5% " + std::to_string(i);
            // Bytes a line may hold past its key: NUL, LF and CR inside, and lines longer
            // than a slot.
            switch (random() % 16) {
                case 0:
                    // The length is given because a plain literal would end at the NUL and add
                    // nothing.
                    line += std::string("\0z", 2);
                    break;
                case 1:
                    line += "\nLF";
                    break;
                case 2:
                    line += "\rCR";
                    break;
                case 3:
                    line += std::string(90 + random() % 300, 'L');
                    break;
                default:
                    break;
            }
            lines.push_back(line);
        }
        std::vector<SortKey> keys;
        for (const std::string& line : lines) {
            SortKey key;
            key.error = line_key(line, key.value);
            keys.push_back(key);
        }
        std::vector<int> expected_reports;
        const std::vector<std::uint32_t> order =
            exchange_order(keys, [&](int error) { expected_reports.push_back(error); });
        for (const int threads : {1, 2, 3, 8}) {
            // Ordering works in place, so each thread count starts from a freshly filled store.
            LineStore store;
            for (const std::string& line : lines) store.add(line);
            std::vector<int> reports;
            // The callback appends without a lock, so it relies on reports coming one at a time.
            order_lines(
                store, [&](int error) { reports.push_back(error); }, crew, threads);
            // Stops here on a wrong count, before the loop indexes the store's lines by place.
            ASSERT_EQ(store.size(), lines.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                ASSERT_EQ(store.bytes(store.lines()[i]), lines[order[i]])
                    << round << " at " << i << " on " << threads;
            }
            EXPECT_EQ(reports, expected_reports) << round;
        }
    }
}

}  // namespace
}  // namespace quendril
