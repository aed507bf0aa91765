#pragma once
// Texts: byte strings of 0 to 32767 characters, and the ten operations on them.
// Every byte value is an ordinary character; NUL is never an end mark.

#include <string>
#include <string_view>
#include <vector>

namespace quendril {

inline constexpr int max_text_length = 32767;

class Text {
  public:
    Text() = default;
    // A text holding the given bytes; raises 5 when they exceed 32767, 14 when the store runs out.
    Text(std::string_view bytes);  // NOLINT(google-explicit-constructor): texts read like literals
    Text(const char* bytes) : Text(std::string_view(bytes)) {}

    int length() const { return static_cast<int>(bytes_.size()); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const { return bytes_; }
    const std::string& str() const { return bytes_; }
    unsigned char at(int position) const {  // position 1..length, unchecked
        return static_cast<unsigned char>(bytes_[static_cast<std::size_t>(position - 1)]);
    }

    friend bool operator==(const Text& a, const Text& b) { return a.bytes_ == b.bytes_; }

  private:
    std::string bytes_;
};

// Copies source into target; target is unchanged when the copy fails (14).
void assign_text(Text& target, const Text& source);

// a followed by b; raises 5 when the result would exceed 32767 characters.
Text join_text(const Text& a, const Text& b);

// The stored length, 0..32767.
int text_length(const Text& text);

// Code of the first byte, 0..255; raises 5 for the empty text.
int first_code(const Text& text);

// Position (from 1) of the first occurrence of sought, or 0; an empty text gives 0, an empty
// sought text 1.
int find_text(const Text& text, const Text& sought);

// The text without its trailing blanks (code 32 only).
Text trim_right(const Text& text);

// The text with a..z turned into A..Z; all other bytes unchanged.
Text upper_case(const Text& text);

// count blanks; raises 5 for a negative count.
Text blank_run(int count);

// The process's arguments as one raw command tail: joined with single blanks.
std::string join_arguments(const std::vector<std::string>& arguments);

// The command tail as the program searches it: leading blanks skipped, cut at the first CR or
// NUL, a..z turned into A..Z, at most 32767 characters.
Text command_tail(std::string_view raw);

// The capital of a..z; every other byte unchanged.
constexpr char capital_of(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace quendril
