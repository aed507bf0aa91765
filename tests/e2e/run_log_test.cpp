// The run log of whole runs of the built program: one line per run in the file QUENDRIL_LOG
// names, for every way a run ends, and nothing else changed by it.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "board/board_files.hpp"
#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// "<local time> quendril <version> board=" and the rest of the line after the board.
const std::regex line_start(
    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4} quendril " QUENDRIL_VERSION " board=");

ProgramOptions logging_to(const std::string& log, std::vector<std::string> arguments = {}) {
    ProgramOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"QUENDRIL_LOG", log}, {"QUENDRIL_BUSY_WAIT", "0"}};
    return options;
}

// The part of the one line in a log after "board=", checked to be the only line and to start
// as every line starts.
std::string after_board(const std::string& log) {
    const std::string text = read_file(log);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    std::smatch start;
    const bool starts =
        std::regex_search(text, start, line_start, std::regex_constants::match_continuous);
    EXPECT_TRUE(starts) << text;
    return starts ? text.substr(static_cast<std::size_t>(start.length(0))) : text;
}

std::string netcall(int number) {
    return call(number, "NET " + std::to_string(number), "@1:2/3");
}

std::string kept(int number) {
    return call(number, "CALLER " + std::to_string(number), "Town");
}

struct EndCase {
    std::string name;
    std::function<void(ScratchBoard&, ProgramOptions&)> prepare;
    std::string expected;  // the line after "board=<DATA directory> "
};

// Each way a run ends, and what the board looked like for it to end so.
TEST(RunLog, EveryWayARunEndsGivesItsLine) {
    const std::string two_net_one_kept = lines_of({netcall(7), "", kept(8), netcall(5)});
    std::vector<EndCase> cases = {
        {"done", [&](ScratchBoard& b, ProgramOptions&) { b.write_logs(two_net_one_kept, ""); },
         "moved=2 kept=1 blank=1 sorted=2 errors=0 end=done"},
        {"done without sorting",
         [&](ScratchBoard& b, ProgramOptions& o) {
             b.write_logs(two_net_one_kept, "");
             o.arguments = {"/NONUMSORT"};
         },
         "moved=2 kept=1 blank=1 sorted=0 errors=0 end=done"},
#if !defined(_WIN32)  // a file size limit (RLIMIT_FSIZE) needs a POSIX host
        {"done with an error while sorting",
         [&](ScratchBoard& b, ProgramOptions& o) {
             // NETCALLS.LST is already larger than any file may grow: its new copy fails.
             std::vector<std::string> old;
             for (int i = 0; i < 100; ++i) old.push_back(netcall(1000 - i));
             b.write_logs(lines_of({kept(1)}), lines_of(old, true));
             o.file_size_limit = 4096;
         },
         "moved=0 kept=1 blank=0 sorted=0 errors=1 end=done-after-errors "
         "reason=\"File too large\" op=write file={DATA}/NETCALLS.LST"},
#endif
        {"nothing to do", [&](ScratchBoard& b, ProgramOptions&) { b.write_logs("", ""); },
         "moved=0 kept=0 blank=0 sorted=0 errors=0 end=nothing-to-do"},
        {"nothing to do after errors",
         [&](ScratchBoard& b, ProgramOptions&) { std::filesystem::remove_all(b.file("DATA")); },
         "moved=0 kept=0 blank=0 sorted=0 errors=3 end=callers-unreadable "
         "reason=\"Path not found\" op=open file={DATA}"},

        {"stopped before the rewrite",
         [&](ScratchBoard& b, ProgramOptions&) {
             // Data hidden behind an early 0x1A: NETCALLS.LST is not appended to.
             b.write_logs(two_net_one_kept,
                          lines_of({netcall(1)}, true) + "\x1a" + std::string(300, 'h'));
         },
         // The scan handed the first net call over, and its write failed too; the split then
         // put NETCALLS.LST back, so nothing moved in the end.
         "moved=1 kept=0 blank=0 sorted=0 errors=2 end=stopped-before-rewrite "
         "reason=\"Path/File access error\" op=open file={DATA}/NETCALLS.LST "
         "detail=\"its data ends at a 0x1A byte before its last 128 bytes\""},
        {"board refused",
         [&](ScratchBoard& b, ProgramOptions&) {
             b.write_logs(two_net_one_kept, "");
#if defined(_WIN32)  // the tests make links on POSIX hosts only
             b.make_directory(std::string("DATA/") + lock_file_name);
#else
             b.make_symlink(b.file("elsewhere"), std::string("DATA/") + lock_file_name);
#endif
         },
#if defined(_WIN32)
         "moved=0 kept=0 blank=0 sorted=0 errors=1 end=board-refused reason=\"Is a directory\" "
         "op=open "
#else
         "moved=0 kept=0 blank=0 sorted=0 errors=1 end=board-refused "
         "reason=\"Too many levels of symbolic links\" op=open "
#endif
         "file={DATA}/QUENDRIL.BSY"},
    };
#if !defined(_WIN32)
    // Runs as another user, who may not do what root may: the host's own refusals.
    if (::geteuid() == 0) {
        const auto as_nobody = [](ScratchBoard& b, ProgramOptions& o) {
            ASSERT_EQ(::chmod(b.path().c_str(), 0755), 0);
            o.user = 65534;
        };
        cases.push_back({"board unusable: the lock file cannot be made",
                         [&](ScratchBoard& b, ProgramOptions& o) {
                             b.write_logs(two_net_one_kept, "");
                             as_nobody(b, o);
                         },
                         "moved=0 kept=0 blank=0 sorted=0 errors=1 end=board-unusable "
                         "reason=\"Permission denied\" op=open file={DATA}/QUENDRIL.BSY"});
        cases.push_back({"a caller log the run may not open for appending",
                         [&](ScratchBoard& b, ProgramOptions& o) {
                             b.write_logs(two_net_one_kept, "");
                             ASSERT_EQ(::chmod(b.file("DATA").c_str(), 0777), 0);
                             as_nobody(b, o);
                         },
                         "moved=1 kept=0 blank=0 sorted=0 errors=3 end=stopped-before-rewrite "
                         "reason=\"Permission denied\" op=open file={DATA}/CALLERS.LST "
                         "detail=\"its owner root (0) could not write it once replaced: a run as "
                         "nobody (65534) cannot give the new file to another user\""});
    } else {
        std::cout << "[ skipped  ] the runs as another user: only root can start them\n";
    }
#endif
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchBoard board;
        const TempDir logs;
        ProgramOptions options = logging_to(logs.file("runs.log"));
        c.prepare(board, options);
#if !defined(_WIN32)
        if (options.user >= 0) {
            ASSERT_EQ(::chmod(logs.path().c_str(), 0777), 0);
        }
#endif
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        std::string expected = c.expected;
        if (const auto at = expected.find("{DATA}"); at != std::string::npos) {
            expected.replace(at, 6, board.file("DATA"));
        }
        EXPECT_EQ(after_board(logs.file("runs.log")), board.file("DATA") + " " + expected + "\n");
    }
}

TEST(RunLog, ABoardBusyWithAnotherRunIsLoggedAsBusy) {
    const ScratchBoard board(lines_of({netcall(1)}), "");
    File lock;
    hold_busy_mark(board, lock);
    if (HasFatalFailure()) return;
    const TempDir logs;
    const ProgramRun run = run_program(board.path(), logging_to(logs.file("runs.log")));
    ASSERT_EQ(lock.close(), 0);
    EXPECT_NE(run.output.find("Another run is busy with this board."), std::string::npos);
    EXPECT_EQ(after_board(logs.file("runs.log")),
              board.file("DATA") + " moved=0 kept=0 blank=0 sorted=0 errors=0 end=board-busy\n");
}

TEST(RunLog, AnInvalidPathNamesTheDirectoryTheRunStartedIn) {
    {
        const TempDir dir;
        const TempDir logs;
        run_program(dir.path(), logging_to(logs.file("runs.log")));
        EXPECT_EQ(after_board(logs.file("runs.log")),
                  dir.path() + " moved=0 kept=0 blank=0 sorted=0 errors=0 end=invalid-path\n");
    }
    {  // SYSPATHS.CFG that cannot be read: the same message, after the error lines.
        const TempDir dir;
        const TempDir logs;
        dir.make_directory("SYSPATHS.CFG");
        run_program(dir.path(), logging_to(logs.file("runs.log")));
        EXPECT_EQ(after_board(logs.file("runs.log")),
                  dir.path() +
                      " moved=0 kept=0 blank=0 sorted=0 errors=2 end=paths-unreadable "
                      "reason=\"Path/File access error\" op=open file=" +
                      dir.file("SYSPATHS.CFG") + " detail=\"it is a directory, not a file\"\n");
    }
}

// A command line that runs nothing still says so in the log, with exit status 2, and touches
// nothing else; one that asked for a dry run writes nothing at all.
TEST(RunLog, ACommandLineThatRunsNothingIsLoggedToo) {
    const ScratchBoard board(lines_of({netcall(1)}), "");
    const TempDir logs;
    const auto before = tree_state(board.path());
    {
        const ProgramRun run =
            run_program(board.path(), logging_to(logs.file("option.log"), {"--dry-run=yes"}));
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(after_board(logs.file("option.log")),
                  board.path() +
                      " moved=0 kept=0 blank=0 sorted=0 errors=0 end=refused-option "
                      "argument=--dry-run=yes\n");
    }
    {
        const std::string missing = board.file("no such board");
        const ProgramRun run =
            run_program(board.path(), logging_to(logs.file("board.log"), {"--board", missing}));
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_NE(run.errors.find("'" + missing + "': No such file or directory"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(after_board(logs.file("board.log")),
                  "\"" + missing +
                      "\" moved=0 kept=0 blank=0 sorted=0 errors=0 end=refused-board "
                      "reason=\"No such file or directory\"\n");
    }
    for (const std::vector<std::string>& dry : std::vector<std::vector<std::string>>{
             {"-n", "--bogus"}, {"--board", board.file("no such board"), "--dry-run"}}) {
        const ProgramRun run = run_program(board.path(), logging_to(logs.file("dry.log"), dry));
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_FALSE(file_exists(logs.file("dry.log")));
    }
    EXPECT_EQ(tree_state(board.path()), before);
}

TEST(RunLog, ABoardDirectoryWithABlankIsQuotedAndRunsAddLines) {
    const TempDir dir;
    dir.make_directory("my board");
    dir.make_directory("my board/DATA");
    dir.write("my board/SYSPATHS.CFG", paths_record("DATA"));
    dir.write("my board/DATA/CALLERS.LST", lines_of({netcall(3), kept(4)}));
    const std::string log = dir.file("runs.log");
    write_file(log, "an earlier line\n");
    run_program(dir.file("my board"), logging_to(log));
    run_program(dir.file("my board"), logging_to(log));
    const std::string text = read_file(log);
    const std::string board = " board=\"" + dir.file("my board/DATA") + "\" ";
    const std::size_t first = text.find('\n');
    const std::size_t second = text.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, first), "an earlier line");
    EXPECT_NE(text.substr(first + 1, second - first)
                  .find(board + "moved=1 kept=1 blank=0 sorted=1 errors=0 end=done\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.substr(second + 1).find(board + "moved=0 kept=1 blank=0 sorted=1 errors=0 end=done\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n', second + 1), text.size() - 1) << "three lines";
}

// Every comparison with a key that cannot be worked out is an error: the report prints the
// sorting's first thousand and counts the rest, the run log counts them all.
TEST(RunLog, KeysThatFailPrintAThousandErrorLinesAndTheLogCountsThemAll) {
    std::vector<std::string> net;
    for (int i = 0; i < 100; ++i) net.push_back("  1e400 X" + std::to_string(i));
    const ScratchBoard board(lines_of({kept(1)}), lines_of(net));
    const TempDir logs;
    const ProgramRun run = run_program(board.path(), logging_to(logs.file("runs.log")));
    std::string errors;
    for (int i = 0; i < 1000; ++i) errors += report::error + crlf;
    EXPECT_NE(run.output.find(report::sorting + crlf + errors + "3,950 more errors." + crlf +
                              report::writing_netcalls + crlf),
              std::string::npos);
    EXPECT_EQ(run.output.size(), run.output.find(report::writing_netcalls) +
                                     lines_of({report::writing_netcalls, report::done}).size() +
                                     closing_lines().size());
    EXPECT_EQ(after_board(logs.file("runs.log")),
              board.file("DATA") +
                  " moved=0 kept=1 blank=0 sorted=100 errors=4950 end=done-after-errors "
                  "reason=Overflow\n");
}

// The log is an addition: with it, without it, and when it cannot be written, the report's
// bytes and both logs come out the same.
TEST(RunLog, TheRunIsByteForByteTheSameWhateverBecomesOfTheLog) {
    std::vector<std::string> callers;
    for (int i = 1; i <= 30; ++i) callers.push_back(i % 3 == 0 ? kept(i) : netcall(40 - i));
    callers.push_back("");
    const std::string netcalls = lines_of({netcall(90), netcall(2)}, true);
    const ScratchBoard plain_board(lines_of(callers), netcalls);
    const ProgramRun plain = run_program(plain_board.path());

    const TempDir logs;
    logs.make_directory("a directory");
    logs.write("target", "");
    struct Case {
        std::string log;
        bool written;
    };
    std::vector<Case> cases = {Case{logs.file("runs.log"), true},
                               Case{logs.file("a directory"), false},
                               Case{logs.file("missing/runs.log"), false}};
#if !defined(_WIN32)  // the tests make links on POSIX hosts only
    logs.make_symlink(logs.file("target"), "link");
    cases.push_back(Case{logs.file("link"), false});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const ScratchBoard board(lines_of(callers), netcalls);
        const ProgramRun run = run_program(board.path(), logging_to(c.log));
        EXPECT_TRUE(run.output == plain.output);
        EXPECT_TRUE(board.callers() == plain_board.callers());
        EXPECT_TRUE(board.netcalls() == plain_board.netcalls());
        EXPECT_EQ(board.entry_count("DATA"), plain_board.entry_count("DATA"));
        EXPECT_EQ(file_exists(c.log) && !std::filesystem::is_directory(c.log) &&
                      !read_file(c.log).empty(),
                  c.written);
    }
    EXPECT_EQ(read_file(logs.file("target")), "");  // a link is not followed
    EXPECT_EQ(logs.entry_count("a directory"), 0);
}

}  // namespace
}  // namespace quendril::testing
