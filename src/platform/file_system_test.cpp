#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::ScopedWorkingDirectory;
using testing::TempDir;

TEST(ProgramErrorTest, MapsHostReasonsToErrorNumbers) {
    struct Case {
        int host;
        FileAction action;
        bool directory_missing;
        int expected;
    };
    const Case cases[] = {
        {ENOENT, FileAction::OpenInput, false, 53},
        {ENOENT, FileAction::OpenOutput, true, 76},
        {ENOTDIR, FileAction::OpenInput, false, 76},
        {EACCES, FileAction::OpenInput, false, 75},
        {EPERM, FileAction::Delete, false, 75},
        {EISDIR, FileAction::OpenOutput, false, 75},
        {EAGAIN, FileAction::OpenAppend, false, 70},
        {ETXTBSY, FileAction::OpenOutput, false, 70},
        {EBUSY, FileAction::Delete, false, 70},
        {EROFS, FileAction::OpenOutput, false, 70},
        {ENOSPC, FileAction::Transfer, false, 61},
        {EFBIG, FileAction::Transfer, false, 61},
        {EDQUOT, FileAction::OpenOutput, false, 61},
        {EIO, FileAction::OpenInput, false, 57},
        {EMFILE, FileAction::OpenInput, false, 67},
        {ENFILE, FileAction::OpenRecord, false, 67},
        {ENAMETOOLONG, FileAction::OpenInput, false, 64},
        {ENXIO, FileAction::OpenOutput, false, 68},
        // Reasons without a number of their own follow the action.
        {EINVAL, FileAction::OpenInput, false, 53},
        {EINVAL, FileAction::OpenOutput, false, 67},
        {EINVAL, FileAction::OpenAppend, false, 75},
        {EINVAL, FileAction::OpenRecord, false, 75},
        {EINVAL, FileAction::Delete, false, 53},
        {EINVAL, FileAction::Transfer, false, 57},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program_error(c.host, c.action, c.directory_missing), c.expected) << c.host;
    }
}

std::array<std::string, 26> roots_of(std::initializer_list<std::pair<char, std::string>> pairs) {
    std::array<std::string, 26> roots;
    for (const auto& [letter, root] : pairs) roots[static_cast<std::size_t>(letter - 'A')] = root;
    return roots;
}

TEST(DriveTableTest, CurrentDriveIsTheLongestRootHoldingTheWorkingDirectory) {
    const DriveTable table =
        make_drive_table(roots_of({{'C', "/srv/dos/c"}, {'D', "/srv/dos/c/games/"}, {'E', "/srv"}}),
                         "/srv/dos/c/games/bbs/Node1");
    EXPECT_EQ(table.current_drive, 'D');
    EXPECT_FALSE(table.relative_to_working_directory);
    EXPECT_EQ(table.current_directory, (std::vector<std::string>{"bbs", "Node1"}));
    EXPECT_EQ(table.root('D'), "/srv/dos/c/games");
    EXPECT_TRUE(table.root('F').empty());
}

TEST(DriveTableTest, RootMustHoldTheWholeComponent) {
    const DriveTable table =
        make_drive_table(roots_of({{'C', "/srv/dos"}, {'D', "/srv/dos/c"}}), "/srv/dos/cc/bbs");
    EXPECT_EQ(table.current_drive, 'C');
    EXPECT_EQ(table.current_directory, (std::vector<std::string>{"cc", "bbs"}));
}

TEST(DriveTableTest, WorkingDirectoryOutsideEveryRootStaysAsItIs) {
    const DriveTable table = make_drive_table(roots_of({{'D', "/srv/dos"}}), "/home/op/bbs");
    EXPECT_EQ(table.current_drive, 'C');
    EXPECT_TRUE(table.relative_to_working_directory);
    EXPECT_EQ(table.working_directory, "/home/op/bbs");
}

TEST(DriveTableTest, RootAtHostRootHoldsEverything) {
    const DriveTable table = make_drive_table(roots_of({{'C', "/"}}), "/home/op");
    EXPECT_EQ(table.current_drive, 'C');
    EXPECT_EQ(table.current_directory, (std::vector<std::string>{"home", "op"}));
}

// Clears every drive variable for the test and puts the old values back afterwards.
class DriveEnvironment {
  public:
    DriveEnvironment() {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const std::string name = std::string("QUENDRIL_DRIVE_") + letter;
            if (const char* value = std::getenv(name.c_str())) saved_.emplace_back(name, value);
            ::unsetenv(name.c_str());
        }
    }
    ~DriveEnvironment() {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            ::unsetenv((std::string("QUENDRIL_DRIVE_") + letter).c_str());
        }
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(DriveTableTest, EnvironmentMapsDrivesAndDefaultsToHostRoot) {
    TempDir dir;
    dir.make_directory("c/BBS");
    DriveEnvironment environment;
    ScopedWorkingDirectory in_board(dir.file("c/BBS"));

    DriveTable unmapped = drive_table_from_environment();
    EXPECT_EQ(unmapped.root('C'), "/");
    EXPECT_EQ(unmapped.current_drive, 'C');
    EXPECT_FALSE(unmapped.relative_to_working_directory);
    EXPECT_EQ(unmapped.current_directory.back(), "BBS");

    ::setenv("QUENDRIL_DRIVE_G", (dir.file("c") + "/").c_str(), 1);
    ::setenv("QUENDRIL_DRIVE_H", "", 1);
    const DriveTable mapped = drive_table_from_environment();
    EXPECT_TRUE(mapped.root('C').empty());
    EXPECT_TRUE(mapped.root('H').empty());
    EXPECT_EQ(mapped.root('G'), dir.file("c"));
    EXPECT_EQ(mapped.current_drive, 'G');
    EXPECT_EQ(mapped.current_directory, (std::vector<std::string>{"BBS"}));
}

class PosixFileSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    PosixFileSystem fs;
};

TEST_F(PosixFileSystemTest, ReadsAndWritesAtPositions) {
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

TEST_F(PosixFileSystemTest, FindByteLooksOnlyInsideTheRange) {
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

TEST_F(PosixFileSystemTest, TemporaryFilesAreNewAndUnique) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        FileHandle handle = -1;
        ASSERT_EQ(fs.create_temporary(dir.path(), ".T.", 0600, path, handle), 0);
        fs.close(handle);
        EXPECT_EQ(path.rfind(dir.path() + "/.T.", 0), 0u) << path;
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(dir.mode(names.begin()->substr(dir.path().size() + 1)), 0600u);
}

TEST_F(PosixFileSystemTest, TellsKindsAndDoesNotBlockOnAPipe) {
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
    fs.close(handle);

    std::vector<std::string> names;
    ASSERT_EQ(fs.list_directory(dir.path(), names), 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"D", "F", "P", "L"}));
}

TEST_F(PosixFileSystemTest, RenameReplacesAndSyncDirectoryWorks) {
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
