// Runs of the built program as root on boards of other users: the run works with the board
// owner's rights, and what it creates is the owner's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// Users without accounts: a run takes the directory's group for them, and no other.
constexpr unsigned board_user = 64001;
constexpr unsigned third_user = 64002;

struct Owner {
    unsigned user = 0;
    unsigned group = 0;
};

Owner owner_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

void give(const std::string& path, unsigned user) {
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
}

// The whole board, the main directory included, to user.
void give_board(const ScratchBoard& board, unsigned user) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(board.path())) {
        give(entry.path().string(), user);
    }
    give(board.path(), user);
    ASSERT_EQ(::chmod(board.path().c_str(), 0755), 0);
}

class BoardUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can give a board to another user";
    }
    ProgramOptions quick() const {
        ProgramOptions options;
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
        return options;
    }
};

TEST_F(BoardUser, ARunAsRootCreatesTheBoardUsersFilesAndTheBoardUsersRunsGoOn) {
    // The example unit's User=bbs after one run with sudo: before, the NETCALLS.LST the root
    // run made was root's, and no call moved again.
    const ScratchBoard board(lines_of({call(1, "NET ONE", "@1:1/1"), call(2, "KEPT", "Town")}));
    std::filesystem::remove(board.netcalls_path());
    give_board(board, board_user);
    const ProgramRun as_root = run_program(board.path(), quick());
    EXPECT_NE(as_root.output.find(report::done), std::string::npos) << as_root.output;
    for (const char* name : {"DATA/NETCALLS.LST", "DATA/CALLERS.LST"}) {
        const Owner owner = owner_of(board.file(name));
        EXPECT_EQ(owner.user, board_user) << name;
        EXPECT_EQ(owner.group, board_user) << name;
    }
    board.write("DATA/CALLERS.LST", lines_of({call(3, "NET TWO", "@1:1/2")}));
    give(board.callers_path(), board_user);
    ProgramOptions as_user = quick();
    as_user.user = static_cast<int>(board_user);
    const ProgramRun by_user = run_program(board.path(), as_user);
    EXPECT_NE(by_user.output.find(report::done), std::string::npos) << by_user.output;
    EXPECT_EQ(board.netcalls(),
              lines_of({call(1, "NET ONE", "@1:1/1"), call(3, "NET TWO", "@1:1/2")}, true));
}

TEST_F(BoardUser, ARootMainDirectoryWithADataDirectoryOfTheUsersTakesTheUsersIdentity) {
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(board.file("DATA"))) {
        give(entry.path().string(), board_user);
    }
    give(board.file("DATA"), board_user);
    std::filesystem::remove(board.netcalls_path());
    const ProgramRun run = run_program(board.path(), quick());
    EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
    EXPECT_EQ(owner_of(board.netcalls_path()).user, board_user);
    EXPECT_EQ(owner_of(board.file("SYSPATHS.CFG")).user, 0u);  // the main directory's, root's
}

TEST_F(BoardUser, ADataDirectoryOfAThirdUserIsRefused) {
    const std::string callers = lines_of({call(1, "NET", "@1:1/1")});
    struct Case {
        const char* name;
        bool as_root;  // else a run as the board's user
    };
    for (const Case c : {Case{"a run as root", true}, Case{"a run as the board's user", false}}) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(callers);
        give_board(board, board_user);
        give(board.file("DATA"), third_user);
        ProgramOptions options = quick();
        if (!c.as_root) options.user = static_cast<int>(board_user);
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.output, title_lines() + lines_of({report::opening_paths, report::error}));
        EXPECT_EQ(board.callers(), callers);
        EXPECT_EQ(board.entry_count("DATA"), 2);
    }
}

}  // namespace
}  // namespace quendril::testing
