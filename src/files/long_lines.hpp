#pragma once
// The lines of a log that no run can read: a line the line reader gathers to the longest text
// or beyond stops the split or the sorting, on every run, until it is taken out by hand.

#include <cstdint>
#include <string_view>
#include <vector>

#include "files/channels.hpp"
#include "text/text.hpp"

namespace quendril {

// The longest line the line reader hands out; one byte more raises 5.
inline constexpr std::int64_t longest_line_read = max_text_length - 1;

struct LongLine {
    std::int64_t number = 0;  // the line's number in the file, from 1, as the reader counts
    std::int64_t length = 0;  // its bytes as the reader gathers them (NULs dropped)
};

// Counts lines by the reader's rules, piece by piece, holding nothing of them: a carriage
// return ends a line (with the line feed that follows it), a line feed and a carriage return
// right after one belong to the line, NULs are dropped, a 0x1A ends the data. Keeps the first
// `kept` lines longer than `longest` and counts the others.
class LineLengths {
  public:
    explicit LineLengths(std::size_t kept, std::int64_t longest = longest_line_read)
        : kept_(kept), longest_(longest) {}

    // The next bytes of the file; false once the data has ended (the rest is never looked at).
    bool take(std::string_view bytes);
    // The file has ended: a last line without a line end counts too.
    void finish();

    const std::vector<LongLine>& long_lines() const { return long_lines_; }
    std::int64_t more_long_lines() const { return more_; }
    std::int64_t lines() const { return line_ - (in_line_ ? 0 : 1); }

  private:
    void end_line();

    std::size_t kept_;
    std::int64_t longest_;
    std::vector<LongLine> long_lines_;
    std::int64_t more_ = 0;
    std::int64_t line_ = 1;  // the line being gathered
    std::int64_t length_ = 0;
    bool in_line_ = false;          // a byte of the line has been taken
    bool after_line_feed_ = false;  // a carriage return now belongs to the line
    bool after_line_end_ = false;   // a line feed now goes with the carriage return before it
    bool ended_ = false;
};

// The lines of file name that no run can read, its data read in large pieces from the start to
// the end of its data. Raises as an Input open of name, and 57.
LineLengths find_long_lines(ChannelRegistry& registry, const Text& name, std::size_t kept);

}  // namespace quendril
