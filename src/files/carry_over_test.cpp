// What arrives in a file while it is being replaced goes into the replacement; what a crashed
// replacement left is removed.

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>

#include "platform/host_paths.hpp"
#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

void append_to(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST_F(ChannelsTest, ReplacementCarriesOverWhatItsOldFileHoldsPastTheReading) {
    struct Case {
        const char* what;
        std::string before;
        int lines_read;  // -1: to the end of the data
        CarryFrom from;
        std::string carried;  // besides the arrival
    };
    const Case cases[] = {
        {"the lines not read", "one\r\ntwo\r\n", 1, CarryFrom::Unread, "two\r\n"},
        {"an end mark and what follows", "one\r\n\x1Atail", -1, CarryFrom::Unread, "\x1Atail"},
        {"nothing before an arrival", "one\r\n", -1, CarryFrom::Unread, ""},
        {"only arrivals, past an end mark", "one\r\n\x1Atail", -1, CarryFrom::Arrivals, ""},
        {"only arrivals, at the end", "one\r\ntwo\r\n", -1, CarryFrom::Arrivals, ""},
    };
    OpenOptions replace;
    replace.replace_on_close = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("LOG", c.before);
        open_channel(files, "LOG", 1, ChannelMode::Input);
        std::string line;
        for (int i = 0; c.lines_read < 0 ? at_end_of_file(files, 1) == 0 : i < c.lines_read; ++i) {
            read_line_into(files, 1, line);
        }
        HeldFile held = close_holding(files, 1, c.from);
        EXPECT_FALSE(channel_open(files, 1));
        append_to(dir.file("LOG"), "arrived 1\r\n");
        open_channel(files, "LOG", 1, ChannelMode::Output, -1, replace);
        carry_into(files, 1, std::move(held));
        EXPECT_FALSE(held.holds());
        append_to(dir.file("LOG"), "arrived 2\r\n");
        write_line(files, 1, "new");
        close_channels(files, {1});
        EXPECT_EQ(dir.read("LOG"), "new\r\n" + c.carried + "arrived 1\r\narrived 2\r\n");
        EXPECT_EQ(dir.entry_count(), 1);
    }
}

// Another node appends a line to the old file while the replacement gives the new one its
// permission bits, after the first copy: the look right before the rename must find it.
struct LateBeforeRename : FaultyFileSystem {
    std::string old_path, late_line, new_at_rename;
    // The new file is read by its name at the rename: a lease of it would keep that open
    // waiting on the run itself.
    int take_lease(FileHandle handle, LeaseKind kind, std::chrono::milliseconds wait) override {
        return kind == LeaseKind::Write ? ENOSYS : FaultyFileSystem::take_lease(handle, kind, wait);
    }
    int change_mode(FileHandle handle, unsigned mode) override {
        append_to(old_path, late_line);
        return FaultyFileSystem::change_mode(handle, mode);
    }
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override {
        new_at_rename = read_file(path_of(from_directory, from));
        return FaultyFileSystem::rename_at(from_directory, from, to_directory, to);
    }
};

TEST_F(ChannelsTest, LastLookBeforeTheRenameCarriesWhatCameDuringTheSync) {
    LateBeforeRename late;
    ChannelRegistry registry(late, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    late.old_path = dir.file("LOG");
    late.late_line = "late\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    EXPECT_EQ(late.new_at_rename, "new\r\none\r\nlate\r\n");  // durable before the rename
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\nlate\r\n");
}

TEST_F(ChannelsTest, CarryOverRefusesWhatItCannotServe) {
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("LOG", "one\r\n");
    open_channel(files, "LOG", 1, ChannelMode::Append);
    EXPECT_EQ(error_of([&] { static_cast<void>(close_holding(files, 1, CarryFrom::Unread)); }), 54);
    EXPECT_TRUE(channel_open(files, 1));
    close_channels(files, {1});
    EXPECT_EQ(error_of([&] { static_cast<void>(close_holding(files, 1, CarryFrom::Unread)); }), 52);

    open_channel(files, "LOG", 1, ChannelMode::Input);
    HeldFile held = close_holding(files, 1, CarryFrom::Unread);
    open_channel(files, "OTHER", 2, ChannelMode::Output);  // not a replacement
    EXPECT_EQ(error_of([&] { carry_into(files, 2, std::move(held)); }), 54);
    EXPECT_EQ(error_of([&] { carry_into(files, 3, HeldFile()); }), 52);
    discard_channel(files, 2);

    // A replacement that is discarded lets the old file go and leaves it as it was.
    open_channel(files, "LOG", 1, ChannelMode::Input);
    HeldFile again = close_holding(files, 1, CarryFrom::Unread);
    open_channel(files, "LOG", 1, ChannelMode::Output, -1, replace);
    carry_into(files, 1, std::move(again));
    write_line(files, 1, "new");
    discard_channel(files, 1);
    EXPECT_EQ(dir.read("LOG"), "one\r\n");
    EXPECT_EQ(dir.entry_count(), 2);  // LOG and OTHER
}

TEST_F(ChannelsTest, LeftoversOfReplacementsAreRemovedAndNothingElse) {
    dir.write("LOG", "log\r\n");
    struct Entry {
        const char* name;
        bool removed;
    };
    const Entry entries[] = {{".LOG.abcdEF12", true},   {".LOG.abcdEF1", false},
                             {".LOG.abcdEF123", false}, {".LOG.abcd-F12", false},
                             {"LOG.abcdEF12x", false},  {".LOGX.abcdEF12", false},
                             {".OTHER.abcdEF12", false}};
    for (const Entry& e : entries) dir.write(e.name, "x");
    dir.make_directory(".LOG.Directory");
#if !defined(_WIN32)  // the tests make links on POSIX hosts only
    dir.make_symlink(dir.file("LOG"), ".LOG.SymLink1");
#endif
    remove_replacement_leftovers(files, "LOG");
    for (const Entry& e : entries) EXPECT_EQ(dir.exists(e.name), !e.removed) << e.name;
    EXPECT_TRUE(dir.exists(".LOG.Directory"));
#if !defined(_WIN32)
    EXPECT_TRUE(dir.exists(".LOG.SymLink1"));
#endif
    EXPECT_EQ(dir.read("LOG"), "log\r\n");

#if !defined(_WIN32)
    // Beside the file a link leads to, where its replacement puts its temporary file.
    dir.make_directory("real");
    dir.write("real/TARGET", "t\r\n");
    dir.make_symlink(dir.file("real/TARGET"), "LINKED");
    dir.write("real/.TARGET.Left0ver", "x");
    remove_replacement_leftovers(files, "LINKED");
    EXPECT_FALSE(dir.exists("real/.TARGET.Left0ver"));
#endif
}

#if !defined(_WIN32)  // Windows keeps no owner that a file could have apart from the run's user
TEST_F(ChannelsTest, LeftoversOfAnotherUserStayUnlessTheyAreTheLogOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    dir.write("LOG", "log\r\n");
    dir.write(".LOG.Theirs12", "x");
    dir.write(".LOG.Strange1", "x");
    ASSERT_EQ(::chown(dir.file(".LOG.Theirs12").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dir.file(".LOG.Strange1").c_str(), 65533, 65533), 0);
    Directory here;
    ASSERT_EQ(fs.open_directory(dir.path(), here), 0);
    remove_temporaries(here, ".LOG.", 65534);
    EXPECT_FALSE(dir.exists(".LOG.Theirs12"));
    EXPECT_TRUE(dir.exists(".LOG.Strange1"));
    // A superuser's replacement hands its file to the log's owner before the rename.
    ASSERT_EQ(::chown(dir.file("LOG").c_str(), 65533, 65533), 0);
    remove_replacement_leftovers(files, "LOG");
    EXPECT_FALSE(dir.exists(".LOG.Strange1"));
}
#endif

}  // namespace
}  // namespace quendril::testing
