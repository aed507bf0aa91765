// Opening numbered channels: refusals in order, host reasons, Append placement, links.

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>

#include "platform/host_paths.hpp"
#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

// Opening and closing without a write acts differently by mode: Output ends empty, Append keeps
// even the end mark, and Append and Record leave an empty file where there was none.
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
    // In the last case the 128 bytes fit the window whole, so the mark at offset 1 is found; CR
    // LF, new, CR LF takes offsets 1 to 7 and leaves 120 of the 126 y. The case before it is two
    // bytes longer, so its window starts at offset 2 and passes the mark over.
    const std::vector<Case> cases = {
        {"", "new\r\n"},
        {"A\r\n", "A\r\nnew\r\n"},
        {"A\r\n\x1A", "A\r\nnew\r\n"},
        {"A\r\n\x1A\x1A\x1A", "A\r\nnew\r\n"},
        // Never shortened: old bytes stay beyond. The unfinished line before the mark is
        // ended first.
        {"A\x1A"
         "0123456789",
         "A\r\nnew\r\n6789"},
        {far, far + "\r\nnew\r\n"},
        {"x\x1A" + std::string(126, 'y'), "x\r\nnew\r\n" + std::string(120, 'y')},
    };
    for (const Case& c : cases) {
        dir.write("APP", c.before);
        write_file("APP", ChannelMode::Append, {"new"});
        EXPECT_EQ(dir.read("APP"), c.after) << ::testing::PrintToString(c.before);
    }
}

TEST_F(ChannelsTest, AppendEndsAnUnfinishedLastLineFirst) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;  // after appending "new"
    };
    // The window begins at offset 2, on the LF of the CR LF, and holds nothing but line feeds.
    // Only the read before it finds the A and the CR, which shows that the LF at 2 ends a line and
    // that the run to be replaced starts at 3.
    const std::string lf_window = "A\r\n" + std::string(127, '\n');  // 130 bytes
    // Each result follows from the reader's state at the end of the data. In LF, CR, LF the first
    // LF opens a run, the CR breaks it and joins the line, and the last LF starts a new run at
    // offset 3; CR LF goes there and A LF CR stays. With a 0x1A the state is taken just before the
    // mark.
    const std::vector<Case> cases = {
        {"empty file", "", "new\r\n"},
        {"ended by CR LF", "A\r\n", "A\r\nnew\r\n"},
        {"no line end", "A", "A\r\nnew\r\n"},
        {"ended by a CR alone: its LF", "A\r", "A\r\nnew\r\n"},
        {"an empty line ended by a CR alone", "A\r\r", "A\r\r\nnew\r\n"},
        {"Unix line ends: CR LF takes the LF's place", "A\nB\n", "A\nB\r\nnew\r\n"},
        {"three line feeds, covered", "A\n\n\n", "A\r\nnew\r\n"},
        {"ten line feeds: the rest is cut", "A" + std::string(10, '\n'), "A\r\nnew\r\n"},
        {"only line feeds: an empty line", "\n\n", "\r\nnew\r\n"},
        {"a line of one LF after CR LF", "A\r\n\n", "A\r\n\r\nnew\r\n"},
        {"a CR after an LF is part of the line", "A\n\r", "A\n\r\r\nnew\r\n"},
        {"LF, CR, LF", "A\n\r\n", "A\n\r\r\nnew\r\n"},
        {"a NUL among the line feeds", std::string("A\n\0\n", 4), "A\r\nnew\r\n"},
        {"a NUL after CR LF opens a line", std::string("A\r\n\0", 4),
         std::string("A\r\n\0\r\nnew\r\n", 11)},
        {"0x1A right after a CR", "A\r\x1A", "A\r\nnew\r\n"},
        {"0x1A right after an LF", "A\n\x1A", "A\r\nnew\r\n"},
        {"0x1A after CR LF", "A\r\n\x1A", "A\r\nnew\r\n"},
        {"0x1A first", "\x1A", "new\r\n"},
        {"line feeds from before the window", lf_window, "A\r\n\r\nnew\r\n"},
    };
    // Each case is first opened and closed with nothing written. The lead and the cut wait for a
    // first line, so the file must come back byte for byte before the real append is tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("APP", c.before);
        open_channel(files, "APP", 1, ChannelMode::Append);
        close_channels(files, {1});
        EXPECT_EQ(dir.read("APP"), c.before) << "closed without a line written";
        write_file("APP", ChannelMode::Append, {"new"});
        EXPECT_EQ(dir.read("APP"), c.after);
    }
    // A first line that starts with LF keeps it after a CR that ended the last line alone.
    dir.write("APP", "A\r");
    // The lead is a single LF here. Without it the LF that begins the first new line would pair
    // with the old CR and be lost from that line.
    write_file("APP", ChannelMode::Append, {"\nB", "C"});
    EXPECT_EQ(dir.read("APP"), "A\r\n\nB\r\nC\r\n");
    EXPECT_EQ(lines_of(dir.read("APP")), (Lines{"A", "\nB", "C"}));
}

// A mark is hidden when its offset is below the length minus 128. The first case has 207 bytes, so
// its window starts at 79 and the mark at offset 3 is out of sight; in the third the window starts
// at 1 and the mark sits at 0.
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
        // Written afresh in each round. The comparison at the end shows that the refusal comes
        // before a byte is changed.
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
    EXPECT_EQ(dir.read("APP"), "X\r\nnew\r\n" + std::string(127 - 6, 'C'));

    // 203 bytes with the mark at offset 202, well inside the window. The CR LF before it is
    // complete, so no lead is needed and the new line starts on the mark itself.
    const std::string near = std::string(200, 'C') + "\r\n\x1A";
    dir.write("APP", near);
    write_file("APP", ChannelMode::Append, {"new"}, refuse);
    EXPECT_EQ(dir.read("APP"), std::string(200, 'C') + "\r\nnew\r\n");

    // The recovery record keeps the last 128 bytes at most: an append that would start before
    // them, at the line feeds that end the last line, is refused too.
    const std::string too_far[] = {
        "A" + std::string(129, '\n'),
        "A\n\x1A" + std::string(127, 'C'),
    };
    // In the second case the window starts at offset 2, right on the mark, so the mark is not
    // hidden. It is the LF at offset 1 that pulls the start back to 129 bytes before the end, one
    // too many.
    for (const std::string& before : too_far) {
        SCOPED_TRACE(before.size());
        dir.write("APP", before);
        EXPECT_EQ(error_of([&] { open_channel(files, "APP", 1, ChannelMode::Append, -1, refuse); }),
                  75);
        EXPECT_FALSE(channel_open(files, 1));
        EXPECT_EQ(dir.read("APP"), before);
    }
    // One line feed fewer than the first case above: 129 bytes with the start at 1 are exactly 128
    // from the end, the largest distance allowed.
    const std::string within = "A" + std::string(128, '\n');
    dir.write("APP", within);
    write_file("APP", ChannelMode::Append, {"new"}, refuse);
    EXPECT_EQ(dir.read("APP"), "A\r\nnew\r\n");
}

// Expects the program's error numbers for refusals made before or by the open. The rows that give
// 55 depend on channel 9, which holds F throughout.
TEST_F(ChannelsTest, OpenRefusalsInOrder) {
    dir.write("F", "x");
    dir.write("RO", "x");
    // The refusal rests on the mode bits, not on an attempt to write, so the RO rows hold for root
    // as well.
    dir.set_mode("RO", 0444);
    dir.make_directory("DIR");
    // Must be refused by kind before it is opened: on POSIX hosts opening a FIFO for reading waits
    // for a writer, and the test would hang.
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
    // The path rows differ in where they break. MISSING lacks only the file and gives 53, NODIR\F
    // lacks the directory and gives 76, and F\X runs through a plain file, which counts as a
    // missing path too.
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
        // Channel 9 is open on purpose, so for its row channel 1 is looked at instead.
        EXPECT_FALSE(channel_open(files, c.number == 9 ? 1 : c.number));
    }
    // Reading a file that is open elsewhere, or a read-only one, is fine.
    open_channel(files, "F", 1, ChannelMode::Input);
    // Record asks the host only for reading, so the missing write bits do not matter at the open.
    open_channel(files, "RO", 2, ChannelMode::Record);
    EXPECT_EQ(dir.read("RO"), "x");
    // The Output row for NODIR\F must not have created the directory on its way to the error.
    EXPECT_FALSE(dir.exists("NODIR"));
}

// The host error is injected, so the result depends only on that number and the mode. EINVAL shows
// why the mode is passed along: it ends as 53 for Input, 67 for Output and 75 for Append and
// Record.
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
    // The Output and Append rounds were refused without cutting or adding anything.
    EXPECT_EQ(dir.read("LOCKED"), "kept");
}

// The first open has to miss and the creation to succeed before the fault strikes, which is what
// failing only for an existing file arranges. That leads into the second open of open_host_file,
// whose failure must leave the new empty file but no open channel.
TEST_F(ChannelsTest, CreatedFileStaysWhenTheSecondOpenFails) {
    fs.open_fail_suffix = "/NEW.LOG";
    fs.open_fail_only_when_exists = true;
    for (ChannelMode mode : {ChannelMode::Output, ChannelMode::Append, ChannelMode::Record}) {
        fs.open_error = EAGAIN;
        EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, mode); }), 70);
        EXPECT_EQ(dir.read("NEW.LOG"), "");
        EXPECT_FALSE(channel_open(files, 1));
        // Removed so that the next mode finds the file missing again. Otherwise its first open
        // would already fail and no creation would be tried.
        static_cast<void>(fs.unlink(dir.file("NEW.LOG")));
    }
    // From here on the creation itself fails, and it is classed by mode as an open is: EACCES for
    // Append gives 75, EINVAL for Output gives 67, and no file appears.
    fs.open_fail_suffix.clear();
    fs.create_error = EACCES;
    EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, ChannelMode::Append); }), 75);
    fs.create_error = EINVAL;
    EXPECT_EQ(error_of([&] { open_channel(files, "NEW.LOG", 1, ChannelMode::Output); }), 67);
    EXPECT_FALSE(dir.exists("NEW.LOG"));
}

// A name that exists is found in any case and keeps its spelling on disk. One that does not is
// created in capitals inside the directory as it is spelled there, so bbs\netcalls.lst becomes
// Bbs/NETCALLS.LST.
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

#if !defined(_WIN32)  // links of another user: POSIX hosts
// A user who may write the board's directory but is neither root nor the logs' owner.
constexpr unsigned planter = 4321;

// Runs the ownership rule of follow_links through each mode, the replacing Output, snapshots and
// read_head. First the links must be refused with the file untouched; then ownership changes and
// the same links must work.
TEST_F(ChannelsTest, LinkIsFollowedOnlyWhenRootOrTheOwnerOfItsFileOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    dir.make_directory("real");
    dir.write("real/LOG", "old\r\n");
    dir.make_symlink("real/LOG", "TRAP");
    // lchown changes the link itself; chown would follow it and give real/LOG away instead.
    ASSERT_EQ(::lchown(dir.file("TRAP").c_str(), planter, planter), 0);
    dir.make_symlink("TRAP", "VIA");  // root's, but through the other's
    // Leads to a file that is not there, so there is no file owner to match and only a link of
    // root's could pass.
    dir.make_symlink("real/NEW", "DANGLING");
    ASSERT_EQ(::lchown(dir.file("DANGLING").c_str(), planter, planter), 0);
    OpenOptions replace;
    replace.replace_on_close = true;
    for (const char* name : {"TRAP", "VIA", "DANGLING"}) {
        SCOPED_TRACE(name);
        for (const ChannelMode mode :
             {ChannelMode::Input, ChannelMode::Output, ChannelMode::Append, ChannelMode::Record}) {
            EXPECT_EQ(error_of([&] { open_channel(files, name, 1, mode); }), 75);
            EXPECT_FALSE(channel_open(files, 1));
        }
        EXPECT_EQ(error_of([&] { open_channel(files, name, 1, ChannelMode::Output, -1, replace); }),
                  75);
        // DANGLING is left out because real/NEW does not exist, so there is no file to take a
        // snapshot of.
        if (std::string(name) != "DANGLING") {
            EXPECT_EQ(error_of([&] { take_snapshot(files, name); }), 75);
        }
        EXPECT_EQ(error_of([&] { read_head(files, name, 4); }), 75);
    }
    EXPECT_EQ(dir.read("real/LOG"), "old\r\n");
    EXPECT_FALSE(dir.exists("real/NEW"));
    // Still only LOG: the replacing opens were refused before a temporary was made beside the
    // target.
    EXPECT_EQ(dir.entry_count("real"), 1);

    // Root's own link, and one of the file's owner, lead to the file; the links stay.
    dir.make_symlink("real/LOG", "ROOTS");
    write_file("ROOTS", ChannelMode::Append, {"by root's link"});
    // Now the file belongs to the owner of TRAP, and the very link that was refused above is
    // accepted.
    ASSERT_EQ(::chown(dir.file("real/LOG").c_str(), planter, planter), 0);
    write_file("TRAP", ChannelMode::Append, {"by the owner's link"});
    // Both hops are judged: VIA passes as root's, TRAP as the file owner's. The replacement must
    // land at real/LOG and not in place of either link.
    write_file("VIA", ChannelMode::Output, {"through both"}, replace);
    EXPECT_EQ(dir.read("real/LOG"), "through both\r\n");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("TRAP").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    dir.write("real/LOG", "old\r\n");
    // Passes only if real/LOG still belongs to planter after it was replaced, since TRAP is not
    // root's.
    write_file("TRAP", ChannelMode::Append, {"new"});
    EXPECT_EQ(dir.read("real/LOG"), "old\r\nnew\r\n");

    // A link that cannot be read could lead anywhere.
    struct UnreadableLinks : FaultyFileSystem {
        // follow_links takes EIO neither for a missing path nor for a loop, so the open ends as 75
        // even for ROOTS, whose owner alone would let it pass.
        int read_link_at(FileHandle, const std::string&, std::string&) override { return EIO; }
    } unreadable;
    ChannelRegistry registry(unreadable, drives_at(dir.path()));
    for (const char* name : {"TRAP", "ROOTS"}) {
        EXPECT_EQ(error_of([&] { open_channel(registry, name, 1, ChannelMode::Append); }), 75);
        EXPECT_EQ(
            error_of([&] { open_channel(registry, name, 1, ChannelMode::Output, -1, replace); }),
            75);
    }
    EXPECT_EQ(dir.read("real/LOG"), "old\r\nnew\r\n");
}

// Puts a link to OTHER in place of LOG just before LOG is opened, as a planter racing the
// program would.
struct LinkSwappedIn : FaultyFileSystem {
    std::string log, swap_in;
    // The swap happens inside the open call, after the caller's look by status has seen the plain
    // file. Clearing swap_in keeps it to one swap per round; other opens go straight to the base
    // class.
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        if (name == base_of(log) && !swap_in.empty()) {
            std::rename(swap_in.c_str(), log.c_str());
            swap_in.clear();
        }
        return FaultyFileSystem::open_at(directory, name, access, how, mode, file);
    }
};

// Tries a reading and a writing mode. The look in open_host_file sees the plain file LOG, then its
// open meets the link; OTHER must be neither opened on the channel nor appended to.
TEST_F(ChannelsTest, LinkPutInPlaceBetweenTheLookAndTheOpenIsRefused) {
    LinkSwappedIn racing;
    ChannelRegistry registry(racing, drives_at(dir.path()));
    for (const ChannelMode mode : {ChannelMode::Input, ChannelMode::Append}) {
        dir.write("LOG", "log\r\n");
        dir.write("OTHER", "other\r\n");
        dir.make_symlink("OTHER", "SWAP");
        racing.log = dir.file("LOG");
        racing.swap_in = dir.file("SWAP");
        EXPECT_EQ(error_of([&] { open_channel(registry, "LOG", 1, mode); }), 75);
        EXPECT_FALSE(channel_open(registry, 1));
        EXPECT_EQ(dir.read("OTHER"), "other\r\n");
        // LOG is the link by now. Removing it takes away the link and not OTHER, so the next round
        // writes a plain LOG again instead of writing through the link.
        ASSERT_EQ(std::remove(dir.file("LOG").c_str()), 0);
    }
}
#endif

// A snapshot belongs to the file it was taken of, not to whatever bears the name later.
TEST_F(ChannelsTest, SnapshotPutsBackOnlyTheFileItWasTakenOf) {
    dir.write("NET", "old\r\n");
    const FileSnapshot snapshot = take_snapshot(files, "NET");
    write_file("NET", ChannelMode::Append, {"moved"});
    // Another program put a file of its own in place meanwhile.
    dir.write("THEIRS", "theirs\r\n");
    // The append before left the same file under the name NET; this rename puts a different one
    // there. Restoring would overwrite content the snapshot never came from, so 75 is expected and
    // the other program's bytes must stay.
    std::filesystem::rename(dir.file("THEIRS"), dir.file("NET"));
    EXPECT_EQ(error_of([&] { restore_snapshot(files, snapshot); }), 75);
    EXPECT_EQ(dir.read("NET"), "theirs\r\n");
}

}  // namespace
}  // namespace quendril::testing
