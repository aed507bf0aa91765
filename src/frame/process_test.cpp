#include "frame/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/channels.hpp"
#include "platform/environment.hpp"
#include "platform/terminal.hpp"
#include "support/board.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace quendril::testing {
namespace {

TEST(EndRunDeathTest, ChannelWhoseWriteOutFailsIsReportedAndTheOthersStillClose) {
    TempDir dir;
    FaultyFileSystem fs;
    fs.write_byte_limit = 0;  // the disk is full
    ChannelRegistry files(fs, drives_at(dir.path()));
    RunState state;
    state.channels = &files;
    state.report_fd = 2;
    open_channel(files, "NETCALLS.LST", 2, ChannelMode::Append);
    write_line(files, 2, "a moved call");
    dir.write("OTHER.LST", "kept\r\n");
    open_channel(files, "OTHER.LST", 5, ChannelMode::Input);
    EXPECT_EXIT(
        {
            end_run(state, 93);
            // Every channel is released, the failing one too.
            std::exit(channel_open(files, 2) || channel_open(files, 5) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0),
        // The report once, then why on standard error (which the report goes to here).
        "^\r\nDisk full in line 0 of module QUENDRIL at address 0000:005D\r\n"
        "quendril: ended with the fatal report \\(end=fatal\\): No space left on device writing "
        "[^\n]*/NETCALLS\\.LST\n"
        "quendril: to see more, run: cd [^\n]* && quendril --check\n$");
}

// The child half of the next test: a fatal report from a process whose output is wherever the
// parent put it.
void fatal_child() {
    RunState state;
    start_process(state, {});
    print_line(state.console, "before the report");
    fatal_report(state, 61, 61);
}

// Redirected, the report's bytes come after the stream's, and nothing waits for a key (standard
// input is a terminal here or not; output alone decides that there is no wait). On a terminal
// the run waits for one: TerminalRun.FatalReportWaitsForAKeyAndEndsOnOne.
TEST(FatalReport, RedirectedAsksForNoKey) {
    if (!environment_value("QUENDRIL_FATAL_CHILD").empty()) fatal_child();
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) GTEST_SKIP() << "the test program cannot find itself";
    const std::string child = "QUENDRIL_FATAL_CHILD=1 " + shell_quote(self.string()) +
                              " --gtest_filter=FatalReport.RedirectedAsksForNoKey";
    const std::string report =
        "\r\nDisk full in line 0 of module QUENDRIL at address 0000:003D\r\n";
    const TempDir out;
    ASSERT_EQ(std::system((child + " < /dev/null > " + out.file("report")).c_str()), 0);
    const std::string bytes = read_file(out.file("report"));
    EXPECT_NE(bytes.find("before the report\r\n" + report), std::string::npos);
    EXPECT_EQ(bytes.find("Hit any key"), std::string::npos);
}

// Only standard input or only standard output on the terminal: the report is not asked to be
// read, so no prompt goes into a redirected report and nothing waits for a key.
TEST(FatalReport, DoesNotWaitWhenOnlyOneSideIsATerminal) {
    if (!environment_value("QUENDRIL_FATAL_CHILD").empty()) fatal_child();
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) GTEST_SKIP() << "the test program cannot find itself";
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    const std::string child = "QUENDRIL_FATAL_CHILD=1 " + shell_quote(self.string()) +
                              " --gtest_filter=FatalReport.DoesNotWaitWhenOnlyOneSideIsATerminal";
    const TempDir out;
    {
        SCOPED_TRACE("input from the terminal, the report into a file");
        const auto pane = run_in_tmux(child + " > " + shell_quote(out.file("report")));
        ASSERT_TRUE(pane.has_value()) << "the program waited for a key";
        const std::string bytes = read_file(out.file("report"));
        EXPECT_NE(bytes.find("Disk full in line 0 of module QUENDRIL"), std::string::npos);
        EXPECT_EQ(bytes.find("Hit any key"), std::string::npos);
        EXPECT_EQ(pane->find_row_containing("Hit any key"), 0);
    }
    {
        SCOPED_TRACE("input from /dev/null, the report on the terminal");
        const auto pane = run_in_tmux(child + " < /dev/null");
        ASSERT_TRUE(pane.has_value()) << "the program waited for a key";
        EXPECT_GT(pane->find_row_containing("Disk full in line 0 of module QUENDRIL"), 0);
        EXPECT_EQ(pane->find_row_containing("Hit any key"), 0);
    }
}

// TERM=dumb on a real terminal: the program sends the report's lines as a terminal too small for
// the screen gets them: the title from column 1 of its own row, the lines one below the other,
// no colour and no clearing.
TEST(ProcessStart, DumbTerminalGetsThePlainLineStream) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    const ScratchBoard board(lines_of({call(1, "KEPT", "x")}), "");
    const auto pane =
        run_in_tmux("cd " + shell_quote(board.path()) + " && printf 'BEFORE\\n' && TERM=dumb " +
                    shell_quote(QUENDRIL_BINARY) + "; printf 'AFTER'");
    ASSERT_TRUE(pane.has_value());
    EXPECT_EQ(pane->find_row("BEFORE"), 1);  // nothing cleared the screen
    const int title = pane->find_row(report::title);
    ASSERT_EQ(title, 3);  // row 2 holds the 80 blanks
    EXPECT_EQ(pane->find_row(report::opening_paths), title + 1);
    EXPECT_EQ(pane->find_row(report::skipping + "KEPT"), title + 5);
    EXPECT_EQ(pane->at(title, 1).foreground, -1);  // the terminal's own colours
    EXPECT_EQ(pane->at(title, 1).background, -1);
    EXPECT_GT(pane->find_row_containing("AFTER"), title + 5);
}

TEST(ExitStatus, EachEndHasItsOwnWhenTheSettingAsks) {
    struct Case {
        RunEnd end;
        long errors;
        int status;  // with the setting; 0 without it
    };
    const Case cases[] = {
        {RunEnd::Done, 0, 0},          {RunEnd::NothingToDo, 0, 0},
        {RunEnd::Done, 1, 1},          {RunEnd::StoppedBeforeRewrite, 2, 1},
        {RunEnd::NothingToDo, 3, 1},   {RunEnd::FatalReport, 0, 1},
        {RunEnd::BoardBusy, 0, 75},    {RunEnd::BoardRefused, 1, 3},
        {RunEnd::BoardUnusable, 1, 3}, {RunEnd::InvalidPath, 0, 4},
        {RunEnd::InvalidPath, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        RunState state;
        state.figures.end = c.end;
        state.figures.error_lines = c.errors;
        EXPECT_EQ(exit_status(state), 0);
        state.strict_exit = true;
        EXPECT_EQ(exit_status(state), c.status);
    }
}

TEST(DryRunLine, WrapsBetweenWordsAtEightyColumns) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::string seventy_eight(78, 'x');
    const std::string eighty(80, 'y');
    const std::vector<Case> cases = {
        {"", {}},
        {"one two", {"one two"}},
        {seventy_eight + " z", {seventy_eight + " z"}},  // 80 columns: one line
        {seventy_eight + "x z", {seventy_eight + "x", "z"}},
        {eighty + " z", {eighty, "z"}},
        {"a " + eighty + "y b", {"a", eighty + "y", "b"}},  // a word too long stands alone, whole
    };
    for (const Case& c : cases) EXPECT_EQ(wrapped_at_words(c.text, 80), c.lines) << c.text;
    RunFigures figures;
    figures.calls_moved = 12;
    figures.lines_kept = 40;
    figures.blank_lines = 3;
    figures.net_calls_sorted = 1200;
    EXPECT_EQ(dry_run_lines(figures),
              (std::vector<std::string>{
                  "Dry run: nothing written (12 calls would move, 40 lines stay, 3 blank lines",
                  "dropped, 1,200 net calls sorted)."}));
}

}  // namespace
}  // namespace quendril::testing
