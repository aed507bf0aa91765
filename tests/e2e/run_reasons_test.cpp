// Why a run ended as it did, on standard error after the report, on real failing boards: each
// reason in words with its file, and the setup check as the way to see more; nothing after a
// clean run, and the report's own bytes as ever.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "board/board_files.hpp"
#include "platform/host_paths.hpp"
#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

std::string netcall(int number) {
    return call(number, "NET " + std::to_string(number), "@1:2/3");
}

std::string kept(int number) {
    return call(number, "CALLER " + std::to_string(number), "Town");
}

// A line of 40,000 characters, 7,234 more than a run reads.
std::string long_line() {
    return call(9, "LONG", std::string(40000 - 55, 'x'));
}

struct ReasonCase {
    std::string name;
    std::function<void(ScratchBoard&, ProgramOptions&)> prepare;
    int strict_status;
    // What the lines on standard error must hold, one each, in this order ({DATA} and {BOARD}
    // stand for the board's directories, {CHECK} for the shell line of the setup check there).
    std::vector<std::string> told;
};

// The way to see more, as the run gives it for this board.
std::string check_line(const ScratchBoard& board) {
    return command_in(shown_path(board.path()), "quendril --check") + "\n";
}

// The text with the board's paths in it, as the run names them: {DATA} and {BOARD}, each with
// the names after it ({DATA}/CALLERS.LST), and {CHECK}.
std::string with_paths(std::string text, const ScratchBoard& board) {
    for (const auto& [mark, directory] :
         {std::pair<std::string, std::string>{"{DATA}", board.file("DATA")},
          std::pair<std::string, std::string>{"{BOARD}", board.path()}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
            std::size_t end = at + mark.size();
            while (end < text.size() && (text[end] == '/' || text[end] == '.' ||
                                         (text[end] >= 'A' && text[end] <= 'Z'))) {
                ++end;
            }
            const std::string below = text.substr(at + mark.size(), end - at - mark.size());
            text.replace(at, end - at, shown_path(directory + below));
        }
    }
    for (std::size_t at; (at = text.find("{CHECK}")) != std::string::npos;) {
        text.replace(at, 7, check_line(board));
    }
    return text;
}

// The failing boards an operator meets, and what standard error tells of each: the end, the
// reason, the file (for a long line its number, its length and the limit), then the check.
TEST(RunReasons, AFailedRunSaysWhyOnStandardErrorNamingTheFile) {
    std::vector<ReasonCase> cases = {
        {"a line too long in CALLERS.LST",
         [](ScratchBoard& b, ProgramOptions&) {
             b.write_logs(lines_of({netcall(1), long_line(), kept(2)}), "");
         },
         1,
         {"quendril: stopped before the rewrite, both logs as they were "
          "(end=stopped-before-rewrite): Illegal function call reading {DATA}/CALLERS.LST: "
          "line 2 is 40,000 characters long; a run reads lines of at most 32,766\n",
          "quendril: to see more, run: {CHECK}"}},
        {"a line too long in NETCALLS.LST",
         [](ScratchBoard& b, ProgramOptions&) {
             b.write_logs(lines_of({kept(2)}), lines_of({netcall(1), netcall(3), long_line()}));
         },
         1,
         {"quendril: done, after errors (end=done-after-errors): Illegal function call reading "
          "{DATA}/NETCALLS.LST: line 3 is 40,000 characters long; a run reads lines of at most "
          "32,766\n",
          "{CHECK}"}},
        {"NETCALLS.LST made a directory",
         [](ScratchBoard& b, ProgramOptions&) {
             std::filesystem::remove(b.netcalls_path());
             b.make_directory("DATA/NETCALLS.LST");
         },
         1,
         {"(end=stopped-before-rewrite): Path/File access error opening "
          "{DATA}/NETCALLS.LST: it is a directory, not a file\n",
          "{CHECK}"}},
        {"a missing SYSPATHS.CFG",
         [](ScratchBoard& b, ProgramOptions&) { std::filesystem::remove(b.file("SYSPATHS.CFG")); },
         4,
         {"quendril: invalid path: no data path in SYSPATHS.CFG (end=invalid-path): there was no "
          "SYSPATHS.CFG in {BOARD}: the run made it, empty; put the board's data path "
          "(C:\\BBS\\DATA, or DATA for the folder beside it) in bytes 80 to 119",
          "{CHECK}"}},
        {"a SYSPATHS.CFG that cannot be read",
         [](ScratchBoard& b, ProgramOptions&) {
             std::filesystem::remove(b.file("SYSPATHS.CFG"));
             b.make_directory("SYSPATHS.CFG");
         },
         4,
         // Once: what the failed opening then leaves (no record to read) is no news.
         {"quendril: invalid path: SYSPATHS.CFG could not be read (end=paths-unreadable): "
          "Path/File access error opening {BOARD}/SYSPATHS.CFG: it is a directory, not a file\n",
          "{CHECK}"}},
        {"a SYSPATHS.CFG without a data path",
         [](ScratchBoard& b, ProgramOptions&) { b.write("SYSPATHS.CFG", std::string(360, '\0')); },
         4,
         {"(end=invalid-path): SYSPATHS.CFG in {BOARD} holds no data path in bytes 80 to 119; "
          "put the board's data path",
          "{CHECK}"}},
        {"a recovery record that is not the program's",
         [](ScratchBoard& b, ProgramOptions&) {
             b.write(std::string("DATA/") + record_file_name, "not a record\n");
         },
         3,
         {"quendril: the board is refused, nothing done (end=board-refused): Path/File access "
          "error reading {DATA}/QUENDRIL.JNL: no recovery record this program wrote: the run "
          "removed it, and the next run goes ahead\n",
          "{CHECK}"}},
        {"a busy mark that is not a file",
         [](ScratchBoard& b, ProgramOptions&) {
             b.make_directory(std::string("DATA/") + lock_file_name);
         },
         3,
         {"(end=board-refused): Is a directory opening {DATA}/QUENDRIL.BSY\n", "{CHECK}"}},
    };
#if !defined(_WIN32)
    // The host's own refusals, which root would not meet: runs as a user without an account.
    constexpr int user = 64011;
    const auto as_user = [](ScratchBoard& b, ProgramOptions& o) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(b.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
        }
        ASSERT_EQ(::chown(b.path().c_str(), user, user), 0);
        ASSERT_EQ(::chmod(b.path().c_str(), 0755), 0);
        o.user = user;
    };
    if (::geteuid() == 0) {
        cases.push_back({"a read-only data directory",
                         [as_user](ScratchBoard& b, ProgramOptions& o) {
                             as_user(b, o);
                             ASSERT_EQ(::chmod(b.file("DATA").c_str(), 0555), 0);
                         },
                         3,
                         {"quendril: the board cannot be used, nothing done (end=board-unusable): "
                          "Permission denied opening {DATA}/QUENDRIL.BSY\n",
                          "{CHECK}"}});
        cases.push_back({"a caller log of another user's",
                         [as_user](ScratchBoard& b, ProgramOptions& o) {
                             as_user(b, o);
                             ASSERT_EQ(::chown(b.callers_path().c_str(), 64012, 64012), 0);
                         },
                         1,
                         {"(end=stopped-before-rewrite): Permission denied opening "
                          "{DATA}/CALLERS.LST: its owner 64012 could not write it once replaced: "
                          "a run as 64011 cannot give the new file to another user\n",
                          "{CHECK}"}});
    } else {
        std::cout << "[ skipped  ] the runs as another user: only root can start them\n";
    }
#endif
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchBoard board(lines_of({netcall(1), kept(2)}), "");
        ProgramOptions options;
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
        options.arguments = {"--strict-exit"};
        c.prepare(board, options);
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_EQ(run.exit_status, c.strict_status);
        EXPECT_EQ(run.output.find("quendril:"), std::string::npos) << run.output;
        std::size_t at = 0;
        for (const std::string& told : c.told) {
            const std::size_t found = run.errors.find(with_paths(told, board), at);
            EXPECT_NE(found, std::string::npos) << with_paths(told, board) << "\n" << run.errors;
            if (found != std::string::npos) at = found;
        }
        EXPECT_TRUE(run.errors.ends_with(check_line(board))) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.told.size()))
            << run.errors;
    }
}

// A clean run, one with nothing to do and a dry run of either tell nothing: standard error
// stays for what needs the operator.
TEST(RunReasons, ARunThatEndsWellTellsNothing) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"-n"}}) {
        for (const std::string& callers : {lines_of({netcall(1), kept(2)}), std::string()}) {
            const ScratchBoard board(callers, "");
            ProgramOptions options;
            options.arguments = arguments;
            const ProgramRun run = run_program(board.path(), options);
            EXPECT_EQ(run.errors, "") << callers;
        }
    }
}

// Another run's hold of the board: who holds it and how long the run waits, as the wait begins,
// when standard error is not the report's terminal; then, busy to the end, the end's reason.
TEST(RunReasons, AWaitForABusyBoardIsToldAsItBeginsAndItsEnd) {
    const ScratchBoard board(lines_of({netcall(1), kept(2)}), "");
    File lock;
    hold_busy_mark(board, lock);
    if (HasFatalFailure()) return;
    ASSERT_EQ(lock.write_fully(0, "4242@elsewhere\n", 15), 0);
    const TempDir outputs;
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "600"}};
    options.arguments = {"--strict-exit"};
    options.errors_file = outputs.file("errors");
    const auto read_errors = [&] { return read_file(options.errors_file); };
    const int waiting = start_program(board.path(), outputs.file("report"), options);
    const std::string wait_line = "quendril: " + shown_path(board.file("DATA")) +
                                  " is busy with another run (4242@elsewhere): waiting up to 600 "
                                  "seconds for it (QUENDRIL_BUSY_WAIT)\n";
    while (program_running(waiting) && read_errors() != wait_line) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(program_running(waiting)) << read_errors();
    ASSERT_EQ(lock.close(), 0);
    EXPECT_EQ(wait_for_program(waiting), 0);
    // The run took the board once it was let go: the wait's line was all there was to tell.
    EXPECT_EQ(read_errors(), wait_line);

    File again;
    hold_busy_mark(board, again);
    if (HasFatalFailure()) return;
    ASSERT_EQ(again.write_fully(0, "4343@there\n", 11), 0);
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
    const ProgramRun busy = run_program(board.path(), options);
    EXPECT_EQ(busy.exit_status, 75);
    EXPECT_EQ(busy.errors,
              "quendril: the board is busy with another run, nothing touched (end=board-busy): " +
                  shown_path(board.file("DATA")) +
                  " is held by another run (4343@there); the run did not wait for it "
                  "(QUENDRIL_BUSY_WAIT=0)\nquendril: to see more, run: " +
                  check_line(board));
}

}  // namespace
}  // namespace quendril::testing
