/*
 * Drives the view against real files in a temporary directory and compares what is read through
 * the view with what the disk still holds. The tests that use the fixture get one directory and
 * one fresh view, put files on the disk, act through the view and read back from both sides. Where
 * a whole directory must stay unchanged, a snapshot taken before the view is used is compared with
 * one taken at the end. The handle test builds its view in an inner scope instead, because what it
 * checks happens when the view is destroyed.
 */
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
    // EXPECT rather than ASSERT: gtest's fatal forms need a function that returns void.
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
        // The nanoseconds make a rewrite with the same bytes show up too. The access time is left
        // out, because reading the file may move it.
        state[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                      " " + read_file(dir.file(name));
#endif
    }
    return state;
}

// Opens the path anew on each call, so it sees what a new reader of the view would see. A failed
// open gives a marker text, which then fails the caller's comparison.
std::string read_all(FileSystem& fs, const std::string& path) {
    File file;
    if (fs.open(path, FileAccess::Read, file) != 0) return "<cannot open>";
    std::string bytes;
    char piece[7];  // small pieces, so that reads cross what was written and what was not
    std::size_t done = 0;
    // The next offset is the count of bytes gathered so far, so short reads do no harm. A file of
    // 28 bytes is read at 0, 7, 14 and 21, and the read at 28 gives none and ends the loop.
    while (file.read_at(static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) == 0 &&
           done > 0) {
        bytes.append(piece, done);
    }
    EXPECT_EQ(file.close(), 0);
    return bytes;
}

std::size_t write(const File& file, std::int64_t offset, const std::string& s) {
    std::size_t done = 0;
    EXPECT_EQ(file.write_at(offset, s.data(), s.size(), done), 0);
    return done;
}

// A temporary file in directory path of the view, written with bytes; its name.
std::string temporary_with(FileSystem& view, const std::string& path, const std::string& prefix,
                           unsigned mode, const std::string& bytes) {
    Directory directory;
    EXPECT_EQ(view.open_directory(path, directory), 0);
    std::string name;
    File file;
    // The name is chosen by the call and comes back relative to the directory, hence the join at
    // the end.
    EXPECT_EQ(directory.create_temporary(prefix, mode, name, file), 0);
    if (!bytes.empty()) write(file, 0, bytes);
    EXPECT_EQ(file.close(), 0);
    return join_path(path, name);
}

// Members are destroyed in reverse order, so the view lets go of the disk's files before the
// directory's own destructor runs.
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
    // The iterator's own descriptor can be among those counted, but equally in both calls, so two
    // counts can still be compared.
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
    // Counted before the view exists, so that a difference afterwards is the view's doing.
    const long before = open_handles();
    {
        CopyOnWriteFileSystem view;
        // Reading first makes the view take both files from the disk, so the rename and the delete
        // below drop files it already holds.
        EXPECT_EQ(read_all(view, dir.file("OLD")), "old");
        EXPECT_EQ(read_all(view, dir.file("GONE")), "gone");
        const std::string temporary = temporary_with(view, dir.path(), ".OLD.", 0644, "");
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
    File file;
    ASSERT_EQ(view.open(dir.file("LOG"), FileAccess::ReadWrite, file), 0);
    write(file, 5, "XY");
    write(file, 6, "Zz");    // overlaps the write before
    write(file, 25, "far");  // past the end: a hole of zero bytes
    // The second write replaces Y and the 7 after it. The file ended at 20, so the write at 25
    // leaves zeros at 20 to 24 and a length of 28.
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz89abcdefghij") + std::string(5, '\0') + "far");
    ASSERT_EQ(file.truncate(8), 0);
    write(file, 10, "!");  // the cut bytes do not come back from the disk
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz") + std::string(2, '\0') + "!");
    std::size_t done = 0;
    // The file is 11 bytes long here, so the plus lands at 11. The next write names offset 0 but
    // is expected at 12, which makes the size 13.
    ASSERT_EQ(file.append_at_end("+", 1, done), 0);
    write(file, 0, "-");  // an appending file appends whatever the offset
    EXPECT_EQ(read_all(view, dir.file("LOG")),
              std::string("01234XZz") + std::string(2, '\0') + "!+-");
    std::int64_t size = 0;
    ASSERT_EQ(file.length(size), 0);
    EXPECT_EQ(size, 13);
    // Synced and closed before the disk is compared, so that anything these calls passed on would
    // show.
    ASSERT_EQ(file.sync(), 0);
    ASSERT_EQ(file.close(), 0);
    EXPECT_EQ(read_all(view, dir.file("OTHER")), "other");
    EXPECT_EQ(disk_state(dir), before);
    // Held are X, Z, z, the exclamation mark, the plus and the minus. Y was overwritten, "far" was
    // cut away, and the zero bytes of holes are not counted.
    EXPECT_EQ(view.bytes_held(), 6);  // only the bytes written and not cut away are held
}

TEST_F(CopyOnWrite, NamesChangeOnlyInTheView) {
    dir.write("OLD", "old\r\n");
    dir.write("GONE", "gone");
    const auto before = disk_state(dir);
    const std::string temporary = temporary_with(view, dir.path(), ".OLD.", 0600, "new\r\n");
    EXPECT_EQ(parent_of(temporary), dir.path());
    // Nothing has touched OLD through the view yet, so the refusal must come from the disk's file.
    EXPECT_EQ(view.create_new(dir.file("OLD"), 0644), EEXIST);
    ASSERT_EQ(view.create_new(dir.file("MADE"), 0644), 0);
    ASSERT_EQ(view.rename(temporary, dir.file("OLD")), 0);
    ASSERT_EQ(view.unlink(dir.file("GONE")), 0);
    // The first delete left a mark in the view. The second must stop at it and not fall back to
    // the disk, where GONE still exists.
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
    // Sorted, so the test does not depend on the order in which the view joins the disk's names
    // with its own. OLD must appear once, though both have it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MADE", "OLD"}));
    EXPECT_EQ(view.create_new(dir.file("NO/SUCH"), 0644), ENOENT);
    EXPECT_EQ(disk_state(dir), before);
}

#if !defined(_WIN32)  // the tests make links on POSIX hosts only
TEST_F(CopyOnWrite, ALinkLeadsToTheViewsFileAtItsTarget) {
    dir.write("REAL", "old");
    dir.make_symlink("REAL", "LINK");
    const std::string temporary = temporary_with(view, dir.path(), ".REAL.", 0644, "new");
    ASSERT_EQ(view.rename(temporary, dir.file("REAL")), 0);
    EXPECT_EQ(read_all(view, dir.file("LINK")), "new");
    FileStatus status;
    // The flag decides about a link in the last place: true reports the file it leads to, false
    // the link itself.
    ASSERT_EQ(view.status(dir.file("LINK"), true, status), 0);
    EXPECT_EQ(status.size, 3);
    ASSERT_EQ(view.status(dir.file("LINK"), false, status), 0);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    File file;
    EXPECT_EQ(view.open_no_follow(dir.file("LINK"), FileAccess::Read, false, 0644, file), ELOOP);
    EXPECT_EQ(dir.read("REAL"), "old");
}

// The view asks the same resolver as the host: a link with ".." reaches the view's file as the
// host's would, and a loop ends with ELOOP, not with the stack.
TEST_F(CopyOnWrite, LinksResolveAsOnTheHost) {
    dir.make_directory("DATA");
    dir.write("DATA/REAL", "old");
    dir.make_symlink("DATA", "ALSO");
    // From DATA, ".." leads to the top directory, ALSO leads back to DATA, and so UP ends at
    // DATA/REAL.
    dir.make_symlink("../ALSO/REAL", "DATA/UP");
    dir.make_symlink("LOOP", "LOOP");
    const std::string temporary = temporary_with(view, dir.file("DATA"), ".REAL.", 0644, "new");
    // The target is named through a link, but the view files its entries under paths without
    // links. The new file must land at DATA/REAL, or the two reads below would miss it.
    ASSERT_EQ(view.rename(temporary, dir.file("ALSO/REAL")), 0);
    EXPECT_EQ(read_all(view, dir.file("DATA/UP")), "new");
    EXPECT_EQ(read_all(view, dir.file("DATA/REAL")), "new");
    FileStatus status;
    EXPECT_EQ(view.status(dir.file("LOOP"), true, status), ELOOP);
    EXPECT_EQ(view.status(dir.file("LOOP/X"), true, status), ELOOP);
    // A probe that the disk refuses leaves nothing behind in the view.
    File file;
    EXPECT_EQ(view.open(dir.file("LOOP/X"), FileAccess::Write, file), ELOOP);
    EXPECT_EQ(dir.read("DATA/REAL"), "old");
}
#endif

TEST_F(CopyOnWrite, LocksAreTheViewsOwn) {
    File first, second;
    // Both opens may create the file: the first makes it in the view, and the second must find
    // that same one for the locks to meet.
    ASSERT_EQ(view.open_no_follow(dir.file("BUSY"), FileAccess::ReadWrite, true, 0644, first), 0);
    ASSERT_EQ(view.open_no_follow(dir.file("BUSY"), FileAccess::ReadWrite, true, 0644, second), 0);
    EXPECT_EQ(first.try_lock(), 0);
    EXPECT_EQ(second.try_lock(), EWOULDBLOCK);
    // A lock belongs to the open file and not to the process, so closing the first handle frees it
    // for the second.
    ASSERT_EQ(first.close(), 0);
    EXPECT_EQ(second.try_lock(), 0);
    ASSERT_EQ(second.close(), 0);
    EXPECT_FALSE(dir.exists("BUSY"));
}

TEST_F(CopyOnWrite, RefusesWhatTheDiskWouldRefuse) {
    File file;
    EXPECT_EQ(view.open(dir.file("MISSING"), FileAccess::Read, file), ENOENT);
    dir.make_directory("SUB");
    EXPECT_EQ(view.open(dir.file("SUB"), FileAccess::Write, file), EISDIR);
    // Where mode bits do not bind the process, as for the superuser, EACCES would not come.
    if (permissions_are_ignored()) return;
    dir.write("RO", "read only");
    dir.set_mode("RO", 0444);
    // Refused at the open, although a write would have stayed in memory. The read after it shows
    // that the refusal leaves the file readable.
    EXPECT_EQ(view.open(dir.file("RO"), FileAccess::ReadWrite, file), EACCES);
    EXPECT_EQ(read_all(view, dir.file("RO")), "read only");
}

}  // namespace
}  // namespace quendril::testing
