#include "platform/copy_on_write_file_system.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host_paths.hpp"
#include "support/temp_dir.hpp"
#if defined(_WIN32)
#include "platform/windows/win32.hpp"
#endif

namespace quendril::testing {
namespace {

// Every entry below dir with its mode, size, modification time and bytes.
std::map<std::string, std::string> disk_state(const TempDir& dir) {
    std::map<std::string, std::string> state;
    std::vector<std::string> names;
    EXPECT_EQ(host_file_system().list_directory(dir.path(), names), 0);
    for (const std::string& name : names) {
#if defined(_WIN32)
        FileStatus st;
        EXPECT_EQ(host_file_system().status(dir.file(name), false, st), 0);
        std::error_code error;
        const auto modified =
            std::filesystem::last_write_time(std::filesystem::u8path(dir.file(name)), error);
        state[name] = std::to_string(static_cast<int>(st.kind)) + " " + std::to_string(st.mode) +
                      " " + std::to_string(st.size) + " " +
                      std::to_string(modified.time_since_epoch().count()) + " " +
                      read_file(dir.file(name));
#else
        struct stat st {};
        EXPECT_EQ(lstat(dir.file(name).c_str(), &st), 0);
        state[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                      " " + read_file(dir.file(name));
#endif
    }
    return state;
}

std::string read_all(FileSystem& fs, const std::string& path) {
    FileHandle handle = -1;
    if (fs.open(path, FileAccess::Read, handle) != 0) return "<cannot open>";
    std::string bytes;
    char piece[7];  // small pieces, so that reads cross what was written and what was not
    std::size_t done = 0;
    while (fs.read_at(handle, static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) ==
               0 &&
           done > 0) {
        bytes.append(piece, done);
    }
    EXPECT_EQ(fs.close(handle), 0);
    return bytes;
}

std::size_t write(FileSystem& fs, FileHandle handle, std::int64_t offset, const std::string& s) {
    std::size_t done = 0;
    EXPECT_EQ(fs.write_at(handle, offset, s.data(), s.size(), done), 0);
    return done;
}

struct CopyOnWrite : ::testing::Test {
    TempDir dir;
    CopyOnWriteFileSystem view;
};

// How many files, pipes and the like the process holds open.
long open_handles() {
#if defined(_WIN32)
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return static_cast<long>(count);
#else
    return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
#endif
}

TEST(CopyOnWriteHandles, TheDisksFilesAreLetGoWithTheView) {
    // Also those the view replaced or deleted, which Windows would otherwise keep from being
    // deleted on the disk for as long as the process lives.
    const TempDir dir;
    dir.write("OLD", "old");
    dir.write("GONE", "gone");
    const long before = open_handles();
    {
        CopyOnWriteFileSystem view;
        EXPECT_EQ(read_all(view, dir.file("OLD")), "old");
        EXPECT_EQ(read_all(view, dir.file("GONE")), "gone");
        std::string temporary;
        FileHandle handle = -1;
        ASSERT_EQ(view.create_temporary(dir.path(), ".OLD.", 0644, temporary, handle), 0);
        ASSERT_EQ(view.close(handle), 0);
        ASSERT_EQ(view.rename(temporary, dir.file("OLD")), 0);
        ASSERT_EQ(view.unlink(dir.file("GONE")), 0);
    }
    EXPECT_EQ(open_handles(), before);
    std::filesystem::remove(std::filesystem::u8path(dir.file("GONE")));
    EXPECT_FALSE(dir.exists("GONE"));
}

TEST_F(CopyOnWrite, WritesCutsAndAppendsChangeOnlyTheView) {
    dir.write("LOG", "0123456789abcdefghij");
    dir.write("OTHER", "other");
    const auto before = disk_state(dir);
    FileHandle handle = -1;
    ASSERT_EQ(view.open(dir.file("LOG"), FileAccess::ReadWrite, handle), 0);
    write(view, handle, 5, "XY");
    write(view, handle, 6, "Zz");    // overlaps the write before
    write(view, handle, 25, "far");  // past the end: a hole of zero bytes
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz89abcdefghij") + std::string(5, '\0') + "far");
    ASSERT_EQ(view.truncate(handle, 8), 0);
    write(view, handle, 10, "!");  // the cut bytes do not come back from the disk
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz") + std::string(2, '\0') + "!");
    std::size_t done = 0;
    ASSERT_EQ(view.append_at_end(handle, "+", 1, done), 0);
    write(view, handle, 0, "-");  // an appending handle appends whatever the offset
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz") + std::string(2, '\0') + "!+-");
    std::int64_t size = 0;
    ASSERT_EQ(view.length(handle, size), 0);
    EXPECT_EQ(size, 13);
    ASSERT_EQ(view.sync(handle), 0);
    ASSERT_EQ(view.close(handle), 0);
    EXPECT_EQ(read_all(view, dir.file("OTHER")), "other");
    EXPECT_EQ(disk_state(dir), before);
    EXPECT_EQ(view.bytes_held(), 6);  // only the bytes written and not cut away are held
}

TEST_F(CopyOnWrite, NamesChangeOnlyInTheView) {
    dir.write("OLD", "old\r\n");
    dir.write("GONE", "gone");
    const auto before = disk_state(dir);
    std::string temporary;
    FileHandle handle = -1;
    ASSERT_EQ(view.create_temporary(dir.path(), ".OLD.", 0600, temporary, handle), 0);
    EXPECT_EQ(parent_of(temporary), dir.path());
    write(view, handle, 0, "new\r\n");
    ASSERT_EQ(view.close(handle), 0);
    EXPECT_EQ(view.create_new(dir.file("OLD"), 0644), EEXIST);
    ASSERT_EQ(view.create_new(dir.file("MADE"), 0644), 0);
    ASSERT_EQ(view.rename(temporary, dir.file("OLD")), 0);
    ASSERT_EQ(view.unlink(dir.file("GONE")), 0);
    EXPECT_EQ(view.unlink(dir.file("GONE")), ENOENT);

    EXPECT_EQ(read_all(view, dir.file("OLD")), "new\r\n");
    FileStatus status;
    EXPECT_EQ(view.status(dir.file("GONE"), true, status), ENOENT);
    EXPECT_EQ(view.status(temporary, true, status), ENOENT);
    ASSERT_EQ(view.status(dir.file("MADE"), true, status), 0);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.size, 0);
    std::vector<std::string> names;
    ASSERT_EQ(view.list_directory(dir.path(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MADE", "OLD"}));
    EXPECT_EQ(view.create_new(dir.file("NO/SUCH"), 0644), ENOENT);
    EXPECT_EQ(disk_state(dir), before);
}

#if !defined(_WIN32)  // the tests make links on POSIX hosts only
TEST_F(CopyOnWrite, ALinkLeadsToTheViewsFileAtItsTarget) {
    dir.write("REAL", "old");
    dir.make_symlink("REAL", "LINK");
    std::string temporary;
    FileHandle handle = -1;
    ASSERT_EQ(view.create_temporary(dir.path(), ".REAL.", 0644, temporary, handle), 0);
    write(view, handle, 0, "new");
    ASSERT_EQ(view.close(handle), 0);
    ASSERT_EQ(view.rename(temporary, dir.file("REAL")), 0);
    EXPECT_EQ(read_all(view, dir.file("LINK")), "new");
    FileStatus status;
    ASSERT_EQ(view.status(dir.file("LINK"), true, status), 0);
    EXPECT_EQ(status.size, 3);
    ASSERT_EQ(view.status(dir.file("LINK"), false, status), 0);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    EXPECT_EQ(view.open_no_follow(dir.file("LINK"), FileAccess::Read, false, 0644, handle), ELOOP);
    EXPECT_EQ(dir.read("REAL"), "old");
}
#endif

TEST_F(CopyOnWrite, LocksAreTheViewsOwn) {
    FileHandle first = -1, second = -1;
    ASSERT_EQ(view.open_no_follow(dir.file("BUSY"), FileAccess::ReadWrite, true, 0644, first), 0);
    ASSERT_EQ(view.open_no_follow(dir.file("BUSY"), FileAccess::ReadWrite, true, 0644, second), 0);
    EXPECT_EQ(view.try_lock(first), 0);
    EXPECT_EQ(view.try_lock(second), EWOULDBLOCK);
    ASSERT_EQ(view.close(first), 0);
    EXPECT_EQ(view.try_lock(second), 0);
    ASSERT_EQ(view.close(second), 0);
    EXPECT_FALSE(dir.exists("BUSY"));
}

TEST_F(CopyOnWrite, RefusesWhatTheDiskWouldRefuse) {
    FileHandle handle = -1;
    EXPECT_EQ(view.open(dir.file("MISSING"), FileAccess::Read, handle), ENOENT);
    dir.make_directory("SUB");
    EXPECT_EQ(view.open(dir.file("SUB"), FileAccess::Write, handle), EISDIR);
    if (permissions_are_ignored()) return;
    dir.write("RO", "read only");
    dir.set_mode("RO", 0444);
    EXPECT_EQ(view.open(dir.file("RO"), FileAccess::ReadWrite, handle), EACCES);
    EXPECT_EQ(read_all(view, dir.file("RO")), "read only");
}

}  // namespace
}  // namespace quendril::testing
