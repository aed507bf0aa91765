// quendril --check on boards of every shape: the lines it tells, its verdict and exit status,
// the same status a real run then ends with (under QUENDRIL_STRICT_EXIT=1), and nothing on the
// disk changed by the check.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "platform/file_system.hpp"
#include "platform/host_paths.hpp"
#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/run_program.hpp"
#if !defined(_WIN32)
#include "support/pty.hpp"
#endif

namespace quendril::testing {
namespace {

// Splits the output at newlines, which getline drops. A newline at the very end starts no further
// line, so "a\nb\n" gives two entries and the tests below can take lines.back() for the verdict.
// Empty output gives an empty list.
std::vector<std::string> lines_in(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether some line of the output starts with `start`.
// A line that starts so; one that ends in '$' must be the whole line.
bool has_line(const std::vector<std::string>& lines, const std::string& start) {
    // A '$' counts as the end mark only as the last character, and is cut off before comparing:
    // "main directory: {shown}$" fails if anything follows the path, whereas "main directory:
    // {shown}" would let it pass.
    const bool whole = !start.empty() && start.back() == '$';
    const std::string wanted = whole ? start.substr(0, start.size() - 1) : start;
    for (const std::string& line : lines) {
        // compare looks at no more than wanted.size() characters of the line, so a longer line
        // still matches by its start, and a line shorter than the wanted text comes out unequal.
        if (whole ? line == wanted : line.compare(0, wanted.size(), wanted) == 0) return true;
    }
    return false;
}

// Fills in the scratch board's path, which differs from run to run, so that the tables can be
// written with fixed text. Both marks are 7 characters long, the length each replace takes out.
// Each search begins again at the front, so the loops end only because the path put in holds no
// such mark itself.
std::string placed(std::string text, const ScratchBoard& board) {
    for (std::size_t at; (at = text.find("{board}")) != std::string::npos;) {
        text.replace(at, 7, board.path());
    }
    // The board's directory as the host's users write it.
    for (std::size_t at; (at = text.find("{shown}")) != std::string::npos;) {
        text.replace(at, 7, shown_path(board.path()));
    }
    return text;
}

// Another run's hold of the board: a lock on its busy mark.
struct HeldBoard {
    // The hold lasts as long as this file stays open, so the struct has to outlive both the check
    // and the real run that follows it.
    File lock;
    void hold(const ScratchBoard& board) {
        hold_busy_mark(board, lock);
        // A fatal failure inside hold_busy_mark returns from that function only, so it has to be
        // asked for here. Otherwise the tag would be written through a file that may not be open.
        if (::testing::Test::HasFatalFailure()) return;
        // The text the check is expected to quote in its busy line, there as (4242@elsewhere)
        // without the newline.
        const std::string tag = "4242@elsewhere\n";
        ASSERT_EQ(lock.write_fully(0, tag.data(), tag.size()), 0);
    }
};

// 40000 characters is well past the 32766 that the told text gives as the most a run can read. The
// length stands again in long_line_told, so the two must be changed together.
const std::string long_line(40000, 'x');
const std::string long_line_told = "40000 characters, more than a run can read (at most 32766)";

// One row of the table. `make` alters a board that already has both logs, `arguments` follow
// --check on the command line after placed() has filled them in, and `status` is expected twice:
// from the check and from the real run.
struct Shape {
    const char* name;
    std::function<void(const ScratchBoard&, HeldBoard&)> make;
    std::vector<std::string> arguments;
    std::vector<std::string> told;  // lines the check gives (each a line's start; {board})
    std::string verdict;            // the last line's start
    int status;
};

// One table of boards: what the check tells of each and the status it gives, which is the
// status a real run then ends with when asked for its own.
TEST(SetupCheck, TellsWhatARunWouldFindAndWhetherItCouldGoAhead) {
    // For rows that need the board just as the loop builds it, with two calls in CALLERS.LST and
    // one in NETCALLS.LST.
    const auto nothing = [](const ScratchBoard&, HeldBoard&) {};
    const std::string go_ahead = "a run could go ahead";
    const std::vector<Shape> shapes = {
        {"a free board",
         nothing,
         {},
         {"run log: not set",
#if defined(_WIN32)
          // A letter that is its own drive needs no word; the paths have backslashes.
          "main directory: {shown}$", "data path: DATA -> {shown}\\DATA$",
#else
          "data path: DATA -> {board}/DATA (drive C: is /)",
#endif
          "board: free", "record left by a crashed run: none", "CALLERS.LST: replaceable by ",
          "NETCALLS.LST: replaceable by ", "charset: none", "terminal: none"},
         go_ahead,
         0},
        {"a board busy with another run",
         [](const ScratchBoard& board, HeldBoard& held) { held.hold(board); },
         {},
         {"board: busy with another run (4242@elsewhere); a run waits up to 0 seconds for it"},
         "a run could not go ahead: the board is busy with another run",
         75},
        {"a record left by a crashed run",
         [](const ScratchBoard& board, HeldBoard&) {
             // A default record, properly encoded, is one the program recognises, so it does not
             // stand in the way: the run settles it and goes on with status 0. The next two rows
             // put something else under the same name and expect a refusal with status 3.
             board.write(std::string("DATA/") + record_file_name, encode_record(RecoveryRecord{}));
         },
         {},
         {"record left by a crashed run: yes (the next run settles it before anything else)"},
         go_ahead,
         0},
        {"a record of no run's",
         [](const ScratchBoard& board, HeldBoard&) {
             board.write(std::string("DATA/") + record_file_name, "not a record\n");
         },
         {},
         {"record left by a crashed run: QUENDRIL.JNL is no record of this program's"},
         "a run could not go ahead: QUENDRIL.JNL is no record of this program's",
         3},
        {"a record that is a directory",
         [](const ScratchBoard& board, HeldBoard&) {
             board.make_directory(std::string("DATA/") + record_file_name);
         },
         {},
         {"record left by a crashed run: QUENDRIL.JNL is a directory: every run refuses the "
          "board until it is taken away"},
         "a run could not go ahead: QUENDRIL.JNL is a directory",
         3},
        {"a line too long for the split",
         [](const ScratchBoard& board, HeldBoard&) {
             // The long line comes second, after an ordinary call, so the line number told has to
             // be counted and cannot just be 1.
             board.write("DATA/CALLERS.LST", lines_of({call(1, "ONE", "Town"), long_line}));
         },
         {},
         {"CALLERS.LST line 2: " + long_line_told + ": the split stops there on every run"},
         "a run could not go ahead: CALLERS.LST line 2 is longer than a run can read",
         1},
        {"a line too long for the sorting",
         [](const ScratchBoard& board, HeldBoard&) {
             // Two findings in one log: both are told on lines of their own, but the verdict names
             // only the first and counts the other as "1 more finding above".
             board.write("DATA/NETCALLS.LST", lines_of({long_line, long_line}));
         },
         {},
         {"NETCALLS.LST line 1: " + long_line_told + ": the sorting stops there on every run",
          "NETCALLS.LST line 2: "},
         "a run could not go ahead: NETCALLS.LST line 1 is longer than a run can read (and 1 "
         "more finding above)",
         1},
        {"a line too long for a sorting the command line skips",
         [](const ScratchBoard& board, HeldBoard&) {
             // The same long line as in the row before, but with --nonumsort nothing reads it for
             // sorting: it is still told, yet no longer decides the verdict, and the status is 0.
             board.write("DATA/NETCALLS.LST", lines_of({long_line}));
         },
         {"--nonumsort"},
         {"NETCALLS.LST line 1: " + long_line_told + " (this command line does not sort)"},
         go_ahead,
         0},
        {"a read-only net-call log",
         [](const ScratchBoard& board, HeldBoard&) { board.set_mode("DATA/NETCALLS.LST", 0444); },
         {},
         {"CALLERS.LST: replaceable by ", "NETCALLS.LST: not replaceable by "},
         "a run could not go ahead: NETCALLS.LST cannot be replaced by ",
         1},
        {"data hidden behind an early end of data",
         [](const ScratchBoard& board, HeldBoard&) {
             // The file is 201 bytes long with the 0x1A byte at offset 0, while its last 128 bytes
             // start at offset 73. The mark therefore lies before them, and with fewer than 128
             // bytes after it the row would test something else.
             board.write("DATA/NETCALLS.LST", "\x1A" + std::string(200, 'z'));
         },
         {},
         {"NETCALLS.LST: its data ends at a 0x1A byte before its last 128 bytes"},
         "a run could not go ahead: no call can be appended to NETCALLS.LST",
         1},
        {"logs not made yet",
         [](const ScratchBoard& board, HeldBoard&) {
             std::filesystem::remove(board.callers_path());
             std::filesystem::remove(board.netcalls_path());
         },
         {},
         {"CALLERS.LST: missing (a run makes it empty, and has nothing to do)",
          "NETCALLS.LST: missing (a run makes it)"},
         go_ahead,
         0},
        {"no data directory",
         [](const ScratchBoard& board, HeldBoard&) {
             // The logs go first because std::filesystem::remove takes away a directory only when
             // it is empty.
             std::filesystem::remove(board.callers_path());
             std::filesystem::remove(board.netcalls_path());
             std::filesystem::remove(board.file("DATA"));
         },
         {},
         {"data directory: cannot be opened: "},
         "a run could not go ahead: the data directory cannot be opened",
         1},
        {"no SYSPATHS.CFG",
         [](const ScratchBoard& board, HeldBoard&) {
             std::filesystem::remove(board.file("SYSPATHS.CFG"));
         },
         {},
         {"SYSPATHS.CFG: missing (a run ends with \"Invalid pathspec!\")", "charset: none"},
         "a run could not go ahead: SYSPATHS.CFG is missing",
         4},
        {"no data path",
         [](const ScratchBoard& board, HeldBoard&) {
             // The 120 zero bytes reach exactly to the end of the field at bytes 80 to 119, so the
             // file is long enough and only the path in it is empty. That is told differently from
             // a missing file, though both end with status 4.
             board.write("SYSPATHS.CFG", std::string(120, '\0'));
         },
         {},
         {"SYSPATHS.CFG: no data path in bytes 80 to 119"},
         "a run could not go ahead: SYSPATHS.CFG holds no data path",
         4},
        {"a run log that cannot be written",
         nothing,
         {},
         {"run log: {board}/none/runs.log cannot be written: "},
         go_ahead,
         0},
        {"the board named by --board",
         nothing,
         {"--board", "{board}"},
         {"main directory: {shown}", "board: free"},
         go_ahead,
         0},
#if !defined(_WIN32)
        {"a busy mark that is a link",
         [](const ScratchBoard& board, HeldBoard&) {
             // The link is refused for being a link, with status 3. That differs from the busy
             // board above, where a regular mark is locked by someone else and the status is 75.
             board.make_symlink("elsewhere", std::string("DATA/") + lock_file_name);
         },
         {},
         {"board: QUENDRIL.BSY is a link or not a regular file: a run refuses the board"},
         "a run could not go ahead: QUENDRIL.BSY is no busy mark of a run's",
         3},
#endif
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Each row gets a new board, since the real run at the end of the loop may rewrite the
        // logs. The calls give that run something to do: one net call to move, one call to keep
        // and an old net call already in place.
        const ScratchBoard board(lines_of({call(1, "NET ONE", "@1:1/1"), call(2, "KEPT", "Town")}),
                                 lines_of({call(5, "OLD", "@1:1/5")}));
        HeldBoard held;
        shape.make(board, held);
        ProgramOptions options;
        options.arguments = {"--check"};
        for (const std::string& argument : shape.arguments) {
            options.arguments.push_back(placed(argument, board));
        }
        // No waiting for a busy board: the row with the held mark ends at once, and its told line
        // can name 0 seconds.
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
        // This row is known by its name, because its log path depends on the board and cannot
        // stand in the table. Renaming the row there without changing it here would leave the log
        // unset. No directory "none" is made, so the log cannot be opened.
        if (std::string(shape.name) == "a run log that cannot be written") {
            options.environment.emplace_back("QUENDRIL_LOG", board.file("none/runs.log"));
        }
        // A board named by --board is checked from another directory.
        const TempDir elsewhere;
        const bool named = options.arguments.size() > 1 && options.arguments[1] == "--board";
        const std::string start = named ? elsewhere.path() : board.path();
        // Taken after `make` has shaped the board, so that only what the check itself does can
        // make a difference.
        const auto before = tree_state(board.path());
        const ProgramRun check = run_program(start, options);
        EXPECT_EQ(tree_state(board.path()), before) << "the check changed the board";
        const std::vector<std::string> lines = lines_in(check.output);
        // The told lines are looked for one by one, so neither their order nor further lines in
        // between matter. Only the verdict has a fixed place, at the end.
        for (const std::string& told : shape.told) {
            EXPECT_TRUE(has_line(lines, placed(told, board))) << told << "\n" << check.output;
        }
        // Has to stop the test here, as back() on an empty list is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().substr(0, shape.verdict.size()), shape.verdict) << check.output;
        EXPECT_EQ(check.exit_status, shape.status) << check.output;

        // The run itself, asked for its own status, ends as the check said.
        options.arguments.erase(options.arguments.begin());
        options.environment.emplace_back("QUENDRIL_STRICT_EXIT", "1");
        // Comes last because this run may change the board, which the comparison above needs
        // untouched. `held` is still in scope, so a busy board is busy for this run too.
        EXPECT_EQ(run_program(start, options).exit_status, shape.status);
    }
}

// The check asks nothing of a dry run, and refuses the pair like any other wrong line: exit
// status 2, one line on standard error, nothing written, not even the run log's line.
TEST(SetupCheck, WithADryRunIsRefusedAndWritesNothing) {
    const ScratchBoard board(lines_of({call(1, "NET ONE", "@1:1/1")}));
    const TempDir logs;
    ProgramOptions options;
    options.environment = {{"QUENDRIL_LOG", logs.file("runs.log")}};
    // The first list spells out its type because the element type of the whole braced list is
    // deduced from it. The pair is tried in both orders and with both spellings of the dry run,
    // and the third list shows an unknown option being refused alike.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--check", "--dry-run"},
          {"-n", "--check"},
          {"--check", "--bogus"}}) {
        options.arguments = arguments;
        const auto before = tree_state(board.path());
        const ProgramRun run = run_program(board.path(), options);
        // The second argument differs in all three lists, so it is enough to tell which one
        // failed.
        EXPECT_EQ(run.exit_status, 2) << arguments[1];
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errors.find("quendril: "), std::string::npos) << run.errors;
        EXPECT_EQ(tree_state(board.path()), before);
        EXPECT_FALSE(logs.exists("runs.log"));
    }
}

// A run log that can be written is looked at, not written, nor made when missing.
TEST(SetupCheck, LooksAtTheRunLogWithoutWritingIt) {
    const ScratchBoard board;
    const TempDir logs;
    logs.write("old.log", "a line\n");
    for (const char* log : {"old.log", "new.log"}) {
        SCOPED_TRACE(log);
        ProgramOptions options;
        options.arguments = {"--check"};
        options.environment = {{"QUENDRIL_LOG", logs.file(log)}};
        // The directory of the logs is compared here, not the board's: that shows both that
        // old.log keeps its content and that new.log is not made.
        const auto before = tree_state(logs.path());
        const ProgramRun run = run_program(board.path(), options);
        // The newlines on both sides make this a match of one whole line, with nothing told after
        // "can be written".
        EXPECT_NE(run.output.find("\nrun log: " + logs.file(log) + " can be written\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(tree_state(logs.path()), before);
    }
}

#if !defined(_WIN32)
// On a terminal: the charset and the size the report would take there.
TEST(SetupCheck, TellsTheReportsCharsetAndTerminalSize) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        int rows;
        int columns;
        std::string charset;
        std::string terminal;
    };
    // Rows come before columns in the table, but the program tells columns first: 30 and 100
    // become "100x30". The cases also show what decides the charset: QUENDRIL_CHARSET where it is
    // set, and TERM=ansi giving cp437 even though LANG names UTF-8.
    const std::vector<Case> cases = {
        {{{"TERM", "xterm"}, {"QUENDRIL_CHARSET", "CP437"}},
         30,
         100,
         "charset: cp437",
         "terminal: 100x30"},
        {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
         8,
         30,
         "charset: utf8",
         "terminal: 30x8 (too small for the screen: the report's lines one below the other)"},
        {{{"TERM", "ansi"}, {"LANG", "C.UTF-8"}}, 25, 80, "charset: cp437", "terminal: 80x25"},
        {{{"TERM", "dumb"}},
         25,
         80,
         "charset: ascii",
         "terminal: TERM=dumb: the report's lines one below the other"},
    };
    // One board serves all the cases, as only checks are run on it.
    const ScratchBoard board;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        ProgramOptions options;
        options.arguments = {"--check"};
        options.environment = c.environment;
        const ProgramRun run = run_on_terminal(board.path(), options, c.rows, c.columns);
        // Expects the two lines whole and directly one after the other, charset first.
        EXPECT_NE(run.output.find("\n" + c.charset + "\n" + c.terminal + "\n"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.exit_status, 0);
    }
}

// Owners: the user a run acts as, the logs it cannot replace, and the owner rule of the data
// directory. A run as root takes the board owner's identity, and so does the check.
TEST(SetupCheck, TellsWhoseRightsARunUses) {
    // The told lines give this user with its name, "nobody (65534)", but 64001 by number alone.
    constexpr unsigned nobody = 65534;
    constexpr unsigned board_user = 64001;
    constexpr unsigned third_user = 64002;
    struct Case {
        const char* name;
        std::function<void(const ScratchBoard&)> make;
        bool needs_root;  // to give a board to another user, or to run as one
        int user;         // -1: ours
        std::vector<std::string> told;
        std::string verdict;
        int status;
    };
    // lchown changes the named entry itself and would not follow a link. The group gets the same
    // number as the user, which is why the told lines have "owner 64001, group 64001".
    const auto give = [](const std::string& path, unsigned user) {
        ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    };
    const std::vector<Case> cases = {
        {"logs the run's user cannot replace",
         [](const ScratchBoard& board) {
             // A busy mark left behind by a crash: readable, so the board can be locked.
             board.write(std::string("DATA/") + lock_file_name, "");
             // Logs the user may write, in a directory that takes no new file: no
             // replacement can be made beside them.
             if (!permissions_are_ignored()) board.set_mode("DATA", 0555);
             // Mode 0666 lets anyone write the logs themselves, so the directory is all that
             // stands in the way. As root, DATA keeps mode 0755 and the run is made as nobody, who
             // cannot add files to it; otherwise mode 0555 has the same effect on our own user.
             board.set_mode("DATA/CALLERS.LST", 0666);
             board.set_mode("DATA/NETCALLS.LST", 0666);
         },
         false,
         permissions_are_ignored() ? static_cast<int>(nobody) : -1,
         {"board: free", "CALLERS.LST: not replaceable by ", "NETCALLS.LST: not replaceable by "},
         "a run could not go ahead: CALLERS.LST cannot be replaced by ",
         1},
        {"a data directory that takes new files but cannot be listed",
         [](const ScratchBoard& board) {
             // The replacement could be made, but the run's removal of the old CALLERS.LST
             // looks for it in the directory's list first.
             board.set_mode("DATA", 0333);
             // Mode 0333 on DATA allows making and reaching files but not listing them. With both
             // logs writable, the two differ only in how they are replaced, so CALLERS.LST is
             // refused and NETCALLS.LST is not.
             board.set_mode("DATA/CALLERS.LST", 0666);
             board.set_mode("DATA/NETCALLS.LST", 0666);
         },
         true,
         static_cast<int>(nobody),
         {"CALLERS.LST: not replaceable by nobody (65534): ", "NETCALLS.LST: replaceable by "},
         "a run could not go ahead: CALLERS.LST cannot be replaced by ",
         1},
        {"a board of another user's, checked as root",
         [&give](const ScratchBoard& board) {
             // The empty name stands for the board's own directory, whose owner is the one the
             // "user:" line tells.
             for (const char* name :
                  {"", "DATA", "DATA/CALLERS.LST", "DATA/NETCALLS.LST", "SYSPATHS.CFG"}) {
                 give(board.file(name), board_user);
             }
         },
         true,
         -1,
         {"user: 64001, the owner of /tmp/quendril-test-",
          "data directory: owner 64001, group 64001, mode 0755",
          "CALLERS.LST: owner 64001, group 64001, mode 0644, ", "CALLERS.LST: replaceable by 64001",
          "NETCALLS.LST: replaceable by 64001"},
         "a run could go ahead",
         0},
        {"a data directory of a third user's",
         [&give](const ScratchBoard& board) { give(board.file("DATA"), third_user); },
         true,
         static_cast<int>(nobody),
         {"data directory: belongs to neither nobody (65534) nor root: a run refuses it"},
         "a run could not go ahead: the data directory belongs to neither nobody (65534) nor root",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root these cases cannot be set up, so they are passed over without failing. The
        // first case needs no root and is run either way.
        if (c.needs_root && !permissions_are_ignored()) continue;
        const ScratchBoard board(lines_of({call(1, "NET ONE", "@1:1/1")}),
                                 lines_of({call(5, "OLD", "@1:1/5")}));
        // Sets the modes outright, whatever the umask left: another user must be able to enter the
        // board, and one told line names mode 0755. This has to come before `make`, which in two
        // cases gives DATA a narrower mode.
        ASSERT_EQ(::chmod(board.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(board.file("DATA").c_str(), 0755), 0);
        c.make(board);
        ProgramOptions options;
        options.arguments = {"--check"};
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
        options.user = c.user;
        const auto before = tree_state(board.path());
        const ProgramRun check = run_program(board.path(), options);
        EXPECT_EQ(tree_state(board.path()), before) << "the check changed the board";
        const std::vector<std::string> lines = lines_in(check.output);
        for (const std::string& told : c.told) {
            EXPECT_TRUE(has_line(lines, told)) << told << "\n" << check.output;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().substr(0, c.verdict.size()), c.verdict) << check.output;
        EXPECT_EQ(check.exit_status, c.status) << check.output;
        // --check is the only argument here, so clearing the list leaves a plain run. The user
        // stays set in the options, so the run has the same rights as the check had.
        options.arguments.clear();
        options.environment.emplace_back("QUENDRIL_STRICT_EXIT", "1");
        EXPECT_EQ(run_program(board.path(), options).exit_status, c.status);
    }
}
#endif

}  // namespace
}  // namespace quendril::testing
