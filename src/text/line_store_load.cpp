// A log read whole into the store: its lines worked out where they lie, on several threads.
// The line rules are the channels' line reader's (files/channels.cpp); the tests hold the two
// together.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "errors/run_error.hpp"
#include "platform/work_threads.hpp"
#include "text/line_store.hpp"

namespace quendril {

namespace {

constexpr char carriage_return = '\r';
constexpr char line_feed = '\n';
constexpr char end_of_data = '\x1a';

constexpr bool is_line_special(char c) {
    return c == carriage_return || c == line_feed || c == '\0' || c == end_of_data;
}

// The first byte at or after `from` that is CR, LF, NUL or 0x1A, else end. All four lie below
// 0x20, so eight bytes at a time are passed over while none of them is below it.
std::size_t skip_ordinary(const char* data, std::size_t from, std::size_t end) {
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
ScannedLine scan_line(const char* data, std::size_t at, std::size_t end) {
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
            case end_of_data:
                return line;
            case '\0':
                ++line.nuls;
                ++p;
                break;
            case line_feed:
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
                if (data[p] == line_feed) ++p;
                line.whole = true;
                line.next = p;
                return line;
        }
        if (length >= refused_line_length) return line;
    }
}

// The first line start past the first byte at or after `from` that can only be part of a line
// (none of CR, LF, NUL and 0x1A): after such a byte the reader is inside a line, not after an
// LF, whatever came before, so the next line end is found from there. end when the bytes give
// none (a 0x1A first, or no line end whose next byte is known).
std::size_t next_sure_line_start(const char* data, std::size_t from, std::size_t end) {
    std::size_t p = from;
    while (p < end && is_line_special(data[p])) {
        if (data[p] == end_of_data) return end;
        ++p;
    }
    bool after_line_feed = false;
    for (; p < end; ++p) {
        switch (data[p]) {
            case end_of_data:
                return end;
            case '\0':
                break;
            case line_feed:
                after_line_feed = true;
                break;
            case carriage_return:
                if (after_line_feed) {
                    after_line_feed = false;
                    break;
                }
                if (p + 1 == end) return end;
                return data[p + 1] == line_feed ? p + 2 : p + 1;
            default:
                after_line_feed = false;
                break;
        }
    }
    return end;
}

// The CR bytes of data[from, to): no piece has more lines than that.
std::size_t carriage_returns(const char* data, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    std::size_t at = from;
    for (; at + 64 <= to; at += 64) {
        // Counted in a byte per block of 64, which the compiler does 16 or 32 bytes at a time.
        unsigned char block = 0;
        for (std::size_t k = 0; k < 64; ++k) {
            block = static_cast<unsigned char>(block + (data[at + k] == carriage_return));
        }
        count += block;
    }
    for (; at < to; ++at) count += data[at] == carriage_return ? 1 : 0;
    return count;
}

// One piece of the bytes and what its lines came to.
struct LoadPiece {
    std::size_t begin = 0;  // the first line start of the piece
    std::size_t end = 0;    // the first line start of the next piece
    std::size_t first = 0;  // its first record in the table
    std::size_t taken = 0;  // records written
    bool stopped = false;   // the reader must go on at stop
    std::size_t stop = 0;
    std::vector<LineStore::FailedKey> failed;  // by index within the piece
};

}  // namespace

char* LineStore::log_room(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    const std::size_t spans = (bytes + block_bytes - 1) / block_bytes;
    try {
        mappings_.reserve(mappings_.size() + 1);
        blocks_.reserve(blocks_.size() + spans);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* room = static_cast<char*>(allocate_zeroed_block(bytes, store_pages));
    if (room == nullptr) return nullptr;
    mappings_.push_back({room, bytes});
    room_offset_ = blocks_.size() * block_bytes;
    for (std::size_t i = 0; i < spans; ++i) blocks_.push_back(room + i * block_bytes);
    // A line added later goes into a block of its own, after the room.
    used_in_last_ = block_bytes;
    return room;
}

std::size_t LineStore::take_log_lines(std::size_t filled, WorkCrew& crew, int threads,
                                      std::size_t spare) {
    if (filled == 0) return 0;
    char* const data = blocks_[room_offset_ / block_bytes];
    const int parts = std::clamp(std::min(threads, crew.size()), 1, max_work_threads);
    std::vector<LoadPiece> pieces(static_cast<std::size_t>(parts));
    const auto run_parts = [&](const auto& work) {
        if (parts == 1) {
            work(0);
            return;
        }
        crew.run([&](int index) {
            if (index < parts) work(index);
        });
    };
    // Each piece starts at a line start it can be sure of without the bytes before it, and
    // ends where the next one starts; the lines of a piece are at most its CRs.
    run_parts([&](int index) {
        LoadPiece& piece = pieces[static_cast<std::size_t>(index)];
        piece.begin =
            index == 0 ? 0 : next_sure_line_start(data, part_begin(filled, parts, index), filled);
        piece.end = index + 1 == parts
                        ? filled
                        : next_sure_line_start(data, part_begin(filled, parts, index + 1), filled);
        piece.taken = piece.end > piece.begin ? carriage_returns(data, piece.begin, piece.end) : 0;
    });
    const std::size_t before = lines_.size();
    std::size_t bound = 0;
    for (LoadPiece& piece : pieces) {
        piece.first = before + bound;
        bound += piece.taken;
    }
    try {
        lines_.reserve(before + bound + spare);
        lines_.resize(before + bound);
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
    const auto take_piece = [&](int index) {
        LoadPiece& piece = pieces[static_cast<std::size_t>(index)];
        StoredLine* out = lines_.data() + piece.first;
        const std::size_t most = piece.taken;
        piece.taken = 0;
        std::size_t at = piece.begin;
        while (at < piece.end) {
            const ScannedLine line = scan_line(data, at, filled);
            // A line that would end past the next piece's start cannot be: the reader goes
            // on from here rather than trust it.
            if (!line.whole || line.next > piece.end || piece.taken == most) {
                piece.stopped = true;
                piece.stop = at;
                return;
            }
            std::size_t length = line.end - at;
            if (line.nuls != 0) {
                // The reader leaves NULs out: the other bytes move up in place.
                char* kept = data + at;
                for (std::size_t i = at; i < line.end; ++i) {
                    if (data[i] != '\0') *kept++ = data[i];
                }
                length -= line.nuls;
            }
            const std::string_view text(data + at, length);
            double value = 0;
            const int error = line_key(text, value);
            if (error != 0) piece.failed.push_back({piece.taken, error});
            out[piece.taken].key = ordered_key(value);
            out[piece.taken].place = (room_offset_ + at) << length_bits | length;
            ++piece.taken;
            at = line.next;
        }
        // The last piece runs to the end of the bytes: the reader goes on there.
        piece.stopped = index + 1 == parts;
        piece.stop = at;
    };
    try {
        run_parts(take_piece);
    } catch (const std::bad_alloc&) {
        lines_.resize(before);
        raise_error(err::out_of_memory);
    }
    // The pieces in order, closed up, as far as the first one that stopped.
    std::size_t failures = 0;
    for (const LoadPiece& piece : pieces) failures += piece.failed.size();
    try {
        failed_.reserve(failed_.size() + failures);
    } catch (const std::bad_alloc&) {
        lines_.resize(before);
        raise_error(err::out_of_memory);
    }
    std::size_t next = before;
    std::size_t resume = filled;
    for (const LoadPiece& piece : pieces) {
        if (next != piece.first && piece.taken != 0) {
            std::memmove(lines_.data() + next, lines_.data() + piece.first,
                         piece.taken * sizeof(StoredLine));
        }
        for (const FailedKey& failed : piece.failed) {
            failed_.push_back({next + failed.index, failed.error});
        }
        next += piece.taken;
        if (piece.stopped) {
            resume = piece.stop;
            break;
        }
    }
    lines_.resize(next);
    return resume;
}

}  // namespace quendril
