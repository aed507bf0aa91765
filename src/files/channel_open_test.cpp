// Opening numbered channels: refusals in order, host reasons, Append placement.

#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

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
    const std::string refused[] = {
        "A\r\n\x1A"
        "B\r\n" +
            std::string(200, 'C'),
        "\x1A" + std::string(200, 'C'),  // the file's very first byte
        "\x1A" + std::string(128, 'C'),  // the last byte before the window of 128
    };
    for (const std::string& hidden : refused) {
        SCOPED_TRACE(hidden.size());
        dir.write("APP", hidden);
        EXPECT_EQ(error_of([&] { open_channel(files, "APP", 1, ChannelMode::Append, -1, refuse); }),
                  75);
        EXPECT_FALSE(channel_open(files, 1));
        EXPECT_EQ(dir.read("APP"), hidden);
    }

    // The first byte of the window is still in it: the append overwrites the mark, and the
    // bytes past the new data keep their old values.
    dir.write("APP", "X\x1A" + std::string(127, 'C'));
    write_file("APP", ChannelMode::Append, {"new"}, refuse);
    EXPECT_EQ(dir.read("APP"), "Xnew\r\n" + std::string(127 - 4, 'C'));

    const std::string near = std::string(200, 'C') + "\r\n\x1A";
    dir.write("APP", near);
    write_file("APP", ChannelMode::Append, {"new"}, refuse);
    EXPECT_EQ(dir.read("APP"), std::string(200, 'C') + "\r\nnew\r\n");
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

}  // namespace
}  // namespace quendril::testing
