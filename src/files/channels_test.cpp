// Reading and writing lines and records through numbered channels.

#include "files/channels.hpp"

#include <cerrno>
#include <filesystem>

#include "support/channels_fixture.hpp"
#include "support/errors.hpp"

namespace quendril::testing {
namespace {

// Each case gives the raw bytes of a file and the lines they must yield. CR ends a line and takes
// one following LF with it. An LF elsewhere is data, and a CR right after such an LF is data too,
// so "A\n\r\rB" ends its first line only at the second CR. NUL bytes are dropped, and 0x1A ends
// the input wherever it stands.
TEST_F(ChannelsTest, ReadsLinesByTheLineRules) {
    struct Case {
        std::string bytes;
        Lines lines;
    };
    // A literal is split after \x1A where the next letter is a hex digit, since the escape would
    // otherwise take that letter in. Cases with NUL bytes pass an explicit length, because
    // construction from a bare literal stops at the first NUL. A file of one NUL still yields one
    // empty line, while an empty file yields none.
    const std::vector<Case> cases = {
        {"", {}},
        {"A\r\nB\r\n", {"A", "B"}},
        {"A\r\r\nB\r\n", {"A", "", "B"}},
        {"A\r\n\nB\r\n", {"A", "\nB"}},
        {"A\nB\nC\n", {"A\nB\nC\n"}},
        {"A\nB\rC\r\n", {"A\nB", "C"}},
        {"A\n\rB\r\n", {"A\n\rB"}},
        {"A\n\r\rB", {"A\n\r", "B"}},
        {"A\rB", {"A", "B"}},
        {"last line", {"last line"}},
        {"A\r\nB\x1A"
         "C\r\nD\r\n",
         {"A", "B"}},
        {"\x1A"
         "A\r\n",
         {}},
        {"A\r\x1A", {"A"}},
        {std::string("A\0B\r\n\0C\0\r\n", 10), {"AB", "C"}},
        {std::string("\0", 1), {""}},
        {"  \t\"quoted\", x  \r\n", {"  \t\"quoted\", x  "}},
        {"\r\n\r\n", {"", ""}},
    };
    // PrintToString shows control bytes as escapes, so a failing case can be told from the
    // message.
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.bytes), c.lines) << ::testing::PrintToString(c.bytes);
    }
}

TEST_F(ChannelsTest, EveryOtherByteValueStaysInTheLineWhereverItStands) {
    // Each byte but CR, LF, NUL and 0x1A, at every place within and around eight-byte steps.
    std::string bytes;
    // 252 byte values at 19 places make 4788 lines. Nineteen bytes are two eight-byte steps and a
    // tail of three. With CR LF a line takes 21 bytes, so its start also shifts against any
    // eight-byte grid from one line to the next.
    Lines expected;
    for (int value = 1; value < 256; ++value) {
        if (value == 0x0D || value == 0x0A || value == 0x1A) continue;
        for (std::size_t at = 0; at < 19; ++at) {
            std::string line(19, 'x');
            line[at] = static_cast<char>(value);
            expected.push_back(line);
            bytes += line + "\r\n";
        }
    }
    EXPECT_EQ(lines_of(bytes), expected);
}

TEST_F(ChannelsTest, LinesCrossBufferBoundaries) {
    // Long lines up to the end of the first buffer; the last one's CR is its last byte, and the
    // LF the first of the next.
    Lines expected;
    std::string bytes;
    // The loop stops once another 30002 bytes would reach the end of the buffer. At most 30002
    // bytes are then free, so the filler line below has at most 30001 characters and stays under
    // the longest line that can be read.
    while (bytes.size() + 30002 < channel_buffer_size) {
        // The letter is taken from the count before the push and changes from line to line, so a
        // lost, repeated or joined line shows in the comparison.
        expected.push_back(std::string(30000, static_cast<char>('a' + expected.size() % 26)));
        bytes += expected.back() + "\r\n";
    }
    // One byte is kept back for the CR, which puts it at index channel_buffer_size - 1 and its LF
    // at index 0 of the next buffer. A reader that forgets the CR at the boundary would take that
    // LF as data of the next line.
    expected.push_back(std::string(channel_buffer_size - 1 - bytes.size(), 'c'));
    bytes += expected.back() + "\r\n";
    ASSERT_EQ(bytes[channel_buffer_size - 1], '\r');
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("line " + std::to_string(i));
        bytes += expected.back() + "\r\n";
    }
    EXPECT_EQ(lines_of(bytes), expected);
}

TEST_F(ChannelsTest, LineOf32767BytesIsRefusedAndLeavesTheChannelAtItsStart) {
    // 32766 bytes is the longest line that is accepted; one byte more gives error 5.
    const std::string longest(32766, 'x');
    EXPECT_EQ(lines_of(longest + "\r\nend"), (Lines{longest, "end"}));

    dir.write("IN.TXT", "first\r\n" + std::string(32767, 'y') + "\r\nend\r\n");
    open_channel(files, "IN.TXT", 1, ChannelMode::Input);
    EXPECT_EQ(read_line(files, 1), Text("first"));
    // The offset here is 7, just past "first\r\n". The refused read must put it back there even
    // though it has looked through thousands of bytes to find the line too long.
    const std::int64_t before = input_offset(files, 1);
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 5);
    EXPECT_EQ(input_offset(files, 1), before);
    EXPECT_EQ(at_end_of_file(files, 1), 0);
    // The channel still stands at the start of the long line, so a repeated read meets the same
    // line and fails in the same way. It does not go on to "end".
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 5);
}

TEST_F(ChannelsTest, LineSlotKeepsTheFirst95Characters) {
    // The slot takes 95 of the 300 characters, but the read consumes the line to its CR LF. The
    // next read therefore starts at "short" and not at the 96th z.
    dir.write("IN.TXT", std::string(300, 'z') + "\r\nshort\r\n");
    open_channel(files, "IN.TXT", 1, ChannelMode::Input);
    LineSlot slot;
    read_line(files, 1, slot);
    EXPECT_EQ(std::string(slot.bytes.data(), slot.bytes.size()), std::string(95, 'z'));
    read_line(files, 1, slot);
    // A short line is filled up with spaces to 95, which also wipes out what the longer line left
    // in the slot.
    EXPECT_EQ(std::string(slot.bytes.data(), slot.bytes.size()), "short" + std::string(90, ' '));
    EXPECT_EQ(at_end_of_file(files, 1), -1);
    EXPECT_EQ(error_of([&] { read_line(files, 1, slot); }), 62);
}

// The end test gives -1 at the end and 0 before it. Reading at the end is error 62, both for an
// empty file and after the last line.
TEST_F(ChannelsTest, EndTestAndReadAtTheEnd) {
    dir.write("EMPTY", "");
    open_channel(files, "EMPTY", 1, ChannelMode::Input);
    EXPECT_EQ(at_end_of_file(files, 1), -1);
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 62);

    // The last line needs no CR: the end of the file closes it.
    dir.write("ONE", "A");
    open_channel(files, "ONE", 2, ChannelMode::Input);
    EXPECT_EQ(at_end_of_file(files, 2), 0);
    EXPECT_EQ(at_end_of_file(files, 2), 0);  // the look-ahead consumes nothing
    EXPECT_EQ(read_line(files, 2), Text("A"));
    EXPECT_EQ(at_end_of_file(files, 2), -1);
}

// A channel that is not open gives 52 whatever the operation. An open channel in the wrong mode
// gives 54, except that reading lines from Output or Append gives 62, the same error as reading
// past the end.
TEST_F(ChannelsTest, OperationsRefusedByModeOrMissingChannel) {
    dir.write("F", "data\r\n");
    open_channel(files, "F", 1, ChannelMode::Input);
    open_channel(files, "G", 2, ChannelMode::Output);
    open_channel(files, "H", 3, ChannelMode::Append);
    open_channel(files, "F", 4, ChannelMode::Record, 10);
    // The area is exactly as long as the record of channel 4, so length plays no part in the
    // refusals below.
    std::array<char, 10> area{};
    std::string line;
    struct Case {
        const char* what;
        std::function<void()> operation;
        int error;
    };
    const std::vector<Case> cases = {
        {"end test on Output", [&] { at_end_of_file(files, 2); }, 54},
        {"end test on Append", [&] { at_end_of_file(files, 3); }, 54},
        {"read on Output", [&] { read_line_into(files, 2, line); }, 62},
        {"read on Append", [&] { read_line(files, 3); }, 62},
        {"read on Record", [&] { read_line(files, 4); }, 54},
        {"write on Input", [&] { write_line(files, 1, "x"); }, 54},
        {"write on Record", [&] { write_line(files, 4, "x"); }, 54},
        {"record on Input", [&] { read_record(files, 1, area); }, 54},
        {"record on Append", [&] { read_record(files, 3, area); }, 54},
        {"offset of Output", [&] { input_offset(files, 2); }, 54},
        {"copy to Input", [&] { copy_file_range(files, 1, "F", 0); }, 54},
        {"end test unopened", [&] { at_end_of_file(files, 5); }, 52},
        {"read unopened", [&] { read_line(files, 5); }, 52},
        {"write unopened", [&] { write_line(files, 5, "x"); }, 52},
        {"length unopened", [&] { file_length(files, 5); }, 52},
        {"record unopened", [&] { read_record(files, 0, area); }, 52},
        {"offset unopened", [&] { input_offset(files, 300); }, 52},
        {"copy to unopened", [&] { copy_file_range(files, 5, "F", 0); }, 52},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.operation), c.error) << c.what;
    // A failed operation leaves the channel as it was.
    EXPECT_EQ(read_line(files, 1), Text("data"));
    EXPECT_EQ(at_end_of_file(files, 4), 0);
}

TEST_F(ChannelsTest, WritesBytesUnchangedWithCrLf) {
    LineSlot slot;
    store_fixed(fixed_view(slot), "slot");
    open_channel(files, "OUT", 1, ChannelMode::Output);
    write_line(files, 1, "abc");
    // The length is given because the text holds a NUL. Its final CR is data and the line still
    // gets its own CR LF, so two CRs stand in a row in the file.
    write_line(files, 1, std::string("\x1A\0\r", 3));
    write_line(files, 1, "");
    write_line(files, 1, std::string_view(slot.bytes.data(), slot.bytes.size()));
    close_channels(files, {1});
    const std::string expected = "abc\r\n" + std::string("\x1A\0\r\r\n", 5) + "\r\n" + "slot" +
                                 std::string(91, ' ') + "\r\n";
    EXPECT_EQ(dir.read("OUT"), expected);
    // The first three lines take 5 + 5 + 2 = 12 bytes, which leaves 97 for the slot: 95
    // characters, trailing spaces included, and CR LF.
    EXPECT_EQ(expected.size() - 12, 97u);
}

// Only the LFs at the very end go: "b\n\n" loses both and "\n" becomes an empty line. "c\n\r" ends
// in a CR and keeps everything, and the LF inside "e\nf" stays.
TEST_F(ChannelsTest, WrittenLineLeavesOutTheLineFeedsItEndsIn) {
    // A CR right after an LF would be part of the line: the next line would join it.
    const Lines written = {"a\n", "b\n\n", "\n", "c\n\r", "d\n\r\n", "e\nf", "last"};
    write_file("OUT", ChannelMode::Output, written);
    EXPECT_EQ(dir.read("OUT"), "a\r\nb\r\n\r\nc\n\r\r\nd\n\r\r\ne\nf\r\nlast\r\n");
    // Reading back gives the shortened lines one for one. In "c\n\r\r\n" the first CR follows an
    // LF and is data, and the second ends the line.
    EXPECT_EQ(lines_of(dir.read("OUT")), (Lines{"a", "b", "", "c\n\r", "d\n\r", "e\nf", "last"}));
}

TEST_F(ChannelsTest, FileLengthCountsWaitingBytesAndEndMarks) {
    dir.write("MARK", "\x1A");
    open_channel(files, "MARK", 1, ChannelMode::Input);
    // The mark ends the input for line reading but is still a byte of the file, so the length is
    // 1.
    EXPECT_EQ(file_length(files, 1), 1);
    open_channel(files, "OUT", 2, ChannelMode::Output);
    write_line(files, 2, "12345678");
    // Eight characters and CR LF count at once, before the channel is closed. Asking for the
    // length must not disturb the writes that follow, as the final contents show.
    EXPECT_EQ(file_length(files, 2), 10);
    write_line(files, 2, "9");
    close_channels(files);
    EXPECT_EQ(dir.read("OUT"), "12345678\r\n9\r\n");
}

TEST_F(ChannelsTest, ReadsRecordsFillingWithZeros) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('!' + i % 90);
    dir.write("EMPTY.CFG", "");
    dir.write("SHORT.CFG", hundred);
    std::array<char, 360> area;
    // The filler makes any byte that the read fails to overwrite visible; an area of zeros would
    // hide it.
    area.fill('q');
    open_channel(files, "EMPTY.CFG", 3, ChannelMode::Record, 360);
    // A record that lies wholly past the end is no error: all 360 bytes become zero.
    read_record(files, 3, area);
    EXPECT_EQ(std::string(area.data(), area.size()), std::string(360, '\0'));
    EXPECT_EQ(at_end_of_file(files, 3), -1);
    open_channel(files, "SHORT.CFG", 4, ChannelMode::Record, 360);
    EXPECT_EQ(at_end_of_file(files, 4), 0);
    read_record(files, 4, area);
    EXPECT_EQ(std::string(area.data(), area.size()), hundred + std::string(260, '\0'));

    // Records follow one another; an area longer than the record is refused.
    open_channel(files, "SHORT.CFG", 5, ChannelMode::Record, 30);
    std::array<char, 30> record;
    read_record(files, 5, record);
    // The second record is bytes 30 to 59, so the position moves on by one record length at each
    // read.
    read_record(files, 5, record);
    EXPECT_EQ(std::string(record.data(), 30), hundred.substr(30, 30));
    EXPECT_EQ(error_of([&] { read_record(files, 5, area); }), 59);
    // Without a length in the call the record is shorter than 129 bytes, so this area is refused
    // as well.
    open_channel(files, "SHORT.CFG", 6, ChannelMode::Record);
    std::array<char, 129> too_long{};
    EXPECT_EQ(error_of([&] { read_record(files, 6, too_long); }), 59);
}

TEST_F(ChannelsTest, RecordPositionBeyond32BitsIsRefused) {
    dir.write("EMPTY", "");
    // Reading past the end succeeds, so an empty file is enough to reach high positions. Record
    // 65538 starts at 65538 * 32767 = 2147483646, two below 2^31, and record 65539 would start at
    // 2147516413. The area is one byte long because the position moves by the record length, not
    // the area's.
    open_channel(files, "EMPTY", 1, ChannelMode::Record, 32767);
    std::array<char, 1> area{};
    // Record index 65538 still starts below 2^31; the next one does not.
    for (int i = 0; i <= 65538; ++i) read_record(files, 1, area);
    EXPECT_EQ(error_of([&] { read_record(files, 1, area); }), 63);
}

TEST_F(ChannelsTest, MovesOneBufferPerSystemCall) {
    open_channel(files, "BIG", 1, ChannelMode::Output);
    const std::string line(98, 'b');  // 100 bytes with CR LF
    // Three buffers of whole lines and a few lines more: four writes.
    const std::size_t per_buffer = channel_buffer_size / 100;
    // The seven extra lines do not fill a buffer, so they go out only at the close, as the fourth
    // write.
    const std::size_t lines = 3 * per_buffer + 7;
    for (std::size_t i = 0; i < lines; ++i) write_line(files, 1, line);
    close_channels(files, {1});
    EXPECT_EQ(fs.write_calls, 4);
    // The count starts again before the open, so reads made while opening are included. The sum
    // below rounds the file size up to whole buffers and adds the read that finds the end.
    fs.read_calls = 0;
    open_channel(files, "BIG", 1, ChannelMode::Input);
    EXPECT_EQ(read_all(1).size(), lines);
    // Each read fills the buffer, and one more finds the end.
    EXPECT_EQ(fs.read_calls,
              static_cast<int>((lines * 100 + channel_buffer_size - 1) / channel_buffer_size) + 1);
}

// An Append whose first write-out its caller makes in steps: nothing goes out before them, the
// first step changes nothing and says where the lines go, and a failure the caller hands to the
// second fails the write-out with nothing written.
TEST(PreparedAppend, TheFirstWriteOutComesOnlyThroughItsSteps) {
    TempDir dir;
    FaultyFileSystem fs;
    // 16 bytes a write-out: "0123456789\r\n" is 12 of them.
    ChannelRegistry files{fs, testing::drives_at(dir.path()), 16};
    OpenOptions options;
    options.prepared_first_write = true;
    // Six bytes with the end mark at offset 5, which is where appended lines have to start.
    const std::string old = "old\r\n\x1A";

    dir.write("APP", old);
    open_channel(files, "APP", 1, ChannelMode::Append, -1, options);
    EXPECT_FALSE(first_write_out_due(files, 1, "0123456789"));
    write_line(files, 1, "0123456789");
    EXPECT_FALSE(first_write_out_due(files, 1, "x"));   // 12 + 3 bytes fit
    EXPECT_FALSE(first_write_out_due(files, 1, "xx"));  // 12 + 4 fill the buffer, no more
    EXPECT_TRUE(first_write_out_due(files, 1, "xyz"));  // 12 + 5 do not
    EXPECT_TRUE(first_write_out_due(files, 1, {}, true));
    // Without its steps the write-out is refused, and nothing is written.
    EXPECT_EQ(error_of([&] { write_line(files, 1, "xyz"); }), err::device_io_error);
    EXPECT_EQ(dir.read("APP"), old);

    // Zero stands for success of the caller's part and ENOSPC for its failure. Each round starts
    // from the old contents.
    for (const int failed : {0, ENOSPC}) {
        SCOPED_TRACE(failed);
        dir.write("APP", old);
        open_channel(files, "APP", 1, ChannelMode::Append, -1, options);
        write_line(files, 1, "0123456789");
        // The lines will go over the end mark: start is its offset 5, length the old size 6, and
        // tail the bytes from start to the old end.
        const AppendStart at = prepare_append(files, 1);
        EXPECT_EQ(at.start, 5);
        EXPECT_EQ(at.length, 6);
        EXPECT_EQ(at.tail, "\x1A");
        // The file is leased meanwhile: an open would wait. Its size shows nothing went in.
        EXPECT_EQ(std::filesystem::file_size(dir.path() + "/APP"), old.size());
        // Once prepared, the first write-out no longer counts as due, even when asked for with
        // true.
        EXPECT_FALSE(first_write_out_due(files, 1, {}, true));
        // The failure comes out as disk_full and closes the channel. The waiting line is lost, and
        // the old file keeps its end mark.
        if (failed != 0) {
            EXPECT_EQ(error_of([&] { append_prepared(files, 1, failed); }), err::disk_full);
            EXPECT_FALSE(channel_open(files, 1));
            EXPECT_EQ(dir.read("APP"), old);
            continue;
        }
        append_prepared(files, 1, 0);
        write_line(files, 1, "x");  // later write-outs go as any append's
        close_channels(files, {1});
        EXPECT_EQ(dir.read("APP"), "old\r\n0123456789\r\nx\r\n");
    }
}

TEST_F(ChannelsTest, ReadFaultRaises57AndLeavesTheLineToReadAgain) {
    dir.write("IN", "first\r\nsecond line\r\n");
    // The second line starts at offset 7, so the fault at 10 lies inside it and the first line can
    // still be read.
    fs.read_fail_at = 10;
    open_channel(files, "IN", 1, ChannelMode::Input);
    EXPECT_EQ(read_line(files, 1), Text("first"));
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 57);
    // With the fault gone the line comes back whole, so the failed read must not have used up the
    // bytes before offset 10.
    fs.read_fail_at = -1;
    EXPECT_EQ(read_line(files, 1), Text("second line"));
    EXPECT_EQ(at_end_of_file(files, 1), -1);
}

TEST_F(ChannelsTest, InputOffsetIsTheNextByteNotHandedOut) {
    // The bytes lie so: AB at 0, CR LF at 2 and 3, CD at 4, a lone CR at 6, EF at 7 and the end
    // mark at 9.
    dir.write("IN", "AB\r\nCD\rEF\x1AGH");
    open_channel(files, "IN", 1, ChannelMode::Input);
    EXPECT_EQ(input_offset(files, 1), 0);
    read_line(files, 1);
    EXPECT_EQ(input_offset(files, 1), 4);
    // The end test has to look at the next byte, yet the offset stays at 4.
    EXPECT_EQ(at_end_of_file(files, 1), 0);
    EXPECT_EQ(input_offset(files, 1), 4);
    read_line(files, 1);
    EXPECT_EQ(input_offset(files, 1), 7);  // the byte after CR was put back
    EXPECT_EQ(read_line(files, 1), Text("EF"));
    EXPECT_EQ(input_offset(files, 1), 9);  // at the 0x1A
}

}  // namespace
}  // namespace quendril::testing
