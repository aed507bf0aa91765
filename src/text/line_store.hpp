#pragma once
// The net-call log held once: the bytes of each line as read, in blocks that never move, and
// one small record per line of its sort key and of where its bytes are. A line is filled out
// to 95 characters only as it is written.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quendril {

// One line of the store: its key as a number that orders as the key's value does, and where its
// bytes stand.
struct StoredLine {
    std::uint64_t key = 0;
    std::uint64_t place = 0;  // offset in the store << 16 | length
};

// A 64-bit number that orders as the double does (both zeros give the same number).
std::uint64_t ordered_key(double value);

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

    // Takes every line of other after this store's lines, with its key, without copying its
    // bytes; other is left empty. Raises 7 when memory runs out (both stores then as they were).
    void append(LineStore&& other);

    std::size_t size() const { return lines_.size(); }
    std::string_view bytes(const StoredLine& line) const;
    std::vector<StoredLine>& lines() { return lines_; }
    const std::vector<StoredLine>& lines() const { return lines_; }

    // The lines whose keys failed, by their index in the order they were added, with the error.
    struct FailedKey {
        std::size_t index;
        int error;
    };
    const std::vector<FailedKey>& failed_keys() const { return failed_; }

    // The bytes held for lines, in blocks taken from the host so that freeing gives them back.
    std::size_t bytes_held() const { return blocks_.size() * block_bytes; }

  private:
    static constexpr std::size_t block_bytes = std::size_t{16} << 20;
    char* room_for(std::size_t length, std::uint64_t& offset);

    std::vector<char*> blocks_;
    std::size_t used_in_last_ = 0;  // the last block's bytes in use
    std::vector<StoredLine> lines_;
    std::vector<FailedKey> failed_;
};

}  // namespace quendril
