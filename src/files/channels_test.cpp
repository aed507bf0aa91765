#include "files/channels.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "support/errors.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::FaultyFileSystem;
using testing::TempDir;

using testing::error_of;

// C: is a scratch directory and the current directory; the file system is the real one, with
// faults switched on by the tests that want them.
class ChannelsTest : public ::testing::Test {
  protected:
    std::vector<std::string> read_all(int number) {
        std::vector<std::string> lines;
        std::string line;
        while (at_end_of_file(files, number) == 0) {
            read_line_into(files, number, line);
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> lines_of(const std::string& bytes) {
        dir.write("IN.TXT", bytes);
        open_channel(files, "IN.TXT", 1, ChannelMode::Input);
        std::vector<std::string> lines = read_all(1);
        close_channels(files, {1});
        return lines;
    }
    void write_file(const Text& name, ChannelMode mode, const std::vector<std::string>& lines,
                    OpenOptions options = {}) {
        open_channel(files, name, 1, mode, -1, options);
        for (const std::string& line : lines) write_line(files, 1, line);
        close_channels(files, {1});
    }

    TempDir dir;
    FaultyFileSystem fs;
    ChannelRegistry files{fs, testing::drives_at(dir.path())};
};

using Lines = std::vector<std::string>;

TEST_F(ChannelsTest, ReadsLinesByTheLineRules) {
    struct Case {
        std::string bytes;
        Lines lines;
    };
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
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.bytes), c.lines) << ::testing::PrintToString(c.bytes);
    }
}

TEST_F(ChannelsTest, LinesCrossBufferBoundaries) {
    // The third line's CR is the last byte of the first buffer, its LF the first of the next.
    const std::string a(30000, 'a'), b(30000, 'b');
    const std::string c(channel_buffer_size - 1 - 2 * 30002, 'c');
    Lines expected = {a, b, c};
    std::string bytes = a + "\r\n" + b + "\r\n" + c + "\r\n";
    ASSERT_EQ(bytes[channel_buffer_size - 1], '\r');
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("line " + std::to_string(i));
        bytes += expected.back() + "\r\n";
    }
    EXPECT_EQ(lines_of(bytes), expected);
}

TEST_F(ChannelsTest, LineOf32767BytesIsRefusedAndLeavesTheChannelAtItsStart) {
    const std::string longest(32766, 'x');
    EXPECT_EQ(lines_of(longest + "\r\nend"), (Lines{longest, "end"}));

    dir.write("IN.TXT", "first\r\n" + std::string(32767, 'y') + "\r\nend\r\n");
    open_channel(files, "IN.TXT", 1, ChannelMode::Input);
    EXPECT_EQ(read_line(files, 1), Text("first"));
    const std::int64_t before = input_offset(files, 1);
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 5);
    EXPECT_EQ(input_offset(files, 1), before);
    EXPECT_EQ(at_end_of_file(files, 1), 0);
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 5);
}

TEST_F(ChannelsTest, LineSlotKeepsTheFirst95Characters) {
    dir.write("IN.TXT", std::string(300, 'z') + "\r\nshort\r\n");
    open_channel(files, "IN.TXT", 1, ChannelMode::Input);
    LineSlot slot;
    read_line(files, 1, slot);
    EXPECT_EQ(std::string(slot.bytes.data(), slot.bytes.size()), std::string(95, 'z'));
    read_line(files, 1, slot);
    EXPECT_EQ(std::string(slot.bytes.data(), slot.bytes.size()), "short" + std::string(90, ' '));
    EXPECT_EQ(at_end_of_file(files, 1), -1);
    EXPECT_EQ(error_of([&] { read_line(files, 1, slot); }), 62);
}

TEST_F(ChannelsTest, EndTestAndReadAtTheEnd) {
    dir.write("EMPTY", "");
    open_channel(files, "EMPTY", 1, ChannelMode::Input);
    EXPECT_EQ(at_end_of_file(files, 1), -1);
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 62);

    dir.write("ONE", "A");
    open_channel(files, "ONE", 2, ChannelMode::Input);
    EXPECT_EQ(at_end_of_file(files, 2), 0);
    EXPECT_EQ(at_end_of_file(files, 2), 0);  // the look-ahead consumes nothing
    EXPECT_EQ(read_line(files, 2), Text("A"));
    EXPECT_EQ(at_end_of_file(files, 2), -1);
}

TEST_F(ChannelsTest, OperationsRefusedByModeOrMissingChannel) {
    dir.write("F", "data\r\n");
    open_channel(files, "F", 1, ChannelMode::Input);
    open_channel(files, "G", 2, ChannelMode::Output);
    open_channel(files, "H", 3, ChannelMode::Append);
    open_channel(files, "F", 4, ChannelMode::Record, 10);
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
        {"copy to Input", [&] { copy_file_tail(files, 1, "F", 0); }, 54},
        {"end test unopened", [&] { at_end_of_file(files, 5); }, 52},
        {"read unopened", [&] { read_line(files, 5); }, 52},
        {"write unopened", [&] { write_line(files, 5, "x"); }, 52},
        {"length unopened", [&] { file_length(files, 5); }, 52},
        {"record unopened", [&] { read_record(files, 0, area); }, 52},
        {"offset unopened", [&] { input_offset(files, 300); }, 52},
        {"copy to unopened", [&] { copy_file_tail(files, 5, "F", 0); }, 52},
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
    write_line(files, 1, std::string("\x1A\0\r", 3));
    write_line(files, 1, "");
    write_line(files, 1, std::string_view(slot.bytes.data(), slot.bytes.size()));
    close_channels(files, {1});
    const std::string expected = "abc\r\n" + std::string("\x1A\0\r\r\n", 5) + "\r\n" + "slot" +
                                 std::string(91, ' ') + "\r\n";
    EXPECT_EQ(dir.read("OUT"), expected);
    EXPECT_EQ(expected.size() - 12, 97u);
}

TEST_F(ChannelsTest, WhatAnOpenAndCloseWithoutWritingLeaves) {
    const std::string old = "old line\r\n\x1A";
    dir.write("OUT", old);
    dir.write("APP", old);
    open_channel(files, "OUT", 1, ChannelMode::Output);
    EXPECT_EQ(dir.read("OUT"), old);  // cut only when bytes go out, or at the close
    open_channel(files, "APP", 2, ChannelMode::Append);
    open_channel(files, "NEW.APP", 3, ChannelMode::Append);
    open_channel(files, "SYSPATHS.CFG", 4, ChannelMode::Record, 360);
    close_channels(files);
    EXPECT_EQ(dir.read("OUT"), "");
    EXPECT_EQ(dir.read("APP"), old);
    EXPECT_EQ(dir.read("NEW.APP"), "");
    EXPECT_EQ(dir.read("SYSPATHS.CFG"), "");
    EXPECT_FALSE(channel_open(files, 1));
    EXPECT_FALSE(channel_open(files, 4));
}

TEST_F(ChannelsTest, AppendStartsAtAnEndMarkNearTheEndOnly) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string far =
        "x\x1A" + std::string(128, 'y');  // the mark lies 129 bytes before the end
    const std::vector<Case> cases = {
        {"", "new\r\n"},
        {"A\r\n", "A\r\nnew\r\n"},
        {"A\r\n\x1A", "A\r\nnew\r\n"},
        {"A\r\n\x1A\x1A\x1A", "A\r\nnew\r\n"},
        {"A\x1A"
         "0123456789",
         "Anew\r\n456789"},  // never shortened: old bytes stay beyond
        {far, far + "new\r\n"},
        {"x\x1A" + std::string(126, 'y'), "xnew\r\n" + std::string(122, 'y')},
    };
    for (const Case& c : cases) {
        dir.write("APP", c.before);
        write_file("APP", ChannelMode::Append, {"new"});
        EXPECT_EQ(dir.read("APP"), c.after) << ::testing::PrintToString(c.before);
    }
}

TEST_F(ChannelsTest, RefusingHiddenDataFailsOnlyForAnEarlyEndMark) {
    OpenOptions refuse;
    refuse.refuse_hidden_data = true;
    const std::string hidden =
        "A\r\n\x1A"
        "B\r\n" +
        std::string(200, 'C');
    dir.write("APP", hidden);
    EXPECT_EQ(error_of([&] { open_channel(files, "APP", 1, ChannelMode::Append, -1, refuse); }),
              75);
    EXPECT_FALSE(channel_open(files, 1));
    EXPECT_EQ(dir.read("APP"), hidden);

    const std::string near = std::string(200, 'C') + "\r\n\x1A";
    dir.write("APP", near);
    write_file("APP", ChannelMode::Append, {"new"}, refuse);
    EXPECT_EQ(dir.read("APP"), std::string(200, 'C') + "\r\nnew\r\n");
}

TEST_F(ChannelsTest, FileLengthCountsWaitingBytesAndEndMarks) {
    dir.write("MARK", "\x1A");
    open_channel(files, "MARK", 1, ChannelMode::Input);
    EXPECT_EQ(file_length(files, 1), 1);
    open_channel(files, "OUT", 2, ChannelMode::Output);
    write_line(files, 2, "12345678");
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
    area.fill('q');
    open_channel(files, "EMPTY.CFG", 3, ChannelMode::Record, 360);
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
    read_record(files, 5, record);
    EXPECT_EQ(std::string(record.data(), 30), hundred.substr(30, 30));
    EXPECT_EQ(error_of([&] { read_record(files, 5, area); }), 59);
    open_channel(files, "SHORT.CFG", 6, ChannelMode::Record);
    std::array<char, 129> too_long{};
    EXPECT_EQ(error_of([&] { read_record(files, 6, too_long); }), 59);
}

TEST_F(ChannelsTest, RecordPositionBeyond32BitsIsRefused) {
    dir.write("EMPTY", "");
    open_channel(files, "EMPTY", 1, ChannelMode::Record, 32767);
    std::array<char, 1> area{};
    // Record index 65538 still starts below 2^31; the next one does not.
    for (int i = 0; i <= 65538; ++i) read_record(files, 1, area);
    EXPECT_EQ(error_of([&] { read_record(files, 1, area); }), 63);
}

TEST_F(ChannelsTest, OpenRefusalsInOrder) {
    dir.write("F", "x");
    dir.write("RO", "x");
    dir.set_mode("RO", 0444);
    dir.make_directory("DIR");
    dir.make_fifo("FIFO");
    dir.make_symlink("/dev/null", "NULL");
    open_channel(files, "F", 9, ChannelMode::Input);
    struct Case {
        const char* name;
        int number;
        ChannelMode mode;
        int record_length;
        int error;
    };
    const Case cases[] = {
        {"", 1, ChannelMode::Input, -1, 52},
        {"F", 0, ChannelMode::Input, -1, 52},
        {"F", 256, ChannelMode::Input, -1, 52},
        {"A.B.C", 256, ChannelMode::Input, -1, 64},  // the name is judged before the number
        {"F", 9, ChannelMode::Input, -1, 55},
        {"F", 1, ChannelMode::Input, 0, 5},
        {"F", 1, ChannelMode::Record, -2, 5},
        {"F", 1, ChannelMode::Output, -1, 55},  // open on channel 9
        {"f", 1, ChannelMode::Append, -1, 55},
        {"MISSING", 1, ChannelMode::Input, -1, 53},
        {"NODIR\\F", 1, ChannelMode::Input, -1, 76},
        {"NODIR\\F", 1, ChannelMode::Output, -1, 76},
        {"F\\X", 1, ChannelMode::Append, -1, 76},
        {"E:\\F", 1, ChannelMode::Input, -1, 76},
        {"E:F", 1, ChannelMode::Input, -1, 68},
        {"DIR", 1, ChannelMode::Input, -1, 75},
        {"DIR", 1, ChannelMode::Output, -1, 75},
        {"RO", 1, ChannelMode::Output, -1, 75},
        {"RO", 1, ChannelMode::Append, -1, 75},
        {"*.TXT", 1, ChannelMode::Input, -1, 64},
        {"KYBD:", 1, ChannelMode::Output, -1, 68},
        {"NULL", 1, ChannelMode::Output, -1, 68},
        {"FIFO", 1, ChannelMode::Input, -1, 68},
        {"FIFO", 1, ChannelMode::Append, -1, 68},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { open_channel(files, c.name, c.number, c.mode, c.record_length); }),
                  c.error)
            << c.name << " on " << c.number;
        EXPECT_FALSE(channel_open(files, c.number == 9 ? 1 : c.number));
    }
    // Reading a file that is open elsewhere, or a read-only one, is fine.
    open_channel(files, "F", 1, ChannelMode::Input);
    open_channel(files, "RO", 2, ChannelMode::Record);
    EXPECT_EQ(dir.read("RO"), "x");
    EXPECT_FALSE(dir.exists("NODIR"));
}

TEST_F(ChannelsTest, HostRefusalsAreClassedByMode) {
    struct Case {
        int host_error;
        ChannelMode mode;
        int error;
    };
    const Case cases[] = {
        {EACCES, ChannelMode::Input, 75},  {EACCES, ChannelMode::Output, 75},
        {EAGAIN, ChannelMode::Append, 70}, {ETXTBSY, ChannelMode::Output, 70},
        {EROFS, ChannelMode::Output, 70},  {EMFILE, ChannelMode::Input, 67},
        {EINVAL, ChannelMode::Input, 53},  {EINVAL, ChannelMode::Output, 67},
        {EINVAL, ChannelMode::Append, 75}, {EINVAL, ChannelMode::Record, 75},
        {EIO, ChannelMode::Input, 57},
    };
    dir.write("LOCKED", "kept");
    fs.open_fail_suffix = "/LOCKED";
    for (const Case& c : cases) {
        fs.open_error = c.host_error;
        EXPECT_EQ(error_of([&] { open_channel(files, "LOCKED", 1, c.mode); }), c.error)
            << c.host_error;
        EXPECT_FALSE(channel_open(files, 1));
    }
    EXPECT_EQ(dir.read("LOCKED"), "kept");
}

TEST_F(ChannelsTest, CreatedFileStaysWhenTheSecondOpenFails) {
    fs.open_fail_suffix = "/NEW.LOG";
    fs.open_fail_only_when_exists = true;
    for (ChannelMode mode : {ChannelMode::Output, ChannelMode::Append, ChannelMode::Record}) {
        fs.open_error = EAGAIN;
        EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, mode); }), 70);
        EXPECT_EQ(dir.read("NEW.LOG"), "");
        EXPECT_FALSE(channel_open(files, 1));
        fs.unlink(dir.file("NEW.LOG"));
    }
    fs.open_fail_suffix.clear();
    fs.create_error = EACCES;
    EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, ChannelMode::Append); }), 75);
    fs.create_error = EINVAL;
    EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, ChannelMode::Output); }), 67);
    EXPECT_FALSE(dir.exists("NEW.LOG"));
}

TEST_F(ChannelsTest, OpensExistingNamesIgnoringCaseAndCreatesResolvedNames) {
    dir.make_directory("Bbs");
    dir.write("Bbs/Callers.lst", "caller\r\n");
    open_channel(files, "bbs\\CALLERS.LST", 1, ChannelMode::Input);
    EXPECT_EQ(read_line(files, 1), Text("caller"));
    // The same file under another spelling is the same file.
    EXPECT_EQ(error_of([&] { open_channel(files, "BBS\\callers.lst", 2, ChannelMode::Output); }),
              55);
    close_channels(files);
    write_file("bbs\\netcalls.lst", ChannelMode::Append, {"net"});
    EXPECT_EQ(dir.read("Bbs/NETCALLS.LST"), "net\r\n");
}

TEST_F(ChannelsTest, DeleteAndCheckDeletableRaiseTheSame) {
    dir.make_directory("SUB");
    dir.write("A.LST", "a");
    dir.write("RO.LST", "r");
    dir.set_mode("RO.LST", 0444);
    dir.write("OPEN.LST", "o");
    dir.write(".HIDDEN", "h");
    open_channel(files, "OPEN.LST", 7, ChannelMode::Input);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"MISSING.LST", 53}, {"SUB", 53},      {"*.BAK", 53},    {"NODIR\\A.LST", 76},
        {"RO.LST", 75},      {"OPEN.LST", 55}, {"open.lst", 55}, {"A.B.C", 64},
        {"PIPE:", 68},       {"", 53},         {"a.lst", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { check_deletable(files, c.name); }), c.error) << c.name;
        EXPECT_TRUE(dir.exists("A.LST"));
        EXPECT_EQ(error_of([&] { delete_files(files, c.name); }), c.error) << c.name;
    }
    EXPECT_FALSE(dir.exists("A.LST"));
    EXPECT_TRUE(dir.exists("RO.LST"));
    EXPECT_TRUE(dir.exists("OPEN.LST"));
    EXPECT_TRUE(dir.exists(".HIDDEN"));
}

TEST_F(ChannelsTest, DeleteMatchesWildcardsAndStopsAtTheFirstFailure) {
    dir.make_directory("LOGS/OLD.LST");
    for (const char* name : {"ONE.LST", "TWO.LST", "KEEP.TXT", ".SECRET.LST"}) {
        dir.write(std::string("LOGS/") + name, "x");
    }
    delete_files(files, "logs\\*.lst");
    EXPECT_EQ(dir.entry_count("LOGS"), 3);  // KEEP.TXT, .SECRET.LST and the directory
    EXPECT_TRUE(dir.exists("LOGS/KEEP.TXT"));
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\*.LST"); }), 53);

    dir.write("LOGS/A.DAT", "x");
    dir.write("LOGS/B.DAT", "x");
    dir.set_mode("LOGS/B.DAT", 0444);
    EXPECT_EQ(error_of([&] { check_deletable(files, "LOGS\\?.DAT"); }), 75);
    EXPECT_TRUE(dir.exists("LOGS/A.DAT"));
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\?.DAT"); }), 75);
    EXPECT_TRUE(dir.exists("LOGS/B.DAT"));

    fs.unlink_error = EBUSY;
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\KEEP.TXT"); }), 70);
    fs.unlink_error = EINVAL;
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\KEEP.TXT"); }), 53);
}

TEST_F(ChannelsTest, CloseReleasesEveryListedChannelAndSyncsWhatWrote) {
    close_channels(files);
    close_channels(files, {1, 2, 255, 0, -4});
    dir.write("APP", "a\r\n");
    open_channel(files, "APP", 1, ChannelMode::Append);
    open_channel(files, "IN", 2, ChannelMode::Output);
    close_channels(files, {1});
    EXPECT_EQ(fs.sync_calls, 0);  // nothing changed: nothing to make durable
    write_line(files, 2, "x");
    close_channels(files, {3, 2});
    EXPECT_EQ(fs.sync_calls, 1);
    EXPECT_FALSE(channel_open(files, 2));

    // Two closes that fail: both channels are released, the first failure is raised.
    open_channel(files, "F1", 4, ChannelMode::Output);
    open_channel(files, "F2", 5, ChannelMode::Output);
    dir.write("F3", "");
    open_channel(files, "F3", 6, ChannelMode::Input);
    write_line(files, 4, "x");
    write_line(files, 5, "y");
    fs.sync_error = EIO;
    fs.write_byte_limit = 0;
    EXPECT_EQ(error_of([&] { close_channels(files, {5, 6, 4}); }), 61);
    EXPECT_FALSE(channel_open(files, 4));
    EXPECT_FALSE(channel_open(files, 5));
    EXPECT_FALSE(channel_open(files, 6));
    fs.write_byte_limit = -1;
    open_channel(files, "F1", 4, ChannelMode::Output);
    write_line(files, 4, "x");
    EXPECT_EQ(error_of([&] { close_channels(files); }), 57);
    EXPECT_FALSE(channel_open(files, 4));
}

TEST_F(ChannelsTest, FailedWriteOutReleasesTheChannelWithDiskFull) {
    fs.write_byte_limit = 1000;
    open_channel(files, "OUT", 1, ChannelMode::Output);
    const std::string line(99, 'L');
    int error = 0;
    int written = 0;
    while (error == 0 && written < 2000) {
        error = error_of([&] { write_line(files, 1, line); });
        ++written;
    }
    EXPECT_EQ(error, 61);
    EXPECT_FALSE(channel_open(files, 1));
    EXPECT_EQ(dir.read("OUT").size(), 1000u);
    EXPECT_EQ(error_of([&] { write_line(files, 1, line); }), 52);
}

TEST_F(ChannelsTest, MovesOneBufferPerSystemCall) {
    open_channel(files, "BIG", 1, ChannelMode::Output);
    const std::string line(98, 'b');  // 100 bytes with CR LF
    for (int i = 0; i < 10000; ++i) write_line(files, 1, line);
    close_channels(files, {1});
    EXPECT_EQ(fs.write_calls, 16);  // 1,000,000 bytes in 64 KiB pieces
    fs.read_calls = 0;
    open_channel(files, "BIG", 1, ChannelMode::Input);
    EXPECT_EQ(read_all(1).size(), 10000u);
    EXPECT_EQ(fs.read_calls, 17);  // and one that finds the end
}

TEST_F(ChannelsTest, ReadFaultRaises57AndLeavesTheLineToReadAgain) {
    dir.write("IN", "first\r\nsecond line\r\n");
    fs.read_fail_at = 10;
    open_channel(files, "IN", 1, ChannelMode::Input);
    EXPECT_EQ(read_line(files, 1), Text("first"));
    EXPECT_EQ(error_of([&] { read_line(files, 1); }), 57);
    fs.read_fail_at = -1;
    EXPECT_EQ(read_line(files, 1), Text("second line"));
    EXPECT_EQ(at_end_of_file(files, 1), -1);
}

TEST_F(ChannelsTest, InputOffsetIsTheNextByteNotHandedOut) {
    dir.write("IN", "AB\r\nCD\rEF\x1AGH");
    open_channel(files, "IN", 1, ChannelMode::Input);
    EXPECT_EQ(input_offset(files, 1), 0);
    read_line(files, 1);
    EXPECT_EQ(input_offset(files, 1), 4);
    EXPECT_EQ(at_end_of_file(files, 1), 0);
    EXPECT_EQ(input_offset(files, 1), 4);
    read_line(files, 1);
    EXPECT_EQ(input_offset(files, 1), 7);  // the byte after CR was put back
    EXPECT_EQ(read_line(files, 1), Text("EF"));
    EXPECT_EQ(input_offset(files, 1), 9);  // at the 0x1A
}

TEST_F(ChannelsTest, CopyFileTailAppendsRawBytesThroughTheBuffer) {
    std::string source = "kept\r\n";
    for (int i = 0; i < 20000; ++i) source += "tail " + std::to_string(i) + "\r\n";
    source += "\x1A after the mark";
    dir.write("SRC", source);
    open_channel(files, "OUT", 1, ChannelMode::Output);
    write_line(files, 1, "head");
    copy_file_tail(files, 1, "src", 6);
    write_line(files, 1, "more");
    close_channels(files, {1});
    EXPECT_EQ(dir.read("OUT"), "head\r\n" + source.substr(6) + "more\r\n");
    open_channel(files, "OUT", 1, ChannelMode::Output);
    EXPECT_EQ(error_of([&] { copy_file_tail(files, 1, "NONE", 0); }), 53);
    EXPECT_TRUE(channel_open(files, 1));
}

// ----- replacing a file at the close

TEST_F(ChannelsTest, ReplaceOnCloseReplacesOnlyAtTheClose) {
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("LOG", "old\r\n");
    dir.set_mode("LOG", 0640);
    open_channel(files, "LOG", 1, ChannelMode::Output, -1, replace);
    for (int i = 0; i < 30000; ++i) write_line(files, 1, "new line " + std::to_string(i));
    EXPECT_EQ(file_length(files, 1) > 0, true);
    EXPECT_EQ(dir.read("LOG"), "old\r\n");
    const int syncs = fs.sync_calls;
    close_channels(files, {1});
    EXPECT_EQ(fs.sync_calls, syncs + 1);
    EXPECT_EQ(fs.sync_directory_calls, 1);
    const std::string now = dir.read("LOG");
    EXPECT_EQ(now.substr(0, 16), "new line 0\r\nnew ");
    EXPECT_EQ(now.size(), 30000u * 2 + 10u * 10 + 90u * 11 + 900u * 12 + 9000u * 13 + 20000u * 14);
    EXPECT_EQ(dir.mode("LOG"), 0640u);
    EXPECT_EQ(dir.entry_count(), 1);

    // A new target appears only at the close.
    open_channel(files, "FRESH", 2, ChannelMode::Output, -1, replace);
    write_line(files, 2, "x");
    EXPECT_FALSE(dir.exists("FRESH"));
    close_channels(files, {2});
    EXPECT_EQ(dir.read("FRESH"), "x\r\n");
}

TEST_F(ChannelsTest, ReplaceOnCloseKeepsASymbolicLinkAndItsTarget) {
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.make_directory("real");
    dir.write("real/LOG", "old\r\n");
    dir.make_symlink("real/LOG", "LINK");
    write_file("LINK", ChannelMode::Output, {"new"}, replace);
    EXPECT_EQ(dir.read("real/LOG"), "new\r\n");
    FileStatus status;
    ASSERT_EQ(fs.status(dir.file("LINK"), false, status), 0);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    EXPECT_EQ(dir.entry_count("real"), 1);
    EXPECT_EQ(dir.entry_count(), 2);
}

TEST_F(ChannelsTest, ReplaceOnCloseLeavesTheOldFileOnEveryFailure) {
    OpenOptions replace;
    replace.replace_on_close = true;
    struct Case {
        const char* what;
        std::function<void(FaultyFileSystem&)> fault;
        int error;
    };
    const std::vector<Case> cases = {
        {"disk full at a buffer", [](FaultyFileSystem& f) { f.write_byte_limit = 70000; }, 61},
        {"disk full at the close", [](FaultyFileSystem& f) { f.write_byte_limit = 196608; }, 61},
        {"write fault",
         [](FaultyFileSystem& f) {
             f.fail_write_number = 2;
             f.write_error = EIO;
         },
         57},
        {"sync fault", [](FaultyFileSystem& f) { f.sync_error = EIO; }, 57},
        {"close fault", [](FaultyFileSystem& f) { f.close_error = EIO; }, 57},
        {"bits refused", [](FaultyFileSystem& f) { f.change_mode_error = EPERM; }, 75},
        {"rename refused", [](FaultyFileSystem& f) { f.rename_error = EACCES; }, 75},
        {"rename fault", [](FaultyFileSystem& f) { f.rename_error = EIO; }, 57},
    };
    const std::string old = "old\r\n\x1A";
    for (const Case& c : cases) {
        TempDir scratch;
        FaultyFileSystem faulty;
        c.fault(faulty);
        ChannelRegistry registry(faulty, testing::drives_at(scratch.path()));
        scratch.write("LOG", old);
        const int error = error_of([&] {
            open_channel(registry, "LOG", 1, ChannelMode::Output, -1, replace);
            for (int i = 0; i < 2000; ++i) write_line(registry, 1, std::string(98, 'n'));
            close_channels(registry, {1});
        });
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(channel_open(registry, 1)) << c.what;
        EXPECT_EQ(scratch.read("LOG"), old) << c.what;
        EXPECT_EQ(scratch.entry_count(), 1) << c.what;
    }
}

TEST_F(ChannelsTest, ReplaceOnCloseOpenRaisesWhatAnOrdinaryOpenWould) {
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("RO", "r");
    dir.set_mode("RO", 0444);
    dir.make_directory("DIR");
    dir.write("BUSY", "b");
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"RO", 75}, {"NODIR\\LOG", 76}, {"DIR", 75}, {"BUSY", 70}, {"KYBD:", 68}, {"*.X", 64},
    };
    fs.open_fail_suffix = "/BUSY";
    fs.open_error = ETXTBSY;
    for (const Case& c : cases) {
        EXPECT_EQ(
            error_of([&] { open_channel(files, c.name, 1, ChannelMode::Output, -1, replace); }),
            c.error)
            << c.name;
    }
    fs.create_temporary_error = ENOSPC;
    EXPECT_EQ(error_of([&] { open_channel(files, "NEW", 1, ChannelMode::Output, -1, replace); }),
              61);
    EXPECT_EQ(dir.entry_count(), 3);
    EXPECT_EQ(dir.read("RO"), "r");
}

TEST_F(ChannelsTest, DiscardReleasesWithoutWriting) {
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("LOG", "old\r\n");
    dir.write("APP", "app\r\n");
    open_channel(files, "LOG", 1, ChannelMode::Output, -1, replace);
    open_channel(files, "APP", 2, ChannelMode::Append);
    write_line(files, 1, "new");
    write_line(files, 2, "more");
    discard_channel(files, 1);
    discard_channel(files, 2);
    discard_channel(files, 3);
    EXPECT_FALSE(channel_open(files, 1));
    EXPECT_FALSE(channel_open(files, 2));
    EXPECT_EQ(dir.read("LOG"), "old\r\n");
    EXPECT_EQ(dir.read("APP"), "app\r\n");
    EXPECT_EQ(dir.entry_count(), 2);
}

// ----- undoing an append

TEST_F(ChannelsTest, SnapshotPutsTheFileBackByteForByte) {
    const std::vector<std::string> befores = {
        "A\r\nB\r\n",
        "A\r\nB\r\n\x1A",
        "A\x1A"
        "0123456789",
        std::string(300, 'x') + "\x1A",
        "",
    };
    for (const std::string& before : befores) {
        dir.write("NET", before);
        const FileSnapshot snapshot = take_snapshot(files, "net");
        write_file("NET", ChannelMode::Append, {"moved 1", "moved 2"});
        ASSERT_NE(dir.read("NET"), before);
        restore_snapshot(files, snapshot);
        EXPECT_EQ(dir.read("NET"), before) << ::testing::PrintToString(before);
    }
    fs.unlink(dir.file("NET"));
    const FileSnapshot missing = take_snapshot(files, "NET");
    EXPECT_FALSE(missing.existed);
    write_file("NET", ChannelMode::Append, {"moved"});
    const int syncs = fs.sync_calls;
    restore_snapshot(files, missing);
    EXPECT_FALSE(dir.exists("NET"));
    restore_snapshot(files, missing);  // already gone: nothing to do

    dir.write("NET", "abc\x1A");
    const FileSnapshot kept = take_snapshot(files, "NET");
    write_file("NET", ChannelMode::Append, {"moved"});
    restore_snapshot(files, kept);
    EXPECT_GT(fs.sync_calls, syncs + 1);
    EXPECT_EQ(kept.tail.size(), 1u);  // only what an append can overwrite is kept
    EXPECT_EQ(error_of([&] { take_snapshot(files, "A.B.C"); }), 64);
}

// ----- a real full disk

TEST_F(ChannelsTest, FileSizeLimitShowsAsDiskFullAndKeepsTheOldLog) {
    dir.write("LOG", "old\r\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 100000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        FileSystem& host = host_file_system();
        ChannelRegistry registry(host, testing::drives_at(dir.path()));
        int code = 0;
        // Through an ordinary channel: the write-out fails and releases it.
        const int plain = error_of([&] {
            open_channel(registry, "PLAIN", 1, ChannelMode::Output);
            for (int i = 0; i < 3000; ++i) write_line(registry, 1, std::string(98, 'p'));
        });
        if (plain != 61 || channel_open(registry, 1)) code |= 1;
        // Through a replacement: the old file stays and no temporary file is left.
        OpenOptions replace;
        replace.replace_on_close = true;
        const int replaced = error_of([&] {
            open_channel(registry, "LOG", 2, ChannelMode::Output, -1, replace);
            for (int i = 0; i < 1010; ++i) write_line(registry, 2, std::string(98, 'r'));
            close_channels(registry, {2});
        });
        if (replaced != 61 || channel_open(registry, 2)) code |= 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("LOG"), "old\r\n");
    EXPECT_EQ(dir.read("PLAIN").size(), 100000u);
    EXPECT_EQ(dir.entry_count(), 2);
}

}  // namespace
}  // namespace quendril
