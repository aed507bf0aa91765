#include "text/numeric.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "errors/run_error.hpp"
#include "text/text.hpp"

namespace quendril {
namespace {

// Nothing beyond this many characters from the start of the number is looked at.
constexpr std::size_t number_window = 255;
constexpr int max_kept_digits = 18;
constexpr int exponent_limit = 32767;

bool is_ignored(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_sign(char c) {
    return c == '+' || c == '-';
}

// The characters of one number, at most number_window of them.
struct Cursor {
    const char* p;
    const char* end;

    bool at_end() const { return p == end; }
    char peek() const { return p == end ? '\0' : *p; }
    void skip_ignored() {
        while (p != end && is_ignored(*p)) ++p;
    }
};

Cursor window_from(std::string_view text, std::size_t start) {
    const std::size_t count = std::min(text.size() - start, number_window);
    return {text.data() + start, text.data() + start + count};
}

// Powers of ten that a double holds exactly.
constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int max_exact_power = 22;
constexpr std::uint64_t max_exact_integer = std::uint64_t{1} << 53;

// The nearest double to digits x 10^scale (digits non-zero, kept its digit count); false when
// that rounds to infinity.
bool scale_decimal(std::uint64_t digits, int kept, int scale, double& out) noexcept {
    const int magnitude = scale + kept;  // 10^(magnitude-1) <= value < 10^magnitude
    if (magnitude >= 310) return false;  // at least 1e309
    if (magnitude <= -324) {             // below half the smallest subnormal
        out = 0.0;
        return true;
    }
    // One exact operand and one correctly rounded operation (Clinger's fast path).
    if (digits <= max_exact_integer && scale >= -max_exact_power && scale <= max_exact_power) {
        const double d = static_cast<double>(digits);
        out = scale >= 0 ? d * exact_powers[scale] : d / exact_powers[-scale];
        return true;
    }
    char buffer[40];
    char* last = std::to_chars(buffer, buffer + 20, digits).ptr;
    *last++ = 'e';
    last = std::to_chars(last, buffer + sizeof buffer, scale).ptr;
    const std::from_chars_result result = std::from_chars(buffer, last, out);
    if (result.ec == std::errc::result_out_of_range) {
        // Reported both for infinity and for a result that rounds to zero.
        if (magnitude > 0) return false;
        out = 0.0;
    }
    return true;
}

int read_decimal(Cursor in, double& value) noexcept {
    in.skip_ignored();
    bool negative = false;
    if (is_sign(in.peek())) {
        negative = in.peek() == '-';
        ++in.p;
    }

    std::uint64_t digits = 0;
    int kept = 0;
    int digits_before_point = 0;  // from the first non-zero digit, dropped ones included
    int zeros_after_point = 0;    // before the first non-zero digit
    bool any_digit = false;
    bool non_zero = false;
    bool point = false;
    for (; in.p != in.end; ++in.p) {
        const char c = *in.p;
        const auto d = static_cast<unsigned>(c - '0');
        if (d < 10) {
            any_digit = true;
            if (!non_zero && d == 0) {
                if (point) ++zeros_after_point;
                continue;
            }
            non_zero = true;
            if (!point) ++digits_before_point;
            if (kept < max_kept_digits) {
                digits = digits * 10 + d;
                ++kept;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else if (!is_ignored(c)) {
            break;
        }
    }

    bool exponent_mark = false;
    int exponent = 0;
    if (const char c = capital_of(in.peek()); c == 'E' || c == 'D') {
        exponent_mark = true;
        ++in.p;
        in.skip_ignored();
        bool exponent_negative = false;
        if (is_sign(in.peek())) {
            exponent_negative = in.peek() == '-';
            ++in.p;
        }
        for (;;) {
            in.skip_ignored();
            if (!is_digit(in.peek())) break;
            exponent = std::min(exponent * 10 + (*in.p - '0'), exponent_limit);
            ++in.p;
        }
        if (exponent_negative) exponent = -exponent;
    }

    double magnitude = 0.0;
    if (non_zero) {
        const int scale = exponent + digits_before_point - zeros_after_point - kept;
        if (!scale_decimal(digits, kept, scale, magnitude)) return err::overflow;
    }
    // A zero result is always +0: the sign of a zero mantissa is discarded, and an underflow
    // reads as the same 0.
    value = negative && magnitude != 0.0 ? -magnitude : magnitude;

    const char mark = in.peek();
    if (mark == '%' || mark == '&') {
        if (point || exponent_mark || !any_digit) return err::type_mismatch;
        const double low = mark == '%' ? -32768.0 : -2147483648.0;
        const double high = mark == '%' ? 32767.0 : 2147483647.0;
        if (value < low || value > high) return err::type_mismatch;
    }
    return 0;
}

int hex_digit_value(char c) {
    if (is_digit(c)) return c - '0';
    const char u = capital_of(c);
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return 99;
}

// text[start] is the "&" of the radix prefix.
int read_radix(std::string_view text, std::size_t start, double& value) noexcept {
    std::size_t first = start + 1;
    int base = 8;
    if (first < text.size()) {
        const char c = capital_of(text[first]);
        if (c == 'H') {
            base = 16;
            ++first;
        } else if (c == 'O') {
            ++first;
        }
    }
    Cursor in = window_from(text, first);
    bool negative = false;
    if (is_sign(in.peek())) {
        negative = in.peek() == '-';
        ++in.p;
    }

    std::uint32_t low_bits = 0;   // the digits modulo 2^32
    std::uint64_t magnitude = 0;  // exact while it fits in 32 bits
    bool beyond_32_bits = false;
    for (;;) {
        const int d = in.at_end() ? 99 : hex_digit_value(*in.p);
        if (d >= base) break;
        low_bits = low_bits * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        if (!beyond_32_bits) {
            magnitude =
                magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            beyond_32_bits = magnitude > 0xFFFFFFFFu;
        }
        ++in.p;
    }
    const std::uint32_t bits = negative ? 0u - low_bits : low_bits;
    const auto as_32 = static_cast<std::int32_t>(bits);

    const char mark = in.peek();  // nothing is skipped before a mark here
    if (mark == '&') {
        const std::uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
        if (beyond_32_bits || magnitude > limit) return err::type_mismatch;
        value = as_32;
        return 0;
    }
    const std::int32_t read =
        as_32 >= 0 && as_32 <= 65535 ? static_cast<std::int16_t>(bits & 0xFFFFu) : as_32;
    if (mark == '%' && (read < -32768 || read > 32767)) return err::type_mismatch;
    value = read;
    return 0;
}

}  // namespace

int numeric_value(std::string_view text, double& value) noexcept {
    std::size_t start = 0;
    while (start < text.size() &&
           (text[start] == ' ' || text[start] == '\t' || text[start] == '\n'))
        ++start;
    if (start < text.size() && text[start] == '&') return read_radix(text, start, value);
    return read_decimal(window_from(text, start), value);
}

}  // namespace quendril
