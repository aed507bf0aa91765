#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendril::testing {

// The bytes that the line rules are about (CR, LF, NUL, 0x1A), and an ordinary one.
inline constexpr char line_bytes[] = {'\r', '\n', '\0', '\x1A', 'a'};

// Every text of up to max_length bytes, each of them one of `bytes`, the empty text first.
inline std::vector<std::string> every_text(std::size_t max_length,
                                           std::string_view bytes = {line_bytes,
                                                                     sizeof line_bytes}) {
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0; texts.back().size() < max_length;) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : bytes) texts.push_back(texts[i] + c);
        }
        from = to;
    }
    return texts;
}

}  // namespace quendril::testing
