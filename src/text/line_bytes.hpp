#pragma once
// The channels' line rules on bytes in memory, which the line reader, the load of a log read
// whole and the rewrite of a log in order share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendril {

// A line of this many bytes or more is one that a line reader refuses.
inline constexpr std::size_t refused_line_length = 32767;

inline constexpr char line_carriage_return = '\r';
inline constexpr char line_line_feed = '\n';
inline constexpr char line_end_of_data = '\x1a';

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

// One line read from a line start, or why it was not.
struct ScannedLine {
    bool whole = false;    // false: the reader must read this line itself
    std::size_t end = 0;   // the CR that ends it
    std::size_t next = 0;  // where the next line starts
    std::size_t nuls = 0;  // NULs among its bytes, which the reader leaves out
};

// The line that starts at `at`, as the reader reads it from the bytes up to end.
inline ScannedLine scan_line(const char* data, std::size_t at, std::size_t end) {
    ScannedLine line;
    std::size_t length = 0;
    bool after_line_feed = false;
    std::size_t p = at;
    for (;;) {
        const std::size_t run = skip_ordinary(data, p, end);
        if (run > p) {
            length += run - p;
            after_line_feed = false;
            p = run;
        }
        if (length >= refused_line_length || p == end) return line;
        switch (data[p]) {
            case line_end_of_data:
                return line;
            case '\0':
                ++line.nuls;
                ++p;
                break;
            case line_line_feed:
                ++length;
                after_line_feed = true;
                ++p;
                break;
            default:  // carriage return
                if (after_line_feed) {
                    // CR right after LF is part of the line.
                    ++length;
                    after_line_feed = false;
                    ++p;
                    break;
                }
                line.end = p++;
                // Whether an LF goes with the CR is not known before the next byte is.
                if (p == end) return line;
                if (data[p] == line_line_feed) ++p;
                line.whole = true;
                line.next = p;
                return line;
        }
        if (length >= refused_line_length) return line;
    }
}

// Where next_sure_line_start found nothing: the bytes at hand end first, or a 0x1A does.
inline constexpr std::size_t not_yet = static_cast<std::size_t>(-1);
inline constexpr std::size_t never = static_cast<std::size_t>(-2);

// The first line start past the first byte at or after `from` that can only be part of a line
// (none of CR, LF, NUL and 0x1A): after such a byte the reader is inside a line, not after an
// LF, whatever came before, so the next line end is found from there. not_yet when the bytes up
// to end do not tell, never when a 0x1A comes first (the data ends there).
inline std::size_t next_sure_line_start(const char* data, std::size_t from, std::size_t end) {
    std::size_t p = from;
    while (p < end && is_line_special(data[p])) {
        if (data[p] == line_end_of_data) return never;
        ++p;
    }
    bool after_line_feed = false;
    for (; p < end; ++p) {
        switch (data[p]) {
            case line_end_of_data:
                return never;
            case '\0':
                break;
            case line_line_feed:
                after_line_feed = true;
                break;
            case line_carriage_return:
                if (after_line_feed) {
                    after_line_feed = false;
                    break;
                }
                if (p + 1 == end) return not_yet;
                return data[p + 1] == line_line_feed ? p + 2 : p + 1;
            default:
                after_line_feed = false;
                break;
        }
    }
    return not_yet;
}

// Where the whole lines of data[0, size) end, from a line start at 0: past the last line that
// surely ends among them (see next_sure_line_start), looked for from near the end; not_yet when
// none is seen to end there, never when a 0x1A comes first.
inline std::size_t whole_lines_end(const char* data, std::size_t size) {
    for (std::size_t look_back = 4096;; look_back *= 2) {
        const std::size_t from = size > look_back ? size - look_back : 0;
        const std::size_t start = next_sure_line_start(data, from, size);
        if (start == never) return never;
        if (start != not_yet) {
            std::size_t at = start;
            for (ScannedLine line = scan_line(data, at, size); line.whole;
                 line = scan_line(data, at, size)) {
                at = line.next;
            }
            return at;
        }
        if (from == 0) return not_yet;
    }
}

}  // namespace quendril
