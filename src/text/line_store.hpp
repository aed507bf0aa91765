#pragma once
// The net-call log held once: the bytes of each line as read, in blocks that never move, and
// one small record per line of its sort key and of where its bytes are. A line is filled out
// to 95 characters only as it is written.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/memory.hpp"
#include "text/line_bytes.hpp"
#include "text/slots.hpp"

namespace quendril {

class WorkCrew;

// One line of the store: its key as a number that orders as the key's value does, and where its
// bytes stand. Left unset when made without a value: tables of them are written before read.
struct StoredLine {
    std::uint64_t key;
    std::uint64_t place;  // offset in the store << 16 | length
};

// The pages of the lines added one at a time, and of a log read whole and of the large tables:
// every byte of those is written, and the host gives large pages for them faster than the
// first touch of as many ordinary ones (measured with bench/: a whole sort run takes half the
// time, on cold memory too).
inline constexpr PageSize store_pages = PageSize::Ordinary;
inline constexpr PageSize log_pages = PageSize::Large;
inline constexpr std::size_t large_table_bytes = std::size_t{2} << 20;

// Gives the tables of the store and of its ordering their cells without clearing them: every
// cell is written before it is read. A table of large_table_bytes or more has a block of its own.
template <class T>
struct TableAllocator : std::allocator<T> {
    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) {}  // NOLINT: converting, as allocators are
    template <class U>
    struct rebind {
        using other = TableAllocator<U>;
    };
    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        if (count * sizeof(T) < large_table_bytes) return std::allocator<T>::allocate(count);
        void* block = allocate_zeroed_block(count * sizeof(T), log_pages);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* cells, std::size_t count) {
        if (count * sizeof(T) < large_table_bytes) {
            std::allocator<T>::deallocate(cells, count);
        } else {
            release_zeroed_block(cells, count * sizeof(T));
        }
    }
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* cell, Args&&... args) {
        ::new (static_cast<void*>(cell)) U(static_cast<Args&&>(args)...);
    }
};

using StoredLines = std::vector<StoredLine, TableAllocator<StoredLine>>;

// A 64-bit number that orders as the double does (both zeros give the same number).
inline std::uint64_t ordered_key(double value) {
    if (value == 0) value = 0;  // -0 and +0 are equal keys
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The value a key number stands for (the inverse of ordered_key).
inline double key_value(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// The sort key of a line as the net-call ordering sees it: the value of its characters 3 to 95,
// the blank fill of a shorter line included; 0 and the error (6 or 13) when working it out
// fails. Allocates nothing.
int line_key(std::string_view line, double& value) noexcept;

class LineStore {
  public:
    LineStore() = default;
    ~LineStore();
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;

    // Adds a line of at most 32767 bytes with its key worked out now. Raises 7 when memory runs
    // out.
    void add(std::string_view line);

    // Lets every line go, and the memory with them.
    void clear() noexcept;

    // Takes every line of other after this store's lines, with its key, without copying its
    // bytes; other is left empty. Raises 7 when memory runs out (both stores then as they were).
    void append(LineStore&& other);

    // Reads the first `limit` bytes of a log through `read` into memory of the store's own,
    // and takes into the store, after its lines, the lines that a line reader reads from them
    // from a line start at the first byte (the channels' reading: a line ends at a CR that does
    // not follow an LF, NULs left out, with an LF right after the CR; a 0x1A ends the data).
    // Each line keeps its bytes where they were read (a line with NULs moved together in place)
    // and gets its key. The bytes are read in pieces on the calling thread (read is called
    // there alone), and each piece's lines are worked out on a thread of the crew, up to
    // `threads` of them, while the next pieces are read. Stops before a line that it cannot be
    // sure to end as the reader would (the bytes end first, or right after its CR), that reaches
    // 32767 bytes, or at a 0x1A: where the reader must go on, which it gives as an offset from
    // the log's start; 0 when memory for the bytes runs out (nothing taken). Leaves room in the
    // table for `spare` lines more. Raises 7 when memory for the table runs out (the store's
    // lines then as they were).
    using LogReader = std::function<std::size_t(std::size_t offset, char* data, std::size_t size)>;
    std::size_t load_log(std::size_t limit, const LogReader& read, WorkCrew& crew, int threads,
                         std::size_t spare);

    std::size_t size() const { return lines_.size(); }
    std::string_view bytes(const StoredLine& line) const;
    static std::size_t length_of(const StoredLine& line) {
        return static_cast<std::size_t>(line.place & length_mask);
    }
    StoredLines& lines() { return lines_; }
    const StoredLines& lines() const { return lines_; }

    // A table that a load got ready beside the lines', for their sort to scatter into; empty
    // when there is none. The store is left without it.
    StoredLines take_scratch() { return std::move(scratch_); }

    // The lines whose keys failed, by their index in the order they were added, with the error.
    struct FailedKey {
        std::size_t index;
        int error;
    };
    const std::vector<FailedKey>& failed_keys() const { return failed_; }

    // The bytes held for lines, in blocks taken from the host so that freeing gives them back.
    std::size_t bytes_held() const;

  private:
    static constexpr std::size_t block_bytes = std::size_t{16} << 20;
    static constexpr int length_bits = 16;
    static constexpr std::uint64_t length_mask = (std::uint64_t{1} << length_bits) - 1;

    // Memory taken from the host, given back as it was taken.
    struct Mapping {
        char* base;
        std::size_t bytes;
    };

    class LogLoad;
    char* log_room(std::size_t bytes);
    char* room_for(std::size_t length, std::uint64_t& offset);
    void take_mapping(char* base, std::size_t bytes);

    std::vector<Mapping> mappings_;
    // The store's offsets by blocks of block_bytes: a room for a log spans several, in one
    // piece of memory.
    std::vector<char*> blocks_;
    std::size_t used_in_last_ = 0;   // the last block's bytes in use
    std::uint64_t room_offset_ = 0;  // where the room for a log starts in the store
    StoredLines lines_;
    StoredLines scratch_;
    std::vector<FailedKey> failed_;
};

// Writes to `out` the lines as a log's slots give them back when written: each filled out with
// blanks to 95 characters, or whole when it is longer (without the line feeds it ends in), then
// CR LF; gives the bytes written. slot_lines_bound gives, from the records alone, room enough
// for them: the lines' bytes are not read twice.
std::size_t slot_lines_bound(const StoredLine* lines, std::size_t count);
std::size_t fill_slot_lines(const LineStore& store, const StoredLine* lines, std::size_t count,
                            char* out);

// One line written as fill_slot_lines writes each; gives where the next one goes. It takes at
// most slot_line_bound(text.size()) bytes.
char* fill_slot_line(std::string_view text, char* out);
inline std::size_t slot_line_bound(std::size_t length) {
    return std::max(length, static_cast<std::size_t>(line_slot_width)) + 2;
}

}  // namespace quendril
