// Closing channels, replacing a file at the close, and a real full disk.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "platform/forwarding_file_system.hpp"
#include "platform/host_paths.hpp"
#include "support/channels_fixture.hpp"
#include "support/path_tracking_file_system.hpp"

namespace quendril::testing {
namespace {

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
    try {
        close_channels(files, {5, 6, 4});
        ADD_FAILURE() << "the failed closes were not reported";
    } catch (const RunError& e) {
        EXPECT_EQ(e.number(), 61);
        EXPECT_EQ(e.file(), dir.file("F2")) << "not the first close that failed";
    }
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
    while (error == 0 && written < static_cast<int>(2 * channel_buffer_size / 100)) {
        error = error_of([&] { write_line(files, 1, line); });
        ++written;
    }
    EXPECT_EQ(error, 61);
    EXPECT_FALSE(channel_open(files, 1));
    EXPECT_EQ(dir.read("OUT").size(), 1000u);
    EXPECT_EQ(error_of([&] { write_line(files, 1, line); }), 52);
}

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

TEST_F(ChannelsTest, ReplaceOnCloseKeepsTheOwnerAndGroupOfTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("LOG", "old\r\n");
    dir.set_mode("LOG", 0640);
    ASSERT_EQ(::chown(dir.file("LOG").c_str(), 65534, 65533), 0);
    write_file("LOG", ChannelMode::Output, {"new"}, replace);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
}

// Records the calls that make a replacement durable, in the order they come.
struct DurabilityLog : PathTrackingFileSystem {
    std::vector<std::string> events;
    int sync(FileHandle handle) override {
        events.push_back("sync " + std::to_string(handle));
        return PathTrackingFileSystem::sync(handle);
    }
    int close(FileHandle handle) override {
        events.push_back("close " + std::to_string(handle));
        return PathTrackingFileSystem::close(handle);
    }
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override {
        events.push_back("rename " + from + " " + to);
        return PathTrackingFileSystem::rename_at(from_directory, from, to_directory, to);
    }
    int sync_directory_at(FileHandle directory) override {
        events.push_back("sync directory " + base_of(path_of(directory)));
        return PathTrackingFileSystem::sync_directory_at(directory);
    }
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        const int error = PathTrackingFileSystem::open_at(directory, name, access, how, mode, file);
        if (error == 0 && how == OpenHow::CreateNew) temporary = name, temporary_handle = file;
        return error;
    }
    std::string temporary;
    FileHandle temporary_handle = -1;
};

TEST_F(ChannelsTest, ReplacementIsSyncedThenRenamedThenItsDirectorySynced) {
    DurabilityLog host;
    ChannelRegistry registry(host, drives_at(dir.path()));
    OpenOptions replace;
    replace.replace_on_close = true;
    dir.write("LOG", "old\r\n");
    open_channel(registry, "LOG", 1, ChannelMode::Output, -1, replace);
    write_line(registry, 1, "new");
    host.events.clear();
    close_channels(registry, {1});
    const std::string handle = std::to_string(host.temporary_handle);
    EXPECT_EQ(host.events, (std::vector<std::string>{"sync " + handle, "close " + handle,
                                                     "rename " + host.temporary + " LOG",
                                                     "sync directory " + base_of(dir.path())}));
    EXPECT_EQ(dir.read("LOG"), "new\r\n");
}

TEST_F(ChannelsTest, ReplacementThatCarriesArrivalsOverIsSyncedThenRenamedThenItsDirectorySynced) {
    // The way a run replaces both logs: the old file held open to carry over what arrives.
    DurabilityLog host;
    ChannelRegistry registry(host, drives_at(dir.path()));
    dir.write("LOG", "old\r\n");
    open_carrying_replacement(registry, "LOG", 1);
    write_line(registry, 1, "new");
    host.events.clear();
    close_channels(registry, {1});
    const auto first = [&](const std::string& event) {
        return std::find(host.events.begin(), host.events.end(), event) - host.events.begin();
    };
    const auto synced = first("sync " + std::to_string(host.temporary_handle));
    const auto renamed = first("rename " + host.temporary + " LOG");
    const auto directory_synced = first("sync directory " + base_of(dir.path()));
    const auto none = static_cast<std::ptrdiff_t>(host.events.size());
    EXPECT_LT(synced, renamed);
    EXPECT_LT(renamed, directory_synced);
    EXPECT_LT(directory_synced, none) << "the directory is never synced after the rename";
    EXPECT_EQ(dir.read("LOG"), "new\r\nold\r\n");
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
    // Lines of 100 bytes: two buffers go out while the lines are written, the rest at the close.
    const std::size_t per_buffer = channel_buffer_size / 100;
    const int lines = static_cast<int>(2 * per_buffer + 2000);
    const auto written_out = static_cast<std::int64_t>(per_buffer * 100);
    const std::vector<Case> cases = {
        {"disk full at a buffer",
         [&](FaultyFileSystem& f) { f.write_byte_limit = written_out + 4464; }, 61},
        {"disk full at the close",
         [&](FaultyFileSystem& f) { f.write_byte_limit = 2 * written_out; }, 61},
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
        ChannelRegistry registry(faulty, drives_at(scratch.path()));
        scratch.write("LOG", old);
        const int error = error_of([&] {
            open_channel(registry, "LOG", 1, ChannelMode::Output, -1, replace);
            for (int i = 0; i < lines; ++i) write_line(registry, 1, std::string(98, 'n'));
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
        ChannelRegistry registry(host, drives_at(dir.path()));
        int code = 0;
        // Through an ordinary channel: the write-out fails and releases it.
        const int plain = error_of([&] {
            open_channel(registry, "PLAIN", 1, ChannelMode::Output);
            // More than a buffer, so that a write-out reaches the limit.
            for (std::size_t i = 0; i < 2 * channel_buffer_size / 100; ++i) {
                write_line(registry, 1, std::string(98, 'p'));
            }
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

// The old file of a replacement as other nodes write it where no lease can be had: at the
// rename, a line that a node had begun before it is finished in the old file, through the
// node's descriptor, and another node appends a line of its own to the new file by name. Every
// append of the carry-over may be cut short by the host (a write of at most `short_appends`
// bytes), and a writer may hold the old file after the rename (`held_after_rename`: leases
// are had, and the one after the rename is refused as a writer's would be).
struct NodesAtTheRename : FaultyFileSystem {
    std::string old_path, rest_of_line, new_file_line;
    std::size_t short_appends = 0;  // 0: whole
    bool leases = false;
    bool held_after_rename = false;
    bool renamed = false;
    int leases_asked = 0;
    bool always_waited = false;
    int directory_sync_error = 0;     // of every directory sync
    std::vector<std::string> events;  // "write" and "sync" of the new file after the rename
    int sync_directory_at(FileHandle directory) override {
        if (directory_sync_error != 0) return directory_sync_error;
        return FaultyFileSystem::sync_directory_at(directory);
    }
    // With late: the node finishes its line, and the other node appends its own, only at the
    // second look at a file's length after the rename, the other node first.
    bool late = false;
    int looks_after_rename = 0;

    int file_status(FileHandle file, FileStatus& status) override {
        if (late && renamed && ++looks_after_rename == 2) {
            std::ofstream(old_path, std::ios::binary | std::ios::app) << new_file_line;
            std::ofstream(old_link, std::ios::binary | std::ios::app) << rest_of_line;
        }
        return FaultyFileSystem::file_status(file, status);
    }

    // With arriving_at_lease: a writer's line that lands in the old file right before the
    // first lease of it is had; unsynced_at_rename tells whether the new file had writes that
    // no sync followed when it was renamed.
    std::string arriving_at_lease;
    bool unsynced = false;
    bool unsynced_at_rename = false;
    int take_lease(FileHandle handle, LeaseKind kind, std::chrono::milliseconds wait) override {
        ++leases_asked;
        if (!leases) return ENOSYS;
        if (kind == LeaseKind::Read && !renamed && !arriving_at_lease.empty()) {
            std::ofstream(old_path, std::ios::binary | std::ios::app) << arriving_at_lease;
            arriving_at_lease.clear();
        }
        if (held_after_rename && renamed && kind == LeaseKind::Read) return EBUSY;
        return FaultyFileSystem::take_lease(handle, kind, wait);
    }
    int lease_waited_on(FileHandle handle, LeaseKind kind, bool& waited) override {
        const int error = FaultyFileSystem::lease_waited_on(handle, kind, waited);
        if (always_waited) waited = true;
        return error;
    }
    // With leases, the node's open waited on the old file's lease: it writes once the lease
    // goes back after the rename, through another name of the old file.
    std::string old_link;
    bool pending = false;
    int give_back_lease(FileHandle handle) override {
        const int error = FaultyFileSystem::give_back_lease(handle);
        if (pending) {
            pending = false;
            const int node = ::open(old_link.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (::write(node, rest_of_line.data(), rest_of_line.size()) < 0) ADD_FAILURE();
            ::close(node);
        }
        return error;
    }
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to_name) override {
        unsynced_at_rename = unsynced;
        if (leases) {
            const int error =
                FaultyFileSystem::rename_at(from_directory, from, to_directory, to_name);
            renamed = true;
            pending = true;
            return error;
        }
        const int node = ::open(old_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int error = FaultyFileSystem::rename_at(from_directory, from, to_directory, to_name);
        renamed = true;
        if (late) {
            ::close(node);
            return error;
        }
        if (::write(node, rest_of_line.data(), rest_of_line.size()) < 0) ADD_FAILURE();
        ::close(node);
        if (!new_file_line.empty()) {
            const int by_name = ::open(old_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (::write(by_name, new_file_line.data(), new_file_line.size()) < 0) ADD_FAILURE();
            ::close(by_name);
        }
        return error;
    }
    // Reads of at most this many bytes (0: whole), and a line of another node's put at the new
    // file's end right before each append of the carry-over.
    std::size_t short_reads = 0;
    bool node_between_appends = false;
    int node_lines = 0;
    int read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override {
        if (short_reads != 0) size = std::min(size, short_reads);
        return FaultyFileSystem::read_at(file, offset, data, size, done);
    }
    std::vector<std::string> pieces;  // each append to the new file's end after the rename
    int append_at_end(FileHandle file, const char* data, std::size_t size,
                      std::size_t& done) override {
        if (renamed && node_between_appends) {
            const std::string line = "node " + std::to_string(++node_lines) + "\r\n";
            const int by_name = ::open(old_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (::write(by_name, line.data(), line.size()) < 0) ADD_FAILURE();
            ::close(by_name);
        }
        if (renamed) events.push_back("write");
        if (renamed) pieces.emplace_back(data, size);
        if (short_appends != 0) size = std::min(size, short_appends);
        return FaultyFileSystem::append_at_end(file, data, size, done);
    }
    int write_at(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override {
        if (renamed) events.push_back("write");
        unsynced = true;
        return FaultyFileSystem::write_at(file, offset, data, size, done);
    }
    int sync(FileHandle file) override {
        if (renamed) events.push_back("sync");
        unsynced = false;
        return FaultyFileSystem::sync(file);
    }
};

// A line half written when the replacement looks last before its rename stays in the old file
// until it is whole, and goes to the new file whole, after the line another node put there in
// the meantime: the carry-over takes whole lines only while others may be writing, and cuts
// the rest off at its last line feed, not in the middle of the node's line. Its appends go on
// where the host wrote only part of them, and what they brought is synced.
TEST_F(ChannelsTest, CarryOverWithoutALeaseTakesWholeLinesAndGoesOnAfterShortAppends) {
    struct Case {
        const char* name;
        std::size_t short_appends;
    };
    for (const Case& c : {Case{"whole appends", 0}, Case{"appends of at most 3 bytes", 3}}) {
        SCOPED_TRACE(c.name);
        NodesAtTheRename nodes;
        nodes.short_appends = c.short_appends;
        ChannelRegistry registry(nodes, drives_at(dir.path()));
        dir.write("LOG", "one\r\n");
        nodes.old_path = dir.file("LOG");
        nodes.rest_of_line = "f of a line\r\nlate\r\n";
        nodes.new_file_line = "other node\r\n";
        open_carrying_replacement(registry, "LOG", 1);
        std::ofstream(dir.file("LOG"), std::ios::binary | std::ios::app) << "two\r\nhal";
        write_line(registry, 1, "new");
        close_channels(registry, {1});
        EXPECT_EQ(dir.read("LOG"), "new\r\none\r\ntwo\r\nother node\r\nhalf of a line\r\nlate\r\n");
        ASSERT_FALSE(nodes.events.empty());
        EXPECT_EQ(nodes.events.back(), "sync") << "the arrivals were not synced";
    }
}

// Reads that the host cuts short, and another node appending to the new file between any two
// appends of the carry-over: each append holds whole lines, so no line of either is cut.
TEST_F(ChannelsTest, CarryOverWithoutALeaseAppendsWholeLinesBetweenOthersAppends) {
    NodesAtTheRename nodes;
    nodes.short_reads = 7;
    nodes.node_between_appends = true;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    nodes.rest_of_line = "late one\r\nlate two\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    std::vector<std::string> lines = lines_of(dir.read("LOG"));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {"new", "one", "late one", "late two"};
    for (int i = 1; i <= nodes.node_lines; ++i) expected.push_back("node " + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << dir.read("LOG");
}

// Where no lease can be had, the looks after the rename go on while the old file may grow, and
// take whole lines only: a line still half written at the first of them stays in the old file
// until its node finishes it, and goes to the new file whole, after the line another node
// appended there meanwhile.
TEST_F(ChannelsTest, LineFinishedOnlyAfterTheFirstLookAfterTheRenameIsCarriedWhole) {
    NodesAtTheRename nodes;
    nodes.late = true;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    nodes.rest_of_line = "f of a line\r\n";
    nodes.new_file_line = "other node\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    nodes.old_link = dir.file("LOG.OLD");
    ASSERT_EQ(::link(nodes.old_path.c_str(), nodes.old_link.c_str()), 0);
    std::ofstream(dir.file("LOG"), std::ios::binary | std::ios::app) << "two\r\nhal";
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    EXPECT_GE(nodes.looks_after_rename, 2) << "the looks ended before the node came";
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\ntwo\r\nother node\r\nhalf of a line\r\n");
}

// A writer's line that came just before the last look under the old file's lease goes into
// the new file and is synced with it before the rename: a crash after the rename must not
// find the new file without it.
TEST_F(ChannelsTest, WhatTheLookUnderALeaseCarriesIsSyncedBeforeTheRename) {
    NodesAtTheRename nodes;
    nodes.leases = true;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    nodes.arriving_at_lease = "last\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    nodes.old_link = dir.file("LOG.OLD");
    ASSERT_EQ(::link(nodes.old_path.c_str(), nodes.old_link.c_str()), 0);
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\nlast\r\n");
    EXPECT_FALSE(nodes.unsynced_at_rename) << "renamed before what it carried was synced";
}

// Where no lease can be had, what arrives after the rename goes to the new file's end, where
// nodes append too, in pieces of whole lines of at most 4 KiB: a file system that hands a write
// on in pieces (FUSE) may put a node's line between them, never inside one of ours.
TEST_F(ChannelsTest, ArrivalsAfterTheRenameGoToTheEndInWholeLinesOfAtMostFourKiB) {
    NodesAtTheRename nodes;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    std::string arrivals;
    for (int i = 0; i < 150; ++i) arrivals += "arriving line " + std::to_string(1000 + i) + "\r\n";
    nodes.rest_of_line = arrivals + std::string(5000, 'L') + "\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\n" + nodes.rest_of_line);
    ASSERT_GE(nodes.pieces.size(), 2u);
    for (std::size_t i = 0; i < nodes.pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const std::string& piece = nodes.pieces[i];
        ASSERT_FALSE(piece.empty());
        EXPECT_EQ(piece.back(), '\n');
        // The one line longer than that goes whole, on its own.
        if (piece.size() > 4096) {
            EXPECT_EQ(piece.find('\n'), piece.size() - 1);
        }
    }
}

// With leases: a writer that keeps the old file open after the rename is reported with what
// was being done, and the whole lines it wrote meanwhile are carried and synced all the same.
// The directory's sync that fails after it does not take its place in the report.
TEST_F(ChannelsTest, OldFileHeldByAWriterAfterTheRenameIsReported) {
    NodesAtTheRename nodes;
    nodes.leases = true;
    nodes.held_after_rename = true;
    nodes.directory_sync_error = EIO;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    nodes.rest_of_line = "late\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    // A name of the old file that stays once it is replaced, made after the replacement's open.
    nodes.old_link = dir.file("LOG.OLD");
    ASSERT_EQ(::link(nodes.old_path.c_str(), nodes.old_link.c_str()), 0);
    write_line(registry, 1, "new");
    try {
        close_channels(registry, {1});
        ADD_FAILURE() << "the writer that held the old file was not reported";
    } catch (const RunError& e) {
        EXPECT_EQ(e.host_error(), EBUSY);
        EXPECT_EQ(e.operation(), Operation::Lease);
        EXPECT_EQ(e.file(), dir.file("LOG"));
        EXPECT_NE(e.detail().find("held open for writing"), std::string::npos) << e.detail();
    }
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\nlate\r\n");
    ASSERT_FALSE(nodes.events.empty());
    EXPECT_EQ(nodes.events.back(), "sync");
}

// Writers that keep coming while the replacement looks under a lease: each is let in and the
// look made again, but only a few times before the rename and after it, so that a busy board
// cannot keep a run looking for ever.
TEST_F(ChannelsTest, LooksUnderALeaseAreMadeAFewTimesAtMost) {
    NodesAtTheRename nodes;
    nodes.leases = true;
    nodes.always_waited = true;
    ChannelRegistry registry(nodes, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    nodes.old_path = dir.file("LOG");
    nodes.rest_of_line = "late\r\n";
    open_carrying_replacement(registry, "LOG", 1);
    // A name of the old file that stays once it is replaced, made after the replacement's open.
    nodes.old_link = dir.file("LOG.OLD");
    ASSERT_EQ(::link(nodes.old_path.c_str(), nodes.old_link.c_str()), 0);
    write_line(registry, 1, "new");
    close_channels(registry, {1});
    EXPECT_EQ(dir.read("LOG"), "new\r\none\r\nlate\r\n");
    ASSERT_FALSE(nodes.events.empty());
    EXPECT_EQ(nodes.events.back(), "sync") << "the arrivals after the rename were not synced";
    // The new file's own lease, and five looks under the old file's before and after the rename.
    EXPECT_EQ(nodes.leases_asked, 1 + 5 + 5);
}

// An append whose file others hold open (a viewer: the lease of the writing descriptor is
// refused) looks at the end under a lease that keeps writers out; a writer that keeps waiting
// on it is let in and out a few times before the look, not for ever.
TEST_F(ChannelsTest, AnAppendLetsAWaitingWriterInAFewTimesAtMost) {
    struct Viewed : FaultyFileSystem {
        int leases_asked = 0;
        int take_lease(FileHandle handle, LeaseKind kind, std::chrono::milliseconds wait) override {
            ++leases_asked;
            if (kind == LeaseKind::Write) return EBUSY;
            return FaultyFileSystem::take_lease(handle, kind, wait);
        }
        int lease_waited_on(FileHandle handle, LeaseKind kind, bool& waited) override {
            const int error = FaultyFileSystem::lease_waited_on(handle, kind, waited);
            waited = true;
            return error;
        }
    };
    Viewed viewed;
    ChannelRegistry registry(viewed, drives_at(dir.path()));
    dir.write("LOG", "one\r\n");
    open_channel(registry, "LOG", 1, ChannelMode::Append);
    write_line(registry, 1, "two");
    close_channels(registry, {1});
    EXPECT_EQ(dir.read("LOG"), "one\r\ntwo\r\n");
    // The writing descriptor's lease, then the one that keeps writers out, taken three times.
    EXPECT_EQ(viewed.leases_asked, 1 + 3);
}

// A reading that others may be writing meets a last line without a line end where no lease
// can be had: it looks a few times more, a moment apart, and takes the line once it stopped
// growing. A node that finishes it meanwhile has its line read whole, and the looks end
// there.
TEST_F(ChannelsTest, UnfinishedLastLineWithoutALeaseIsTakenOnceItStopsGrowing) {
    struct Unleased : FaultyFileSystem {
        std::string path, rest;
        int looks_before_rest = -1;  // the looks after the refused lease; -1: never finished
        int looks = 0;
        bool refused = false;
        int take_lease(FileHandle, LeaseKind, std::chrono::milliseconds) override {
            refused = true;
            return ENOSYS;
        }
        int file_status(FileHandle file, FileStatus& status) override {
            if (refused && ++looks == looks_before_rest) {
                std::ofstream(path, std::ios::binary | std::ios::app) << rest;
            }
            return FaultyFileSystem::file_status(file, status);
        }
    };
    struct Case {
        const char* name;
        int looks_before_rest;
        std::vector<std::string> lines;
        int looks;  // the looks made after the refused lease: none once the line goes on
    };
    const Case cases[] = {
        {"finished at the second look", 2, {"one", "half"}, 2},
        {"finished at the third look", 3, {"one", "half"}, 3},
        {"never finished", -1, {"one", "hal"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unleased unleased;
        unleased.path = dir.file("LOG");
        unleased.rest = "f\r\n";
        unleased.looks_before_rest = c.looks_before_rest;
        ChannelRegistry registry(unleased, drives_at(dir.path()));
        dir.write("LOG", "one\r\nhal");
        OpenOptions options;
        options.others_write = true;
        open_channel(registry, "LOG", 1, ChannelMode::Input, -1, options);
        std::vector<std::string> lines;
        std::string line;
        while (at_end_of_file(registry, 1) == 0) {
            read_line_into(registry, 1, line);
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(unleased.looks, c.looks) << "the wait went on after the line was finished";
        close_channels(registry, {1});
    }
}

}  // namespace
}  // namespace quendril::testing
