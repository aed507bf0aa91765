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
// with <how> one of done, stopped-before-rewrite, nothing-to-do, invalid-path, board-busy,
// board-refused, or fatal followed by report="<the fatal report's text>". A value holding a blank,
// a quote, a backslash or a control byte is written in double quotes, with \" \\ and \xHH inside.
std::string run_log_line(std::string_view timestamp, std::string_view board,
                         const RunFigures& figures, std::string_view fatal_text);

// The board directory for the log: the host directory of the caller log once the run has its
// name, else the working directory where the run looked for SYSPATHS.CFG.
std::string board_directory(const RunState& state);

// Adds the run's line to the QUENDRIL_LOG file; fatal_text is the fatal report's bytes, if
// any. Does nothing without the setting; a failure to write is dropped. Never raises.
void write_run_log(const RunState& state, std::string_view fatal_text = {});

}  // namespace quendril
