/*
 * Tests how drive roots and a working directory turn into a current drive and directory. The cases
 * that call make_drive_table pass plain path strings, so their directories need not exist. The
 * last test goes through the real environment variables and a temporary directory. It changes
 * state of the whole process, so it must not run beside other threads that use either.
 */
#include "files/drives.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/host_paths.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::ScopedWorkingDirectory;
using testing::TempDir;

// Letters must be capitals from A to Z, as they index the array unchecked. Letters not named keep
// an empty root.
std::array<std::string, 26> roots_of(std::initializer_list<std::pair<char, std::string>> pairs) {
    std::array<std::string, 26> roots;
    for (const auto& [letter, root] : pairs) roots[static_cast<std::size_t>(letter - 'A')] = root;
    return roots;
}

// All three roots hold the directory, with lengths 10, 16 and 4 once the trailing slash of D is
// removed, so D wins.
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

// D is longer and matches byte for byte, but the next byte of the path is another c and not a
// slash.
TEST(DriveTableTest, RootMustHoldTheWholeComponent) {
    const DriveTable table =
        make_drive_table(roots_of({{'C', "/srv/dos"}, {'D', "/srv/dos/c"}}), "/srv/dos/cc/bbs");
    EXPECT_EQ(table.current_drive, 'C');
    EXPECT_EQ(table.current_directory, (std::vector<std::string>{"cc", "bbs"}));
}

TEST(DriveTableTest, RootsHoldTheWorkingDirectoryAsTheHostComparesNames) {
    // Windows ignores the case of names: a root written in another case than the working
    // directory the system gives still holds it; a POSIX host tells them apart.
    const DriveTable table = make_drive_table(roots_of({{'G', "/Srv/DOS/c"}}), "/srv/dos/C/bbs");
    // Where case matters no root holds the directory, and C is only the fallback letter.
    EXPECT_EQ(table.current_drive, host_names_ignore_case ? 'G' : 'C');
    EXPECT_EQ(table.relative_to_working_directory, !host_names_ignore_case);
}

TEST(DriveTableTest, WorkingDirectoryOutsideEveryRootStaysAsItIs) {
    const DriveTable table = make_drive_table(roots_of({{'D', "/srv/dos"}}), "/home/op/bbs");
    // C is reported although it has no root, so callers must look at relative_to_working_directory
    // first.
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
            // Only variables that were set are saved, so the others end up unset again.
            if (const char* value = std::getenv(name.c_str())) saved_.emplace_back(name, value);
            ::unsetenv(name.c_str());
        }
    }
    ~DriveEnvironment() {
        // Clearing comes first, so that variables the test itself has set do not outlive it.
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
    // Declared after dir, this guard is destroyed before it.
    ScopedWorkingDirectory in_board(dir.file("c/BBS"));

    DriveTable unmapped = drive_table_from_environment();
#if defined(_WIN32)
    // Every letter is the real drive of that letter, mapped letters or not.
    EXPECT_EQ(unmapped.root('C'), "C:");
#else
    EXPECT_EQ(unmapped.root('C'), "/");
#endif
    EXPECT_EQ(unmapped.current_drive, 'C');
    EXPECT_FALSE(unmapped.relative_to_working_directory);
    // Only the last component is compared, because where the temporary directory lies differs
    // between hosts.
    EXPECT_EQ(unmapped.current_directory.back(), "BBS");

    ::setenv("QUENDRIL_DRIVE_G", (dir.file("c") + "/").c_str(), 1);
    ::setenv("QUENDRIL_DRIVE_H", "", 1);
    const DriveTable mapped = drive_table_from_environment();
#if defined(_WIN32)
    EXPECT_EQ(mapped.root('C'), "C:");
#else
    // Mapping G alone takes the default root away from C here.
    EXPECT_TRUE(mapped.root('C').empty());
#endif
    // H is set but empty, which is the same as not being set.
    EXPECT_TRUE(mapped.root('H').empty());
    // The slash added to the variable's value is gone from the root.
    EXPECT_EQ(mapped.root('G'), dir.file("c"));
    EXPECT_EQ(mapped.current_drive, 'G');
    EXPECT_EQ(mapped.current_directory, (std::vector<std::string>{"BBS"}));
}

}  // namespace
}  // namespace quendril
