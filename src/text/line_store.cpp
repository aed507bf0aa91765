#include "text/line_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "errors/run_error.hpp"
#include "platform/memory.hpp"
#include "text/numeric.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

namespace {

bool ignored_in_number(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of a key that is a plain whole number of at most 15 significant digits (blanks
// inside it ignored, as the full reading does) followed by nothing that goes on with it or
// marks its type: exact in a double, and what the full reading gives. False for anything else.
bool plain_whole_number(std::string_view text, double& value) {
    std::size_t at = 0;
    while (at < text.size() && ignored_in_number(text[at])) ++at;
    if (at == text.size() || text[at] < '0' || text[at] > '9') return false;
    std::uint64_t number = 0;
    int significant = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c >= '0' && c <= '9') {
            if (number != 0 || c != '0') ++significant;
            if (significant > 15) return false;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (!ignored_in_number(c)) {
            break;
        }
    }
    if (at < text.size()) {
        switch (text[at]) {
            case '.':  // a fraction
            case 'E':  // an exponent
            case 'e':
            case 'D':
            case 'd':
            case '%':  // a type mark with its own range
            case '&':
                return false;
            default:
                break;
        }
    }
    value = static_cast<double>(number);
    return true;
}

}  // namespace

int line_key(std::string_view line, double& value) noexcept {
    // The slot's characters 3 to 95: a shorter line's blank fill adds nothing to a number, so
    // the line's own characters up to the 95th give the same value.
    const std::string_view text =
        line.size() > 2 ? line.substr(2, static_cast<std::size_t>(line_slot_width - 2))
                        : std::string_view();
    // Most keys are call numbers: those are read at once, the rest by the full rules.
    if (plain_whole_number(text, value)) return 0;
    const int error = numeric_value(text, value);
    if (error != 0) value = 0;
    return error;
}

LineStore::~LineStore() {
    clear();
}

void LineStore::clear() noexcept {
    for (const Mapping& mapping : mappings_) release_zeroed_block(mapping.base, mapping.bytes);
    mappings_.clear();
    blocks_.clear();
    used_in_last_ = 0;
    room_offset_ = 0;
    StoredLines().swap(lines_);
    StoredLines().swap(scratch_);
    std::vector<FailedKey>().swap(failed_);
}

void LineStore::take_mapping(char* base, std::size_t bytes) {
    try {
        mappings_.push_back({base, bytes});
    } catch (const std::bad_alloc&) {
        release_zeroed_block(base, bytes);
        raise_error(err::out_of_memory);
    }
}

char* LineStore::room_for(std::size_t length, std::uint64_t& offset) {
    // An empty line takes a byte too, so that its offset lies inside a block (after a room
    // for a log, the last block counts as full).
    length = std::max<std::size_t>(length, 1);
    if (blocks_.empty() || used_in_last_ + length > block_bytes) {
        try {
            blocks_.reserve(blocks_.size() + 1);
        } catch (const std::bad_alloc&) {
            raise_error(err::out_of_memory);
        }
        void* block = allocate_zeroed_block(block_bytes, store_pages);
        if (block == nullptr) raise_error(err::out_of_memory);
        take_mapping(static_cast<char*>(block), block_bytes);
        blocks_.push_back(static_cast<char*>(block));
        used_in_last_ = 0;
    }
    offset = (blocks_.size() - 1) * block_bytes + used_in_last_;
    char* room = blocks_.back() + used_in_last_;
    used_in_last_ += length;
    return room;
}

void LineStore::add(std::string_view line) {
    if (line.size() > static_cast<std::size_t>(max_text_length)) {
        raise_error(err::illegal_function_call);
    }
    StoredLine stored;
    double value = 0;
    const int error = line_key(line, value);
    stored.key = ordered_key(value);
    // Room for both records first, so that a line is either in whole or not at all.
    try {
        if (lines_.size() == lines_.capacity())
            lines_.reserve(std::max<std::size_t>(4096, 2 * lines_.size()));
        if (error != 0 && failed_.size() == failed_.capacity()) {
            failed_.reserve(std::max<std::size_t>(16, 2 * failed_.size()));
        }
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
    std::uint64_t offset = 0;
    char* room = room_for(line.size(), offset);
    std::memcpy(room, line.data(), line.size());
    stored.place = offset << length_bits | line.size();
    if (error != 0) failed_.push_back({lines_.size(), error});
    lines_.push_back(stored);
}

void LineStore::append(LineStore&& other) {
    if (other.lines_.empty()) return;
    if (lines_.empty() && blocks_.empty() && failed_.empty()) {
        // Nothing of its own yet: it takes the other store as it is.
        mappings_.swap(other.mappings_);
        blocks_.swap(other.blocks_);
        lines_.swap(other.lines_);
        failed_.swap(other.failed_);
        used_in_last_ = std::exchange(other.used_in_last_, 0);
        other.clear();
        return;
    }
    try {
        lines_.reserve(lines_.size() + other.lines_.size());
        failed_.reserve(failed_.size() + other.failed_.size());
        blocks_.reserve(blocks_.size() + other.blocks_.size());
        mappings_.reserve(mappings_.size() + other.mappings_.size());
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory);
    }
    // The other store's blocks come after this one's, so their offsets move by whole blocks;
    // what is left of this store's last block stays unused.
    const std::uint64_t shift = static_cast<std::uint64_t>(blocks_.size()) * block_bytes;
    for (const FailedKey& failed : other.failed_) {
        failed_.push_back({lines_.size() + failed.index, failed.error});
    }
    for (StoredLine line : other.lines_) {
        line.place += shift << length_bits;
        lines_.push_back(line);
    }
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    mappings_.insert(mappings_.end(), other.mappings_.begin(), other.mappings_.end());
    used_in_last_ = other.used_in_last_;
    other.blocks_.clear();
    other.mappings_.clear();
    other.lines_.clear();
    other.failed_.clear();
    other.used_in_last_ = 0;
}

std::string_view LineStore::bytes(const StoredLine& line) const {
    const std::uint64_t offset = line.place >> length_bits;
    return std::string_view(blocks_[offset / block_bytes] + offset % block_bytes,
                            static_cast<std::size_t>(line.place & length_mask));
}

std::size_t LineStore::bytes_held() const {
    std::size_t held = 0;
    for (const Mapping& mapping : mappings_) held += mapping.bytes;
    return held;
}

namespace {

constexpr std::size_t slot_width = static_cast<std::size_t>(line_slot_width);

// A line as a slot gives it back: filled out to the slot's width, or whole but for the line
// feeds it ends in (the reader would take the CR after them into the line).
std::string_view written_text(std::string_view text) {
    if (text.size() < slot_width) return text;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

}  // namespace

std::size_t slot_lines_bound(const StoredLine* lines, std::size_t count) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) size += slot_line_bound(LineStore::length_of(lines[i]));
    return size;
}

std::size_t fill_slot_lines(const LineStore& store, const StoredLine* lines, std::size_t count,
                            char* out) {
    char* const start = out;
    constexpr std::size_t look_ahead = 32;
    for (std::size_t i = 0; i < count; ++i) {
        // The lines come in sorted order, from all over the store: ask early for the cache
        // lines that a line of up to a slot's width may touch (three for 95 bytes).
        if (i + look_ahead < count) {
            const char* ahead = store.bytes(lines[i + look_ahead]).data();
            prefetch_for_reading(ahead);
            prefetch_for_reading(ahead + 63);
            prefetch_for_reading(ahead + slot_width - 1);
        }
        out = fill_slot_line(store.bytes(lines[i]), out);
    }
    return static_cast<std::size_t>(out - start);
}

char* fill_slot_line(std::string_view text, char* out) {
    if (text.size() < slot_width) {
        // Blanks of a fixed width first, which the compiler writes without a call.
        std::memset(out, ' ', slot_width);
        std::memcpy(out, text.data(), text.size());
        out += slot_width;
    } else {
        const std::string_view whole = written_text(text);
        std::memcpy(out, whole.data(), whole.size());
        out += whole.size();
    }
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

}  // namespace quendril
