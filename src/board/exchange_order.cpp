#include "board/exchange_order.hpp"

#include <algorithm>
#include <bit>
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

// How the sort reads the keys of a table: by their bits, or, when every key is a whole number
// from 0 to 2^53, by that number, which takes fewer digits; and the bits that differ from key to
// key, in digits of at most max_digit_bits (few enough buckets for the scattering to stay in
// the caches).
struct KeyDigits {
    bool whole = false;
    int low = 0;  // the lowest bit that differs
    int digits = 0;
    int bits = 0;  // per digit
};

constexpr int max_digit_bits = 11;

// The whole number a key stands for, when its value is one from 0 up to 2^53: worked out from
// the double's bits.
bool whole_number(std::uint64_t key, std::uint64_t& number) {
    if ((key >> 63) == 0) return false;  // below zero
    const std::uint64_t bits = key & ~(std::uint64_t{1} << 63);
    const auto exponent = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    number = 0;
    if (exponent == 0) return fraction == 0;  // zero; the tiny values next to it are none
    if (exponent < 1023 || exponent > 1075) return false;  // below 1, or 2^53 and above
    const int shift = 1075 - exponent;
    const std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
    if ((mantissa & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
    number = mantissa >> shift;
    return true;
}

std::uint64_t sort_bits(std::uint64_t key, bool whole) {
    if (!whole) return key;
    std::uint64_t number = 0;
    whole_number(key, number);
    return number;
}

// What one part of a table says about its keys.
struct KeySurvey {
    bool whole = true;
    std::uint64_t key_and = ~std::uint64_t{0}, key_or = 0;
    std::uint64_t value_and = ~std::uint64_t{0}, value_or = 0;
    std::size_t descent = 0;  // the first line of the part below the one before; n: none
};

// The part [begin, end) of a table of n lines.
KeySurvey survey_keys(const StoredLine* lines, std::size_t begin, std::size_t end, std::size_t n) {
    KeySurvey survey;
    survey.descent = n;
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t key = lines[i].key;
        if (i > 0 && key < lines[i - 1].key && survey.descent == n) survey.descent = i;
        survey.key_and &= key;
        survey.key_or |= key;
        std::uint64_t number = 0;
        if (survey.whole && whole_number(key, number)) {
            survey.value_and &= number;
            survey.value_or |= number;
        } else {
            survey.whole = false;
        }
    }
    return survey;
}

KeyDigits digits_of(const KeySurvey& all) {
    KeyDigits digits;
    digits.whole = all.whole;
    const std::uint64_t differ =
        all.whole ? all.value_and ^ all.value_or : all.key_and ^ all.key_or;
    if (differ == 0) return digits;
    digits.low = std::countr_zero(differ);
    const int width = 64 - std::countl_zero(differ) - digits.low;
    digits.digits = (width + max_digit_bits - 1) / max_digit_bits;
    digits.bits = (width + digits.digits - 1) / digits.digits;
    return digits;
}

// Runs work(part) for parts 0 .. parts - 1, on the crew's threads when there is more than one.
template <class Work>
void run_parts(WorkCrew& crew, int parts, const Work& work) {
    if (parts == 1) {
        work(0);
        return;
    }
    crew.run([&](int index) {
        if (index < parts) work(index);
    });
}

// A stable sort of n records by key, a digit at a time from the lowest, each part of the table
// counted and scattered on a thread of its own; a digit that every key shares is passed over.
// scratch holds n records; true when the sorted records ended there rather than in lines.
bool radix_sort(StoredLine* lines, std::size_t n, StoredLine* scratch, const KeyDigits& digits,
                WorkCrew& crew, int parts) {
    const std::size_t buckets = std::size_t{1} << digits.bits;
    std::vector<std::size_t> counts(static_cast<std::size_t>(parts) * buckets);
    StoredLine* from = lines;
    StoredLine* to = scratch;
    for (int d = 0; d < digits.digits; ++d) {
        const int shift = digits.low + d * digits.bits;
        const auto digit = [&](const StoredLine& line) {
            return static_cast<std::size_t>((sort_bits(line.key, digits.whole) >> shift) &
                                            (buckets - 1));
        };
        run_parts(crew, parts, [&](int part) {
            std::size_t* count = counts.data() + static_cast<std::size_t>(part) * buckets;
            std::fill(count, count + buckets, std::size_t{0});
            const std::size_t end = part_begin(n, parts, part + 1);
            for (std::size_t i = part_begin(n, parts, part); i < end; ++i) ++count[digit(from[i])];
        });
        // Bucket by bucket, and in a bucket part by part: where each part puts its lines.
        std::size_t next = 0;
        bool one_bucket = false;
        for (std::size_t b = 0; b < buckets; ++b) {
            std::size_t in_bucket = 0;
            for (int part = 0; part < parts; ++part) {
                std::size_t& count = counts[static_cast<std::size_t>(part) * buckets + b];
                in_bucket += count;
                next += std::exchange(count, next);
            }
            if (in_bucket == n) one_bucket = true;
        }
        if (one_bucket) continue;
        run_parts(crew, parts, [&](int part) {
            std::size_t* first = counts.data() + static_cast<std::size_t>(part) * buckets;
            const std::size_t end = part_begin(n, parts, part + 1);
            for (std::size_t i = part_begin(n, parts, part); i < end; ++i) {
                to[first[digit(from[i])]++] = from[i];
            }
        });
        std::swap(from, to);
    }
    return from != lines;
}

// How many parts a table of n lines is worked in: one per thread it may use, at most one a line.
int parts_for(std::size_t n, WorkCrew& crew, int threads) {
    const int most = std::clamp(std::min(threads, crew.size()), 1, max_work_threads);
    return static_cast<int>(std::clamp<std::size_t>(n, 1, static_cast<std::size_t>(most)));
}

// Lines that all have good keys, in stable ascending order. A log that earlier runs sorted stays
// sorted but for the lines this run added at its end: those are sorted alone and merged in.
// scratch is room to scatter into, if it has enough.
void sort_good_lines(StoredLines& lines, StoredLines scratch, WorkCrew& crew, int threads) {
    const std::size_t n = lines.size();
    if (n < 2) return;
    const int parts = parts_for(n, crew, threads);
    std::vector<KeySurvey> surveys(static_cast<std::size_t>(parts));
    run_parts(crew, parts, [&](int part) {
        surveys[static_cast<std::size_t>(part)] = survey_keys(
            lines.data(), part_begin(n, parts, part), part_begin(n, parts, part + 1), n);
    });
    KeySurvey all;
    all.descent = n;
    for (const KeySurvey& survey : surveys) {
        all.whole = all.whole && survey.whole;
        all.key_and &= survey.key_and;
        all.key_or |= survey.key_or;
        all.value_and &= survey.value_and;
        all.value_or |= survey.value_or;
        all.descent = std::min(all.descent, survey.descent);
    }
    if (all.descent == n) return;
    const KeyDigits digits = digits_of(all);
    const std::size_t sorted = all.descent;
    const std::size_t tail = n - sorted;
    if (sorted < tail) {
        scratch.resize(n);
        if (radix_sort(lines.data(), n, scratch.data(), digits, crew, parts)) lines.swap(scratch);
        return;
    }
    scratch.resize(tail);
    if (radix_sort(lines.data() + sorted, tail, scratch.data(), digits, crew,
                   parts_for(tail, crew, threads))) {
        std::copy(scratch.begin(), scratch.end(),
                  lines.begin() + static_cast<std::ptrdiff_t>(sorted));
    }
    // Merge from the back: a line of the sorted part stays before a later line with its key.
    std::copy(lines.begin() + static_cast<std::ptrdiff_t>(sorted), lines.end(), scratch.begin());
    std::size_t a = sorted, b = tail, out = n;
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
    WorkCrew alone(1);
    order_lines(store, report, alone, 1);
}

void order_lines(LineStore& store, const std::function<void(int)>& report, WorkCrew& crew,
                 int threads) {
    StoredLines& lines = store.lines();
    try {
        if (store.failed_keys().empty()) {
            sort_good_lines(lines, store.take_scratch(), crew, threads);
            return;
        }
        // Failing keys are rare: their exchanges are worked out on the general path, which
        // needs no room beside the lines' table.
        store.take_scratch();
        std::vector<SortKey> keys(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) keys[i].value = key_value(lines[i].key);
        for (const LineStore::FailedKey& failed : store.failed_keys()) {
            keys[failed.index] = SortKey{0, failed.error};
        }
        const std::vector<std::uint32_t> order = exchange_order(keys, report);
        StoredLines ordered(lines.size());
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
