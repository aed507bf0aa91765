// The command line and the settings of whole runs of the built program: every shape of
// argument, the board named by --board, the exit status asked for by QUENDRIL_STRICT_EXIT and
// the settings that are ignored.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/board_files.hpp"
#include "platform/file_system.hpp"
#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

enum class Outcome {
    Sorted,       // a run, NETCALLS.LST sorted
    AppendOrder,  // a run with the switch: NETCALLS.LST in the order the calls were appended
    Dry,          // a dry run: the report, and nothing written
    Refused,      // exit status 2, one line on standard error naming the argument, nothing run
    Help,
    Version,
};

// "{board}" stands for the board's directory (the run then starts in another, empty one),
// "{missing}" for a directory that does not exist.
std::string placed(std::string argument, const std::string& board) {
    for (const auto& [mark, path] :
         {std::pair<std::string, std::string>{"{board}", board},
          std::pair<std::string, std::string>{"{missing}", board + "/no such directory"}}) {
        if (const auto at = argument.find(mark); at != std::string::npos) {
            argument.replace(at, mark.size(), path);
        }
    }
    return argument;
}

// One table for every shape an argument can take.
TEST(Options, EveryShapeOfArgument) {
    struct Case {
        std::vector<std::string> arguments;
        Outcome outcome;
        std::string named = "";  // Refused: the argument the line on standard error names
    };
    const std::vector<Case> cases = {
        {{}, Outcome::Sorted},
        // Not the shape of an option: words of the board's command tail.
        {{"-"}, Outcome::Sorted},
        {{"--"}, Outcome::Sorted},
        {{"---"}, Outcome::Sorted},
        {{"-5"}, Outcome::Sorted},
        {{"-/x"}, Outcome::Sorted},
        {{"NODE1"}, Outcome::Sorted},
        {{"/nonumsort"}, Outcome::AppendOrder},
        {{"x/NoNumSortY"}, Outcome::AppendOrder},
        {{"--nonumsort"}, Outcome::AppendOrder},
        {{"node", "--nonumsort"}, Outcome::AppendOrder},
        {{"-n"}, Outcome::Dry},
        {{"--dry-run", "/NONUMSORT"}, Outcome::Dry},
        // The options that show a text, anywhere on the line.
        {{"--help"}, Outcome::Help},
        {{"-h"}, Outcome::Help},
        {{"/?"}, Outcome::Help},
        {{"--help", "/NONUMSORT"}, Outcome::Help},
        {{"/NONUMSORT", "--help"}, Outcome::Help},
        {{"x", "-h", "y"}, Outcome::Help},
        {{"--bogus", "/?"}, Outcome::Help},
        {{"--version"}, Outcome::Version},
        {{"a", "--version"}, Outcome::Version},
        // A dash and a letter, or two dashes and a letter, and not exactly an option.
        {{"--bogus"}, Outcome::Refused, "--bogus"},
        {{"--verbose"}, Outcome::Refused, "--verbose"},
        {{"-x"}, Outcome::Refused, "-x"},
        {{"-nh"}, Outcome::Refused, "-nh"},
        {{"--NONUMSORT"}, Outcome::Refused, "--NONUMSORT"},
        {{"/NONUMSORT", "--quiet"}, Outcome::Refused, "--quiet"},
        {{"--no-such-thing", "--bogus"}, Outcome::Refused, "--no-such-thing"},
        {{"-n1"}, Outcome::Refused, "-n1"},
        {{"-n "}, Outcome::Refused, "-n "},
        {{"-n."}, Outcome::Refused, "-n."},
        {{"--dry_run"}, Outcome::Refused, "--dry_run"},
        {{"--dry-run=yes"}, Outcome::Refused, "--dry-run=yes"},
        {{"--dry-run="}, Outcome::Refused, "--dry-run="},
        {{"-dry-run"}, Outcome::Refused, "-dry-run"},
        {{"--version=1"}, Outcome::Refused, "--version=1"},
        {{"-x-y"}, Outcome::Refused, "-x-y"},
        {{"---", "-5", "-q"}, Outcome::Refused, "-q"},
        // The board's directory.
        {{"--board", "{board}"}, Outcome::Sorted},
        {{"--board", "{board}", "NODE1", "--nonumsort"}, Outcome::AppendOrder},
        {{"-n", "--board", "{board}"}, Outcome::Dry},
        {{"--board"}, Outcome::Refused, "--board"},
        {{"--board={board}"}, Outcome::Refused, "--board={board}"},
        {{"--board", "{board}", "--board", "{board}"}, Outcome::Refused, "--board"},
        {{"--board", "{missing}"}, Outcome::Refused, "{missing}"},
    };
    const std::vector<std::string> calls = {call(5, "NET B", "@1:1/2"), call(3, "NET A", "@1:1/1")};
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += "[" + argument + "]";
        SCOPED_TRACE(shown);
        const ScratchBoard board(lines_of(calls), "");
        const TempDir elsewhere;
        ProgramOptions options;
        bool names_board = false;
        for (const std::string& argument : c.arguments) {
            options.arguments.push_back(placed(argument, board.path()));
            names_board |= argument.find("{board}") != std::string::npos;
        }
        const auto before = tree_state(board.path());
        const ProgramRun run = run_program(names_board ? elsewhere.path() : board.path(), options);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
        switch (c.outcome) {
            case Outcome::Sorted:
            case Outcome::AppendOrder:
                EXPECT_EQ(run.exit_status, 0);
                EXPECT_EQ(run.errors, "");
                EXPECT_EQ(board.callers(), "");
                EXPECT_EQ(board.netcalls(), c.outcome == Outcome::Sorted
                                                ? lines_of({calls[1], calls[0]}, true)
                                                : lines_of(calls));
                break;
            case Outcome::Dry:
                EXPECT_EQ(run.exit_status, 0);
                EXPECT_NE(run.output.find("Dry run: nothing written"), std::string::npos);
                EXPECT_EQ(tree_state(board.path()), before);
                break;
            case Outcome::Refused: {
                const std::string named = placed(c.named, board.path());
                EXPECT_EQ(run.exit_status, 2);
                EXPECT_EQ(run.output, "");
                EXPECT_NE(run.errors.find("'" + named + "'"), std::string::npos) << run.errors;
                if (named[0] == '-') {
                    EXPECT_NE(run.errors.find("--help"), std::string::npos) << run.errors;
                }
                EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1);
                EXPECT_EQ(tree_state(board.path()), before);
                break;
            }
            case Outcome::Help:
            case Outcome::Version:
                EXPECT_EQ(run.exit_status, 0);
                EXPECT_EQ(
                    run.output.rfind(
                        c.outcome == Outcome::Version ? "quendril 1.05\n" : "Usage: quendril", 0),
                    0u);
                EXPECT_EQ(tree_state(board.path()), before);
                break;
        }
    }
    for (const char* argument : {"--help", "-h", "/?", "--version", "--bogus"}) {
        SCOPED_TRACE(argument);  // nothing is created where there is no board either
        const TempDir dir;
        ProgramOptions options;
        options.arguments = {argument};
        run_program(dir.path(), options);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// --board DIR is the run started in DIR: the same report, the same logs, the same run log line,
// whether DIR is given whole or relative to where the run starts.
TEST(Options, ABoardDirectoryGivesTheRunStartedThere) {
    const DemoBoard in_place;
    const ProgramRun reference = run_program(in_place.path());
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "whole");
        const DemoBoard board;
        const std::filesystem::path path(board.path());
        ProgramOptions options;
        options.arguments = {"--board", relative ? path.filename().string() : board.path()};
        options.environment = {{"QUENDRIL_LOG", board.file("RUNS.LOG")}};
        const TempDir elsewhere;
        const ProgramRun run =
            run_program(relative ? path.parent_path().string() : elsewhere.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(run.output == reference.output);
        EXPECT_EQ(board.read("DATA/CALLERS.LST"), in_place.read("DATA/CALLERS.LST"));
        EXPECT_EQ(board.read("DATA/NETCALLS.LST"), in_place.read("DATA/NETCALLS.LST"));
        EXPECT_NE(board.read("RUNS.LOG").find(" board=" + board.file("DATA") + " moved=9 "),
                  std::string::npos)
            << board.read("RUNS.LOG");
    }
}

struct EndCase {
    const char* name;
    std::function<void(ScratchBoard&, ProgramOptions&)> prepare;
    int strict_status;  // the exit status with --strict-exit or QUENDRIL_STRICT_EXIT=1; 0 without
                        // either, but 2
};

// With --strict-exit or QUENDRIL_STRICT_EXIT=1 each end has its own exit status; without them
// every end gives 0, as board scripts expect, and a refused command line 2 as ever.
TEST(Options, TheStrictOptionOrSettingGivesEachEndItsExitStatus) {
    const std::string two_calls = lines_of({call(7, "NET", "@1:2/3"), call(8, "KEPT", "Town")});
    const auto logs = [two_calls](ScratchBoard& b, ProgramOptions&) {
        b.write_logs(two_calls, "");
    };
    std::vector<EndCase> cases = {
        {"done", logs, 0},
        {"nothing to do", [](ScratchBoard& b, ProgramOptions&) { b.write_logs("", ""); }, 0},
        {"a dry run",
         [&](ScratchBoard& b, ProgramOptions& o) {
             logs(b, o);
             o.arguments = {"-n"};
         },
         0},
        {"stopped before the rewrite",
         [&](ScratchBoard& b, ProgramOptions&) {
             b.write_logs(two_calls, lines_of({call(1, "OLD", "@1:1/1")}, true) + "\x1a" +
                                         std::string(300, 'h'));
         },
         1},
        {"a dry run that meets errors",
         [&](ScratchBoard& b, ProgramOptions& o) {
             std::filesystem::remove_all(b.file("DATA"));
             o.arguments = {"--dry-run"};
         },
         1},
        {"callers unreadable",
         [](ScratchBoard& b, ProgramOptions&) { std::filesystem::remove_all(b.file("DATA")); }, 1},
        {"invalid path",
         [](ScratchBoard& b, ProgramOptions&) { std::filesystem::remove(b.file("SYSPATHS.CFG")); },
         4},
        {"invalid path after errors",
         [](ScratchBoard& b, ProgramOptions&) {
             std::filesystem::remove(b.file("SYSPATHS.CFG"));
             b.make_directory("SYSPATHS.CFG");
         },
         4},
        {"board refused",
         [&](ScratchBoard& b, ProgramOptions& o) {
             logs(b, o);
             b.make_directory(std::string("DATA/") + lock_file_name);
         },
         3},
        {"a refused option",
         [&](ScratchBoard& b, ProgramOptions& o) {
             logs(b, o);
             o.arguments = {"--dry-run=yes"};
         },
         2},
        {"a board that cannot be entered",
         [&](ScratchBoard& b, ProgramOptions& o) {
             logs(b, o);
             o.arguments = {"--board", b.file("no such directory")};
         },
         2},
    };
#if !defined(_WIN32)  // a file size limit (RLIMIT_FSIZE) needs a POSIX host
    cases.push_back({"done after an error while sorting",
                     [](ScratchBoard& b, ProgramOptions& o) {
                         std::vector<std::string> old;
                         for (int i = 0; i < 100; ++i) old.push_back(call(900 - i, "N", "@1:1/1"));
                         b.write_logs(lines_of({call(1, "KEPT", "x")}), lines_of(old, true));
                         o.file_size_limit = 4096;
                     },
                     1});
#endif
    enum class Asked { BySetting, ByOption, Not };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Asked asked : {Asked::BySetting, Asked::ByOption, Asked::Not}) {
            SCOPED_TRACE(static_cast<int>(asked));
            ScratchBoard board;
            ProgramOptions options;
            c.prepare(board, options);
            if (asked == Asked::BySetting)
                options.environment.emplace_back("QUENDRIL_STRICT_EXIT", "1");
            if (asked == Asked::ByOption) options.arguments.emplace_back("--strict-exit");
            const ProgramRun run = run_program(board.path(), options);
            EXPECT_EQ(run.exit_status,
                      asked != Asked::Not || c.strict_status == 2 ? c.strict_status : 0);
        }
    }
}

// A busy board is a passing condition, for a scheduler to try again later: a status of its own.
TEST(Options, ABoardBusyWithAnotherRunEndsWithTheStatusForTryingAgain) {
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}), "");
    File lock;
    hold_busy_mark(board, lock);
    if (HasFatalFailure()) return;
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}, {"QUENDRIL_STRICT_EXIT", "1"}};
    const ProgramRun run = run_program(board.path(), options);
    ASSERT_EQ(lock.close(), 0);
    EXPECT_NE(run.output.find("Another run is busy with this board."), std::string::npos);
    EXPECT_EQ(run.exit_status, 75);
}

// A setting the program cannot take is ignored as it always was, and one line on standard
// error names it, once; the run is the same in every byte.
TEST(Options, SettingsThatAreIgnoredAreNamedOnce) {
    const std::vector<std::string> calls = {call(5, "NET B", "@1:1/2"), call(4, "KEPT", "x"),
                                            call(3, "NET A", "@1:1/1")};
    const ScratchBoard plain_board(lines_of(calls), "");
    const ProgramRun plain = run_program(plain_board.path());
    const TempDir logs;
    logs.make_directory("a directory");
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> named;  // what each line on standard error names, in order
    };
    const std::vector<Case> cases = {
        {{{"QUENDRIL_CHARSET", "bogus"}}, {"QUENDRIL_CHARSET=bogus"}},
        {{{"QUENDRIL_BUSY_WAIT", "abc"}}, {"QUENDRIL_BUSY_WAIT=abc"}},
        {{{"QUENDRIL_BUSY_WAIT", "1.5"}}, {"QUENDRIL_BUSY_WAIT=1.5"}},
        {{{"QUENDRIL_BUSY_WAIT", "-1"}}, {"QUENDRIL_BUSY_WAIT=-1"}},
        {{{"QUENDRIL_BUSY_WAIT", "100000"}}, {"QUENDRIL_BUSY_WAIT=100000"}},
        {{{"QUENDRIL_BUSY_WAIT", "86401"}}, {"QUENDRIL_BUSY_WAIT=86401"}},
        {{{"QUENDRIL_STRICT_EXIT", "yes"}}, {"QUENDRIL_STRICT_EXIT=yes"}},
        {{{"QUENDRIL_STRICT_EXIT", "0"}}, {"QUENDRIL_STRICT_EXIT=0"}},
        {{{"QUENDRIL_LOG", logs.file("a directory")}},
         {"QUENDRIL_LOG=" + logs.file("a directory")}},
        {{{"QUENDRIL_LOG", logs.file("missing/runs.log")}},
         {"QUENDRIL_LOG=" + logs.file("missing/runs.log")}},
        {{{"QUENDRIL_CHARSET", "latin1"},
          {"QUENDRIL_BUSY_WAIT", "5s"},
          {"QUENDRIL_STRICT_EXIT", "true"},
          {"QUENDRIL_LOG", logs.file("a directory")}},
         {"QUENDRIL_STRICT_EXIT=true", "QUENDRIL_CHARSET=latin1", "QUENDRIL_BUSY_WAIT=5s",
          "QUENDRIL_LOG="}},
        // Values the program takes: nothing is said.
        {{{"QUENDRIL_CHARSET", "CP437"},
          {"QUENDRIL_BUSY_WAIT", "00030"},
          {"QUENDRIL_STRICT_EXIT", ""},
          {"QUENDRIL_LOG", logs.file("runs.log")}},
         {}},
        {{{"QUENDRIL_CHARSET", ""}, {"QUENDRIL_BUSY_WAIT", "86400"}}, {}},
        {{{"QUENDRIL_CHARSET", "Ascii"}, {"QUENDRIL_BUSY_WAIT", "0"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.empty() ? "nothing ignored" : c.named.front());
        const ScratchBoard board(lines_of(calls), "");
        ProgramOptions options;
        options.environment = c.environment;
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(run.output == plain.output);
        EXPECT_EQ(board.callers(), plain_board.callers());
        EXPECT_EQ(board.netcalls(), plain_board.netcalls());
        std::string rest = run.errors;
        for (const std::string& named : c.named) {
            const std::size_t end = rest.find('\n');
            ASSERT_NE(end, std::string::npos) << run.errors;
            EXPECT_EQ(rest.rfind("quendril: " + named, 0), 0u) << rest.substr(0, end);
            rest.erase(0, end + 1);
        }
        EXPECT_EQ(rest, "") << run.errors;
    }
}

}  // namespace
}  // namespace quendril::testing
