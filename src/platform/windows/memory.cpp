#include "platform/memory.hpp"

#include "platform/windows/win32.hpp"

namespace quendril {

// Committed pages of VirtualAlloc are zero and get memory only when first touched. Large pages
// need a privilege that an operator's account does not hold, so every block is in ordinary
// pages.
void* allocate_zeroed_block(std::size_t bytes, PageSize) {
    if (bytes == 0) bytes = 1;
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_zeroed_block(void* block, std::size_t) {
    if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

// Windows has no call that takes the pages without writing them: the writes take them.
void prepare_for_writing(void*, std::size_t) {}

}  // namespace quendril
