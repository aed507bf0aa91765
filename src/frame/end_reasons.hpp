#pragma once
// Why a run ended as it did, told on standard error after the report, where the operator of a
// failed run looks first: one line for each reason, and the way to see more.

#include <string>
#include <string_view>

#include "frame/run_state.hpp"

namespace quendril {

// The lines for standard error after a run's report, each ended by a line feed: first those
// held back while the report was painted (account.after_report); then, unless the run ended
// well (done, nothing-to-do), one line for each reason, each naming the end in words and as the
// run log's end= word: each failure kept (its reason, what was being done to which file, and
// its detail), the board another run held (who, and how long the run waited), the SYSPATHS.CFG
// the run made (and what to put in it); and last the setup check, run in main_directory, as
// the way to see more. "" when there is nothing to tell.
std::string reason_lines(const RunFigures& figures, const RunAccount& account, bool dry_run,
                         std::string_view main_directory);

// The same for the run's own state, its main directory being the working directory.
std::string reason_lines(const RunState& state);

// Tells a line (with its line end) on standard error now, or holds it back for after the
// report when the report is being painted on the terminal that standard error shows.
void tell_while_running(RunState& state, const std::string& line);

// A board another run holds, as the wait for it begins: who holds it and how long the run
// waits, told by tell_while_running; and kept for the line of a run that ends busy.
void tell_board_busy(RunState& state, const std::string& board, const std::string& holder,
                     int wait_seconds);

}  // namespace quendril
