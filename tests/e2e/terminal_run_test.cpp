// Whole runs of the built program inside a real terminal (tmux): what a person sees, cell by
// cell, colours included.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/board.hpp"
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

// The shell line that runs the program in a board and then shows a prompt where the shell
// would. A handler (not an ignore) for SIGINT keeps the shell itself alive when Ctrl-C is typed.
// Keys typed after the program has ended are ignored, so that the pane stays to be captured.
std::string run_line(const std::string& board) {
    return "trap : INT; cd " + shell_quote(board) + " && " + shell_quote(QUENDRIL_BINARY) +
           "; trap '' INT; printf 'PROMPT$'";
}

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

class TerminalRun : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_P(TerminalRun, DemoBoardAsAPersonSeesIt) {
    const int rows = GetParam();
    const DemoBoard board;
    const auto pane = run_in_tmux(run_line(board.path()), 80, rows);
    ASSERT_TRUE(pane.has_value());
    expect_title_bar(*pane);

    // The report is longer than the print region, so it has scrolled inside rows 3 to 24.
    const int moving = pane->find_row(report::moving + "ORBIKNET HUB EAST");
    ASSERT_GT(moving, 0);
    EXPECT_EQ(pane->at(moving, 3).foreground, white);
    EXPECT_EQ(pane->at(moving, 12).foreground, light_cyan);
    EXPECT_EQ(pane->at(moving, 12).background, black);
    const int skipping = pane->find_row(report::skipping + "ODA KRISTIANSEN");
    ASSERT_GT(skipping, 0);
    EXPECT_EQ(pane->at(skipping, 12).foreground, yellow);
    EXPECT_GT(pane->find_row(report::skipping_blank), 0);

    // A closing line of more than 80 characters starts at column 1 or before it: no centring
    // left to check, and the row below would not be the one asserted.
    const int contact_column = 41 - static_cast<int>(contact.size()) / 2;
    ASSERT_GE(contact_column, 1) << "the contact address is too long for this test";
    const int closing =
        pane->find_row(std::string(static_cast<std::size_t>(contact_column - 1), ' ') + contact);
    ASSERT_EQ(closing, 23);
    EXPECT_EQ(pane->at(closing, contact_column).foreground, light_blue);
    EXPECT_EQ(trimmed(pane->text(closing - 1)), "");
    EXPECT_EQ(trimmed(pane->text(closing - 2)), report::done);
    // The cursor stood below the closing line, so the prompt comes there.
    EXPECT_EQ(trimmed(pane->text(24)), "PROMPT$");
    if (rows == 25) {
        EXPECT_EQ(trimmed(pane->text(25)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalRun, ::testing::Values(25, 24));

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
    std::vector<std::string> callers;
    std::string kept, moved;
    constexpr int total = 600000;
    for (int i = 1; i <= total; ++i) {
        const bool net = i % 1500 != 0;  // 400 kept calls: under the cap
        callers.push_back(caller(i, net));
        if (!net) kept += padded(callers.back()) + crlf;
    }
    const ScratchBoard board(lines_of(callers), "");
    // The program notes when it ends, so the test can tell that a Ctrl-C came while it ran.
    const std::string ended = board.file("ended");
    TmuxSession session("trap : INT; cd " + shell_quote(board.path()) + " && " +
                        shell_quote(QUENDRIL_BINARY) + "; date +%s%N > " + shell_quote(ended) +
                        "; trap '' INT");
    ASSERT_TRUE(session.started());
    long long first_key = 0;
    for (int i = 0; i < 10; ++i) {
        usleep(20000);
        ASSERT_TRUE(session.send_keys("\x03"));
        if (i == 0) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            first_key = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        }
    }
    ASSERT_TRUE(session.wait_until_done());
    ASSERT_LT(first_key, std::stoll(read_file(ended))) << "the run ended before the first Ctrl-C";
    const auto pane = session.capture();
    ASSERT_TRUE(pane.has_value());
    EXPECT_GT(pane->find_row(report::done), 0);
    EXPECT_TRUE(board.callers() == kept);
    // Every net call is in NETCALLS.LST, in order (their keys grow with the line number).
    const std::string netcalls = board.netcalls();
    EXPECT_EQ(netcalls.size(), 97u * (total - total / 1500));
    EXPECT_EQ(netcalls.substr(0, 95), padded(caller(1, true)));
}

}  // namespace
}  // namespace quendril::testing
