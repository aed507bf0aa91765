#include "text/numeric.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "errors/run_error.hpp"
#include "support/errors.hpp"

namespace quendril {
namespace {

constexpr double max_double = std::numeric_limits<double>::max();
constexpr double min_subnormal = std::numeric_limits<double>::denorm_min();

struct Case {
    std::string text;
    double value;
    int error;  // 0 when the value stands
};

// Checks one text; a zero value must be +0.
void expect_reading(const Case& c) {
    SCOPED_TRACE("text '" + c.text + "'");
    double value = -12345.0;
    const int error = numeric_value(c.text, value);
    ASSERT_EQ(error, c.error);
    if (c.error != 0) return;
    EXPECT_EQ(value, c.value);
    if (value == 0.0) {
        EXPECT_FALSE(std::signbit(value));
    }
}

TEST(NumericValue, ReadsTheLeadingNumber) {
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"x12", 0, 0},
        {"  12abc", 12, 0},
        {" 1 2", 12, 0},
        {"1 2 3 4x", 1234, 0},
        {"\t12\r3", 123, 0},
        {"\n \t7", 7, 0},
        {"\r12", 12, 0},  // a carriage return is ignored inside the decimal form, even first
        {"0012", 12, 0},
        {"-3.5E2", -350, 0},
        {"- 5", -5, 0},
        {"+5", 5, 0},
        {"+-5", 0, 0},
        {"5-3", 5, 0},
        {"1,000", 1, 0},
        {".5", 0.5, 0},
        {"-.5", -0.5, 0},
        {"0.05", 0.05, 0},
        {"0.000123", 0.000123, 0},
        {"100.25", 100.25, 0},
        {"1.2.3", 1.2, 0},
        {"1.2.3E5", 1.2, 0},
        {"1 . 5 E 1", 15, 0},
        {".", 0, 0},
        {"-", 0, 0},
        {"-0", 0, 0},
        {"-0.000E5", 0, 0},
        {"E5", 0, 0},
        {"12e3", 12000, 0},
        {"12D3", 12000, 0},
        {"12d-1", 1.2, 0},
        {"12E", 12, 0},
        {"1E-", 1, 0},
        {"1E - 2", 0.01, 0},
        {"1E+-2", 1, 0},
        {"1E2E3", 100, 0},
        {"1E309", 0, 6},
        {"-1E309", 0, 6},
        {"1E-400", 0, 0},
        {"-1E-400", 0, 0},
        {"1E99999", 0, 6},
        {"0E99999", 0, 0},
        {"1E-99999", 0, 0},
        {"1E4294967297", 0, 6},  // a huge exponent stops growing; it never wraps round
        {"1E-4294967297", 0, 0},
        {"123456789012345678999", 123456789012345678e3, 0},  // dropped, not rounded
        {"1.23456789012345678999", 1.23456789012345678, 0},
        {"9007199254740993", 9007199254740992.0, 0},  // beyond 2^53: ties to even
        {"12%", 12, 0},
        {"12 %", 12, 0},
        {"12.5%", 0, 13},
        {"12E0%", 0, 13},
        {"40000%", 0, 13},
        {"32767%", 32767, 0},
        {"-32768%", -32768, 0},
        {"-32769%", 0, 13},
        {"0%", 0, 0},
        {"%", 0, 13},
        {"-%", 0, 13},
        {". &", 0, 13},
        {"E5%", 0, 13},
        {"1E400%", 0, 6},  // the value is formed before its mark is tested
        {"12&", 12, 0},
        {"2147483647&", 2147483647.0, 0},
        {"-2147483648&", -2147483648.0, 0},
        {"2147483648&", 0, 13},
        {"3000000000&", 0, 13},
        {"12!", 12, 0},
        {"1.5 #", 1.5, 0},
        {"#", 0, 0},
        {"12$", 12, 0},
        {"&H1F", 31, 0},
        {"&h1f", 31, 0},
        {"&O17", 15, 0},
        {"&o17", 15, 0},
        {"&17", 15, 0},
        {"&18", 1, 0},
        {"&-17", -15, 0},
        {"&H1 F", 1, 0},
        {"& H1F", 0, 0},
        {"&H", 0, 0},
        {"&", 0, 0},
        {"&B101", 0, 0},
        {"&H-1F", -31, 0},
        {"&H+1F", 31, 0},
        {"&HFFFF", -1, 0},
        {"&H8000", -32768, 0},
        {"&HFFFF&", 65535, 0},
        {"&H10000", 65536, 0},
        {"&HFFFFFFFF", -1, 0},
        {"&H80000000", -2147483648.0, 0},
        {"&H-FFFF", -65535, 0},
        {"  &H1F", 31, 0},
        {"&HFFFF%", -1, 0},
        {"&H7FFF%", 32767, 0},
        {"&H10000%", 0, 13},
        {"&HFFFFFFFF&", 0, 13},
        {"&H7FFFFFFF&", 2147483647.0, 0},
        {"&H-80000000&", -2147483648.0, 0},
        {"&H-80000001&", 0, 13},
        {"&HFFFFFFFF%", -1, 0},
        {"&H1F %", 31, 0},               // nothing is skipped before a radix mark
        {"&H123456789", 0x23456789, 0},  // beyond 32 bits: the low 32 bits
        {"&H123456789&", 0, 13},
        {"&H1F#", 31, 0},
        {"17  03:12 someone@node", 1703, 0},  // a sort key: blanks ignored, the colon ends it
        {"--12", 0, 0},
    };
    for (const Case& c : cases) expect_reading(c);
}

TEST(NumericValue, OverflowStartsAtHalfAnUlpAboveTheLargestDouble) {
    // The threshold 2^1024 - 2^970 = 1.797693134862315807937...e308 lies strictly between two
    // 18-digit values, so no kept mantissa meets it exactly.
    const Case cases[] = {
        {"179769313486231580E291", max_double, 0},   {"179769313486231581E291", 0, 6},
        {"-179769313486231580E291", -max_double, 0}, {"-179769313486231581E291", 0, 6},
        {"1.79769313486231580E308", max_double, 0},  {"0.000179769313486231581E312", 0, 6},
        {"17976931348623158099E289", max_double, 0},  // the dropped 99 do not round it up
        {"179769313486231570E291", max_double, 0},   {"17976931348623157E292", max_double, 0},
    };
    for (const Case& c : cases) expect_reading(c);
}

TEST(NumericValue, UnderflowGivesSubnormalsOrZero) {
    // Half the smallest subnormal is 2.4703282292062327208...e-324.
    const Case cases[] = {
        {"247032822920623272E-341", 0, 0},
        {"247032822920623273E-341", min_subnormal, 0},
        {"-247032822920623273E-341", -min_subnormal, 0},
        {"4.9406564584124654E-324", min_subnormal, 0},
        {"2.2250738585072014E-308", DBL_MIN, 0},
        {"1E-310", 1e-310, 0},
        {"0.000000000000000000000000000000000000001E-280", 1e-319, 0},
        {"999999999999999999E-342", 0, 0},
        {"999999999999999999E-341", 2 * min_subnormal, 0},
    };
    for (const Case& c : cases) expect_reading(c);
}

TEST(NumericValue, LooksAtNoMoreThan255CharactersOfTheNumber) {
    const std::string zeros(254, '0');
    const Case cases[] = {
        // The 255th character is the last digit read; the exponent beyond it is never seen.
        {"1" + zeros + "0E-100", 1e254, 0},
        {"   1" + zeros + "0E-100", 1e254, 0},           // leading blanks are not counted
        {"1" + std::string(253, '0') + "E2", 1e253, 0},  // the mark is seen, its digit is not
        // A mark at the 255th character is tested, one beyond it is not.
        {"12.5" + std::string(250, ' ') + "%", 0, 13},
        {"12.5" + std::string(251, ' ') + "%", 12.5, 0},
        {"\t\t12.5" + std::string(251, ' ') + "%", 12.5, 0},
        // The window of a radix form starts after its prefix.
        {"&H" + zeros + "1", 1, 0},
        {"&H" + zeros + "01", 0, 0},
        {"&" + zeros + "7", 7, 0},
        {"&H" + std::string(253, '0') + "1&", 1, 0},
        {"&H" + zeros + "FFFF&", 15, 0},  // one "F" is seen, and no mark
    };
    for (const Case& c : cases) expect_reading(c);
}

TEST(NumericValue, SortKeyOfAPaddedLogSlot) {
    std::string key = "17  03:12 someone@node";
    key.resize(93, ' ');
    EXPECT_EQ(testing::value_of(key), 1703);
    EXPECT_EQ(testing::value_of(std::string(93, ' ')), 0);
}

// The digits written without blanks, with those after the 18th significant one turned into
// zeros before the point and dropped after it: what the reading keeps.
std::string kept_digits(const std::string& mantissa) {
    std::string out;
    int significant = 0;
    bool point = false;
    for (char c : mantissa) {
        if (c == '.') {
            point = true;
            out += c;
            continue;
        }
        if (significant > 0 || c != '0') ++significant;
        if (significant <= 18) {
            out += c;
        } else if (!point) {
            out += '0';
        }
    }
    return out;
}

// Random decimal numbers with whitespace inside: each must read as the correctly rounded value
// of its kept digits (glibc's strtod as the reference), or as overflow exactly when that
// value rounds to infinity.
TEST(NumericValue, MatchesCorrectRoundingOfTheKeptDigits) {
    std::mt19937_64 random(20240611);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char ignorable[] = {' ', '\t', '\n', '\r'};
    const char* const endings[] = {"", "x", ",5", " abc", "#", "!", ":12", "/", " @ 3"};
    int overflows = 0;
    int subnormals = 0;
    int zeros = 0;
    for (int round = 0; round < 200000; ++round) {
        // The clean number.
        std::string sign = below(3) == 0 ? "" : (below(2) ? "-" : "+");
        const int count = 1 + below(30);
        const int leading_zeros = below(4) == 0 ? below(count + 1) : 0;
        std::string digits;
        for (int i = 0; i < count; ++i) {
            digits += static_cast<char>('0' + (i < leading_zeros ? 0 : below(10)));
        }
        const int point = below(3) == 0 ? -1 : below(count + 1);
        std::string mantissa = digits;
        if (point >= 0) {
            mantissa.resize(static_cast<std::size_t>(point));
            mantissa += '.';
            mantissa.append(digits, static_cast<std::size_t>(point));
        }
        const int integer_digits = point < 0 ? count : point;
        int exponent = 0;
        bool with_digits = true;
        switch (below(5)) {
            case 0:
                exponent = 308 - integer_digits + below(3) - 1;
                break;  // near overflow
            case 1:
                exponent = -324 - integer_digits + below(40) - 5;
                break;  // subnormals
            case 2:
                exponent = below(700) - 350;
                break;
            case 3:
                exponent = below(45) - 22;
                break;  // the exact fast range and just past it
            default:
                with_digits = below(4) != 0;
                break;  // no mark, or a mark without digits
        }
        const bool mark = exponent != 0 || !with_digits;

        // The text: the same tokens with ignorable characters sprinkled between them.
        std::string tokens = sign + mantissa;
        if (mark) {
            tokens += "EeDd"[below(4)];
            if (with_digits) {
                tokens += exponent < 0 ? "-" : (below(2) ? "+" : "");
                tokens += std::to_string(std::abs(exponent));
            }
        }
        std::string text(static_cast<std::size_t>(below(3)), ' ');
        for (char c : tokens) {
            text += c;
            if (below(6) == 0) {
                for (int n = 1 + below(3); n > 0; --n) text += ignorable[below(4)];
            }
        }
        text += endings[below(9)];

        errno = 0;
        const std::string reference = sign + kept_digits(mantissa) + "e" + std::to_string(exponent);
        double expected = std::strtod(reference.c_str(), nullptr);
        if (expected == 0.0) expected = 0.0;  // every zero reads as +0

        double value = 0.0;
        const int error = numeric_value(text, value);
        if (std::isinf(expected)) {
            ++overflows;
            ASSERT_EQ(error, 6) << "text '" << text << "' reference " << reference;
            continue;
        }
        ASSERT_EQ(error, 0) << "text '" << text << "' reference " << reference;
        ASSERT_EQ(value, expected) << "text '" << text << "' reference " << reference;
        ASSERT_EQ(std::signbit(value), std::signbit(expected)) << "text '" << text << "'";
        if (expected == 0.0) ++zeros;
        if (expected != 0.0 && std::fpclassify(expected) == FP_SUBNORMAL) ++subnormals;
    }
    // The generator must reach the edges it aims at.
    EXPECT_GT(overflows, 1000);
    EXPECT_GT(subnormals, 1000);
    EXPECT_GT(zeros, 1000);
}

}  // namespace
}  // namespace quendril
