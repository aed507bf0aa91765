#pragma once
// Large blocks of memory for tables that grow with a log.

#include <cstddef>

namespace quendril {

// A block of at least `bytes` zero bytes, or nullptr when the host has no memory for it. Its
// pages are touched only when written, in large pages where the host offers them.
void* allocate_zeroed_block(std::size_t bytes);

// Gives back a block from allocate_zeroed_block, with the same size.
void release_zeroed_block(void* block, std::size_t bytes);

}  // namespace quendril
