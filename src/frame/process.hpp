#pragma once
// The frame around the run: process start, the normal end and the fatal report.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/options.hpp"
#include "frame/run_ends.hpp"
#include "frame/run_state.hpp"

namespace quendril {

// Shields the run from the break key and lost terminals, keeps the command tail, tests standard
// input and output for being terminals and sets up the console's output target and device: a
// file or pipe gets the stream's bytes as they are, or in the charset QUENDRIL_CHARSET names
// when it names one.
void start_process(RunState& state, const std::vector<std::string>& arguments);

// Lets the run's board go, when it holds one (its logs are settled: nothing more is written to
// them); does nothing otherwise. end_run and fatal_report do it before any key wait.
void release_board(RunState& state);

// The normal end at the given step (20, 23, 30 or 93): no failure goes to the trap any more;
// the phase's unprinted error lines are told; every open channel is closed with its data
// written (a failure gives its own fatal report, and on a terminal the operator is asked for a
// key once all are closed); the console's last frame is shown with the cursor where the
// model's cursor stands; the run log's line is added, and standard error gets the reasons of
// an end that was not done or nothing-to-do (end_reasons, after the key) and the notices. The
// caller then ends with exit_status.
void end_run(RunState& state, int step);

// The report of a failure the trap cannot take, written to standard output as bytes; then the
// files are closed, the run log's line added, a key is awaited when standard input and output
// are both terminals, the reasons and the notices are written, and the process ends with
// exit_status.
[[noreturn]] void fatal_report(RunState& state, int number, int step);

// A failure before the run could begin (its state not made or not set up; state may be null):
// the fatal report of step 1 on standard output, the run log's line (the board being the
// working directory; none for a dry run), its reason and the settings' notices. Gives the exit
// status.
int end_before_the_run(const RunState* state, bool dry_run, const Settings& settings, int number);

// The dry run's last line, with the run's figures: "Dry run: nothing written (12 calls would
// move, 40 lines stay, 3 blank lines dropped, 1,200 net calls sorted)."
std::string dry_run_line(const RunFigures& figures);

// The dry run's line as the report prints it: wrapped between words into lines of at most 80
// characters.
std::vector<std::string> dry_run_lines(const RunFigures& figures);

// The text in lines of at most width characters, broken at its blanks (a word longer than
// width stands alone on its line, whole).
std::vector<std::string> wrapped_at_words(std::string_view text, std::size_t width);

// The process's exit status for the run's end: 0 for every end, unless strict_exit asks for
// the end's own status (end_kind's strict_status): status_board_busy for a board busy with
// another run, status_board_held for one refused or unusable, status_invalid_path for the
// invalid-path end, status_errors for a fatal report or any other end after error lines, 0 for
// the rest.
int exit_status(const RunState& state);

// "1,200": the figure with a comma between each group of three digits.
std::string grouped_figure(long value);

// The report's bytes for a failure in the given step: line end, text, position, line end.
std::string fatal_report_text(int number, int step);

}  // namespace quendril
