#include "board/exchange_order.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "errors/run_error.hpp"

namespace quendril {

namespace {

// Where a line with a failing key stands, and the error its key raises.
struct FailingLine {
    long position;  // 1-based
    int error;
    std::uint32_t line;
};

// A 64-bit number that orders as the double does; both zeros give the same number.
std::uint64_t ordered_bits(double value) {
    if (value == 0) value = 0;  // -0 and +0 are equal keys
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

using RankedLine = std::pair<std::uint64_t, std::uint32_t>;  // key bits, position

// A stable sort by key bits, eleven bits at a time from the lowest (few enough buckets for the
// scattering to stay in the caches); digits that every key shares are passed over.
void radix_sort(std::vector<RankedLine>& lines) {
    constexpr int digit_bits = 11;
    constexpr int digits = (64 + digit_bits - 1) / digit_bits;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    std::vector<std::size_t> start(digits * buckets, 0);
    for (const RankedLine& line : lines) {
        for (int d = 0; d < digits; ++d) {
            ++start[static_cast<std::size_t>(d) * buckets +
                    ((line.first >> (d * digit_bits)) & (buckets - 1))];
        }
    }
    std::vector<RankedLine> sorted(lines.size());
    for (int d = 0; d < digits; ++d) {
        const int shift = d * digit_bits;
        std::size_t* first = start.data() + static_cast<std::size_t>(d) * buckets;
        if (first[(lines.front().first >> shift) & (buckets - 1)] == lines.size()) continue;
        std::size_t next = 0;
        for (std::size_t b = 0; b < buckets; ++b) next += std::exchange(first[b], next);
        for (const RankedLine& line : lines)
            sorted[first[(line.first >> shift) & (buckets - 1)]++] = line;
        lines.swap(sorted);
    }
}

// The lines with good keys, in stable ascending order.
std::vector<std::uint32_t> sorted_good_lines(const std::vector<SortKey>& keys) {
    std::vector<RankedLine> ranked;
    ranked.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].error == 0) {
            ranked.emplace_back(ordered_bits(keys[i].value), static_cast<std::uint32_t>(i));
        }
    }
    // Logs that earlier runs sorted stay sorted but for the lines this run added at the end.
    const auto unsorted = std::is_sorted_until(ranked.begin(), ranked.end());
    if (unsorted - ranked.begin() > static_cast<std::ptrdiff_t>(ranked.size() / 2)) {
        std::sort(unsorted, ranked.end());
        std::inplace_merge(ranked.begin(), unsorted, ranked.end());
    } else if (unsorted != ranked.end()) {
        radix_sort(ranked);
    }
    std::vector<std::uint32_t> good(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) good[i] = ranked[i].second;
    return good;
}

// The value a key number stands for (the inverse of ordered_key).
double value_of(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A stable sort of records by key, eleven bits at a time from the lowest; digits that every key
// shares are passed over. scratch must hold as many records as lines.
void radix_sort(StoredLine* lines, std::size_t n, StoredLine* scratch) {
    constexpr int digit_bits = 11;
    constexpr int digits = (64 + digit_bits - 1) / digit_bits;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    std::vector<std::size_t> start(digits * buckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (int d = 0; d < digits; ++d) {
            ++start[static_cast<std::size_t>(d) * buckets +
                    ((lines[i].key >> (d * digit_bits)) & (buckets - 1))];
        }
    }
    StoredLine* from = lines;
    StoredLine* to = scratch;
    for (int d = 0; d < digits; ++d) {
        const int shift = d * digit_bits;
        std::size_t* first = start.data() + static_cast<std::size_t>(d) * buckets;
        if (first[(from[0].key >> shift) & (buckets - 1)] == n) continue;
        std::size_t next = 0;
        for (std::size_t b = 0; b < buckets; ++b) next += std::exchange(first[b], next);
        for (std::size_t i = 0; i < n; ++i)
            to[first[(from[i].key >> shift) & (buckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != lines) std::copy(from, from + n, lines);
}

// Lines that all have good keys, in stable ascending order. A log that earlier runs sorted stays
// sorted but for the lines this run added at its end: those are sorted alone and merged in.
void sort_good_lines(std::vector<StoredLine>& lines) {
    const auto by_key = [](const StoredLine& a, const StoredLine& b) { return a.key < b.key; };
    const auto unsorted = std::is_sorted_until(lines.begin(), lines.end(), by_key);
    if (unsorted == lines.end()) return;
    const auto sorted = static_cast<std::size_t>(unsorted - lines.begin());
    const std::size_t tail = lines.size() - sorted;
    std::vector<StoredLine> scratch(tail);
    if (sorted < tail) {
        scratch.resize(lines.size());
        radix_sort(lines.data(), lines.size(), scratch.data());
        return;
    }
    radix_sort(lines.data() + sorted, tail, scratch.data());
    // Merge from the back: a line of the sorted part stays before a later line with its key.
    std::copy(unsorted, lines.end(), scratch.begin());
    std::size_t a = sorted, b = tail, out = lines.size();
    while (b > 0) {
        if (a > 0 && lines[a - 1].key > scratch[b - 1].key) {
            lines[--out] = lines[--a];
        } else {
            lines[--out] = scratch[--b];
        }
    }
}

}  // namespace

void order_lines(LineStore& store, const std::function<void(int)>& report) {
    std::vector<StoredLine>& lines = store.lines();
    try {
        if (store.failed_keys().empty()) {
            sort_good_lines(lines);
            return;
        }
        // Failing keys are rare: their exchanges are worked out on the general path.
        std::vector<SortKey> keys(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) keys[i].value = value_of(lines[i].key);
        for (const LineStore::FailedKey& failed : store.failed_keys()) {
            keys[failed.index] = SortKey{0, failed.error};
        }
        const std::vector<std::uint32_t> order = exchange_order(keys, report);
        std::vector<StoredLine> ordered(lines.size());
        for (std::size_t i = 0; i < order.size(); ++i) ordered[i] = lines[order[i]];
        lines.swap(ordered);
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
}

// Why this gives the exchange sort's result:
// - A comparison with a failing line always exchanges. A pass carries one line from left to
//   right; a failing line becomes the carried one only when it stands first as the pass begins,
//   and is then carried to the end of the pass. Every other failing line in the pass's range
//   steps one place left. So the failing lines move the same way whatever the good keys are,
//   and a pass with a failing line in its range always counts as unsorted.
// - Among themselves the good lines go through ordinary exchange passes, each reaching at least
//   as far as an exchange sort of the good lines alone needs. The sort stops only after a pass
//   without exchanges or when the bound falls below 1, and by then the good lines are in
//   stable ascending order.
std::vector<std::uint32_t> exchange_order(const std::vector<SortKey>& keys,
                                          const std::function<void(int)>& report) {
    const long n = static_cast<long>(keys.size());
    std::vector<FailingLine> failing;
    for (long i = 0; i < n; ++i) {
        const SortKey& key = keys[static_cast<std::size_t>(i)];
        if (key.error != 0) failing.push_back({i + 1, key.error, static_cast<std::uint32_t>(i)});
    }
    std::vector<std::uint32_t> good = sorted_good_lines(keys);
    if (failing.empty()) return good;

    // The passes in which a failing line is within reach, pass by pass. `failing` stays sorted
    // by position.
    for (long bound = n - 1; bound >= 1; --bound) {
        const long last = bound + 1;  // the pass compares positions up to (bound, bound + 1)
        const auto in_range_end =
            std::find_if(failing.begin(), failing.end(),
                         [last](const FailingLine& f) { return f.position > last; });
        if (in_range_end == failing.begin()) break;  // no failing line in reach: sorted passes
        if (failing.front().position == 1) {
            // The first line is carried to the end; every comparison of the pass involves it.
            const FailingLine carried = failing.front();
            long at = 1;
            for (auto f = failing.begin() + 1; f != in_range_end; ++f) {
                for (; at + 1 < f->position; ++at) report(carried.error);
                report(f->error);  // the later line's key fails first
                ++at;
                --f->position;
            }
            for (; at <= bound; ++at) report(carried.error);
            std::rotate(failing.begin(), failing.begin() + 1, in_range_end);
            (in_range_end - 1)->position = last;
        } else {
            for (auto f = failing.begin(); f != in_range_end; ++f) {
                report(f->error);
                --f->position;
            }
        }
    }

    std::vector<std::uint32_t> order(static_cast<std::size_t>(n));
    std::vector<bool> taken(static_cast<std::size_t>(n), false);
    for (const FailingLine& f : failing) {
        order[static_cast<std::size_t>(f.position - 1)] = f.line;
        taken[static_cast<std::size_t>(f.position - 1)] = true;
    }
    std::size_t next_good = 0;
    for (long p = 0; p < n; ++p) {
        if (!taken[static_cast<std::size_t>(p)])
            order[static_cast<std::size_t>(p)] = good[next_good++];
    }
    return order;
}

}  // namespace quendril
