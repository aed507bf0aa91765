#pragma once
// Fixed-width text areas, the 95-character line slot and the table of slots that both log
// phases hold their lines in.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/text.hpp"

namespace quendril {

inline constexpr int line_slot_width = 95;

// A text area of a fixed width inside some larger storage; its value is always all its bytes.
class FixedText {
  public:
    FixedText(char* data, int width) : data_(data), width_(width) {}
    char* data() const { return data_; }
    int width() const { return width_; }

  private:
    char* data_;
    int width_;
};

struct LineSlot {
    std::array<char, line_slot_width> bytes{};
};

// The slot seen as a fixed-width area.
inline FixedText fixed_view(LineSlot& slot) {
    return FixedText(slot.bytes.data(), line_slot_width);
}

// Copies the first min(len, width) bytes of text into the area and fills the rest with blanks.
void store_fixed(FixedText area, std::string_view text);

// All of the area's bytes as a text, fill and NUL bytes included.
Text fetch_fixed(const FixedText& area);

// The table of line slots, indexed from 1. It starts with 500 slots, every byte NUL. The split
// never goes past slot 500; the net-call ordering grows the table for a longer NETCALLS.LST.
// The characters of a line beyond its 95th are kept beside its slot, so long lines come back
// whole.
class SlotTable {
  public:
    static constexpr int split_slots = 500;

    SlotTable();

    int size() const { return size_; }
    // Slot index 1..size(); unchecked, like the table it stands for.
    LineSlot& operator[](int index) { return slot(index - 1); }
    const LineSlot& operator[](int index) const {
        return const_cast<SlotTable*>(this)->slot(index - 1);
    }

    // Makes room for at least `count` slots (new ones all NUL); raises 7 when memory runs out.
    void reserve_slots(int count);

    // The characters of the line in slot `index` beyond its 95th ("" for a line that fits).
    std::string_view overflow(int index) const;
    void set_overflow(int index, std::string_view tail);

  private:
    // Slots live in fixed chunks that never move, so growing the table copies nothing, and a
    // new chunk comes from zeroed memory that is touched only when a line is stored.
    static constexpr int chunk_bits = 16;
    static constexpr int chunk_slots = 1 << chunk_bits;
    struct FreeChunk {
        void operator()(LineSlot* chunk) const;
    };
    static constexpr std::size_t chunk_bytes = sizeof(LineSlot) * chunk_slots;
    using Chunk = std::unique_ptr<LineSlot[], FreeChunk>;

    LineSlot& slot(int zero_based) {
        return chunks_[static_cast<std::size_t>(zero_based >> chunk_bits)]
                      [zero_based & (chunk_slots - 1)];
    }

    std::vector<Chunk> chunks_;
    int size_ = 0;
    std::unordered_map<int, std::string> overflow_;
};

// Stores a whole log line in slot `index`: its first 95 characters by the slot rule, the rest
// beside the slot. Raises 7 when memory runs out.
void store_line(SlotTable& table, int index, std::string_view line);

// The whole line slot `index` holds as it goes back into a log: all 95 characters, then what a
// long line held beyond them. Reuses out's storage.
void slot_line(const SlotTable& table, int index, std::string& out);

}  // namespace quendril
