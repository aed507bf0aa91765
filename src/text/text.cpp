/*
 * Implements the operations on length-limited byte strings. The Text constructor enforces the
 * limit and turns a failed allocation into a run error, so functions that return a Text rely on it
 * for their result. Positions count from 1, with 0 meaning not found.
 */
#include "text/text.hpp"

#include <algorithm>
#include <new>

#include "errors/run_error.hpp"

namespace quendril {

Text::Text(std::string_view bytes) {
    // Tested before the copy, so an overlong input raises the length error without allocating
    // anything.
    if (bytes.size() > static_cast<std::size_t>(max_text_length)) {
        raise_error(err::illegal_function_call);
    }
    try {
        bytes_.assign(bytes);
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_string_space);
    }
}

void assign_text(Text& target, const Text& source) {
    // The copy may raise, the move cannot, so target changes only once the new value exists.
    Text copy(source.view());
    target = std::move(copy);
}

Text join_text(const Text& a, const Text& b) {
    const std::size_t total =
        static_cast<std::size_t>(a.length()) + static_cast<std::size_t>(b.length());
    // Checked on the sum before reserving: 16384 + 16383 passes, 16384 + 16384 is one too many.
    if (total > static_cast<std::size_t>(max_text_length)) raise_error(err::illegal_function_call);
    std::string joined;
    try {
        joined.reserve(total);
        joined.append(a.view());
        joined.append(b.view());
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_string_space);
    }
    return Text(joined);
}

int text_length(const Text& text) {
    return text.length();
}

int first_code(const Text& text) {
    if (text.empty()) raise_error(err::illegal_function_call);
    return text.at(1);
}

int find_text(const Text& text, const Text& sought) {
    // The order of these two tests matters: with both texts empty the answer is 0, not 1.
    if (text.empty()) return 0;
    if (sought.empty()) return 1;
    const auto at = text.view().find(sought.view());
    return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

Text trim_right(const Text& text) {
    std::string_view bytes = text.view();
    while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    return Text(bytes);
}

Text upper_case(const Text& text) {
    std::string bytes(text.view());
    for (char& c : bytes) c = capital_of(c);
    return Text(bytes);
}

Text blank_run(int count) {
    if (count < 0) raise_error(err::illegal_function_call);
    // A count above 32767 is refused by the Text constructor, with the same error as a negative
    // one.
    return Text(std::string(static_cast<std::size_t>(count), ' '));
}

std::string join_arguments(const std::vector<std::string>& arguments) {
    std::string raw;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) raw.push_back(' ');
        raw.append(arguments[i]);
    }
    return raw;
}

Text command_tail(std::string_view raw) {
    std::size_t at = 0;
    while (at < raw.size() && raw[at] == ' ') ++at;
    std::string tail;
    for (; at < raw.size(); ++at) {
        // NUL ends the tail here, although it is an ordinary character inside a Text.
        const auto c = static_cast<unsigned char>(raw[at]);
        if (c == '\r' || c == '\0') break;
        tail.push_back(capital_of(static_cast<char>(c)));
    }
    // A tail longer than a text can hold keeps its first 32767 characters.
    if (tail.size() > static_cast<std::size_t>(max_text_length)) tail.resize(max_text_length);
    return Text(tail);
}

}  // namespace quendril
