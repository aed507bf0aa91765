/*
 * Takes one run from the title bar to its end step, handing the screen actions and the board
 * phases to a shared Steps object. The result of a phase decides what follows: a false or a
 * RunEnded returns at once without the closing lines, while other split outcomes still reach them.
 * Only Continue also brings the ordering and the "Done!" line. The texts, the console and the
 * error flag in RunState carry what one step leaves for the next, so the order of the steps
 * matters.
 */
#include "run/run_sequence.hpp"

#include "board/board_hold.hpp"
#include "board/board_user.hpp"
#include "board/caller_split.hpp"
#include "board/netcall_order.hpp"
#include "board/paths_record.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"
#include "frame/steps.hpp"

namespace quendril {

// Half the length rounds down: 80 characters start at column 1, 79 at column 2 and 10 at column
// 36. From 82 characters on the result is 0 or less, which is no column.
int centre_column(int length) {
    return 41 - length / 2;
}

namespace {

void draw_title(Steps& steps, RunState& s) {
    steps.step(Step::Version, [&] { assign_text(s.version_text, QUENDRIL_VERSION); });
    steps.step(Step::ScreenColour, [&] { set_colour(s.console, 7, 0); });
    steps.step(Step::ClearScreen, [&] { clear_screen(s.console); });
    steps.step(Step::TitleColour, [&] { set_colour(s.console, 15, 4); });
    s.error_flag = 0;  // Step::ClearErrorFlag
    arm_error_trap(s);
    steps.step(Step::TitleBar, [&] { print_line(s.console, blank_run(80).view()); });
    steps.step(Step::TitleText, [&] {
        assign_text(s.message_text, join_text(join_text("QUENDRIL ", s.version_text),
                                              " ORBIK Net Call Sorter by Ostrel."));
    });
    // The column is measured from message_text, so the title must be assigned before this step and
    // printed before anything else reuses that text.
    steps.step(Step::TitlePlace,
               [&] { place_cursor(s.console, 1, centre_column(text_length(s.message_text))); });
    steps.step(Step::TitleLine, [&] { print_line(s.console, s.message_text.view()); });
    steps.step(Step::ReportColour, [&] { set_colour(s.console, 15, 0); });
    steps.step(Step::PrintRegion, [&] { set_print_region(s.console, 3, 24); });
}

void close_the_run(Steps& steps, RunState& s) {
    steps.step(Step::ClosingBlank, [&] { print_line(s.console, ""); });
    steps.step(Step::ClosingColour, [&] { set_colour(s.console, 9, 0); });
    steps.step(Step::CommentsText, [&] {
        assign_text(s.message_text,
                    join_text(join_text("Please send comments to ", s.contact_address), "."));
    });
    steps.step(Step::CommentsPlace,
               [&] { place_cursor(s.console, centre_column(text_length(s.message_text))); });
    steps.step(Step::CommentsLine, [&] { print_line(s.console, s.message_text.view()); });
    steps.step(Step::FinalColour, [&] { set_colour(s.console, 7, 0); });
    steps.step(Step::CloseAll, [&] {
        if (s.channels != nullptr) close_channels(*s.channels);
    });
    end_run(s, RunEnd::Done, Step::End);
}

}  // namespace

void run_sequence(RunState& s) {
    Steps steps(s);
    draw_title(steps, s);
    if (!take_main_directory_owner(steps)) return;
    if (!read_paths_record(steps)) return;
    BoardHold hold;
    const BoardTaken board = take_board(steps, hold);
    if (board == BoardTaken::RunEnded) return;
    const SplitOutcome split = split_caller_log(steps, board == BoardTaken::Held ? &hold : nullptr);
    if (split == SplitOutcome::RunEnded) return;
    end_error_phase(s, Step::CloseAppendedNetCalls);
    // A split that ended early without ending the run skips the ordering but is still closed
    // properly.
    if (split == SplitOutcome::Continue) order_net_calls(steps);
    s.background.clear();
    // Both logs are settled: a run that waits for this board need not wait for the closing.
    release_board(s);
    if (split == SplitOutcome::Continue)
        steps.step(Step::DoneLine, [&] { print_line(s.console, "Done!"); });
    close_the_run(steps, s);
}

}  // namespace quendril
