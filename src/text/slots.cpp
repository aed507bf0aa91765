/*
 * Keeps a line in two parts: store_fixed fills the 95-byte slot, cutting or padding with blanks,
 * and set_overflow holds any tail in a map keyed by slot index. slot_line joins the two again.
 * Indexing is unchecked, so reserve_slots must have covered an index before it is used.
 */
#include "text/slots.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "errors/run_error.hpp"
#include "platform/memory.hpp"

namespace quendril {

void store_fixed(FixedText area, std::string_view text) {
    const std::size_t width = static_cast<std::size_t>(area.width());
    const std::size_t copied = std::min(text.size(), width);
    std::memcpy(area.data(), text.data(), copied);
    std::memset(area.data() + copied, ' ', width - copied);
}

Text fetch_fixed(const FixedText& area) {
    return Text(std::string_view(area.data(), static_cast<std::size_t>(area.width())));
}

// Chunks are blocks of zero bytes: a slot must be plain bytes.
static_assert(std::is_trivially_copyable_v<LineSlot> && sizeof(LineSlot) == line_slot_width);

void SlotTable::FreeChunk::operator()(LineSlot* chunk) const {
    release_zeroed_block(chunk, chunk_bytes);
}

SlotTable::SlotTable() {
    // Asking for 500 slots allocates one whole chunk, so size() is 65536 from the start.
    reserve_slots(split_slots);
}

void SlotTable::reserve_slots(int count) {
    try {
        while (size_ < count) {
            void* memory = allocate_zeroed_block(chunk_bytes);
            // The block allocator reports failure by null while the vector's growth throws, so
            // both ways are turned into the same run error.
            if (memory == nullptr) raise_error(err::out_of_memory);
            chunks_.emplace_back(static_cast<LineSlot*>(memory));
            size_ += chunk_slots;
        }
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
}

std::string_view SlotTable::overflow(int index) const {
    if (overflow_.empty()) return {};
    auto found = overflow_.find(index);
    return found == overflow_.end() ? std::string_view() : std::string_view(found->second);
}

void SlotTable::set_overflow(int index, std::string_view tail) {
    if (tail.empty()) {
        if (!overflow_.empty()) overflow_.erase(index);
        return;
    }
    try {
        overflow_[index].assign(tail);
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
}

void store_line(SlotTable& table, int index, std::string_view line) {
    store_fixed(fixed_view(table[index]), line);
    const std::size_t width = static_cast<std::size_t>(line_slot_width);
    // Called for short lines too, because the empty tail erases what a longer line left under this
    // index. A 100-byte line puts 5 bytes here, a 95-byte line none.
    table.set_overflow(index, line.size() > width ? line.substr(width) : std::string_view());
}

void slot_line(const SlotTable& table, int index, std::string& out) {
    out.assign(table[index].bytes.data(), table[index].bytes.size());
    out.append(table.overflow(index));
}

}  // namespace quendril
