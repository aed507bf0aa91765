/*
 * Measures the lines of a file without holding their text. find_long_lines reads the file piece by
 * piece and hands the pieces in order to LineLengths::take, whose flags carry over from one call
 * to the next, so a piece may end anywhere, even between a carriage return and its line feed.
 * finish closes the last line, and after it take accepts nothing more.
 */
#include "files/long_lines.hpp"

#include <string>

#include "errors/run_error.hpp"
#include "files/host_errors.hpp"

namespace quendril {

namespace {

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;
constexpr unsigned char end_of_data = 0x1A;

}  // namespace

bool LineLengths::take(std::string_view bytes) {
    if (ended_) return false;
    const std::size_t size = bytes.size();
    for (std::size_t at = 0; at < size; ++at) {
        auto byte = static_cast<unsigned char>(bytes[at]);
        if (after_line_end_) {
            // Cleared before the test, so that only the very next byte can be swallowed.
            after_line_end_ = false;
            if (byte == line_feed) continue;
        }
        // Every byte that matters to a line lies at or below 0x1A: the others only count.
        if (byte > end_of_data) {
            // The scan stops on the run's last byte, and the outer loop steps past it: "abc" from
            // 0 leaves at on 2 and adds 3.
            const std::size_t from = at;
            while (at + 1 < size && static_cast<unsigned char>(bytes[at + 1]) > end_of_data) ++at;
            length_ += static_cast<std::int64_t>(at - from + 1);
            in_line_ = true;
            after_line_feed_ = false;
            continue;
        }
        if (byte == end_of_data) {
            finish();
            return false;
        }
        // Set before NULs are dropped, so a line of nothing but NULs still counts, with length 0.
        in_line_ = true;
        if (byte == 0x00) continue;
        if (byte == line_feed) {
            ++length_;
            after_line_feed_ = true;
        } else if (byte == carriage_return && !after_line_feed_) {
            end_line();
            after_line_end_ = true;
        } else {
            // A carriage return after a line feed lands here and clears the flag, so in "\n\r\r"
            // the second one ends a line of length 2.
            ++length_;
            after_line_feed_ = false;
        }
    }
    return true;
}

void LineLengths::finish() {
    // The ended_ test makes a second call harmless, and after a closing line end in_line_ is
    // false, so no empty line is added.
    if (!ended_ && in_line_) end_line();
    ended_ = true;
}

void LineLengths::end_line() {
    if (length_ > longest_) {
        if (long_lines_.size() < kept_) {
            long_lines_.push_back(LongLine{line_, length_});
        } else {
            ++more_;
        }
    }
    ++line_;
    length_ = 0;
    in_line_ = false;
    after_line_feed_ = false;
}

LineLengths find_long_lines(ChannelRegistry& registry, const Text& name, std::size_t kept) {
    const File file = open_for_reading(registry, name);
    LineLengths lengths(kept);
    std::string piece(channel_buffer_size, '\0');
    for (std::int64_t offset = 0;;) {
        std::size_t done = 0;
        if (const int error = file.read_at(offset, piece.data(), piece.size(), done); error != 0) {
            raise_error(program_error(error, FileAction::Transfer), error, name.str(),
                        Operation::Read);
        }
        if (done == 0) break;
        // On a 0x1A, take has already called finish.
        if (!lengths.take(std::string_view(piece.data(), done))) return lengths;
        offset += static_cast<std::int64_t>(done);
    }
    lengths.finish();
    return lengths;
}

}  // namespace quendril
