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

int centre_column(int length) {
    return 41 - length / 2;
}

namespace {

void draw_title(Steps& steps, RunState& s) {
    steps.step(1, [&] { assign_text(s.version_text, QUENDRIL_VERSION); });
    steps.step(2, [&] { set_colour(s.console, 7, 0); });
    steps.step(3, [&] { clear_screen(s.console); });
    steps.step(4, [&] { set_colour(s.console, 15, 4); });
    s.error_flag = 0;   // step 5
    arm_error_trap(s);  // step 6
    steps.step(7, [&] { print_line(s.console, blank_run(80).view()); });
    steps.step(8, [&] {
        assign_text(s.message_text, join_text(join_text("QUENDRIL ", s.version_text),
                                              " ORBIK Net Call Sorter by Ostrel."));
    });
    steps.step(9, [&] { place_cursor(s.console, 1, centre_column(text_length(s.message_text))); });
    steps.step(10, [&] { print_line(s.console, s.message_text.view()); });
    steps.step(11, [&] { set_colour(s.console, 15, 0); });
    steps.step(12, [&] { set_print_region(s.console, 3, 24); });
}

void close_the_run(Steps& steps, RunState& s) {
    steps.step(86, [&] { print_line(s.console, ""); });
    steps.step(87, [&] { set_colour(s.console, 9, 0); });
    steps.step(88, [&] {
        assign_text(s.message_text,
                    join_text(join_text("Please send comments to ", s.contact_address), "."));
    });
    steps.step(89, [&] { place_cursor(s.console, centre_column(text_length(s.message_text))); });
    steps.step(90, [&] { print_line(s.console, s.message_text.view()); });
    steps.step(91, [&] { set_colour(s.console, 7, 0); });
    steps.step(92, [&] {
        if (s.channels != nullptr) close_channels(*s.channels);
    });
    end_run(s, 93);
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
    end_error_phase(s, 63);
    if (split == SplitOutcome::Continue) order_net_calls(steps);
    s.background.clear();
    // Both logs are settled: a run that waits for this board need not wait for the closing.
    release_board(s);
    if (split == SplitOutcome::Continue) steps.step(85, [&] { print_line(s.console, "Done!"); });
    close_the_run(steps, s);
}

}  // namespace quendril
