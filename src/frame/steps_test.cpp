/*
 * Runs steps that raise on purpose through Steps and checks what the trap leaves behind: the
 * console text and colours, the error flag, the figures and the next step to run. The TrapTest
 * fixture starts with a cleared screen and the trap in force, so a failure there is absorbed. The
 * fatal cases change that state first and expect the process to exit, which the test library
 * checks in a child process.
 */
#include "frame/steps.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/screen.hpp"
#include "frame/process.hpp"
#include "support/board.hpp"
#include "support/console_screen.hpp"

namespace quendril::testing {
namespace {

struct TrapTest : ::testing::Test {
    // Declared before steps, which keeps a reference to it.
    RunState state;
    Steps steps{state};
    TrapTest() {
        clear_screen(state.console);
        arm_error_trap(state);
    }
};

// The error line goes on where the cursor stands, so it shares row 1 with the text printed before
// it.
TEST_F(TrapTest, FailingStepPrintsTheErrorLineWhereItFailedInTheColoursInForce) {
    set_colour(state.console, 15, 0);
    print_text(state.console, report::moving);
    set_colour(state.console, 11, 0);
    bool ran_rest = false;
    const bool completed = steps.step(40, [&] {
        raise_error(err::illegal_function_call);
        // Must stay unreached: the raise leaves the body at once, and the trap does not go back
        // into it.
        ran_rest = true;
    });
    EXPECT_FALSE(completed);
    EXPECT_FALSE(ran_rest);
    EXPECT_EQ(state.error_flag, 1);
    EXPECT_EQ(trimmed(row_text(state.console, 1)), report::moving + report::error);
    // 0x0B is foreground 11 on background 0, the colours set last, and not the 15 of the text
    // before.
    EXPECT_EQ(state.console.cell(1, 12).attribute, 0x0B);
    // The error line ends its row, so the next output starts at the left of row 2.
    EXPECT_EQ(state.console.row, 2);
    EXPECT_EQ(state.console.column, 1);
    EXPECT_EQ(state.trap, TrapState::InForce);
}

// The first two calls fail and get the fixed answers, true for test and false for end_test. The
// other two pass on what their bodies return, and each body returns the opposite of its fixed
// answer.
TEST_F(TrapTest, FailedTestsCountAsYesAndFailedEndTestsAsNotAtTheEnd) {
    EXPECT_TRUE(steps.test(37, []() -> bool { raise_error(err::bad_file_name_or_number); }));
    EXPECT_FALSE(steps.end_test(35, []() -> bool { raise_error(err::bad_file_mode); }));
    EXPECT_FALSE(steps.test(43, [] { return false; }));
    EXPECT_TRUE(steps.end_test(69, [] { return true; }));
    EXPECT_EQ(state.error_flag, 1);
    EXPECT_EQ(trimmed(row_text(state.console, 1)), report::error);
    EXPECT_EQ(trimmed(row_text(state.console, 2)), report::error);
    // Two of the four calls failed, so two rows are filled and the third is blank.
    EXPECT_EQ(trimmed(row_text(state.console, 3)), "");
}

TEST_F(TrapTest, ScriptedLoopResumesWhereTheFailedStepWouldHaveLed) {
    // A loop shaped like the scan, with failures on demand: (step, turn).
    const std::set<std::pair<int, int>> failing = {{37, 1}, {35, 2}, {36, 3}};
    std::vector<int> ran;  // step numbers as they start; -36 when step 36 completes
    const auto run = [&](int step, int turn) {
        // Noted before the raise, so a step that fails is still listed as started.
        ran.push_back(step);
        if (failing.count({step, turn}) > 0) raise_error(err::illegal_function_call);
    };
    for (int turn = 1; turn <= 3; ++turn) {
        if (steps.end_test(35, [&] {
                run(35, turn);
                return false;
            })) {
            break;
        }
        steps.step(36, [&] {
            run(36, turn);
            // Missing from the list in turn 3, where run raises before this line.
            ran.push_back(-36);
        });
        // In turn 1 the body raises and the answer is yes, so step 38 runs. In turns 2 and 3 it
        // returns false and step 43 runs.
        if (steps.test(37, [&] {
                run(37, turn);
                return false;
            })) {
            steps.step(38, [&] { run(38, turn); });
        } else {
            steps.step(43, [&] { run(43, turn); });
        }
    }
    EXPECT_EQ(ran, (std::vector<int>{35, 36, -36, 37, 38,  // the failed test counts as yes
                                     35, 36, -36, 37, 43,  // the failed end test: not at the end
                                     35, 36, 37, 43}));    // the failed step is abandoned
    EXPECT_EQ(state.error_flag, 1);
    // One failure in each of the three turns gives three error lines, and row 4 stays blank.
    for (int row = 1; row <= 3; ++row)
        EXPECT_EQ(trimmed(row_text(state.console, row)), report::error);
    EXPECT_EQ(trimmed(row_text(state.console, 4)), "");
}

// The first failure for the run log, with all a RunError says of it; a few later ones of other
// files or reasons for standard error, and none that only follows from an earlier one.
TEST_F(TrapTest, TheFirstFailureAndAFewOthersAreKeptWithAllTheyTell) {
    steps.step(24, [] {
        raise_error(err::permission_denied, EACCES, "/b/CALLERS.LST", Operation::Open, "more");
    });
    // Same number, errno value and file as the first failure, but without its detail "more", so it
    // counts as another reason and is kept.
    steps.step(26, [] { raise_error(err::permission_denied, EACCES, "/b/CALLERS.LST"); });
    steps.step(27, [] { raise_error(err::bad_file_name_or_number); });  // no file: a consequence
    steps.step(31,
               [] { raise_error(err::disk_full, ENOSPC, "/b/NETCALLS.LST", Operation::Write); });
    // Equal in file, detail and both numbers to the failure just before, so it is dropped.
    steps.step(32,
               [] { raise_error(err::disk_full, ENOSPC, "/b/NETCALLS.LST", Operation::Write); });
    // Another file, but the first failure and two later ones are already kept, so there is no room
    // for it.
    steps.step(42, [] { raise_error(err::disk_full, ENOSPC, "/b/QUENDRIL.JNL"); });
    steps.step(43, [] { raise_error(err::disk_full, ENOSPC, "/b/OTHER"); });  // past the few
    const FirstFailure& first = state.figures.first_failure;
    EXPECT_EQ(first.number, err::permission_denied);
    EXPECT_EQ(first.host_error, EACCES);
    EXPECT_EQ(first.file, "/b/CALLERS.LST");
    EXPECT_EQ(first.operation, Operation::Open);
    EXPECT_EQ(first.detail, "more");
    std::vector<std::string> later;
    for (const FirstFailure& failure : state.figures.later_failures) {
        // An operation that was not given leaves nothing after the last blank, as in
        // "/b/CALLERS.LST 70 ".
        later.push_back(failure.file + " " + std::to_string(failure.number) + " " +
                        std::string(operation_name(failure.operation)));
    }
    EXPECT_EQ(later, (std::vector<std::string>{"/b/CALLERS.LST 70 ", "/b/NETCALLS.LST 61 write"}));
    // All seven failures are counted here; dropping repeats limits only the details that are kept.
    EXPECT_EQ(state.figures.error_lines, 7);
}

// A bad_alloc has no error number of its own, so guarded supplies err::out_of_memory before
// handing it to the trap.
TEST_F(TrapTest, RunningOutOfMemoryIsTakenLikeAnyOtherFailure) {
    EXPECT_FALSE(steps.step(50, [] { throw std::bad_alloc(); }));
    EXPECT_EQ(state.error_flag, 1);
}

// A phase prints its first thousand error lines and counts the rest; its end tells them in one
// line, and the next phase prints its own first ones.
TEST_F(TrapTest, APhasePrintsItsFirstThousandErrorLinesAndCountsTheRest) {
    // A stream keeps all the output in one string, where thousands of lines can be counted; on the
    // screen they would scroll away.
    state.console.target = OutputTarget::Stream;
    const auto failures = [&](int count) {
        for (int i = 0; i < count; ++i) {
            steps.test(76, []() -> bool { raise_error(err::overflow); });
        }
    };
    const auto lines = [&](const std::string& text) {
        std::size_t count = 0;
        // Each search starts after the last match, so no text is counted twice.
        for (std::size_t at = 0; (at = state.console.stream.find(text, at)) != std::string::npos;
             at += text.size()) {
            ++count;
        }
        return count;
    };
    // Exactly the limit: the thousandth line is still printed and none is counted.
    failures(1000);
    EXPECT_EQ(lines(error_line), 1000u);
    end_error_phase(state, 76);  // every line was printed: nothing to tell
    // The size shows that the call above added nothing, not even an empty line.
    EXPECT_EQ(state.console.stream.size(), 1000 * error_line.size());

    failures(1234);  // a new phase
    // The second phase adds 1000 printed lines to the first 1000; the other 234 are only counted.
    EXPECT_EQ(lines(error_line), 2000u);
    // Counts printed and unprinted failures alike: 1000 + 1234.
    EXPECT_EQ(state.figures.error_lines, 2234);
    EXPECT_EQ(state.error_flag, 1);
    end_error_phase(state, 76);
    EXPECT_TRUE(state.console.stream.ends_with(error_line + "234 more errors.\r\n"));

    // One past the limit, which gives the singular wording.
    failures(1001);
    end_error_phase(state, 76);
    EXPECT_TRUE(state.console.stream.ends_with(error_line + "1 more error.\r\n"));
    failures(1000 + 123456);
    end_error_phase(state, 76);
    EXPECT_TRUE(state.console.stream.ends_with(error_line + "123,456 more errors.\r\n"));
    // Four phases went past or up to the limit, each printing 1000 lines.
    EXPECT_EQ(lines(error_line), 4000u);
    EXPECT_EQ(state.figures.error_lines, 2234 + 1001 + 1000 + 123456);
}

TEST_F(TrapTest, TheCountedErrorsLineHasTheColoursOfTheErrorLines) {
    set_colour(state.console, 12, 0);
    // The first 1000 calls print and the last is counted, which stores 12 on 0 for the closing
    // line.
    for (int i = 0; i < 1001; ++i) take_failure(state, 76, err::overflow);
    set_colour(state.console, 9, 1);  // what the run goes on in
    end_error_phase(state, 76);
    // The error lines scrolled up the screen; the counted line is the newest.
    const int row = state.console.row - 1;
    EXPECT_EQ(trimmed(row_text(state.console, row)), "1 more error.");
    // 0x0C is 12 on 0, although 9 on 1 was in force when the line was asked for.
    EXPECT_EQ(state.console.cell(row, 1).attribute, 0x0C);
    EXPECT_EQ(trimmed(row_text(state.console, row - 1)), report::error);
    // The colours from before the call are back, in the attribute as well as in the two numbers.
    EXPECT_EQ(state.console.attribute, attribute_of(9, 1));
    EXPECT_EQ(state.console.foreground, 9);
    EXPECT_EQ(state.console.background, 1);
    EXPECT_EQ(state.trap, TrapState::InForce);
}

TEST(FatalReport, TextNamesTheErrorAndTheStep) {
    // The address ends in the step number as four hexadecimal digits: step 61 gives 003D and step
    // 93 gives 005D. The texts for 0x9800 and 0x9802 name no place, so their step does not show.
    struct Case {
        int number;
        int step;
        std::string text;
    } cases[] = {
        {61, 61, "\r\nDisk full in line 0 of module QUENDRIL at address 0000:003D\r\n"},
        {5, 3, "\r\nIllegal function call in line 0 of module QUENDRIL at address 0000:0003\r\n"},
        {250, 93, "\r\nUnprintable error in line 0 of module QUENDRIL at address 0000:005D\r\n"},
        {0x9000, 8,
         "\r\nString space corrupt in line 0 of module QUENDRIL at address 0000:0008\r\n"},
        {0x9800, 1, "\r\nRequires DOS 2.10 or later\r\n"},
        {0x9802, 1, "\r\nOut of memory\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(fatal_report_text(c.number, c.step), c.text);
    }
}

using FatalReportDeathTest = TrapTest;

// Uses a state of its own, because the fixture has already armed the trap in the other one. The
// test library runs suites whose names end in DeathTest before the others, and the alias gives the
// fixture such a name.
TEST_F(FatalReportDeathTest, FailureBeforeTheTrapIsInForceEndsWithTheReportAndStatusZero) {
    RunState early;
    early.report_fd = 2;  // the death test watches standard error
    Steps early_steps(early);
    EXPECT_EXIT(early_steps.step(3, [] { raise_error(err::illegal_function_call); }),
                ::testing::ExitedWithCode(0),
                "\r\nIllegal function call in line 0 of module QUENDRIL at address 0000:0003\r\n");
}

TEST_F(FatalReportDeathTest, FailureWhileTheTrapHandlesOneEndsWithTheReport) {
    state.report_fd = 2;
    // Stands for a failure that comes while an error line is being printed; step 42 shows as 002A.
    state.trap = TrapState::Handling;
    EXPECT_EXIT(take_failure(state, 42, err::disk_full), ::testing::ExitedWithCode(0),
                "Disk full in line 0 of module QUENDRIL at address 0000:002A");
}

TEST_F(FatalReportDeathTest, FailureAfterTheEndOfTheRunIsNotTrapped) {
    state.report_fd = 2;
    // After this the same kind of step that the other tests survive has to end the process.
    end_run(state, 93);
    EXPECT_EXIT(steps.step(93, [] { raise_error(err::disk_full); }), ::testing::ExitedWithCode(0),
                "Disk full in line 0 of module QUENDRIL at address 0000:005D");
}

}  // namespace
}  // namespace quendril::testing
