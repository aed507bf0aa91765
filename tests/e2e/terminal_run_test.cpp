// Whole runs of the built program inside a real terminal (tmux): what a person sees, cell by
// cell, colours included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(QUENDRIL_SYSCALL_RECORDER)
#include <sys/syscall.h>

#include "crash_states/syscall_trace.hpp"
#endif
#include "support/board.hpp"
#include "support/pty.hpp"
#include "support/run_program.hpp"
#include "support/tmux.hpp"

namespace quendril::testing {
namespace {

// ANSI colours as the pane reports them for the program's CGA colours.
constexpr int white = 15;       // CGA 15
constexpr int light_cyan = 14;  // CGA 11
constexpr int yellow = 11;      // CGA 14
constexpr int light_blue = 12;  // CGA 9
constexpr int red = 1;          // CGA 4
constexpr int black = 0;

const std::string contact = report::closing();

// The environment a run in a pane gets: a UTF-8 locale and none of the program's own
// settings, whatever the test's own environment holds.
const std::string pinned_environment =
    "env -u QUENDRIL_CHARSET -u QUENDRIL_LOG -u NO_COLOR -u COLORTERM LC_ALL=C.UTF-8 ";

// The shell line that runs the program in a board and then shows a prompt where the shell
// would. A handler (not an ignore) for SIGINT keeps the shell itself alive when Ctrl-C is typed.
// Keys typed after the program has ended are ignored, so that the pane stays to be captured.
std::string run_line(const std::string& board) {
    return "trap : INT; cd " + shell_quote(board) + " && " + pinned_environment +
           shell_quote(QUENDRIL_BINARY) + "; trap '' INT; printf 'PROMPT$'";
}

// The same run with the program's process id written to pid_file first (the program is the
// shell's process, given over to it by exec; the file appears whole, by a rename) and its exit
// status shown after it, where the prompt would stand. `prefix` (such as "env NAME=value ")
// goes before the shell that becomes the program.
std::string run_line_noting_pid(const std::string& board, const std::string& pid_file,
                                const std::string& prefix = "") {
    return "cd " + shell_quote(board) + " && " + prefix +
           "sh -c 'echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; exec " + pinned_environment +
           "\"$1\"' " + shell_quote(pid_file) + " " + shell_quote(QUENDRIL_BINARY) +
           "; printf 'STATUS=%s' \"$?\"";
}

// The process id that run_line_noting_pid wrote, once the file is there; 0 when the shell
// that writes it has ended without.
int wait_for_pid(const std::string& pid_file) {
    for (int i = 0; i < 30000; ++i) {
        const std::string written = read_file(pid_file);
        if (!written.empty()) return std::stoi(written);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

#if defined(QUENDRIL_SYSCALL_RECORDER)
// Waits until a line typed into the terminal of process pid waits in its input, unread.
bool wait_for_typed_input(int pid) {
    const std::string terminal = "/proc/" + std::to_string(pid) + "/fd/0";
    const int fd = ::open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    int waiting = 0;
    for (int i = 0; i < 30000 && waiting == 0; ++i) {
        if (::ioctl(fd, TIOCINQ, &waiting) != 0) break;
        if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return waiting > 0;
}
#endif

void expect_title_bar(const Pane& pane) {
    for (int c = 1; c <= 80; ++c) {
        ASSERT_EQ(pane.at(1, c).background, red) << "column " << c;
    }
    EXPECT_EQ(pane.text(1, 18, 63), report::title);
    EXPECT_EQ(pane.at(1, 18).foreground, white);
    EXPECT_EQ(trimmed(pane.text(1, 1, 17)), "");
    EXPECT_EQ(trimmed(pane.text(2)), "");
    EXPECT_NE(pane.at(2, 1).background, red);
}

// A text without blanks at either end.
std::string stripped(const std::string& text) {
    const std::string right = trimmed(text);
    return right.substr(std::min(right.find_first_not_of(' '), right.size()));
}

// A line of a redirected report as a UTF-8 pane shows it: the code page 437 letters of the
// demo board's names as their glyphs.
std::string as_utf8(const std::string& line) {
    static const std::map<char, std::string> glyphs = {{'\x8F', "\u00C5"}, {'\x90', "\u00C9"},
                                                       {'\x92', "\u00C6"}, {'\x99', "\u00D6"},
                                                       {'\x9A', "\u00DC"}, {'\xA5', "\u00D1"}};
    std::string shown;
    for (const char byte : line) {
        if (static_cast<unsigned char>(byte) < 0x80) {
            shown += byte;
        } else if (glyphs.count(byte) == 1) {
            shown += glyphs.at(byte);
        } else {
            ADD_FAILURE() << "no glyph here for byte " << static_cast<int>(byte & 0xFF);
        }
    }
    return shown;
}

// The report's lines below the title, as a redirected run of the same board gives them, in
// UTF-8.
std::vector<std::string> report_lines(const ProgramRun& redirected) {
    std::vector<std::string> lines;
    std::string rest = redirected.output;
    for (std::size_t end; (end = rest.find(crlf)) != std::string::npos;) {
        lines.push_back(as_utf8(rest.substr(0, end)));
        rest.erase(0, end + crlf.size());
    }
    if (lines.size() > 2) lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
}

struct TerminalSize {
    int columns, rows;
};

class TerminalRun : public ::testing::TestWithParam<TerminalSize> {
  protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    }
};

// What must be seen at every size: row 1 red with the whole title; below it the newest lines of
// the report, down to "Done!", the empty line and the closing line; the prompt below that. At
// 80x24 and more all of it, as on the board's own screen.
TEST_P(TerminalRun, DemoBoardAsAPersonSeesIt) {
    const auto [columns, rows] = GetParam();
    const DemoBoard board;
    const auto pane = run_in_tmux(run_line(board.path()), columns, rows);
    ASSERT_TRUE(pane.has_value());
    const DemoBoard again;
    const std::vector<std::string> lines = report_lines(run_program(again.path()));
    ASSERT_GT(lines.size(), 22u) << "the demo report must scroll";

    const int shown_columns = std::min(columns, 80);
    for (int c = 1; c <= shown_columns; ++c) ASSERT_EQ(pane->at(1, c).background, red) << c;
    const std::size_t title_at = pane->text(1).find(report::title);
    ASSERT_NE(title_at, std::string::npos) << pane->text(1);
    EXPECT_EQ(pane->at(1, static_cast<int>(title_at) + 1).foreground, white);
    if (columns >= 80) expect_title_bar(*pane);

    // The cursor stood below the closing line, so the prompt comes there: on row 24 when the
    // whole print region fits, else on the last row.
    const int prompt_row = std::min(rows, 24);
    EXPECT_EQ(trimmed(pane->text(prompt_row)), "PROMPT$");
    const int first_row = rows >= 24 ? 3 : 2;
    for (int r = prompt_row - 1, i = static_cast<int>(lines.size()) - 1; r >= first_row; --r, --i) {
        EXPECT_EQ(stripped(pane->text(r)), stripped(lines[static_cast<std::size_t>(i)]))
            << "row " << r;
    }
    const int closing = prompt_row - 1;
    EXPECT_EQ(stripped(pane->text(closing)), contact);
    EXPECT_EQ(trimmed(pane->text(closing - 2)), report::done);
    const std::size_t contact_at = pane->text(closing).find(contact);
    ASSERT_NE(contact_at, std::string::npos);
    EXPECT_EQ(pane->at(closing, static_cast<int>(contact_at) + 1).foreground, light_blue);
    if (columns >= 80) {
        // A closing line of more than 80 characters starts at column 1 or before it: no
        // centring left to check.
        const int contact_column = 41 - static_cast<int>(contact.size()) / 2;
        ASSERT_GE(contact_column, 1) << "the contact address is too long for this test";
        EXPECT_EQ(static_cast<int>(contact_at) + 1, contact_column);
    }

    const int moving = pane->find_row(report::moving + "ORBIKNET HUB WEST");
    ASSERT_GT(moving, 0);
    EXPECT_EQ(pane->at(moving, 3).foreground, white);
    EXPECT_EQ(pane->at(moving, 12).foreground, light_cyan);
    EXPECT_EQ(pane->at(moving, 12).background, black);
    // A name in code page 437 as its letters, in the kept call's colour.
    const int skipping = pane->find_row(report::skipping + "G\u00D6RAN SJ\u00D6BERG");
    ASSERT_GT(skipping, 0);
    EXPECT_EQ(pane->at(skipping, 12).foreground, yellow);
    EXPECT_EQ(pane->at(skipping, 13).glyph, "\u00D6");

    // Nothing of the report beyond the board's 80x25 screen.
    for (int r = 1; r <= rows; ++r) {
        const int first_blank = r == prompt_row ? 8 : r <= 25 ? 81 : 1;
        if (first_blank <= columns) {
            EXPECT_EQ(trimmed(pane->text(r, first_blank)), "") << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalRun,
                         ::testing::Values(TerminalSize{80, 25}, TerminalSize{80, 24},
                                           TerminalSize{60, 20}, TerminalSize{132, 50}),
                         [](const ::testing::TestParamInfo<TerminalSize>& size) {
                             return std::to_string(size.param.columns) + "x" +
                                    std::to_string(size.param.rows);
                         });

// A net call or a kept one, named after its number.
std::string caller(int number, bool net) {
    return call_line(call_stamp(number), (net ? "NET " : "CALLER ") + std::to_string(number),
                     net ? "@1:2/3" : "Town");
}

TEST_F(TerminalRun, LongReportScrollsBelowTheTitleBar) {
    std::vector<std::string> callers;
    for (int i = 1; i <= 40; ++i) callers.push_back(caller(i, i % 2 == 0));
    const ScratchBoard board(lines_of(callers), "");
    const auto pane = run_in_tmux(run_line(board.path()));
    ASSERT_TRUE(pane.has_value());
    expect_title_bar(*pane);
    EXPECT_NE(pane->text(23).find(contact), std::string::npos);
    EXPECT_GT(pane->find_row(report::moving + "NET 40"), 0);
    EXPECT_EQ(pane->find_row(report::skipping + "CALLER 1"), 0);  // scrolled away
    EXPECT_EQ(trimmed(pane->text(24)), "PROMPT$");
}

TEST_F(TerminalRun, ErrorLineTakesTheColoursInForce) {
    const ScratchBoard board(lines_of({caller(1, true), caller(2, false)}), "");
    board.set_mode("DATA/NETCALLS.LST", 0444);
    const auto pane = run_in_tmux(run_line(board.path()));
    ASSERT_TRUE(pane.has_value());
    const int opening = pane->find_row(report::opening_netcalls);
    ASSERT_GT(opening, 0);
    EXPECT_EQ(trimmed(pane->text(opening + 1)), report::error);
    EXPECT_EQ(pane->at(opening + 1, 1).foreground, white);
    EXPECT_EQ(trimmed(pane->text(opening + 2)), report::searching);
    // The moved line's write fails too, right after its name: one more error line.
    EXPECT_EQ(trimmed(pane->text(opening + 3)), report::moving + "NET 1");
    EXPECT_EQ(trimmed(pane->text(opening + 4)), report::error);
    EXPECT_EQ(trimmed(pane->text(opening + 5)), "");
    EXPECT_NE(pane->text(opening + 6).find(contact), std::string::npos);
}

TEST_F(TerminalRun, CtrlCDuringALargeSplitDoesNotStopIt) {
#if !defined(QUENDRIL_SYSCALL_RECORDER)
    GTEST_SKIP() << "the run is stopped mid-split by the system-call recorder (Linux)";
#else
    std::vector<std::string> callers;
    std::string kept;
    constexpr int total = 600000;
    for (int i = 1; i <= total; ++i) {
        const bool net = i % 1500 != 0;  // 400 kept calls: under the cap
        callers.push_back(caller(i, net));
        if (!net) kept += padded(callers.back()) + crlf;
    }
    const ScratchBoard board(lines_of(callers), "");
    // The run stops itself in the middle of the split, before its third write of moved calls;
    // the keys are typed while it stands there, and then it goes on.
    const std::string pid_file = board.file("pid");
    Recording recording;
    recording.stop = "before write NETCALLS.LST 3";
    std::string stopped_mid_split = "env ";
    for (const auto& [name, value] : recorded({}, recording).environment) {
        stopped_mid_split += name + "=" + shell_quote(value) + " ";
    }
    TmuxSession session("trap : INT; " +
                        run_line_noting_pid(board.path(), pid_file, stopped_mid_split));
    ASSERT_TRUE(session.started());
    const int pid = wait_for_pid(pid_file);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_process_state(pid, 'T')) << "the run ended before the split's middle";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.send_keys("\x03"));
    // The terminal takes typed keys in order: once a line typed after the Ctrl-Cs waits in its
    // input, the Ctrl-Cs have been turned into SIGINT for the run.
    ASSERT_TRUE(session.send_keys("x\r"));
    ASSERT_TRUE(wait_for_typed_input(pid));
    continue_program(pid);
    ASSERT_TRUE(session.wait_until_done());
    const auto pane = session.capture();
    ASSERT_TRUE(pane.has_value());
    EXPECT_GT(pane->find_row(report::done), 0);
    EXPECT_GT(pane->find_row_containing("STATUS=0"), 0);
    EXPECT_TRUE(board.callers() == kept);
    // Every net call is in NETCALLS.LST, in order (their keys grow with the line number).
    const std::string netcalls = board.netcalls();
    EXPECT_EQ(netcalls.size(), 97u * (total - total / 1500));
    EXPECT_EQ(netcalls.substr(0, 95), padded(caller(1, true)));
#endif
}

// A board whose run takes long enough to be caught in the middle: many net calls, each a line
// of the report.
std::string long_caller_log() {
    std::vector<std::string> callers;
    for (int i = 1; i <= 300000; ++i) callers.push_back(caller(i, i % 1500 != 0));
    return lines_of(callers);
}

#if defined(QUENDRIL_SYSCALL_RECORDER)
// The words before the shell of run_line_noting_pid that preload the recorder as asked.
std::string recorded_words(const Recording& recording) {
    std::string words = "env ";
    for (const auto& [name, value] : recorded({}, recording).environment) {
        words += name + "=" + shell_quote(value) + " ";
    }
    return words;
}

// The words before the shell of run_line_noting_pid that have the recorder stop the run on
// long_caller_log() in the middle of its split: before the 12th of its 19 writes of moved
// calls, by when it has painted frames of them (the first frame is an empty screen).
std::string stopped_mid_split() {
    Recording recording;
    recording.stop = "before write NETCALLS.LST 12";
    return recorded_words(recording);
}

// The process id of a run started with stopped_mid_split() once it stands stopped there; 0
// after a failed assertion.
int wait_until_stopped_mid_split(const std::string& pid_file) {
    const int pid = wait_for_pid(pid_file);
    EXPECT_GT(pid, 0) << "the run never started";
    if (pid == 0) return 0;
    const bool stopped = wait_for_process_state(pid, 'T');
    EXPECT_TRUE(stopped) << "the run ended before the split's middle";
    return stopped ? pid : 0;
}
#endif

TEST_F(TerminalRun, ResizedMidRunTheReportEndsAtTheNewSize) {
#if !defined(QUENDRIL_SYSCALL_RECORDER)
    GTEST_SKIP() << "the run is stopped mid-split by the system-call recorder (Linux)";
#else
    const ScratchBoard board(long_caller_log(), "");
    const std::string pid_file = board.file("pid");
    TmuxSession session(run_line_noting_pid(board.path(), pid_file, stopped_mid_split()));
    ASSERT_TRUE(session.started());
    const int pid = wait_until_stopped_mid_split(pid_file);
    ASSERT_GT(pid, 0);
    // The window shrinks while the run stands still; it goes on at the new size.
    ASSERT_TRUE(session.resize(60, 20));
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(session.wait_until_done());
    const auto pane = session.capture();
    ASSERT_TRUE(pane.has_value());
    for (int c = 1; c <= 60; ++c) EXPECT_EQ(pane->at(1, c).background, red) << c;
    EXPECT_NE(pane->text(1).find(report::title), std::string::npos) << pane->text(1);
    const std::vector<std::string> end = {
        report::moving + "NET 299999",
        report::skipping + "CALLER 300000",
        report::writing_callers,
        report::sorting,
        report::writing_netcalls,
        report::done,
        "",
        contact,
        "STATUS=0",  // where the prompt comes: below the closing line
    };
    for (std::size_t i = 0; i < end.size(); ++i) {
        const int row = 20 - static_cast<int>(end.size()) + 1 + static_cast<int>(i);
        EXPECT_EQ(stripped(pane->text(row)), stripped(end[i])) << "row " << row;
    }
#endif
}

TEST_F(TerminalRun, SigtermLeavesTheTerminalUsableAndEndsTheRunAsTheSignalAsks) {
#if !defined(QUENDRIL_SYSCALL_RECORDER)
    GTEST_SKIP() << "the run is stopped mid-split by the system-call recorder (Linux)";
#else
    const ScratchBoard board(long_caller_log(), "");
    const std::string pid_file = board.file("pid");
    TmuxSession session(run_line_noting_pid(board.path(), pid_file, stopped_mid_split()));
    ASSERT_TRUE(session.started());
    const int pid = wait_until_stopped_mid_split(pid_file);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);  // waits until the run goes on
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(session.wait_until_done());
    const auto pane = session.capture();
    ASSERT_TRUE(pane.has_value());
    EXPECT_TRUE(pane->cursor_visible);
    EXPECT_EQ(pane->find_row(report::done), 0) << "the run was to end before its end";
    // The shell saw the signal's end (128 + 15), and writes in the terminal's own colours
    // below the report.
    const int status = pane->find_row("STATUS=143");
    ASSERT_GT(status, 2);
    EXPECT_NE(pane->text(status - 2).find(report::moving), std::string::npos);
    for (int c = 1; c <= 10; ++c) {
        EXPECT_EQ(pane->at(status, c).foreground, -1) << c;
        EXPECT_EQ(pane->at(status, c).background, -1) << c;
    }
#endif
}

TEST_F(TerminalRun, FatalReportWaitsForAKeyAndEndsOnOne) {
#if !defined(QUENDRIL_SYSCALL_RECORDER)
    GTEST_SKIP() << "the report comes from a close that the system-call recorder fails (Linux)";
#else
    // CALLERS.LST is empty, and its close at the end fails, as on a failing disk.
    const ScratchBoard board("", "");
    const std::string pid_file = board.file("pid");
    Recording recording;
    recording.fail = "close CALLERS.LST 2 5";  // EIO
    TmuxSession session(run_line_noting_pid(board.path(), pid_file, recorded_words(recording)));
    ASSERT_TRUE(session.started());
    const int pid = wait_for_pid(pid_file);
    ASSERT_GT(pid, 0);
    // The run stands in the key wait: it asks for a key and does not end without one.
    ASSERT_TRUE(wait_until_blocked_in(pid, {SYS_poll, SYS_ppoll})) << "the run ended by itself";
    int prompt = 0;
    for (int i = 0; i < 30000 && prompt == 0; ++i) {
        const auto pane = session.capture();
        ASSERT_TRUE(pane.has_value());
        prompt = pane->find_row("Hit any key to return to system");
        if (prompt == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (prompt > 0) {
            EXPECT_EQ(pane->text(prompt - 1).rfind("Device I/O error in line 0 of module", 0), 0u)
                << pane->text(prompt - 1);
            EXPECT_EQ(pane->find_row_containing("STATUS="), 0);
        }
    }
    ASSERT_GT(prompt, 0) << "the pane never showed the prompt";
    ASSERT_TRUE(session.send_keys("x"));
    ASSERT_TRUE(session.wait_until_done()) << "the key did not end the wait";
    const auto pane = session.capture();
    ASSERT_TRUE(pane.has_value());
    EXPECT_GT(pane->find_row_containing("STATUS=0"), prompt - 1);
#endif
}

TEST_F(TerminalRun, TooSmallATerminalGetsTheReportsLinesOneBelowTheOther) {
    const DemoBoard board;
    const auto pane = run_in_tmux(run_line(board.path()), 60, 9);
    ASSERT_TRUE(pane.has_value());
    const std::vector<std::string> end = {report::writing_netcalls, report::done, "", contact,
                                          "PROMPT$"};
    for (std::size_t i = 0; i < end.size(); ++i) {
        const int row = 9 - static_cast<int>(end.size()) + 1 + static_cast<int>(i);
        // From column 1 and without colour: the plain lines, not a screen.
        EXPECT_EQ(trimmed(pane->text(row)), end[i]) << "row " << row;
        for (int c = 1; c <= 60; ++c) EXPECT_EQ(pane->at(row, c).background, -1) << row;
    }
}

// A kept call whose echo holds bytes above 0x7F and below 0x20 (ESC among them), for the
// terminal to draw, never to obey.
const std::string glyph_echo = "A\x01\x1B\x7F\x80\x9B\xB3\xE1\xFEZ";

TEST(TerminalCharset, EachChoiceDrawsTheLogsBytesAndNeverSendsOneAsAControl) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string drawn;
    };
    const std::string utf8 =
        "A\u263A\u2190\u2302\u00C7\u00A2\u2502\u00DF\u25A0Z";  // the code page's glyphs
    const std::string raw = "Ao<.\x80\x9B\xB3\xE1\xFEZ";       // the bytes, controls replaced
    const std::string ascii = "Ao<.Cc|B#Z";
    const Case cases[] = {
        {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}}, utf8},
        {{{"TERM", "xterm"}, {"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, ascii},
        {{{"TERM", "xterm"}}, ascii},
        {{{"TERM", "ansi"}, {"LC_ALL", "C.UTF-8"}}, raw},
        {{{"TERM", "syncterm"}}, raw},
        {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"QUENDRIL_CHARSET", "cp437"}}, raw},
        {{{"TERM", "ansi-bbs"}, {"QUENDRIL_CHARSET", "ascii"}}, ascii},
        {{{"TERM", "pcansi"}, {"QUENDRIL_CHARSET", "utf8"}}, utf8},
    };
    for (const Case& c : cases) {
        std::string described;
        for (const auto& [name, value] : c.environment) described += name + "=" + value + " ";
        SCOPED_TRACE(described);
        const ScratchBoard board(lines_of({call(1, glyph_echo, "Town")}), "");
        ProgramOptions options;
        options.environment = c.environment;
        const ProgramRun run = run_on_terminal(board.path(), options);
        EXPECT_EQ(run.exit_status, 0);
        // The kept call's echo, in yellow after "  Skipping ".
        EXPECT_NE(run.output.find(report::skipping + "\x1b[0;93;40m" + c.drawn), std::string::npos);
        for (const char byte : run.output) {
            const auto b = static_cast<unsigned char>(byte);
            const bool sent_by_the_painter = b == 0x1B || b == '\r' || b == '\n';
            EXPECT_FALSE((b < 0x20 && !sent_by_the_painter) || b == 0x7F) << int(b);
        }
        EXPECT_TRUE(board.callers() == padded(call(1, glyph_echo, "Town")) + crlf);
    }
}

// TERM=dumb on a terminal gets the report's lines, not the painted screen, and a log's bytes in
// them are drawn as the painter draws them: a screen clear, a clipboard write, a title and a
// backspace reach the terminal as glyphs; a bell still rings, and takes no column.
TEST(TerminalCharset, ADumbTerminalIsShownTheLogsControlsAndObeysNone) {
    const std::vector<std::string> echoes = {"A\x1b[2JZ", "B\x1b]52;c;QUFB\x07Z",
                                             "C\x1b]0;owned\x1b\\Z", "D\x08\x08Z"};
    const std::vector<std::string> drawn = {"A\u2190[2JZ", "B\u2190]52;c;QUFB\aZ",
                                            "C\u2190]0;owned\u2190\\Z", "D\u25D8\u25D8Z"};
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        calls.push_back(call(static_cast<int>(i + 1), echoes[i], "Town"));
    }
    const ScratchBoard board(lines_of(calls), "");
    ProgramOptions options;
    options.environment = {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}};
    const ProgramRun run = run_on_terminal(board.path(), options);
    EXPECT_EQ(run.exit_status, 0);
    for (const std::string& glyphs : drawn) {
        EXPECT_NE(run.output.find(report::skipping + glyphs), std::string::npos) << glyphs;
    }
    int bells = 0;
    for (const char byte : run.output) {
        const auto b = static_cast<unsigned char>(byte);
        if (b == 0x07) ++bells;
        EXPECT_FALSE((b < 0x20 && b != '\r' && b != '\n' && b != 0x07) || b == 0x7F) << int(b);
    }
    EXPECT_EQ(bells, 1);  // the log's one BEL
}

// Redirected output carries the bytes as they are, whatever the terminal type or the locale
// say; an explicit QUENDRIL_CHARSET (the units set utf8 for the journal) gives the glyphs in it.
TEST(TerminalCharset, RedirectedOutputIsTheBytesUnlessACharsetIsAsked) {
    const ScratchBoard plain_board(lines_of({call(1, glyph_echo, "Town")}), "");
    const ProgramRun plain = run_program(plain_board.path());
    EXPECT_NE(plain.output.find(report::skipping + glyph_echo + crlf), std::string::npos);
    for (const auto& environment : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"TERM", "ansi"}},
             {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}},
             {{"LANG", "C.UTF-8"}},
             {{"QUENDRIL_CHARSET", "bogus"}, {"LC_ALL", "C.UTF-8"}}}) {
        const ScratchBoard board(lines_of({call(1, glyph_echo, "Town")}), "");
        ProgramOptions options;
        options.environment = environment;
        EXPECT_TRUE(run_program(board.path(), options).output == plain.output)
            << environment[0].first;
    }
    const std::string echo_before = report::skipping + glyph_echo + crlf;
    struct Case {
        std::string asked;
        std::string drawn;
    };
    const Case cases[] = {
        {"utf8", "A\u263A\u2190\u2302\u00C7\u00A2\u2502\u00DF\u25A0Z"},
        {"UTF8", "A\u263A\u2190\u2302\u00C7\u00A2\u2502\u00DF\u25A0Z"},
        {"ascii", "Ao<.Cc|B#Z"},
        {"cp437", "Ao<.\x80\x9B\xB3\xE1\xFEZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const ScratchBoard board(lines_of({call(1, glyph_echo, "Town")}), "");
        ProgramOptions options;
        options.environment = {{"QUENDRIL_CHARSET", c.asked}, {"TERM", "ansi"}};
        std::string expected = plain.output;
        expected.replace(expected.find(echo_before), echo_before.size(),
                         report::skipping + c.drawn + crlf);
        EXPECT_TRUE(run_program(board.path(), options).output == expected);
    }
}

}  // namespace
}  // namespace quendril::testing
