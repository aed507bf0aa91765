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

// A write of a zero to each page takes it as the first write of the bytes would.
void prepare_for_writing(void* start, std::size_t bytes) {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    auto* bytes_at = static_cast<volatile char*>(start);
    for (std::size_t at = 0; at < bytes; at = (at / page + 1) * page) bytes_at[at] = 0;
}

}  // namespace quendril
