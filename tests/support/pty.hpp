#pragma once
// Runs the built program on a pseudo-terminal, as in a person's terminal, and keeps every byte
// it sends there: for what a terminal is sent, where a pane shows only what it made of it.

#include <string>

#include "support/run_program.hpp"

namespace quendril::testing {

// Runs the program in `directory` with a new pseudo-terminal of the given size as its
// controlling terminal, standard input and standard output (output taken as sent: no CR added
// before LF), and waits for it to end. The environment is built as run_program builds it.
ProgramRun run_on_terminal(const std::string& directory, const ProgramOptions& options = {},
                           int rows = 25, int columns = 80);

}  // namespace quendril::testing
