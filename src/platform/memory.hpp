#pragma once
// Large blocks of memory for tables that grow with a log.

#include <cstddef>

namespace quendril {

enum class PageSize {
    Large,     // large pages where the host offers them: a block whose bytes are all written
    Ordinary,  // a block written a little at a time, where a large page is cleared for a few bytes
};

// A block of at least `bytes` zero bytes, or nullptr when the host has no memory for it. Its
// pages are touched only when written.
void* allocate_zeroed_block(std::size_t bytes, PageSize pages = PageSize::Large);

// Gives back a block from allocate_zeroed_block, with the same size.
void release_zeroed_block(void* block, std::size_t bytes);

// Has the host give the pages of bytes [start, start + bytes) now, as a first write would, so
// that the writes into them later do not stop for it; the bytes keep what they hold. A hint: it
// does nothing where the host has no such call.
void prepare_for_writing(void* start, std::size_t bytes);

}  // namespace quendril

namespace quendril {

// Asks the processor to start fetching the memory at address, which is about to be read; a
// hint only.
inline void prefetch_for_reading(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

}  // namespace quendril
