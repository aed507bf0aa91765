/*
 * Checks the text that reason_lines builds from a run's figures, its account, the dry-run flag and
 * the board's directory. The figures are set by hand, so no run takes place. The first test
 * compares the whole text, from the empty answer after a clean end to one line for each recorded
 * failure. The second cuts out the last line, the one with the check command, and compares its
 * quoting with literal strings for the platform the test is built on.
 */
#include "frame/end_reasons.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host_paths.hpp"

namespace quendril::testing {
namespace {

// Built with command_in and shown_path, so the expected text follows the platform's spelling of
// the path; the second test pins such spellings to literal strings.
const std::string check =
    "quendril: to see more, run: " + command_in(shown_path("/srv/bbs"), "quendril --check") + "\n";

RunFigures ended(RunEnd end, long errors, FirstFailure failure = {}) {
    RunFigures figures;
    figures.end = end;
    figures.error_lines = errors;
    figures.first_failure = std::move(failure);
    return figures;
}

// Each end that needs the operator gets a line for each reason, in words, then the check; the
// ends that do not get nothing but what was held back for after the report.
TEST(EndReasons, EachReasonInWordsThenTheWayToSeeMore) {
    struct Case {
        std::string name;
        RunFigures figures;
        RunAccount account;
        bool dry_run;
        // The whole expected text, line ends included; empty where the end has nothing to tell.
        std::string lines;
    };
    RunAccount busy;
    busy.busy_board = "/srv/bbs/DATA";
    // The escape byte must come out as the four characters \x1B, so that a holder's name cannot
    // work the terminal.
    busy.board_holder = "4242@vm\x1b";
    busy.busy_wait = 30;
    // Set although the busy case expects no such line: the board-busy line already tells of the
    // wait, so this text must be left out there.
    busy.after_report = "the wait's line\n";
    RunAccount waited;
    // Without a busy board the same text must appear, even after a clean end, and ahead of the
    // lines for failures.
    waited.after_report = "the wait's line\n";
    RunAccount made;
    // Used with dry_run false and true: the wording goes from "the run made it" to "a run makes
    // it".
    made.paths_record_made = true;
    const std::string board = shown_path("/srv/bbs");
    const std::string invalid =
        "quendril: invalid path: no data path in SYSPATHS.CFG (end=invalid-path): ";
    const std::string put =
        "put the board's data path (C:\\BBS\\DATA, or DATA for the folder beside it) in bytes 80 "
        "to 119 of its first 360-byte record, or run quendril in the board's main directory\n";
    // The end is Done, but with 4 error lines the text must read done-after-errors. That count
    // does not set the number of lines: the two recorded failures give two.
    RunFigures several =
        ended(RunEnd::Done, 4,
              {err::disk_full, ENOSPC, "/srv/bbs/DATA/NETCALLS.LST", Operation::Write, ""});
    // No operation is given here, so the path follows "on", where the first failure has "writing".
    several.later_failures = {{err::path_file_access_error, 0, "/srv/bbs/DATA/QUENDRIL.JNL"}};
    const std::vector<Case> cases = {
        {"done", ended(RunEnd::Done, 0), {}, false, ""},
        {"nothing to do", ended(RunEnd::NothingToDo, 0), {}, false, ""},
        {"done after a wait on the painted terminal", ended(RunEnd::Done, 0), waited, false,
         "the wait's line\n"},
        {"a long line",
         ended(RunEnd::StoppedBeforeRewrite, 1,
               {err::illegal_function_call, 0, "/srv/bbs/DATA/CALLERS.LST", Operation::Read,
                "line 3 is 40,000 characters long"}),
         {},
         false,
         "quendril: stopped before the rewrite, both logs as they were "
         "(end=stopped-before-rewrite): Illegal function call reading " +
             shown_path("/srv/bbs/DATA/CALLERS.LST") + ": line 3 is 40,000 characters long\n" +
             check},
        {"a few failures", several, waited, false,
         "the wait's line\n"
         "quendril: done, after errors (end=done-after-errors): No space left on device writing " +
             shown_path("/srv/bbs/DATA/NETCALLS.LST") +
             "\nquendril: done, after errors (end=done-after-errors): Path/File access error on " +
             shown_path("/srv/bbs/DATA/QUENDRIL.JNL") + "\n" + check},
        {"a failure of no file",
         ended(RunEnd::NothingToDo, 3, {err::path_not_found}),
         {},
         false,
         "quendril: nothing done: CALLERS.LST could not be read (end=callers-unreadable): Path "
         "not found\n" +
             check},
        {"a busy board: the end's line says what the wait's said", ended(RunEnd::BoardBusy, 0),
         busy, false,
         "quendril: the board is busy with another run, nothing touched (end=board-busy): " +
             shown_path("/srv/bbs/DATA") +
             " is held by another run (4242@vm\\x1B); the run waited 30 seconds for it "
             "(QUENDRIL_BUSY_WAIT)\n" +
             check},
        {"a made SYSPATHS.CFG", ended(RunEnd::InvalidPath, 0), made, false,
         invalid + "there was no SYSPATHS.CFG in " + board + ": the run made it, empty; " + put +
             check},
        {"a dry run makes nothing", ended(RunEnd::InvalidPath, 0), made, true,
         invalid + "there was no SYSPATHS.CFG in " + board + ": a run makes it, empty; " + put +
             check},
        {"an empty data path",
         ended(RunEnd::InvalidPath, 0),
         {},
         false,
         invalid + "SYSPATHS.CFG in " + board + " holds no data path in bytes 80 to 119; " + put +
             check},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the full string also catches an extra line or a wrong order.
        EXPECT_EQ(reason_lines(c.figures, c.account, c.dry_run, "/srv/bbs"), c.lines);
    }
}

// The way to see more is a line a shell takes as it stands, whatever the directory's name.
TEST(EndReasons, TheCheckIsAShellLineForAnyDirectory) {
    const RunFigures figures = ended(RunEnd::FatalReport, 0, {err::out_of_memory});
    // Searches from the back for the start of the check line. If the line is absent, rfind gives
    // npos and substr throws, so the test fails rather than comparing some other line.
    const auto last_line = [&](std::string_view directory) {
        const std::string lines = reason_lines(figures, {}, false, directory);
        return lines.substr(lines.rfind("quendril: to see more"));
    };
#if defined(_WIN32)
    EXPECT_EQ(last_line("C:/BBS"),
              "quendril: to see more, run: cd /d C:\\BBS && quendril --check\n");
    // The space is what calls for the double quotes; C:\BBS above goes without.
    EXPECT_EQ(last_line("C:/My Board"),
              "quendril: to see more, run: cd /d \"C:\\My Board\" && quendril --check\n");
#else
    EXPECT_EQ(last_line("/srv/my board"),
              "quendril: to see more, run: cd '/srv/my board' && quendril --check\n");
    // Nothing can be escaped inside single quotes, so the quoted text is closed, \' added, and the
    // quotes opened again.
    EXPECT_EQ(last_line("/srv/it's"),
              "quendril: to see more, run: cd '/srv/it'\\''s' && quendril --check\n");
    // Single quotes keep the shell from running $(x).
    EXPECT_EQ(last_line("/srv/$(x)\x1b"),
              "quendril: to see more, run: cd '/srv/$(x)\\x1B' && quendril --check\n");
    // One backslash in, one out: within single quotes it is an ordinary character and must not be
    // doubled.
    EXPECT_EQ(last_line("/srv/a\\b"),
              "quendril: to see more, run: cd '/srv/a\\b' && quendril --check\n");
#endif
}

}  // namespace
}  // namespace quendril::testing
