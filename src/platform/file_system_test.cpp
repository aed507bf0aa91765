#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#if defined(_WIN32)
#include "support/windows/wine.hpp"
#endif

namespace quendril {
namespace {

using testing::TempDir;

class HostFileSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    FileSystem& fs = host_file_system();
};

TEST_F(HostFileSystemTest, ReadsAndWritesAtPositions) {
    File file;
    ASSERT_EQ(fs.create_new(dir.file("F"), 0644), 0);
    EXPECT_EQ(fs.create_new(dir.file("F"), 0644), EEXIST);
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::ReadWrite, file), 0);
    std::size_t done = 0;
    ASSERT_EQ(file.write_at(3, "xyz", 3, done), 0);
    EXPECT_EQ(done, 3u);
    std::int64_t length = 0;
    ASSERT_EQ(file.length(length), 0);
    EXPECT_EQ(length, 6);
    char data[8] = {};
    ASSERT_EQ(file.read_at(2, data, sizeof data, done), 0);
    EXPECT_EQ(std::string(data, done), std::string("\0xyz", 4));
    ASSERT_EQ(file.truncate(4), 0);
    EXPECT_EQ(file.sync(), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.sync(), EBADF);
    EXPECT_EQ(dir.read("F"), std::string("\0\0\0x", 4));
    EXPECT_EQ(fs.open(dir.file("missing"), FileAccess::Read, file), ENOENT);
}

TEST_F(HostFileSystemTest, FindByteLooksOnlyInsideTheRange) {
    // Ranges that end inside, at and past the end of the file.
    std::string bytes(3 * 4096 + 700, 'a');
    bytes[5] = 'X';
    bytes[4096 + 9] = 'X';
    dir.write("F", bytes);
    File file;
    ASSERT_EQ(fs.open(dir.file("F"), FileAccess::Read, file), 0);
    struct Case {
        std::int64_t from, to, found;
    } cases[] = {{0, 6, 5},         {0, 5, -1},         {6, 20000, 4105},
                 {4106, 20000, -1}, {4100, 4106, 4105}, {0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::int64_t found = 99;
        EXPECT_EQ(file.find_byte(c.from, c.to, 'X', found), 0);
        EXPECT_EQ(found, c.found);
    }
}

TEST_F(HostFileSystemTest, TemporaryFilesAreNewAndUnique) {
    Directory here;
    ASSERT_EQ(fs.open_directory(dir.path(), here), 0);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string name;
        File file;
        ASSERT_EQ(here.create_temporary(".T.", 0600, name, file), 0);
        EXPECT_TRUE(temporary_name_of(name, ".T.")) << name;
        EXPECT_TRUE(dir.exists(name));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_FALSE(temporary_name_of(".T.abc", ".T."));
    EXPECT_FALSE(temporary_name_of(".U.abcdefgh", ".T."));
    EXPECT_FALSE(temporary_name_of(".T.abcdefg-", ".T."));
#if defined(_WIN32)  // Windows keeps of the mode only whether the file may be written
    EXPECT_EQ(dir.mode(*names.begin()), 0666u);
#else
    EXPECT_EQ(dir.mode(*names.begin()), 0600u);
#endif
}

// The calls of a directory name its own entries: a directory held open stays the one it was.
TEST_F(HostFileSystemTest, ADirectoryWorksOnItsOwnEntries) {
    dir.make_directory("D");
    dir.write("D/OLD", "old");
    Directory held;
    ASSERT_EQ(fs.open_directory(dir.file("D"), held), 0);
    File file;
    ASSERT_EQ(held.open("NEW", FileAccess::Write, OpenHow::CreateNew, 0644, file), 0);
    EXPECT_EQ(held.open("NEW", FileAccess::Write, OpenHow::CreateNew, 0644, file), EEXIST);
    ASSERT_EQ(file.write_fully(0, "new", 3), 0);
    ASSERT_EQ(file.close(), 0);
    ASSERT_EQ(held.rename("NEW", held, "OLD"), 0);
    EXPECT_EQ(held.sync(), 0);
    EXPECT_EQ(held.writable(), 0);
    // Another directory now has the name; the held one is still what the calls act on.
    std::filesystem::rename(dir.file("D"), dir.file("GONE"));
    dir.make_directory("D");
    FileStatus status;
    ASSERT_EQ(held.status("OLD", status), 0);
    EXPECT_EQ(status.size, 3);
    EXPECT_EQ(dir.read("GONE/OLD"), "new");
#if defined(_WIN32)
    // Wine removes and renames the entries of an open directory by the path the directory had
    // when it was opened: from here on only Windows itself keeps to the contract.
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine names entries by a stale path";
#endif
    EXPECT_EQ(held.unlink("OLD"), 0);
    EXPECT_EQ(held.unlink("OLD"), ENOENT);
    EXPECT_FALSE(dir.exists("GONE/OLD"));
    std::vector<std::string> names;
    ASSERT_EQ(held.list(names), 0);
    EXPECT_TRUE(names.empty());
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
    // A name in any case leads to the file; the path keeps the case it was asked in (the drive
    // roots are compared with the working directory ignoring case).
    std::string resolved;
    ASSERT_EQ(fs.real_path(dir.file("F"), resolved), 0);
    EXPECT_EQ(resolved, dir.file("F"));
    ASSERT_EQ(fs.real_path(dir.path() + "\\F", resolved), 0);  // a separator Windows writes
    EXPECT_EQ(resolved, dir.file("F"));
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
    File file;
    ASSERT_EQ(fs.open(dir.file("P"), FileAccess::Read, file), 0);
    ASSERT_EQ(file.status(status), 0);
    EXPECT_EQ(status.kind, FileKind::Other);

    std::vector<std::string> names;
    ASSERT_EQ(fs.list_directory(dir.path(), names), 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"D", "F", "P", "L"}));
}

// The resolver follows links one component at a time, as far as max_link_hops, and says where
// it ended without links; an entry itself is never opened through a link.
TEST_F(HostFileSystemTest, TheResolverFollowsLinksComponentByComponent) {
    dir.make_directory("REAL");
    dir.make_directory("REAL/SUB");
    dir.write("REAL/SUB/F", "f");
    dir.make_symlink("REAL", "A");        // a link to a directory
    dir.make_symlink("A/SUB", "B");       // a link through a link
    dir.make_symlink("B/../SUB/F", "C");  // ".." after a link is the link's target's parent
    dir.make_symlink("NOWHERE", "DANGLING");
    dir.make_symlink("LOOP2", "LOOP1");
    dir.make_symlink("LOOP1", "LOOP2");
    const std::string real = dir.file("REAL/SUB/F");
    struct Case {
        const char* path;
        int error;
        const char* resolved;  // below the scratch directory
    } cases[] = {
        {"A/SUB/F", 0, "REAL/SUB/F"},   {"B/F", 0, "REAL/SUB/F"},
        {"C", 0, "REAL/SUB/F"},         {"A/SUB/../SUB/F", 0, "REAL/SUB/F"},
        {"DANGLING", ENOENT, nullptr},  {"LOOP1", ELOOP, nullptr},
        {"LOOP1/F", ELOOP, nullptr},    {"REAL/SUB/F/X", ENOTDIR, nullptr},
        {"MISSING/F", ENOENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved;
        EXPECT_EQ(fs.real_path(dir.file(c.path), resolved), c.error);
        if (c.resolved != nullptr) {
            EXPECT_EQ(resolved, dir.file(c.resolved));
        }
    }
    // A dangling link leads to the place where its file would be, and says so.
    Location location;
    ASSERT_EQ(fs.locate(dir.file("DANGLING"), true, location), 0);
    EXPECT_EQ(location.name, "NOWHERE");
    ASSERT_EQ(location.links.size(), 1u);
    EXPECT_EQ(location.links[0].path, dir.file("DANGLING"));
    EXPECT_EQ(location.links[0].link.kind, FileKind::SymbolicLink);
    ASSERT_EQ(fs.locate(dir.file("C"), false, location), 0);
    EXPECT_EQ(location.name, "C");
    EXPECT_TRUE(location.links.empty());

    File file;
    EXPECT_EQ(fs.open_no_follow(dir.file("C"), FileAccess::Read, false, 0, file), ELOOP);
    ASSERT_EQ(fs.open(dir.file("C"), FileAccess::Read, file), 0);
    FileStatus status;
    ASSERT_EQ(file.status(status), 0);
    EXPECT_EQ(status.size, 1);
    Directory directory;
    EXPECT_EQ(fs.open_directory(dir.file("LOOP1"), directory), ELOOP);
    ASSERT_EQ(fs.open_directory(dir.file("B"), directory), 0);
    ASSERT_EQ(directory.status("F", status), 0);
    EXPECT_EQ(directory.open_directory("F", directory), ENOTDIR);
}
#endif

#if !defined(_WIN32)
// Once walks keep what they enter, a directory walked before is where later walks below it go
// on from, as it was: one put in its place since, or a link there, leads nowhere else; a link
// on the way is met again on every walk, for its owner's rule.
TEST_F(HostFileSystemTest, KeptDirectoriesAreWalkedAsTheyWereWhenFirstEntered) {
    dir.make_directory("A");
    dir.make_directory("ELSEWHERE");
    dir.write("A/F", "kept");
    dir.write("ELSEWHERE/F", "elsewhere");
    dir.make_symlink("A", "LINK");
    fs.keep_walked_directories();
    Location location;
    ASSERT_EQ(fs.locate(dir.file("A/F"), true, location), 0);
    ASSERT_EQ(fs.locate(dir.file("LINK/F"), true, location), 0);
    std::filesystem::rename(dir.file("A"), dir.file("MOVED"));
    dir.make_symlink("ELSEWHERE", "A");
    const auto read = [&](const std::string& name) {
        File file;
        std::string bytes(16, '\0');
        std::size_t done = 0;
        if (fs.open(dir.file(name), FileAccess::Read, file) != 0) return std::string("-");
        if (file.read_at(0, bytes.data(), bytes.size(), done) != 0) return std::string("-");
        return bytes.substr(0, done);
    };
    EXPECT_EQ(read("A/F"), "kept");
    // Links are read again, never taken from a keep: LINK, then the A put in place.
    Location through;
    ASSERT_EQ(fs.locate(dir.file("LINK"), true, through), 0);
    EXPECT_EQ(through.links.size(), 2u);
    fs.unpin_directories();
    // Walked afresh, the name leads where it leads now.
    EXPECT_EQ(read("A/F"), "elsewhere");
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
