#pragma once
// The frame around the run: process start, the normal end and the fatal report.

#include <string>
#include <vector>

#include "frame/run_state.hpp"

namespace quendril {

// Shields the run from the break key and lost terminals, keeps the command tail, tests standard
// input and output for being terminals and sets up the console's output target and device.
void start_process(RunState& state, const std::vector<std::string>& arguments);

// Lets the run's board go, when it holds one (its logs are settled: nothing more is written to
// them); does nothing otherwise. end_run and fatal_report do it before any key wait.
void release_board(RunState& state);

// The normal end at the given step (20, 30 or 93): no failure goes to the trap any more; every
// open channel is closed with its data written (a failure gives its own fatal report, and on a
// terminal the operator is asked for a key once all are closed); the console's last frame is
// shown with the cursor where the model's cursor stands. The caller then ends with status 0.
void end_run(RunState& state, int step);

// The report of a failure the trap cannot take, written to standard output as bytes; then the
// files are closed, a key is awaited when standard input and output are both terminals, and the
// process ends with exit status 0.
[[noreturn]] void fatal_report(RunState& state, int number, int step);

// The dry run's last line, with the run's figures: "Dry run: nothing written (12 calls would
// move, 40 lines stay, 3 blank lines dropped, 1,200 net calls sorted)."
std::string dry_run_line(const RunFigures& figures);

// The report's bytes for a failure in the given step: line end, text, position, line end.
std::string fatal_report_text(int number, int step);

}  // namespace quendril
