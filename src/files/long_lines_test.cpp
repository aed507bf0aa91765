#include "files/long_lines.hpp"

#include "support/channels_fixture.hpp"
#include "support/line_texts.hpp"

namespace quendril::testing {
namespace {

// "number:length" of every line the counter keeps.
std::string counted(const LineLengths& lengths) {
    std::string shown;
    for (const LongLine& line : lengths.long_lines()) {
        shown += std::to_string(line.number) + ":" + std::to_string(line.length) + " ";
    }
    return shown;
}

// The same for the lines the channel reader hands out.
std::string as_read(const std::vector<std::string>& lines) {
    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        shown += std::to_string(i + 1) + ":" + std::to_string(lines[i].size()) + " ";
    }
    return shown;
}

// With every line kept, the counter sees the lines the reader reads, of the lengths it reads
// them, however the bytes come in pieces (a CR LF cut in two, a 0x1A in the second piece).
TEST_F(ChannelsTest, LineLengthsCountTheLinesTheReaderReads) {
    for (const std::string& text : every_text(4)) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::vector<std::string> read = lines_of(text);
        const std::string expected = as_read(read);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            LineLengths lengths(100, -1);
            if (lengths.take(std::string_view(text).substr(0, cut))) {
                lengths.take(std::string_view(text).substr(cut));
            }
            lengths.finish();
            EXPECT_EQ(counted(lengths), expected) << "cut at " << cut;
            EXPECT_EQ(lengths.lines(), static_cast<std::int64_t>(read.size()));
        }
    }
}

// The lines found are exactly those the reader refuses: one byte short of the longest text
// reads, the longest text does not; NULs do not count.
TEST_F(ChannelsTest, LongLinesAreTheOnesTheReaderRefuses) {
    const std::string fits = std::string(static_cast<std::size_t>(longest_line_read), 'x');
    const std::string with_nul = std::string(100, '\0') + fits;
    const std::string too_long = fits + "z";
    const std::string far_too_long = std::string(100000, 'y');
    dir.write("LOG.LST", fits + "\r\n" + with_nul + "\r\n" + too_long + "\r\nshort\r\n" +
                             far_too_long + "\r\n" + too_long + "\x1A" + far_too_long);
    const LineLengths found = find_long_lines(files, "LOG.LST", 1);
    ASSERT_EQ(found.long_lines().size(), 1u);
    EXPECT_EQ(found.long_lines()[0].number, 3);
    EXPECT_EQ(found.long_lines()[0].length, longest_line_read + 1);
    // The second long line is counted, not kept; nothing after the 0x1A is looked at.
    EXPECT_EQ(found.more_long_lines(), 2);
    EXPECT_EQ(found.lines(), 6);

    open_channel(files, "LOG.LST", 1, ChannelMode::Input);
    std::string line;
    read_line_into(files, 1, line);
    read_line_into(files, 1, line);
    EXPECT_EQ(line, fits);
    EXPECT_EQ(error_of([&] { read_line_into(files, 1, line); }), err::illegal_function_call);
    close_channels(files, {1});
}

}  // namespace
}  // namespace quendril::testing
