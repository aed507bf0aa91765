#include "platform/windows/console_sequences.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quendril::win32 {
namespace {

using Kind = ConsoleOperation::Kind;

// The operations as one line each: "text:...", "move:row,column", "clear", "colour:XX",
// "show", "hide".
std::vector<std::string> described(std::string_view bytes, ConsolePen& pen) {
    std::vector<std::string> lines;
    for (const ConsoleOperation& op : console_operations(bytes, pen)) {
        switch (op.kind) {
            case Kind::Text:
                lines.push_back("text:" + std::string(op.text));
                break;
            case Kind::MoveTo:
                lines.push_back("move:" + std::to_string(op.row) + "," + std::to_string(op.column));
                break;
            case Kind::ClearWindow:
                lines.push_back("clear");
                break;
            case Kind::SetAttribute: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02X", op.attribute);
                lines.push_back(std::string("colour:") + hex);
                break;
            }
            case Kind::ShowCursor:
                lines.push_back("show");
                break;
            case Kind::HideCursor:
                lines.push_back("hide");
                break;
        }
    }
    return lines;
}

TEST(ConsoleSequences, APaintersFrameBecomesConsoleCalls) {
    ConsolePen pen;
    // The start of a frame as the painter sends it: the title bar white on red, a line white on
    // black, the cursor shown at the end.
    const std::string frame =
        "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0;97;41m QUENDRIL \x1b[3;1H"
        "\x1b[0;97;40mOpening\x1b[0m\x1b[?2026l\x1b[4;1H\x1b[?25h\r\n";
    EXPECT_EQ(
        described(frame, pen),
        (std::vector<std::string>{"hide", "colour:07", "move:1,1", "clear", "move:1,1", "colour:4F",
                                  "text: QUENDRIL ", "move:3,1", "colour:0F", "text:Opening",
                                  "colour:07", "move:4,1", "show", "text:\r\n"}));
}

TEST(ConsoleSequences, ColoursAreTheConsolesOwnNumbers) {
    struct Case {
        const char* sgr;
        const char* attribute;
    };
    // ANSI numbers red as 1 and blue as 4; the console, as the CGA, the other way round.
    const Case cases[] = {
        {"\x1b[0;31;44m", "colour:14"},
        {"\x1b[0;94;40m", "colour:09"},
        {"\x1b[0;33;40m", "colour:06"},
        {"\x1b[0;93;40m", "colour:0E"},
        {"\x1b[0;96;40m", "colour:0B"},
        {"\x1b[0;5;97;41m", "colour:4F"},  // no blink
        {"\x1b[0;7m", "colour:70"},        // reverse video of the normal colours
        {"\x1b[0;38;2;85;255;255;48;2;170;0;0m", "colour:4B"},   // 24-bit CGA values
        {"\x1b[0;38;2;170;85;0;48;2;0;0;0m", "colour:06"},       // brown
        {"\x1b[0;38;2;250;250;80;48;2;10;0;160m", "colour:1E"},  // the nearest ones
        {"\x1b[m", "colour:07"},
    };
    for (const Case& c : cases) {
        ConsolePen pen;
        EXPECT_EQ(described(c.sgr, pen), std::vector<std::string>{c.attribute}) << c.sgr + 1;
    }
}

TEST(ConsoleSequences, TheNormalColoursAreTheConsolesAtTheStart) {
    ConsolePen pen{0x1E, 0xE, 0x1, false, false};
    EXPECT_EQ(described("\x1b[0m", pen), std::vector<std::string>{"colour:1E"});
    // The colours last set carry on into the next call.
    EXPECT_EQ(described("\x1b[31m", pen), std::vector<std::string>{"colour:14"});
    EXPECT_EQ(described("\x1b[39;49m", pen), std::vector<std::string>{"colour:1E"});
}

TEST(ConsoleSequences, OtherBytesAndSequencesAreTextOrNothing) {
    ConsolePen pen;
    EXPECT_EQ(described("a\x1b[5Kb\x1b", pen), (std::vector<std::string>{"text:a", "text:b\x1b"}));
    EXPECT_EQ(described("\x1b[12;40H\x1b[;H", pen),
              (std::vector<std::string>{"move:12,40", "move:1,1"}));
    EXPECT_TRUE(described("", pen).empty());
}

}  // namespace
}  // namespace quendril::win32
