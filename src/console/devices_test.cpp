/*
 * Drives the console devices from outside and checks what reaches their descriptor. A test changes
 * a ConsoleState with the print, colour and cursor calls, hands it to a device through update,
 * flush and finish, and then reads the scratch file the device wrote to. Simple output is compared
 * byte by byte, escape sequences are pulled apart, and painted frames are replayed in a tmux pane
 * whose cells are compared with the model. What update sends may depend on size or time, so a test
 * that needs the whole output calls flush or finish first. The option tests set environment
 * variables instead and read back the chosen options.
 */
#include "console/devices.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "console/screen.hpp"
#include "support/board.hpp"
#include "support/console_screen.hpp"
#include "support/tmux.hpp"

namespace quendril::testing {
namespace {

// A scratch file whose descriptor a device writes to; it goes with its scratch directory.
class OutputFile {
  public:
    // Members are initialised in the order they are declared, not the order written here, so dir_
    // has to stay declared ahead of path_ and path_ ahead of file_. Binary mode keeps the "\r\n"
    // pairs as written on hosts that translate line ends.
    OutputFile() : path_(dir_.file("device.out")), file_(std::fopen(path_.c_str(), "w+b")) {}
    // The body runs before the members are destroyed, so the file is closed before dir_ goes.
    ~OutputFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // A copy would close the same FILE a second time.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The descriptor is borrowed and ends with this object. The tests therefore declare the
    // OutputFile ahead of the device: locals are destroyed in reverse order, so the device goes
    // first.
    int fd() const { return fileno(file_); }
    const std::string& path() const { return path_; }
    // Reads the file afresh by its path at each call, so a test can look between two frames.
    // Nothing is written through file_ itself, so no bytes wait in its own buffer.
    std::string contents() const { return read_file(path_); }

  private:
    TempDir dir_;
    std::string path_;
    std::FILE* file_ = nullptr;
};

// A short report: the title bar, a moved (cyan) and a kept (yellow) name, a line of glyphs.
void draw_report(ConsoleState& console, ConsoleDevice* device = nullptr) {
    // Calls update after every single operation, so the device meets the report half drawn,
    // between a name and its colour change for instance. Without a device only the model changes.
    auto step = [&](auto operation) {
        operation();
        if (device != nullptr) device->update(console);
    };
    step([&] { draw_title_bar(console); });
    step([&] { print_line(console, report::opening_paths); });
    step([&] { print_text(console, report::moving); });
    step([&] { set_colour(console, 11, 0); });
    step([&] { print_line(console, "CYANNAME"); });
    step([&] { set_colour(console, 15, 0); });
    step([&] { print_text(console, report::skipping); });
    step([&] { set_colour(console, 14, 0); });
    step([&] { print_line(console, "YELLOWNAME"); });
    step([&] { set_colour(console, 15, 0); });
    // The explicit length takes exactly the four bytes and leaves out the literal's terminator.
    // The last byte, 0x01, is a control code that has to come out as a glyph on the painted screen
    // but unchanged in the plain stream.
    step([&] { print_line(console, std::string("\xC4\xC4\xB3\x01", 4)); });
    step([&] { set_colour(console, 7, 0); });
}

// Pulls apart the CSI sequences of painter output: each entry is the final byte and the
// parameter text.
std::vector<std::pair<char, std::string>> csi_sequences(std::string_view bytes) {
    // For "\x1b[0;97;40m" the scan starts at index 2 and stops at the 'm' at index 9, giving the
    // pair 'm' and the 9 - 0 - 2 = 7 characters "0;97;40". Private sequences keep their '?' in the
    // parameter text.
    std::vector<std::pair<char, std::string>> found;
    // The bound i + 1 < size keeps the look at the following byte in range, and makes empty input
    // give an empty list.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '\x1b' || bytes[i + 1] != '[') continue;
        // A CSI sequence ends at the first byte from 0x40 to 0x7E; whatever stands before it is
        // parameter text.
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        // A sequence cut off by the end of the output has no final byte and is dropped.
        if (end == bytes.size()) break;
        found.emplace_back(bytes[end], std::string(bytes.substr(i + 2, end - i - 2)));
        // Continues behind the final byte, as the loop's own increment steps over it.
        i = end;
    }
    return found;
}

// Splits at the semicolons: "0;97;40" gives 0, 97, 40. An empty part between two semicolons counts
// as 0, the SGR default, while an entirely empty body gives no numbers. std::stoi throws on text
// such as "?25", so only the bodies of 'm' sequences may be passed.
std::vector<int> sgr_parameters(const std::string& body) {
    std::vector<int> numbers;
    std::stringstream in(body);
    std::string part;
    while (std::getline(in, part, ';')) numbers.push_back(part.empty() ? 0 : std::stoi(part));
    return numbers;
}

// Every byte below 0x20 is ESC or BEL; gives the number of BELs.
int bells_and_check_controls(std::string_view bytes) {
    int bells = 0;
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // below 0x20; raw code page 437 output is full of them.
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x07) {
            ++bells;
        } else {
            // EXPECT rather than ASSERT, so the scan goes on and the bell count returned is
            // complete even after a failure.
            EXPECT_FALSE(b < 0x20 && b != 0x1B) << "control byte " << int(b);
        }
        EXPECT_NE(b, 0x7F);
    }
    return bells;
}

TEST(StreamDevice, WritesExactlyTheStreamBytes) {
    OutputFile out;
    ConsoleState console;
    // The device takes its bytes from console.stream, so the target has to be chosen before
    // anything is printed.
    console.target = OutputTarget::Stream;
    auto device = make_stream_device(out.fd());
    draw_report(console, device.get());
    EXPECT_EQ(out.contents(), "");  // small output waits for flush
    device->finish(console);
    // The report's colour changes leave no trace here: the stream carries text and line ends, with
    // 0xC4, 0xB3 and 0x01 as raw bytes.
    const std::string expected =
        title_lines() + lines_of({report::opening_paths, report::moving + "CYANNAME",
                                  report::skipping + "YELLOWNAME", "\xC4\xC4\xB3\x01"});
    EXPECT_EQ(out.contents(), expected);
}

// Each line is 68 to 71 bytes with its "\r\n", 211,890 bytes in all. That is more than three
// blocks of 64 KiB (196,608), so update alone must have written something, yet a remainder should
// still be waiting for the flush.
TEST(StreamDevice, LargeOutputGoesOutInBlocksAndWhole) {
    OutputFile out;
    ConsoleState console;
    console.target = OutputTarget::Stream;
    auto device = make_stream_device(out.fd());
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "line " + std::to_string(i) + std::string(60, '.');
        print_line(console, line);
        device->update(console);
        expected += line + "\r\n";
    }
    const std::size_t before_flush = out.contents().size();
    EXPECT_GE(before_flush, 64u * 1024);
    // Less than the whole shows that update holds back a partial block; if the number or length of
    // the lines changes, the total must not land on a block's end.
    EXPECT_LT(before_flush, expected.size());
    device->flush(console);
    EXPECT_EQ(out.contents(), expected);
    device->finish(console);
    EXPECT_EQ(out.contents(), expected);  // nothing more, not even a newline
}

TEST(TerminalOptions, EnvironmentChoosesColourAndDepth) {
    struct Case {
        const char* no_color;  // nullptr: unset
        const char* colorterm;
        bool colour, truecolor;
    };
    // An empty NO_COLOR counts as unset. The last case shows that the two options are found
    // independently: truecolor stays true although colour is off.
    const Case cases[] = {
        {nullptr, nullptr, true, false},   {"1", nullptr, false, false},
        {"", nullptr, true, false},        {nullptr, "truecolor", true, true},
        {nullptr, "24bit", true, true},    {nullptr, "256color", true, false},
        {"yes", "truecolor", false, true},
    };
    for (const Case& c : cases) {
        c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
        c.colorterm ? ::setenv("COLORTERM", c.colorterm, 1) : ::unsetenv("COLORTERM");
        const TerminalOptions options = terminal_options_from_environment();
        EXPECT_EQ(options.colour, c.colour) << (c.no_color ? c.no_color : "-");
        EXPECT_EQ(options.truecolor, c.truecolor) << (c.colorterm ? c.colorterm : "-");
    }
    ::unsetenv("NO_COLOR");
    ::unsetenv("COLORTERM");
}

TEST(Cp437, GlyphsAreUtf8OfTheCodePage) {
    struct Case {
        std::uint8_t character;
        const char* utf8;
    };
    // 0x07, 0x0A and 0x1B would ring, move the cursor or start an escape sequence if sent as they
    // are, so they must come out as their glyphs. 0x00 and 0xFF have to be plain spaces.
    const Case cases[] = {{0x00, " "},      {0xFF, " "},      {0x20, " "},      {0x41, "A"},
                          {0x01, "\u263A"}, {0x07, "\u2022"}, {0x0A, "\u25D9"}, {0x1B, "\u2190"},
                          {0x7F, "\u2302"}, {0x80, "\u00C7"}, {0xB3, "\u2502"}, {0xC4, "\u2500"},
                          {0xDB, "\u2588"}, {0xE1, "\u00DF"}, {0xFE, "\u25A0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(glyph_bytes(c.character, Charset::Utf8), c.utf8) << int(c.character);
    }
}

TEST(GlyphBytes, EachCharsetDrawsEveryCodeAsPrintableBytes) {
    struct Case {
        std::uint8_t character;
        const char* utf8;
        const char* cp437;
        const char* ascii;
    };
    // In these cases the raw code page and ASCII share their substitutes for the codes below 0x20
    // and for 0x7F; they part from 0x80 up, where 0xC9 stays itself in one and becomes '+' in the
    // other.
    const Case cases[] = {
        {0x00, " ", " ", " "},         {0x01, "\u263A", "o", "o"},    {0x07, "\u2022", "*", "*"},
        {0x09, "\u25CB", "o", "o"},    {0x1A, "\u2192", ">", ">"},    {0x1B, "\u2190", "<", "<"},
        {0x41, "A", "A", "A"},         {0x7E, "~", "~", "~"},         {0x7F, "\u2302", ".", "."},
        {0x80, "\u00C7", "\x80", "C"}, {0x9B, "\u00A2", "\x9B", "c"}, {0xB3, "\u2502", "\xB3", "|"},
        {0xC4, "\u2500", "\xC4", "-"}, {0xC9, "\u2554", "\xC9", "+"}, {0xDB, "\u2588", "\xDB", "#"},
        {0xE1, "\u00DF", "\xE1", "B"}, {0xFE, "\u25A0", "\xFE", "#"}, {0xFF, " ", " ", " "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glyph_bytes(c.character, Charset::Utf8), c.utf8) << int(c.character);
        EXPECT_EQ(glyph_bytes(c.character, Charset::Cp437), c.cp437) << int(c.character);
        EXPECT_EQ(glyph_bytes(c.character, Charset::Ascii), c.ascii) << int(c.character);
    }
    // The table above samples codes, while this loop holds all 256 to the general rules. The
    // counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        const auto character = static_cast<std::uint8_t>(code);
        const std::string_view raw = glyph_bytes(character, Charset::Cp437);
        const std::string_view ascii = glyph_bytes(character, Charset::Ascii);
        // ASSERT, because the first byte is read just below and an empty view has none. One byte
        // for each code also keeps one character to a column.
        ASSERT_EQ(raw.size(), 1u) << code;
        ASSERT_EQ(ascii.size(), 1u) << code;
        const auto raw_byte = static_cast<unsigned char>(raw[0]);
        const auto ascii_byte = static_cast<unsigned char>(ascii[0]);
        EXPECT_TRUE(raw_byte >= 0x20 && raw_byte != 0x7F) << code;
        EXPECT_TRUE(ascii_byte >= 0x20 && ascii_byte < 0x7F) << code;
        // The raw code page keeps every byte that a code page 437 terminal draws.
        if (code >= 0x20 && code != 0x7F && code != 0xFF) {
            // 0x7F and 0xFF are excepted because they go out as '.' and as a space.
            EXPECT_EQ(raw_byte, code);
        }
        if (code >= 0x20 && code < 0x7F) {
            EXPECT_EQ(ascii_byte, code);
        }
    }
}

// Sets the given environment variables (nullptr: unset) and puts the old values back.
class ScopedEnvironment {
  public:
    // Each name may stand in the list only once. With a repeated name the second entry would save
    // the value set by the first, and the destructor, going through the list in the same order,
    // would leave that value behind.
    explicit ScopedEnvironment(std::vector<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // Copies the old value before setenv runs, since the pointer from getenv may not
            // outlive a change to the variable. The flag keeps a variable that was unset apart
            // from one that was set but empty.
            saved_.emplace_back(name, old != nullptr, old != nullptr ? old : "");
            value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, was_set, value] : saved_) {
            was_set ? ::setenv(name.c_str(), value.c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    // A copy would put the old values back a second time, perhaps over later changes.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

TEST(TerminalOptions, CharsetFromTheSettingTheTerminalTypeAndTheLocale) {
    struct Case {
        const char* setting;  // QUENDRIL_CHARSET; nullptr: unset
        const char* term;
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        Charset charset;
    };
    // The setting is matched in any letter case, so "ASCII" counts, but TERM is matched exactly
    // and whole: "ANSI" and "ansi-x" both fall through to the locale. An unknown setting such as
    // "latin1" is passed over, and "ansi" then decides for Cp437.
    const Case cases[] = {
        {nullptr, "xterm-256color", nullptr, nullptr, "en_US.UTF-8", Charset::Utf8},
        {nullptr, "xterm", nullptr, nullptr, "de_DE.utf8", Charset::Utf8},
        {nullptr, "xterm", nullptr, "C.UTF-8", nullptr, Charset::Utf8},
        {nullptr, "xterm", nullptr, nullptr, "de_DE.ISO-8859-1", Charset::Ascii},
        {nullptr, "xterm", nullptr, nullptr, nullptr, Charset::Ascii},
        {nullptr, "xterm", "", "", "C.UTF-8", Charset::Utf8},  // empty counts as unset
        // The first locale variable that is set decides.
        {nullptr, "xterm", "C", nullptr, "en_US.UTF-8", Charset::Ascii},
        {nullptr, "xterm", "POSIX", "C.UTF-8", nullptr, Charset::Ascii},
        {nullptr, "xterm", nullptr, "C", "en_US.UTF-8", Charset::Ascii},
        // The board clients' terminals draw code page 437, whatever the locale says.
        {nullptr, "ansi", nullptr, nullptr, "en_US.UTF-8", Charset::Cp437},
        {nullptr, "ansi-bbs", "C.UTF-8", nullptr, nullptr, Charset::Cp437},
        {nullptr, "pcansi", nullptr, nullptr, nullptr, Charset::Cp437},
        {nullptr, "syncterm", nullptr, nullptr, "C", Charset::Cp437},
        {nullptr, "ansi-x", nullptr, nullptr, "C.UTF-8", Charset::Utf8},
        {nullptr, "ANSI", nullptr, nullptr, "C.UTF-8", Charset::Utf8},
        // The setting wins over both.
        {"utf8", "ansi", nullptr, nullptr, "C", Charset::Utf8},
        {"cp437", "xterm", nullptr, nullptr, "C.UTF-8", Charset::Cp437},
        {"ascii", "syncterm", nullptr, nullptr, "C.UTF-8", Charset::Ascii},
        {"ASCII", "xterm", nullptr, nullptr, "C.UTF-8", Charset::Ascii},
        {"latin1", "ansi", nullptr, nullptr, "C.UTF-8", Charset::Cp437},  // not a choice
        {"", "xterm", nullptr, nullptr, "C.UTF-8", Charset::Utf8},
    };
    for (const Case& c : cases) {
        // Sets or unsets all five variables in every case, so that nothing from the environment
        // the tests run in decides a result. The object lives for one pass of the loop, so each
        // case starts from the original values.
        const ScopedEnvironment environment({{"QUENDRIL_CHARSET", c.setting},
                                             {"TERM", c.term},
                                             {"LC_ALL", c.lc_all},
                                             {"LC_CTYPE", c.lc_ctype},
                                             {"LANG", c.lang}});
        EXPECT_EQ(terminal_options_from_environment().charset, c.charset)
            << (c.setting ? c.setting : "-") << " " << c.term << " " << (c.lc_all ? c.lc_all : "-")
            << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(TerminalDevice, NeverSendsAControlByteFromTheCells) {
    for (const Charset charset : {Charset::Utf8, Charset::Cp437, Charset::Ascii}) {
        OutputFile out;
        ConsoleState console;
        set_colour(console, 7, 0);
        clear_screen(console);
        // Put every byte into cells directly, also the codes that print_text would act on.
        for (int i = 0; i < 256; ++i) {
            // Lays the codes out 80 to a row from row 5: code 0 lands at row 5, column 1, and code
            // 255 at row 8, column 16.
            console.cell(5 + i / 80, 1 + i % 80) = Cell{static_cast<std::uint8_t>(i), 0x0F};
        }
        // The cells were written without the print functions, so the test sets every dirty bit
        // itself to have them count as changed.
        console.dirty = ~std::uint64_t{0};
        print_text(console, "\a\a\a");  // three bells in one frame
        TerminalOptions options;
        options.charset = charset;
        auto device = make_terminal_device(out.fd(), options);
        device->flush(console);
        const std::string first = out.contents();
        // The three rings become a single BEL. The cell holding 0x07 must add none, or the count
        // would be two.
        EXPECT_EQ(bells_and_check_controls(first), 1);
        device->flush(console);  // nothing changed: nothing sent
        EXPECT_EQ(out.contents(), first);
        device->finish(console);
        const std::string all = out.contents();
        // Looks only at what finish added: the bell that already rang must not ring again.
        EXPECT_EQ(bells_and_check_controls(all.substr(first.size())), 0);
        // The shell's prompt needs a fresh line only when the cursor stands after text; the
        // cursor here is at column 1.
        EXPECT_EQ(all.find("\r\n"), std::string::npos);
        if (charset == Charset::Ascii) {
            // In ASCII even the painter's own sequences and the glyphs of the upper half have to
            // stay below 0x80.
            for (const char c : all) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
        }
    }
}

TEST(TerminalDevice, WithoutColourNoColourSgrIsSent) {
    OutputFile out;
    ConsoleState console;
    // The charset is left at its default, Utf8; only the two colour options are turned off.
    auto device = make_terminal_device(out.fd(), TerminalOptions{false, false});
    draw_report(console, device.get());
    // A foreground of 16 or more means blinking: 31 is 16 + 15, bright white that blinks.
    set_colour(console, 31, 6);  // blinking on brown
    print_line(console, "blink");
    device->finish(console);
    bool reverse_seen = false;
    bool blink_seen = false;
    for (const auto& [final_byte, body] : csi_sequences(out.contents())) {
        // Other sequences are passed over, as their parameter text need not be numbers and
        // sgr_parameters would throw on it.
        if (final_byte != 'm') continue;
        for (int p : sgr_parameters(body)) {
            // Only reset (0), blink (5) and reverse (7) may appear; any of the colour parameters,
            // such as 31 or 97, fails here.
            EXPECT_TRUE(p == 0 || p == 5 || p == 7) << body;
            reverse_seen |= p == 7;
            blink_seen |= p == 5;
        }
    }
    EXPECT_TRUE(reverse_seen);  // the title bar still shows as a bar
    EXPECT_TRUE(blink_seen);
}

TEST(TerminalDevice, SecondFrameSendsOnlyTheChangedCells) {
    OutputFile out;
    ConsoleState console;
    draw_title_bar(console);
    auto device = make_terminal_device(out.fd(), TerminalOptions{});
    device->flush(console);
    const std::size_t first = out.contents().size();
    // Printing far from the title bar makes the expected bytes begin with a cursor move to row 10,
    // column 5.
    place_cursor(console, 10, 5);
    print_text(console, "XY");
    device->flush(console);
    const std::string second = out.contents().substr(first);
    // The whole second frame: begin a synchronised update, move, set bright white on black, the
    // two changed cells, reset, end the update. Any cell sent again, such as one of the title bar,
    // would break the equality.
    EXPECT_EQ(second, "\x1b[?2026h\x1b[10;5H\x1b[0;97;40mXY\x1b[0m\x1b[?2026l");
}

// The screen a person should see for a model: glyph and colours of every cell.
void expect_pane_shows(const Pane& pane, const ConsoleState& console, int rows, int columns,
                       bool truecolor = false) {
    // CGA has blue in bit 0 and red in bit 2, ANSI the other way round, so the table swaps these
    // bits: 1 (blue) becomes 4 and 6 (brown) becomes 3, while 2 and 5 stay as they are.
    static constexpr int ansi_of_cga[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // Entry 6 is 0xAA5500 and not 0xAAAA00, since CGA shows dark yellow as brown.
    static constexpr int rgb[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                    0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                    0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
    int mismatches = 0;
    for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= columns; ++c) {
            const Cell cell = console.cell(r, c);
            const PaneCell& shown = pane.at(r, c);
            // The attribute has the foreground in bits 0 to 3, the background in bits 4 to 6 and
            // blink in bit 7. The title bar's 0x4F gives foreground 15 and background 4.
            const int fg = cell.attribute & 15;
            const int bg = (cell.attribute >> 4) & 7;
            // The low three bits go through the table and the intensity bit adds 8: light cyan 11
            // is 8 + 3, so 6 + 8 = 14. The background has no intensity bit and stays within 0 to
            // 7.
            const int want_fg =
                truecolor ? PaneCell::rgb_flag | rgb[fg] : ansi_of_cga[fg & 7] + 8 * (fg >> 3);
            const int want_bg = truecolor ? PaneCell::rgb_flag | rgb[bg] : ansi_of_cga[bg];
            // The glyph is compared with the Utf8 form, so the output under test has to be painted
            // in that charset.
            const bool same = shown.glyph == glyph_bytes(cell.character, Charset::Utf8) &&
                              shown.foreground == want_fg && shown.background == want_bg &&
                              shown.blink == ((cell.attribute & 128) != 0);
            // Counts every mismatch but describes only the first five, as one misplaced row could
            // otherwise fill the log with up to 2,000 messages.
            if (!same && ++mismatches <= 5) {
                ADD_FAILURE() << "row " << r << " column " << c << ": shows '" << shown.glyph
                              << "' fg " << shown.foreground << " bg " << shown.background
                              << ", model has " << int(cell.character) << " attribute "
                              << int(cell.attribute);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// A skip in SetUp keeps the test's body from running, so a host without tmux reports these tests
// as skipped and not as failed.
class PainterInTmux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_F(PainterInTmux, ShowsTheReportWithItsColours) {
    OutputFile out;
    ConsoleState console;
    auto device = make_terminal_device(out.fd(), TerminalOptions{});
    draw_report(console, device.get());
    device->finish(console);
    const auto pane = show_file_in_tmux(out.path());
    ASSERT_TRUE(pane.has_value());

    // Row 1: a red bar across all 80 columns with the title in bright white from column 18.
    EXPECT_EQ(pane->text(1), std::string(17, ' ') + report::title + std::string(17, ' '));
    // Checks the bar's blanks too: a painter that skipped blank cells would still pass the text
    // comparison above.
    for (int c = 1; c <= 80; ++c) {
        EXPECT_EQ(pane->at(1, c).background, 1) << c;
        EXPECT_EQ(pane->at(1, c).foreground, 15) << c;
    }
    EXPECT_EQ(pane->text(2), std::string(80, ' '));
    EXPECT_EQ(pane->at(2, 1).background, 0);
    EXPECT_EQ(pane->text(3, 1, 23), report::opening_paths);
    EXPECT_EQ(pane->text(4, 1, 19), report::moving + "CYANNAME");
    EXPECT_EQ(pane->at(4, 3).foreground, 15);
    // The text before the name takes 11 columns, so the name starts in column 12. CGA colour 11
    // shows as ANSI 14, and the yellow 14 below as ANSI 11.
    EXPECT_EQ(pane->at(4, 12).foreground, 14);  // light cyan
    EXPECT_EQ(pane->text(5, 1, 21), report::skipping + "YELLOWNAME");
    EXPECT_EQ(pane->at(5, 12).foreground, 11);  // yellow
    EXPECT_EQ(pane->text(6, 1, 5), "\u2500\u2500\u2502\u263A ");
    for (int r = 7; r <= 25; ++r) EXPECT_EQ(pane->text(r), std::string(80, ' ')) << r;
    expect_pane_shows(*pane, console, 25, 80);

    // The cursor is shown again where the model's cursor stands: row 7, column 1.
    EXPECT_TRUE(pane->cursor_visible);
    // The title bar and the empty row take rows 1 and 2 and the report's four lines rows 3 to 6,
    // which leaves the cursor on row 7.
    EXPECT_EQ(pane->cursor_row, 7);
    EXPECT_EQ(pane->cursor_column, 1);
}

TEST_F(PainterInTmux, ManyFramesOfScrollingEndInTheModelsScreen) {
    OutputFile out;
    ConsoleState console;
    auto device = make_terminal_device(out.fd(), TerminalOptions{});
    draw_title_bar(console);
    device->flush(console);
    for (int i = 0; i < 200; ++i) {
        // The foreground changes with each line and the background every 16 lines, so the first
        // 128 lines go through all 16 x 8 combinations.
        set_colour(console, i % 16, (i / 16) % 8);
        print_text(console, report::moving);
        set_colour(console, 16 + i % 16, 0);
        std::string name = "NAME" + std::to_string(i);
        name += static_cast<char>(i);  // control codes too: act on the cursor or are drawn
        print_line(console, name);
        // Forces a frame on every seventh line, while update sends frames only as time allows.
        // Frames thus fall at varying stages of the scrolling, and the final screen must not
        // depend on where.
        if (i % 7 == 0) device->flush(console);
        device->update(console);
    }
    device->finish(console);
    const auto pane = show_file_in_tmux(out.path());
    ASSERT_TRUE(pane.has_value());
    expect_pane_shows(*pane, console, 25, 80);
}

TEST_F(PainterInTmux, TrueColourShowsTheCgaValues) {
    OutputFile out;
    ConsoleState console;
    auto device = make_terminal_device(out.fd(), TerminalOptions{true, true});
    draw_report(console, device.get());
    set_colour(console, 6, 1);
    print_line(console, "brown on blue");
    device->finish(console);
    const auto pane = show_file_in_tmux(out.path());
    ASSERT_TRUE(pane.has_value());
    EXPECT_EQ(pane->at(1, 1).background, PaneCell::rgb_flag | 0xAA0000);
    // draw_report leaves the cursor on row 7, so the brown text stands there; it must be the CGA
    // brown and not a dark yellow.
    EXPECT_EQ(pane->at(7, 1).foreground, PaneCell::rgb_flag | 0xAA5500);
    expect_pane_shows(*pane, console, 25, 80, true);
}

// The end of a report as every run draws it: 30 lines, "Done!", the empty line and the centred
// closing line, with the cursor on row 24 below it.
void draw_long_report(ConsoleState& console, ConsoleDevice* device = nullptr) {
    draw_title_bar(console);
    for (int i = 0; i < 30; ++i) {
        print_line(console, "line " + std::to_string(i));
        if (device != nullptr) device->update(console);
    }
    print_line(console, report::done);
    print_line(console, "");
    set_colour(console, 9, 0);
    const std::string closing = report::closing();
    // Centres on 80 columns: a text of 20 characters starts at 41 - 10 = 31 and ends in column 50,
    // with 30 blanks on either side.
    place_cursor(console, 41 - static_cast<int>(closing.size()) / 2);
    print_line(console, closing);
    set_colour(console, 7, 0);
}

// What a terminal narrower than 80 columns or lower than 24 rows must show of that report:
// row 1 in red with the title (whole where it fits, else its start), the newest lines down to
// the closing line (whole where it fits), and after the last frame the cursor below it.
void expect_title_and_newest_rows(const Pane& pane, bool last_frame = true) {
    const int rows = pane.rows;
    const auto columns = static_cast<std::size_t>(pane.columns);
    // A terminal wider than 80 columns has cells beyond the model, and the bar must not reach into
    // them.
    for (int c = 1; c <= std::min(pane.columns, 80); ++c) {
        EXPECT_EQ(pane.at(1, c).background, 1) << c;
    }
    if (columns >= report::title.size()) {
        EXPECT_NE(pane.text(1).find(report::title), std::string::npos) << pane.text(1);
    } else {
        EXPECT_EQ(pane.text(1), report::title.substr(0, columns));
    }
    const int end = std::min(rows, 24);  // the model's cursor row, or the last row below it
    const std::string closing = report::closing().substr(0, columns);
    // Searches for the text because its column depends on the width: a narrow terminal has the row
    // moved left over its leading blanks.
    const std::size_t at = pane.text(end - 1).find(closing);
    // Has to stop here on failure, since npos + 1 would be no column. ASSERT leaves only this
    // function; the calling test goes on.
    ASSERT_NE(at, std::string::npos) << "row " << end - 1 << ": " << pane.text(end - 1);
    // The position counts from 0 and pane columns from 1. Foreground 12 is the model's light blue,
    // 9.
    EXPECT_EQ(pane.at(end - 1, static_cast<int>(at) + 1).foreground, 12);
    EXPECT_EQ(trimmed(pane.text(end - 2)), "");
    EXPECT_EQ(trimmed(pane.text(end - 3)), report::done);
    const int first_line_row = rows >= 24 ? 3 : 2;  // row 2 stays empty when all rows fit
    for (int t = end - 4, i = 29; t >= first_line_row; --t, --i) {
        EXPECT_EQ(trimmed(pane.text(t)), "line " + std::to_string(i)) << "row " << t;
    }
    EXPECT_EQ(trimmed(pane.text(end)), "");
    // The cursor is shown at the model's position only by finish, so after a mere flush there is
    // nothing to compare.
    if (!last_frame) return;
    EXPECT_EQ(pane.cursor_row, end);
    EXPECT_EQ(pane.cursor_column, 1);
}

TEST_F(PainterInTmux, EveryTerminalSizeShowsTheEndOfTheReport) {
    struct Case {
        int rows, columns;
    };
    // The sizes cover the full screen, one without the blank row 25, a larger one, and ones too
    // low, too narrow or both. 12 rows by 40 columns has the smallest painted width, cutting the
    // title; 10 by 46 has the smallest height and just the 80 - 17 - 17 = 46 columns the title
    // needs.
    for (const Case size : {Case{25, 80}, Case{24, 80}, Case{50, 132}, Case{20, 60}, Case{23, 80},
                            Case{25, 50}, Case{12, 40}, Case{10, 46}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        OutputFile out;
        ConsoleState console;
        auto device = make_terminal_device(out.fd(), TerminalOptions{}, size.rows, size.columns);
        draw_long_report(console, device.get());
        device->finish(console);
        // The tmux helper takes columns before rows, the device factory rows before columns. Both
        // are ints, so a swap would compile.
        const auto pane = show_file_in_tmux(out.path(), size.columns, size.rows);
        ASSERT_TRUE(pane.has_value());
        EXPECT_TRUE(pane->cursor_visible);
        // Only here does each model cell stand at its own place; on smaller terminals rows are
        // left out or moved, and the looser check below has to do.
        if (size.rows >= 24 && size.columns >= 80) {
            // As on the board's own screen, cell by cell; the terminal's other cells blank.
            expect_pane_shows(*pane, console, std::min(size.rows, 25), 80);
            for (int r = 1; r <= size.rows; ++r) {
                // Rows 1 to 25 belong to the model up to column 80, so they are foreign from
                // column 81; lower rows are foreign from column 1.
                const int first_blank = r <= 25 ? 81 : 1;
                for (int c = first_blank; c <= size.columns; ++c) {
                    EXPECT_EQ(pane->at(r, c).glyph, " ") << r << "," << c;
                    // The model's black cells show background 0, so -1 tells that the painter set
                    // no colour outside the model.
                    EXPECT_EQ(pane->at(r, c).background, -1) << r << "," << c;
                }
            }
        }
        expect_title_and_newest_rows(*pane);
    }
}

TEST_F(PainterInTmux, AShortReportStandsFromTheTopOfALowTerminal) {
    OutputFile out;
    ConsoleState console;
    auto device = make_terminal_device(out.fd(), TerminalOptions{}, 12, 60);
    // The cursor ends on row 5, well within 12 rows, so no row has to give way, and the empty row
    // 2 stays visible, unlike in the long report.
    draw_title_bar(console);
    print_line(console, report::opening_paths);
    print_line(console, report::invalid_paths);  // longer than the terminal is wide: cut
    device->finish(console);
    const auto pane = show_file_in_tmux(out.path(), 60, 12);
    ASSERT_TRUE(pane.has_value());
    EXPECT_NE(pane->text(1).find(report::title), std::string::npos);
    EXPECT_EQ(trimmed(pane->text(2)), "");
    EXPECT_EQ(trimmed(pane->text(3)), report::opening_paths);
    // The text starts in column 1 and has no leading blanks to move over, so the cut at column 60
    // is all that can be done.
    EXPECT_EQ(pane->text(4), report::invalid_paths.substr(0, 60));
    EXPECT_EQ(pane->cursor_row, 5);
    EXPECT_EQ(pane->cursor_column, 1);
}

TEST_F(PainterInTmux, ResizeRepaintsAtTheNewSizeOnTheNextFrame) {
    OutputFile out;
    ConsoleState console;
    TerminalSize size{25, 80};
    // The lambda holds a reference to size, so later assignments reach the device, and size has to
    // outlive it.
    auto device = make_terminal_device(out.fd(), TerminalOptions{}, [&size] { return size; });
    guard_terminal(out.fd());
    draw_long_report(console, device.get());
    device->flush(console);
    const std::size_t before = out.contents().size();
    size = TerminalSize{20, 60};
    device->flush(console);  // nothing changed that the painter knows of
    // The new size alone must not cause output: the painter asks for it again only once a resize
    // has been signalled.
    EXPECT_EQ(out.contents().size(), before);
#if defined(SIGWINCH)  // a POSIX host's resize; the fixture skips where tmux is not
    // raise returns only after a handler for the signal has run, so the flush below already finds
    // the resize noted.
    std::raise(SIGWINCH);
#endif
    device->flush(console);
    EXPECT_GT(out.contents().size(), before);
    // Shown at the new size without the last frame: every cell the view needs came again.
    const auto pane = show_file_in_tmux(out.path(), 60, 20);
    ASSERT_TRUE(pane.has_value());
    expect_title_and_newest_rows(*pane, false);
}

TEST_F(PainterInTmux, TheLastFrameTakesTheSizeInForceAtTheEnd) {
    OutputFile out;
    ConsoleState console;
    TerminalSize size{25, 80};
    auto device = make_terminal_device(out.fd(), TerminalOptions{}, [&size] { return size; });
    draw_long_report(console, device.get());
    device->flush(console);
    // No signal is raised here, unlike in the resize test, so finish has to ask for the size by
    // itself.
    size = TerminalSize{20, 60};  // so late that no frame has seen the resize
    device->finish(console);
    const auto pane = show_file_in_tmux(out.path(), 60, 20);
    ASSERT_TRUE(pane.has_value());
    expect_title_and_newest_rows(*pane);
}

TEST(TerminalStreamDevice, ShowsTheLinesAndNeverAControlByte) {
    struct Case {
        Charset charset;
        std::string shown;
    };
    // At column 9 after eight glyphs, a tab gives a full stop of eight blanks. The bells ring
    // once, where the first stood, and take no column.
    const Case cases[] = {
        {Charset::Utf8, "X\u263A\u2190\u2302\u00C7\u00A2\a\u2640Z        Y\r\n"},
        {Charset::Cp437, "Xo<.\x80\x9B\a.Z        Y\r\n"},
        {Charset::Ascii, "Xo<.Cc\a.Z        Y\r\n"},
    };
    for (const Case& c : cases) {
        OutputFile out;
        ConsoleState console;
        console.target = OutputTarget::Stream;
        auto device = make_terminal_stream_device(out.fd(), c.charset);
        print_line(console, std::string("X\x01\x1B\x7F\x80\x9B\x07\x0C\x07\x07Z\tY"));
        // Whether update sends the first line at once or leaves it to finish depends on time; the
        // contents at the end are the same.
        device->update(console);
        print_line(console, "");
        device->finish(console);
        EXPECT_EQ(out.contents(), c.shown + "\r\n") << static_cast<int>(c.charset);
    }
}

// A file or pipe whose reader asked for a charset gets the glyphs the terminal's line stream
// shows, but no bell, there being none to ring; in blocks, as the plain stream goes.
TEST(GlyphStreamDevice, ShowsTheLinesInTheCharsetAndNoControlByte) {
    struct Case {
        Charset charset;
        std::string shown;
    };
    const Case cases[] = {
        {Charset::Utf8, "X\u263A\u2190\u2302\u00C7\u00A2\u2640Z        Y\r\n"},
        {Charset::Cp437, "Xo<.\x80\x9B.Z        Y\r\n"},
        {Charset::Ascii, "Xo<.Cc.Z        Y\r\n"},
    };
    for (const Case& c : cases) {
        OutputFile out;
        ConsoleState console;
        console.target = OutputTarget::Stream;
        auto device = make_stream_device(out.fd(), c.charset);
        print_line(console, std::string("X\x01\x1B\x7F\x80\x9B\x07\x0C\x07\x07Z\tY"));
        device->update(console);
        // The line is complete, yet it has to wait: this device sends by size and not by time as
        // the terminal's line stream does.
        EXPECT_EQ(out.contents(), "");  // small output waits for flush
        device->finish(console);
        EXPECT_EQ(out.contents(), c.shown) << static_cast<int>(c.charset);
    }
    OutputFile out;
    ConsoleState console;
    console.target = OutputTarget::Stream;
    auto device = make_stream_device(out.fd(), Charset::Utf8);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // 0x99 becomes a two-byte glyph, so each line grows by one byte and the output comes to
        // 205,890 bytes, enough for several blocks. The space after the escape also keeps the hex
        // digits from running on.
        const std::string line = "\x99 " + std::to_string(i) + std::string(60, '.');
        print_line(console, line);
        device->update(console);
        expected += "\u00D6 " + std::to_string(i) + std::string(60, '.') + "\r\n";
    }
    // Read before finish, so these bytes were sent by update alone.
    EXPECT_GE(out.contents().size(), 64u * 1024);
    device->finish(console);
    EXPECT_EQ(out.contents(), expected);
}

TEST_F(PainterInTmux, CursorAfterTextGetsAFreshLineForThePrompt) {
    OutputFile out;
    ConsoleState console;
    auto device = make_terminal_device(out.fd(), TerminalOptions{});
    draw_title_bar(console);
    print_text(console, std::string(80, '='));  // row full: the model's cursor is in column 81
    device->finish(console);
    // The printed P stands in for a shell's prompt: it lands wherever finish left the cursor.
    const auto pane = run_in_tmux("cat " + shell_quote(out.path()) + "; printf P");
    ASSERT_TRUE(pane.has_value());
    // A P written over the last '=' would fail here, and one without a line of its own would fail
    // in the next check.
    EXPECT_EQ(pane->text(3), std::string(80, '='));
    EXPECT_EQ(pane->text(4, 1, 2), "P ");
}

}  // namespace
}  // namespace quendril::testing
