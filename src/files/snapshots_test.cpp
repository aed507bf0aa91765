// Snapshots of a file that is about to be appended to, and copying a file's tail.

#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

TEST_F(ChannelsTest, CopyFileTailAppendsRawBytesThroughTheBuffer) {
    std::string source = "kept\r\n";
    for (int i = 0; i < 20000; ++i) source += "tail " + std::to_string(i) + "\r\n";
    source += "\x1A after the mark";
    dir.write("SRC", source);
    open_channel(files, "OUT", 1, ChannelMode::Output);
    write_line(files, 1, "head");
    copy_file_range(files, 1, "src", 6);
    write_line(files, 1, "more");
    close_channels(files, {1});
    EXPECT_EQ(dir.read("OUT"), "head\r\n" + source.substr(6) + "more\r\n");
    open_channel(files, "OUT", 1, ChannelMode::Output);
    EXPECT_EQ(error_of([&] { copy_file_range(files, 1, "NONE", 0); }), 53);
    EXPECT_TRUE(channel_open(files, 1));
}

TEST_F(ChannelsTest, SnapshotPutsTheFileBackByteForByte) {
    const std::vector<std::string> befores = {
        "A\r\nB\r\n",
        "A\r\nB\r\n\x1A",
        "A\x1A"
        "0123456789",
        std::string(300, 'x') + "\x1A",
        "",
        // The append ends the last line first, over the line feeds it ends in, and cuts the
        // ones it does not cover.
        "A\r\nunfinished",
        "A\nB\n",
        "A\n\x1A",
        "A" + std::string(100, '\n'),
        std::string(300, 'x') + std::string(120, '\n') + "\x1A\x1A",
    };
    for (const std::string& before : befores) {
        dir.write("NET", before);
        const FileSnapshot snapshot = take_snapshot(files, "net");
        write_file("NET", ChannelMode::Append, {"moved 1", "moved 2"});
        ASSERT_NE(dir.read("NET"), before);
        restore_snapshot(files, snapshot);
        EXPECT_EQ(dir.read("NET"), before) << ::testing::PrintToString(before);
    }
    ASSERT_EQ(fs.unlink(dir.file("NET")), 0);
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

}  // namespace
}  // namespace quendril::testing
