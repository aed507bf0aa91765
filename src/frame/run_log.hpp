#pragma once
// The run log: one line per run, added to the file QUENDRIL_LOG names, for runs that nobody
// watches. Without the setting nothing is written.

#include <string>
#include <string_view>

#include "frame/run_state.hpp"

namespace quendril {

// One line, ended by a line feed:
//   <local time> quendril <version> board=<dir> moved=<n> kept=<n> blank=<n> sorted=<n>
//   errors=<n> end=<how>
// with <how> one of done, done-after-errors, stopped-before-rewrite, nothing-to-do,
// callers-unreadable, invalid-path, paths-unreadable, board-busy, board-refused, board-unusable,
// or fatal followed by report="<the fatal report's text>". A run that met a failure then gives
// reason="<why>" (the host's words for its error, else the error's own text) and, when known,
// op=<what was being done: open, read, write, ...>, file=<the file it was on> and
// detail="<more in words>". A value holding a blank, a quote, a backslash or a control byte is
// written in double quotes, with \" \\ and \xHH inside.
std::string run_log_line(std::string_view timestamp, std::string_view board,
                         const RunFigures& figures, std::string_view fatal_text);

// The line of a command line refused before any run: the figures at 0 and
// end=refused-option argument=<the argument>.
std::string refused_option_line(std::string_view timestamp, std::string_view board,
                                std::string_view argument);

// The line of a --board directory that cannot be entered: board=<the directory as given>, the
// figures at 0 and end=refused-board reason="<the host's words>".
std::string refused_board_line(std::string_view timestamp, std::string_view board, int host_error);

// The words of a failure's reason: the host's text for its errno value, else the text of the
// error number.
std::string failure_reason(const FirstFailure& failure);

// The board directory for the log: the host directory of the caller log once the run has its
// name, else the working directory where the run looked for SYSPATHS.CFG.
std::string board_directory(const RunState& state);

// The working directory, as the host names it; "" when it cannot be told.
std::string working_directory();

// Opens the QUENDRIL_LOG file now, without following a link, for the run's line at its end:
// the operator's file is written with the rights the run started with. A dry run writes no
// line and opens nothing. Never raises.
void hold_run_log(const RunState& state);

// Adds the run's line to the QUENDRIL_LOG file; fatal_text is the fatal report's bytes, if
// any. Does nothing without the setting. Gives "" when the line was written or not asked for,
// else the one line (with its line end) that says on standard error that it could not be.
// Never raises.
std::string write_run_log(const RunState& state, std::string_view fatal_text = {});

// The same for a run's figures and a board directory of the caller's.
std::string write_run_log_of(std::string_view board, const RunFigures& figures,
                             std::string_view fatal_text);

// The same for a command line refused before any run: refused_option_line with the working
// directory as the board.
std::string write_refused_option_log(std::string_view argument);

// The same for a --board directory that cannot be entered: refused_board_line.
std::string write_refused_board_log(std::string_view board, int host_error);

}  // namespace quendril
