#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendril {

// The bytes that end a run of ordinary line bytes: CR, LF, NUL and the end-of-data mark 0x1A.
constexpr bool is_line_special(char c) {
    return c == '\r' || c == '\n' || c == '\0' || c == '\x1a';
}

// The first byte at or after `from` that is CR, LF, NUL or 0x1A, else end. All four lie below
// 0x20, so eight bytes at a time are passed over while none of them is below it; a tab or
// another such byte is then looked at alone, and the search goes on.
inline std::size_t skip_ordinary(const char* data, std::size_t from, std::size_t end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto any_below_blank = [](std::uint64_t v) { return (v - ones * 0x20) & ~v & highs; };
    for (;;) {
        while (from + 8 <= end) {
            std::uint64_t word;
            std::memcpy(&word, data + from, sizeof word);
            if (any_below_blank(word) != 0) break;
            from += 8;
        }
        const std::size_t stop = std::min(end, from + 8);
        for (; from < stop; ++from) {
            if (is_line_special(data[from])) return from;
        }
        if (from >= end) return end;
    }
}

}  // namespace quendril
