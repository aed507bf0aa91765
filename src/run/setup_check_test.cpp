/*
 * Feeds hand-built check lines, with no board on the disk, to check_verdict and then the same
 * lines to check_text, so the verdict and the printed output are held to one expected sentence.
 */
#include "run/setup_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/process.hpp"

namespace quendril::testing {
namespace {

// The first finding, in the order a run would meet them, decides the verdict and the status;
// facts never do, and the rest are only counted.
TEST(CheckVerdict, TheFirstFindingDecides) {
    const CheckLine fact{"board: free", 0, ""};
    const CheckLine busy{"board: busy", status_board_held, "the board is busy"};
    // The text and the reason differ, so a verdict built from the wrong field fails.
    const CheckLine long_line{"CALLERS.LST line 2: ...", status_errors, "line 2 is too long"};
    const CheckLine no_paths{"SYSPATHS.CFG: missing", status_invalid_path, "no SYSPATHS.CFG"};
    struct Case {
        std::vector<CheckLine> lines;
        std::string verdict;
        // A plain number, which also pins the values of the status constants: 1, 3 and 4 here.
        int status;
    };
    // In the last case three findings give "2 more": the deciding one and the fact are not
    // counted.
    const std::vector<Case> cases = {
        {{}, "a run could go ahead", 0},
        {{fact, fact}, "a run could go ahead", 0},
        {{fact, busy, fact}, "a run could not go ahead: the board is busy", 3},
        {{no_paths}, "a run could not go ahead: no SYSPATHS.CFG", 4},
        {{fact, long_line, busy},
         "a run could not go ahead: line 2 is too long (and 1 more finding above)",
         1},
        {{busy, long_line, fact, long_line},
         "a run could not go ahead: the board is busy (and 2 more findings above)",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        const CheckVerdict verdict = check_verdict(c.lines);
        EXPECT_EQ(verdict.line, c.verdict);
        EXPECT_EQ(verdict.status, c.status);
        const std::string text = check_text(c.lines);
        // Compares only the tail: a 20-character verdict and its line feed are the last 21 bytes.
        EXPECT_EQ(text.substr(text.size() - c.verdict.size() - 1), c.verdict + "\n");
    }
}

}  // namespace
}  // namespace quendril::testing
