#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quendril {

namespace {
constexpr std::size_t large_page = std::size_t{2} << 20;

// The block sits on a large-page boundary inside a mapping one large page longer; the mapping
// starts at most that far before it.
std::size_t mapping_length(std::size_t bytes) {
    return bytes + large_page;
}
}  // namespace

void* allocate_zeroed_block(std::size_t bytes, PageSize pages) {
    if (pages == PageSize::Ordinary) {
        void* block =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }
    void* mapping = ::mmap(nullptr, mapping_length(bytes), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + large_page - 1) & ~(large_page - 1);
    // The unused ends go back at once; what is left is the block itself.
    if (aligned > start) ::munmap(mapping, aligned - start);
    const std::uintptr_t end = start + mapping_length(bytes);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t block_end = (aligned + bytes + page - 1) / page * page;
    if (end > block_end) ::munmap(reinterpret_cast<void*>(block_end), end - block_end);
#if defined(MADV_HUGEPAGE)
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void release_zeroed_block(void* block, std::size_t bytes) {
    if (block != nullptr) ::munmap(block, bytes);
}

void prepare_for_writing(void* start, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    if (bytes == 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(start) / page * page;
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(start) + bytes;
    // All the pages in one call, cheaper than a fault for each; a host too old for it leaves
    // them to the writes.
    static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE));
#else
    static_cast<void>(start);
    static_cast<void>(bytes);
#endif
}

}  // namespace quendril
