#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::TempDir;

class HostFileSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    FileSystem& fs = host_file_system();
};

TEST_F(HostFileSystemTest, ReadsAndWritesAtPositions) {
    FileHandle handle = -1;
    ASSERT_EQ(fs.create_new(dir.file("F"), 0644), 0);
    EXPECT_EQ(fs.create_new(dir.file("F"), 0644), EEXIST);
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::ReadWrite, handle), 0);
    std::size_t done = 0;
    ASSERT_EQ(fs.write_at(handle, 3, "xyz", 3, done), 0);
    EXPECT_EQ(done, 3u);
    std::int64_t length = 0;
    ASSERT_EQ(fs.length(handle, length), 0);
    EXPECT_EQ(length, 6);
    char data[8] = {};
    ASSERT_EQ(fs.read_at(handle, 2, data, sizeof data, done), 0);
    EXPECT_EQ(std::string(data, done), std::string("\0xyz", 4));
    ASSERT_EQ(fs.truncate(handle, 4), 0);
    EXPECT_EQ(fs.sync(handle), 0);
    EXPECT_EQ(fs.close(handle), 0);
    EXPECT_EQ(dir.read("F"), std::string("\0\0\0x", 4));
    EXPECT_EQ(fs.open(dir.file("missing"), FileAccess::Read, handle), ENOENT);
}

TEST_F(HostFileSystemTest, FindByteLooksOnlyInsideTheRange) {
    // Ranges that end inside, at and past the end of the file.
    std::string bytes(3 * 4096 + 700, 'a');
    bytes[5] = 'X';
    bytes[4096 + 9] = 'X';
    dir.write("F", bytes);
    FileHandle handle = -1;
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::Read, handle), 0);
    struct Case {
        std::int64_t from, to, found;
    } cases[] = {{0, 6, 5},         {0, 5, -1},         {6, 20000, 4105},
                 {4106, 20000, -1}, {4100, 4106, 4105}, {0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::int64_t found = 99;
        EXPECT_EQ(fs.find_byte(handle, c.from, c.to, 'X', found), 0);
        EXPECT_EQ(found, c.found);
    }
    EXPECT_EQ(fs.close(handle), 0);
}

TEST_F(HostFileSystemTest, TemporaryFilesAreNewAndUnique) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        FileHandle handle = -1;
        ASSERT_EQ(fs.create_temporary(dir.path(), ".T.", 0600, path, handle), 0);
        EXPECT_EQ(fs.close(handle), 0);
        EXPECT_EQ(path.rfind(dir.path() + "/.T.", 0), 0u) << path;
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 20u);
#if defined(_WIN32)  // Windows keeps of the mode only whether the file may be written
    EXPECT_EQ(dir.mode(names.begin()->substr(dir.path().size() + 1)), 0666u);
#else
    EXPECT_EQ(dir.mode(names.begin()->substr(dir.path().size() + 1)), 0600u);
#endif
}

#if defined(_WIN32)
// Windows has no FIFOs, and the tests make no links there; its character devices have names
// in every directory.
TEST_F(HostFileSystemTest, TellsKinds) {
    dir.make_directory("D");
    dir.write("f", "abc");
    FileStatus status;
    ASSERT_EQ(fs.status(dir.file("D"), true, status), 0);
    EXPECT_EQ(status.kind, FileKind::Directory);
    ASSERT_EQ(fs.status(dir.file("F"), false, status), 0);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.size, 3);
    ASSERT_EQ(fs.status(dir.file("NUL"), true, status), 0);
    EXPECT_EQ(status.kind, FileKind::CharacterDevice);
    // The name as the disk has it, whatever case it was asked in.
    std::string resolved;
    ASSERT_EQ(fs.real_path(dir.file("F"), resolved), 0);
    EXPECT_EQ(resolved, dir.file("f"));
    std::string target;
    EXPECT_EQ(fs.read_link(dir.file("f"), target), EINVAL);

    std::vector<std::string> names;
    ASSERT_EQ(fs.list_directory(dir.path(), names), 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"D", "f"}));
}
#else
TEST_F(HostFileSystemTest, TellsKindsAndDoesNotBlockOnAPipe) {
    dir.make_directory("D");
    dir.write("F", "abc");
    dir.make_fifo("P");
    dir.make_symlink("F", "L");
    FileStatus status;
    ASSERT_EQ(fs.status(dir.file("D"), true, status), 0);
    EXPECT_EQ(status.kind, FileKind::Directory);
    ASSERT_EQ(fs.status(dir.file("L"), true, status), 0);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.size, 3);
    ASSERT_EQ(fs.status(dir.file("L"), false, status), 0);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    ASSERT_EQ(fs.status("/dev/null", true, status), 0);
    EXPECT_EQ(status.kind, FileKind::CharacterDevice);
    std::string target;
    ASSERT_EQ(fs.read_link(dir.file("L"), target), 0);
    EXPECT_EQ(target, "F");
    ASSERT_EQ(fs.real_path(dir.file("L"), target), 0);
    EXPECT_EQ(target, dir.file("F"));

    // No writer exists: a blocking open would hang here.
    FileHandle handle = -1;
    ASSERT_EQ(fs.open(dir.file("P"), FileAccess::Read, handle), 0);
    ASSERT_EQ(fs.handle_status(handle, status), 0);
    EXPECT_EQ(status.kind, FileKind::Other);
    EXPECT_EQ(fs.close(handle), 0);

    std::vector<std::string> names;
    ASSERT_EQ(fs.list_directory(dir.path(), names), 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"D", "F", "P", "L"}));
}
#endif

TEST_F(HostFileSystemTest, RenameReplacesAndSyncDirectoryWorks) {
    dir.write("OLD", "old");
    dir.write("NEW", "new");
    ASSERT_EQ(fs.rename(dir.file("NEW"), dir.file("OLD")), 0);
    EXPECT_EQ(dir.read("OLD"), "new");
    EXPECT_FALSE(dir.exists("NEW"));
    EXPECT_EQ(fs.sync_directory(dir.path()), 0);
    EXPECT_EQ(fs.unlink(dir.file("OLD")), 0);
    EXPECT_EQ(fs.unlink(dir.file("OLD")), ENOENT);
}

}  // namespace
}  // namespace quendril
