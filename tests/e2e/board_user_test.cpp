// Runs of the built program as root on boards of other users: the run works with the board
// owner's rights, and what it creates is the owner's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

namespace quendril::testing {
namespace {

// A directory of root's beside the board, with a log of root's alone, that a board user would
// like a run as root to write into or read from.
struct RootsDirectory {
    TempDir dir;
    RootsDirectory() {
        ::chmod(dir.path().c_str(), 0755);
        dir.make_directory("VDIR");
        ::chmod(dir.file("VDIR").c_str(), 0755);
        dir.write("VDIR/CALLERS.LST", lines_of({call(99, "ROOT ONLY", "@9:9/9")}));
        dir.write("VDIR/NETCALLS.LST", lines_of({call(98, "ROOTS OWN", "@9:9/8")}));
        ::chmod(dir.file("VDIR/CALLERS.LST").c_str(), 0600);
        ::chmod(dir.file("VDIR/NETCALLS.LST").c_str(), 0644);
        before = tree_state(dir.path());
    }
    // Whether the run changed anything of root's: a byte, an owner, a mode, a new entry.
    bool untouched() const { return tree_state(dir.path()) == before; }
    std::map<std::string, std::string> before;
};

// A process of the board user's that swaps two entries of a directory with each other, as
// fast as it can, until it is stopped.
class Swapper {
  public:
    Swapper(const std::string& directory, const char* a, const char* b, unsigned user) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        for (;;) ::syscall(SYS_renameat2, fd, a, fd, b, 2 /* RENAME_EXCHANGE */);
    }
    ~Swapper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(BoardUser, ADirectorySwappedForALinkWhileRootRunsSendsNothingElsewhere) {
    // The caller log is the user's link into the user's own directory; that directory and a
    // link to root's directory change places again and again while root runs.
    const RootsDirectory roots;
    const ScratchBoard board;
    board.make_directory("DATA/OWN");
    board.write("DATA/OWN/CALLERS.LST", lines_of({call(1, "NET", "@1:1/1")}));
    board.write("DATA/OWN/NETCALLS.LST", "");
    std::filesystem::remove(board.callers_path());
    std::filesystem::remove(board.netcalls_path());
    board.make_symlink("OWN/CALLERS.LST", "DATA/CALLERS.LST");
    board.make_symlink("OWN/NETCALLS.LST", "DATA/NETCALLS.LST");
    board.make_symlink(roots.dir.file("VDIR"), "DATA/SWAP");
    give_board(board, board_user);
    int runs = 0;
    {
        const Swapper swapper(board.file("DATA"), "OWN", "SWAP", board_user);
        for (; runs < 200; ++runs) {
            const ProgramRun run = run_program(board.path(), quick());
            ASSERT_EQ(run.exit_status, 0);
            if (!roots.untouched()) break;
        }
    }
    EXPECT_TRUE(roots.untouched()) << "after " << runs << " runs";
    // The user's own directory is whichever of the two names is no link now.
    const std::string own =
        std::filesystem::is_symlink(board.file("DATA/OWN")) ? "DATA/SWAP/" : "DATA/OWN/";
    for (const std::string& log : {own + "NETCALLS.LST", own + "CALLERS.LST"}) {
        if (board.exists(log)) {
            EXPECT_EQ(board.read(log).find("ROOT"), std::string::npos) << log;
        }
    }
}

TEST_F(BoardUser, TheDataDirectorySwappedForALinkWhileRootRunsSendsNothingElsewhere) {
    const RootsDirectory roots;
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")}));
    board.make_symlink(roots.dir.file("VDIR"), "SWAP");
    give_board(board, board_user);
    int runs = 0;
    {
        const Swapper swapper(board.path(), "DATA", "SWAP", board_user);
        for (; runs < 200; ++runs) {
            const ProgramRun run = run_program(board.path(), quick());
            ASSERT_EQ(run.exit_status, 0);
            if (!roots.untouched()) break;
        }
    }
    EXPECT_TRUE(roots.untouched()) << "after " << runs << " runs";
}

TEST_F(BoardUser, ADataDirectoryThatLeadsToRootsDirectoryIsNotWritten) {
    struct Case {
        const char* name;
        void (*make)(const ScratchBoard&, const std::string& roots);
    };
    const Case cases[] = {
        {"DATA a link to root's directory",
         [](const ScratchBoard& b, const std::string& roots) {
             std::filesystem::remove_all(b.file("DATA"));
             b.make_symlink(roots, "DATA");
         }},
        {"DATA swapped for such a link between runs",
         [](const ScratchBoard& b, const std::string& roots) {
             std::filesystem::rename(b.file("DATA"), b.file("GONE"));
             b.make_symlink(roots, "DATA");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RootsDirectory roots;
        const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
        c.make(board, roots.dir.file("VDIR"));
        give_board(board, board_user);
        const ProgramRun run = run_program(board.path(), quick());
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(roots.untouched()) << run.output;
    }
}

TEST_F(BoardUser, ADataPathThatClimbsIntoRootsDirectoryIsNotWritten) {
    // DATA\..\..\<root's directory>: as far up as the name may climb, then down into root's.
    const RootsDirectory roots;
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
    const std::string rel = std::filesystem::relative(roots.dir.file("VDIR"), board.path());
    std::string dos = "DATA\\..";
    for (const auto& part : std::filesystem::path(rel)) dos += "\\" + part.string();
    std::string record(360, '\0');
    const std::string field = dos + std::string(40 - std::min<std::size_t>(dos.size(), 40), ' ');
    ASSERT_LE(dos.size(), 40u) << dos;
    record.replace(80, 40, field);
    board.write("SYSPATHS.CFG", record);
    give_board(board, board_user);
    const ProgramRun run = run_program(board.path(), quick());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(roots.untouched()) << run.output;
}

}  // namespace
}  // namespace quendril::testing
