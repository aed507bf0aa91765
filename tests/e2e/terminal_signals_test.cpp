// The built program on a pseudo-terminal that the test drives: the sizes that get the painted
// screen, a resize mid-run, SIGTERM while a frame is being written and during the fatal
// report's key wait, the key wait itself, and a terminal that hangs up mid-run. Every byte the
// terminal is sent is kept and checked.

#if !defined(_WIN32)  // pseudo-terminals and signals as a POSIX host has them

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/pty.hpp"
#include "support/run_program.hpp"
#if defined(QUENDRIL_SYSCALL_RECORDER)
#include <sys/syscall.h>

#include "crash_states/syscall_trace.hpp"
#endif

namespace quendril::testing {
namespace {

const std::string painter_frame = "\x1b[?2026h";  // a painted frame starts so
const std::string cursor_shown = "\x1b[?25h";
const std::string key_prompt = "Hit any key to return to system";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

long count_of(const std::string& text, const std::string& part) {
    long n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The pinned environment of a run on a terminal: UTF-8, colour, none of the program's settings.
ProgramOptions terminal_options() {
    ProgramOptions options;
    options.environment = {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}};
    return options;
}

TEST(TerminalSize, PainterFromFortyColumnsAndTenRowsAndAFreshTerminalCountsAsEightyByTwentyFive) {
    struct Case {
        int rows, columns;
        bool painted;
        int last_row;  // where the painter leaves the cursor: below the demo report's last line
    };
    const Case cases[] = {
        {25, 80, true, 24}, {10, 80, true, 10}, {25, 40, true, 24},
        {10, 40, true, 10}, {9, 80, false, 0},  {25, 39, false, 0},
        {9, 39, false, 0},  {0, 0, true, 24},  // a size nobody set, as on a fresh pseudo-terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        const DemoBoard board;
        const ProgramRun run = run_on_terminal(board.path(), terminal_options(), c.rows, c.columns);
        EXPECT_EQ(run.exit_status, 0);
        if (c.painted) {
            EXPECT_NE(run.output.find(painter_frame), std::string::npos);
            EXPECT_TRUE(
                ends_with(run.output, "\x1b[" + std::to_string(c.last_row) + ";1H" + cursor_shown))
                << run.output.substr(run.output.size() -
                                     std::min<std::size_t>(40, run.output.size()));
        } else {
            // The report's lines one below the other: not a single control sequence.
            EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
            EXPECT_TRUE(ends_with(run.output, report::closing() + crlf));
        }
    }
}

#if defined(QUENDRIL_SYSCALL_RECORDER)

// A board whose run paints a few frames: net calls to move and calls to keep.
std::string caller_log() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 60; ++i) {
        lines.push_back(i % 3 == 0
                            ? call(i, "KEPT " + std::to_string(i), "Town")
                            : call(i, "NET " + std::to_string(i), "@1:1/" + std::to_string(i)));
    }
    return lines_of(lines);
}

// The options of a run on a terminal that the recorder stops before CALLERS.LST is replaced,
// once the report has been painted.
ProgramOptions stopped_mid_run() {
    Recording recording;
    recording.stop = "before rename CALLERS.LST 1";
    return recorded(terminal_options(), recording);
}

TEST(TerminalSize, ResizedMidRunTheLastFrameTakesTheNewSize) {
    struct Case {
        const char* name;
        int rows, columns;
        std::string end;  // how the bytes sent end
        long clears;      // full repaints: the first frame's, then the resize's
    };
    const Case cases[] = {
        // The cursor cannot stand below the report on one row: a line end takes the prompt to
        // a line of its own.
        {"one row", 1, 80, "\x1b[1;1H" + cursor_shown + crlf, 2},
        // The width alone: the terminal rewraps or cuts what it showed, so all is painted anew.
        {"the width alone", 25, 60, "\x1b[24;1H" + cursor_shown, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(caller_log(), "");
        TerminalProgram program(board.path(), stopped_mid_run());
        ASSERT_TRUE(wait_until_stopped(program.pid()));
        program.resize(c.rows, c.columns);
        continue_program(program.pid());
        const ProgramRun run = program.finish();
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(ends_with(run.output, c.end))
            << run.output.substr(run.output.size() - std::min<std::size_t>(40, run.output.size()));
        EXPECT_EQ(count_of(run.output, "\x1b[2J"), c.clears);
    }
}

TEST(TerminalSignals, TerminalThatHangsUpMidRunDoesNotStopIt) {
    const ScratchBoard board(caller_log(), "");
    TerminalProgram program(board.path(), stopped_mid_run());
    ASSERT_TRUE(wait_until_stopped(program.pid()));
    program.hang_up();  // SIGHUP, and every later write to the terminal fails
    continue_program(program.pid());
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.exit_status, 0) << "the run did not end by itself";
    std::vector<std::string> kept;
    for (int i = 3; i <= 60; i += 3) kept.push_back(call(i, "KEPT " + std::to_string(i), "Town"));
    EXPECT_EQ(board.callers(), lines_of(kept, true));
    EXPECT_EQ(board.netcalls().size(), 40u * 97u);
    EXPECT_FALSE(board.exists("DATA/QUENDRIL.JNL"));
}

TEST(TerminalSignals, SigtermWhileAFrameWaitsForTheTerminalEndsSynchronizedOutput) {
    // The terminal takes the first frame's first bytes and then waits, as a slow one may: the
    // recorder cuts that write short and holds the run before it writes the rest. SIGTERM comes
    // while it waits there.
    const ScratchBoard board(caller_log(), "");
    Recording recording;
    recording.cut = "write @1 1 40";
    recording.stop = "before write @1 2";
    TerminalProgram program(board.path(), recorded(terminal_options(), recording));
    ASSERT_TRUE(wait_until_stopped(program.pid()));
    ::kill(program.pid(), SIGTERM);
    continue_program(program.pid());
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.exit_status, -1) << "SIGTERM ends the run as the signal does";
    ASSERT_EQ(count_of(run.output, painter_frame), 1) << "not the first frame alone";
    const std::string after = run.output.substr(run.output.find(painter_frame));
    EXPECT_NE(after.find("\x1b[?2026l"), std::string::npos) << "synchronized output left on";
    EXPECT_NE(after.find(cursor_shown), std::string::npos) << "the cursor left hidden";
}

// A board whose run ends with a fatal report on the terminal: CALLERS.LST is empty, and the
// close of it at the end fails (the recorder makes it fail, as a failing disk would).
ProgramOptions fatal_report_run(const std::string& stop = "") {
    Recording recording;
    recording.fail = "close CALLERS.LST 2 5";  // EIO
    recording.stop = stop;
    return recorded(terminal_options(), recording);
}

// The system calls a key wait blocks in.
const std::vector<long> key_wait_calls = {SYS_poll, SYS_ppoll};

TEST(TerminalSignals, SigtermInTheKeyWaitPutsTheTerminalBackAndReplaysNoFrame) {
    const ScratchBoard board("", "");
    TerminalProgram program(board.path(), fatal_report_run());
    ASSERT_TRUE(program.wait_for_output(key_prompt)) << "no fatal report";
    ASSERT_TRUE(wait_until_blocked_in(program.pid(), key_wait_calls));
    ::kill(program.pid(), SIGTERM);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.exit_status, -1);
    // The report's last frame was finished long before: nothing of it comes again.
    const std::size_t prompt = run.output.find(key_prompt);
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(run.output.substr(prompt + key_prompt.size()), "");
    const termios after = program.settings();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO))
        << "the key wait's settings were left";
}

TEST(TerminalSignals, KeyWaitDiscardsTypeAheadAndDoesNotEchoTheKey) {
    const ScratchBoard board("", "");
    // A key typed while the run goes on, long before the report asks for one.
    TerminalProgram program(board.path(), fatal_report_run("before open SYSPATHS.CFG 1"));
    ASSERT_TRUE(wait_until_stopped(program.pid()));
    program.type("x\r");
    ASSERT_TRUE(program.wait_for_typed_input());
    continue_program(program.pid());
    ASSERT_TRUE(program.wait_for_output(key_prompt)) << "no fatal report";
    ASSERT_TRUE(wait_until_blocked_in(program.pid(), key_wait_calls))
        << "the typed-ahead key ended the wait";
    program.type("k");
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.exit_status, 0);
    const std::size_t prompt = run.output.find(key_prompt);
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(run.output.substr(prompt + key_prompt.size()), crlf) << "the key was echoed";
}

// Standard error on the terminal the report is painted on: a line there mid-run would land in
// the painting, so the wait's line and the reasons come after the report's last frame.
TEST(TerminalReasons, OnThePaintedTerminalTheLinesComeAfterTheReport) {
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}), "");
    File lock;
    hold_busy_mark(board, lock);
    if (HasFatalFailure()) return;
    ProgramOptions options = terminal_options();
    options.environment.emplace_back("QUENDRIL_BUSY_WAIT", "600");
    options.errors_on_terminal = true;
    // Stopped once it has slept between two tries of the lock: the run is waiting.
    Recording recording;
    recording.stop = "after sleep * 0.001";
    recording.virtual_clock = true;
    TerminalProgram waiting(board.path(), recorded(options, recording));
    ASSERT_TRUE(wait_until_stopped(waiting.pid()));
    ASSERT_EQ(lock.close(), 0);
    continue_program(waiting.pid());
    const ProgramRun waited = waiting.finish();
    EXPECT_EQ(waited.exit_status, 0);
    const std::string wait_line = "quendril: " + board.file("DATA") +
                                  " is busy with another run: waiting up to 600 seconds for it "
                                  "(QUENDRIL_BUSY_WAIT)\n";
    const std::size_t last_frame = waited.output.rfind(cursor_shown);
    ASSERT_NE(last_frame, std::string::npos);
    EXPECT_EQ(waited.output.find("quendril: "), waited.output.find(wait_line, last_frame))
        << waited.output;
    EXPECT_EQ(count_of(waited.output, "quendril: "), 1);

    std::filesystem::remove(board.netcalls_path());
    board.make_directory("DATA/NETCALLS.LST");
    board.write("DATA/CALLERS.LST", lines_of({call(1, "NET", "@1:1/1")}));
    const ProgramRun failed = run_on_terminal(board.path(), options);
    const std::size_t end = failed.output.rfind(cursor_shown);
    ASSERT_NE(end, std::string::npos);
    const std::size_t reason = failed.output.find("quendril: ");
    EXPECT_GT(reason, end) << failed.output;
    EXPECT_NE(failed.output.find(board.file("DATA/NETCALLS.LST"), reason), std::string::npos);
    EXPECT_TRUE(ends_with(failed.output, " && quendril --check\n")) << failed.output;
}

#endif

}  // namespace
}  // namespace quendril::testing

#endif
