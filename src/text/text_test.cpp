/*
 * Pins the edges of the text operations: the 32767-byte limit, empty inputs, bytes above 127 and
 * embedded NULs. error_of gives the number of the error a call raises, so failures are compared as
 * plain integers. The last two tests follow a command line from separate arguments to the searched
 * tail.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "errors/run_error.hpp"
#include "support/errors.hpp"

namespace quendril {
namespace {

using testing::error_of;

TEST(Text, LengthLimitIs32767Bytes) {
    EXPECT_EQ(Text(std::string(32767, 'x')).length(), 32767);
    EXPECT_EQ(error_of([] { Text(std::string(32768, 'x')); }), 5);
    EXPECT_EQ(Text(std::string("a\0b", 3)).length(), 3);  // NUL counts like any byte
}

TEST(Text, JoinAtAndPastTheLimit) {
    EXPECT_EQ(join_text("", "").length(), 0);
    EXPECT_EQ(join_text("ab", "cd"), Text("abcd"));
    const Text half(std::string(16384, 'a'));
    // 16384 + 16383 is exactly 32767, while joining half with itself gives 32768, the first length
    // refused.
    const Text rest(std::string(16383, 'b'));
    EXPECT_EQ(join_text(half, rest).length(), 32767);
    EXPECT_EQ(error_of([&] { join_text(half, half); }), 5);
}

TEST(Text, AssignCopiesTheValue) {
    Text source("abc");
    Text target;
    assign_text(target, source);
    // Changing the source afterwards shows that target holds its own bytes.
    source = Text("xyz");
    EXPECT_EQ(target, Text("abc"));
}

TEST(Text, FirstCode) {
    EXPECT_EQ(first_code(Text(std::string("\0x", 2))), 0);
    // A signed char would give -1 here, so this also checks the conversion to unsigned.
    EXPECT_EQ(first_code("\xff"), 255);
    EXPECT_EQ(first_code("A"), 65);
    EXPECT_EQ(error_of([] { first_code(""); }), 5);
}

TEST(Text, FindText) {
    struct Case {
        const char* text;
        const char* sought;
        int position;
    } cases[] = {
        {"abc#def", "#", 4}, {"abc", "abcd", 0}, {"abab", "ab", 1}, {"x", "", 1},
        {"", "", 0},         {"", "a", 0},       {"ABC", "b", 0},   {"aab", "ab", 2},
        {"abc", "abc", 1},   {"a@b", "@", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_text(c.text, c.sought), c.position) << c.text << " / " << c.sought;
    }
}

TEST(Text, TrimRightRemovesOnlyBlanks) {
    EXPECT_EQ(trim_right("ab  "), Text("ab"));
    EXPECT_EQ(trim_right("  ab"), Text("  ab"));
    EXPECT_EQ(trim_right("    "), Text(""));
    EXPECT_EQ(trim_right(""), Text(""));
    // The explicit length 3 keeps the NUL in the text, where it must stop the trimming.
    const Text nul_end(std::string("ab\0", 3));
    EXPECT_EQ(trim_right(nul_end), nul_end);
    EXPECT_EQ(trim_right("ab\t"), Text("ab\t"));
    // Only the last blank goes: the tab ends the trimming and shields the blank before it.
    EXPECT_EQ(trim_right("a \t "), Text("a \t"));
}

TEST(Text, UpperCaseTouchesOnlyAToZ) {
    EXPECT_EQ(upper_case("c:\\bbs\\data"), Text("C:\\BBS\\DATA"));
    // The characters '{' and '`' stand directly after 'z' and before 'a', so an off-by-one range
    // would change them.
    EXPECT_EQ(upper_case("\xe4\x81z{`"), Text("\xe4\x81Z{`"));
    EXPECT_EQ(upper_case(""), Text(""));
}

TEST(Text, BlankRun) {
    EXPECT_EQ(blank_run(80), Text(std::string(80, ' ')));
    EXPECT_EQ(blank_run(0), Text(""));
    EXPECT_EQ(error_of([] { blank_run(-1); }), 5);
}

TEST(Text, CommandTailPreparation) {
    struct Case {
        std::string raw;
        const char* prepared;
    } cases[] = {
        {"   /nonumsort", "/NONUMSORT"},
        {"x/NoNumSortY", "X/NONUMSORTY"},
        {"", ""},
        {"\t/x", "\t/X"},  // a tab stops the skipping
        {"ab  ", "AB  "},  // trailing blanks stay
        {std::string("ab\0cd", 5), "AB"},
        {"ab\rcd", "AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(command_tail(c.raw), Text(c.prepared)) << c.raw;
    // The switch is found even when glued to other characters: 'X' is at position 1, so the slash
    // is at 2.
    EXPECT_EQ(find_text(command_tail("x/NoNumSortY"), "/NONUMSORT"), 2);
}

TEST(Text, CommandTailJoinsArgumentsWithSingleBlanks) {
    EXPECT_EQ(join_arguments({"", "a", "/nonumsort"}), " a /nonumsort");
    // The empty first argument gives a blank, which the tail then skips.
    EXPECT_EQ(command_tail(join_arguments({"", "a", "/nonumsort"})), Text("A /NONUMSORT"));
    EXPECT_EQ(join_arguments({}), "");
}

}  // namespace
}  // namespace quendril
