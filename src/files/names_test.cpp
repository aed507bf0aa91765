#include "files/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/forwarding_file_system.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::TempDir;

// The error that resolving `name` raises; 0 when it resolves.
int error_of(FileSystem& fs, const DriveTable& drives, const std::string& name, NameUse use) {
    return testing::error_of([&] { resolve_name(fs, drives, name, use); });
}

// C: is the scratch directory, the working directory its subdirectory "bbs.v1.2" (a host
// name the program's own rules would refuse), D: another directory.
class NamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.make_directory("bbs.v1.2");
        dir.make_directory("d");
        std::array<std::string, 26> roots;
        roots['C' - 'A'] = dir.path();
        roots['D' - 'A'] = dir.file("d");
        drives = make_drive_table(roots, dir.file("bbs.v1.2"));
    }
    std::string resolved(const std::string& name, NameUse use = NameUse::Open) {
        return resolve_name(fs, drives, name, use).path;
    }

    TempDir dir;
    FileSystem& fs = host_file_system();
    DriveTable drives;
};

TEST_F(NamesTest, BuildsHostPathsFromDriveDirectoryAndComponents) {
    struct Case {
        std::string name;
        std::string expected;  // below the scratch directory
    };
    const std::vector<Case> cases = {
        {"CALLERS.LST", "bbs.v1.2/CALLERS.LST"},
        {"callers.lst", "bbs.v1.2/CALLERS.LST"},
        {"c:callers.lst", "bbs.v1.2/CALLERS.LST"},
        {"C:\\BBS\\CALLERS.LST", "BBS/CALLERS.LST"},
        {"C:\\BBS\\\\CALLERS.LST", "BBS/CALLERS.LST"},
        {"C:/BBS//./CALLERS.LST", "BBS/CALLERS.LST"},
        {"\\BBS\\SUB\\..\\X", "BBS/X"},
        {"..\\X", "X"},
        {"SUB\\..\\..\\X.TXT", "X.TXT"},
        {"D:X", "d/X"},
        {"d:\\A\\B", "d/A/B"},
        {"NAME.", "bbs.v1.2/NAME."},
        {"LONGERTHANEIGHT.TEXT", "bbs.v1.2/LONGERTHANEIGHT.TEXT"},
        {"KYBDX", "bbs.v1.2/KYBDX"},
        {"A B~!@#$%^&()'{}", "bbs.v1.2/A B~!@#$%^&()'{}"},
        {"\xE9t\xE9", "bbs.v1.2/\xE9T\xE9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolved(c.name), dir.file(c.expected)) << c.name;
    }
}

TEST_F(NamesTest, RefusesNamesTheRulesDoNotAllow) {
    struct Case {
        std::string name;
        int error;
        NameUse use = NameUse::Open;
    };
    std::vector<Case> cases = {
        {"A.B.C", 64},
        {"...", 64},
        {"\\BBS\\....\\X", 64},
        {".HIDDEN", 64},
        {"..X", 64},
        {"..\\..\\X", 64},
        {"\\..", 64},
        {"*.LST", 64},
        {"CALL?RS.LST", 64},
        {"C*\\X", 64, NameUse::Delete},
        {"KYBD:", 68},
        {"scrn:file", 68},
        {"Com1:", 68},
        {"LPT3:X", 68},
        {"pipe:", 68},
        {"E:X", 68},
        {"E:SUB\\X", 68},
        {std::string("A\x01") + "B", 64},
        {std::string("A\x1F") + "B", 64},
        {"1:X", 64},
    };
    for (char c : std::string("\"+,:;<=>[]|")) cases.push_back({std::string("AA") + c + "B", 64});
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(fs, drives, c.name, c.use), c.error) << c.name;
    }
    EXPECT_EQ(error_of(fs, drives, "*.LST", NameUse::Delete), 0);
    EXPECT_EQ(error_of(fs, drives, "\\BBS\\CALL?RS.*", NameUse::Delete), 0);
    EXPECT_TRUE(resolve_name(fs, drives, "E:\\X", NameUse::Open).drive_missing);
}

TEST_F(NamesTest, LimitCountsOnlyWhatTheNameAdds) {
    // "C:\" and components with separators: 129 characters pass, 130 do not.
    const std::string fits = "\\" + std::string(60, 'A') + "\\" + std::string(65, 'B');
    ASSERT_EQ(2 + fits.size(), 129u);
    EXPECT_EQ(error_of(fs, drives, fits, NameUse::Open), 0);
    EXPECT_EQ(error_of(fs, drives, fits + "B", NameUse::Open), 64);
    // The working directory's own length is not counted; a relative name of 126 characters
    // makes "C:\" plus 126 and passes however deep the board lies.
    EXPECT_EQ(error_of(fs, drives, std::string(126, 'X'), NameUse::Open), 0);
    // Climbing back shortens the name.
    EXPECT_EQ(error_of(fs, drives, std::string(130, 'X') + "\\..\\Y", NameUse::Open), 0);
}

TEST_F(NamesTest, FindsExistingComponentsIgnoringCase) {
    dir.make_directory("Data/Logs");
    dir.write("Data/Logs/Callers.Lst", "");
    EXPECT_EQ(resolved("\\DATA\\LOGS\\CALLERS.LST"), dir.file("Data/Logs/Callers.Lst"));
#if !defined(_WIN32)  // a host that ignores case has only one of the two
    // An exact match wins over one that differs in case.
    dir.write("Data/Logs/CALLERS.LST", "");
    EXPECT_EQ(resolved("\\data\\logs\\callers.lst"), dir.file("Data/Logs/CALLERS.LST"));
#endif
    // A missing file keeps the resolved name, under the directories as found.
    EXPECT_EQ(resolved("\\DATA\\LOGS\\NEW.LST"), dir.file("Data/Logs/NEW.LST"));
    // Below a missing directory nothing more is looked up.
    EXPECT_EQ(resolved("\\NOPE\\LOGS"), dir.file("NOPE/LOGS"));
#if !defined(_WIN32)  // names there are UTF-8, and the host folds accented letters itself
    // Only a..z fold: an accented letter must match exactly.
    dir.write("Data/\xE9.TXT", "");
    EXPECT_EQ(resolved("\\DATA\\\xC9.TXT"), dir.file("Data/\xC9.TXT"));
#endif
}

// The host file system with each directory listed in reverse order.
struct ReversedListing : ForwardingFileSystem {
    int list_at(FileHandle directory, std::vector<std::string>& names) override {
        const int error = ForwardingFileSystem::list_at(directory, names);
        std::reverse(names.begin(), names.end());
        return error;
    }
};

#if !defined(_WIN32)  // a host that ignores case cannot hold two case variants of a name
TEST_F(NamesTest, CaseVariantsGiveTheSameChoiceWhateverTheDirectoryOrder) {
    dir.make_directory("Data");
    dir.write("Data/callers.lst", "");
    dir.write("Data/Callers.lst", "");
    ReversedListing reversed;
    std::vector<std::string> listed, listed_reversed;
    ASSERT_EQ(fs.list_directory(dir.file("Data"), listed), 0);
    ASSERT_EQ(reversed.list_directory(dir.file("Data"), listed_reversed), 0);
    ASSERT_NE(listed, listed_reversed);  // the two file systems really list them apart
    const std::string chosen = resolve_name(fs, drives, "\\DATA\\CALLERS.LST", NameUse::Open).path;
    EXPECT_EQ(resolve_name(reversed, drives, "\\DATA\\CALLERS.LST", NameUse::Open).path, chosen);
    EXPECT_EQ(chosen, dir.file("Data/Callers.lst"));  // the first in byte order
}
#endif

TEST_F(NamesTest, RelativeNamesOutsideEveryRootUseTheWorkingDirectory) {
    std::array<std::string, 26> roots;
    roots['C' - 'A'] = dir.file("d");
    const DriveTable outside = make_drive_table(roots, dir.file("bbs.v1.2"));
    EXPECT_EQ(resolve_name(fs, outside, "X", NameUse::Open).path, dir.file("bbs.v1.2/X"));
    EXPECT_EQ(resolve_name(fs, outside, "..\\Y", NameUse::Open).path, dir.file("Y"));
    EXPECT_EQ(resolve_name(fs, outside, "\\Z", NameUse::Open).path, dir.file("d/Z"));
}

TEST(MatchesPatternTest, WildcardsWorkWithinNameAndExtension) {
    struct Case {
        const char* pattern;
        const char* entry;
        bool matches;
    };
    const Case cases[] = {
        {"*.*", "CALLERS.LST", true},
        {"*.*", "README", true},
        {"*.LST", "callers.lst", true},
        {"*.LST", "CALLERS.BAK", false},
        {"C*.LST", "NETCALLS.LST", false},
        {"?ALLERS.LST", "CALLERS.LST", true},
        {"CALLERS.??T", "CALLERS.LST", true},
        {"CALLERS.LS?", "CALLERS.LS", true},
        {"*", "README", true},
        {"*", "CALLERS.LST", false},
        {"CALLERS.LST", "callers.lst", true},
        {"A*B.X", "AXXB.X", true},
        {"A*B.X", "AXXC.X", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_pattern(c.pattern, c.entry), c.matches) << c.pattern << " " << c.entry;
    }
}

}  // namespace
}  // namespace quendril
