// Deleting files by name and wildcard.

#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

TEST_F(ChannelsTest, DeleteAndCheckDeletableRaiseTheSame) {
    dir.make_directory("SUB");
    dir.write("A.LST", "a");
    dir.write("RO.LST", "r");
    dir.set_mode("RO.LST", 0444);
    dir.write("OPEN.LST", "o");
    dir.write(".HIDDEN", "h");
    open_channel(files, "OPEN.LST", 7, ChannelMode::Input);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"MISSING.LST", 53}, {"SUB", 53},      {"*.BAK", 53},    {"NODIR\\A.LST", 76},
        {"RO.LST", 75},      {"OPEN.LST", 55}, {"open.lst", 55}, {"A.B.C", 64},
        {"PIPE:", 68},       {"", 53},         {"a.lst", 0},
    };
    // The check runs before the deletion in each case, and "a.lst", the one name that succeeds,
    // comes last because A.LST must exist until then.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { check_deletable(files, c.name); }), c.error) << c.name;
        EXPECT_TRUE(dir.exists("A.LST"));
        EXPECT_EQ(error_of([&] { delete_files(files, c.name); }), c.error) << c.name;
    }
    EXPECT_FALSE(dir.exists("A.LST"));
    EXPECT_TRUE(dir.exists("RO.LST"));
    EXPECT_TRUE(dir.exists("OPEN.LST"));
    EXPECT_TRUE(dir.exists(".HIDDEN"));
}

TEST_F(ChannelsTest, DeleteMatchesWildcardsAndStopsAtTheFirstFailure) {
    // A directory whose name fits the pattern used below, to show that only regular files are
    // taken.
    dir.make_directory("LOGS/OLD.LST");
    for (const char* name : {"ONE.LST", "TWO.LST", "KEEP.TXT", ".SECRET.LST"}) {
        dir.write(std::string("LOGS/") + name, "x");
    }
    delete_files(files, "logs\\*.lst");
    EXPECT_EQ(dir.entry_count("LOGS"), 3);  // KEEP.TXT, .SECRET.LST and the directory
    EXPECT_TRUE(dir.exists("LOGS/KEEP.TXT"));
    // OLD.LST and .SECRET.LST still fit the pattern, but a directory and a hidden file do not
    // count, so this is 53.
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\*.LST"); }), 53);

    dir.write("LOGS/A.DAT", "x");
    dir.write("LOGS/B.DAT", "x");
    dir.set_mode("LOGS/B.DAT", 0444);
    EXPECT_EQ(error_of([&] { check_deletable(files, "LOGS\\?.DAT"); }), 75);
    EXPECT_TRUE(dir.exists("LOGS/A.DAT"));
    // Nothing is asserted about A.DAT here: it is gone if the listing gave it before B.DAT, and
    // kept otherwise.
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\?.DAT"); }), 75);
    EXPECT_TRUE(dir.exists("LOGS/B.DAT"));

    // KEEP.TXT passes every check, so the error comes from the unlink itself: EBUSY becomes 70 and
    // EINVAL 53. The failed first call leaves the file in place for the second.
    fs.unlink_error = EBUSY;
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\KEEP.TXT"); }), 70);
    fs.unlink_error = EINVAL;
    EXPECT_EQ(error_of([&] { delete_files(files, "LOGS\\KEEP.TXT"); }), 53);
}

}  // namespace
}  // namespace quendril::testing
