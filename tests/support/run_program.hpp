#pragma once
// Runs the built program as an operator would: in a board directory, with its output captured.

#include <string>
#include <utility>
#include <vector>

namespace quendril::testing {

struct ProgramRun {
    int exit_status = -1;  // the status it ended with, or -1 when a signal ended it
    std::string output;    // every byte it wrote to standard output
    std::string errors;    // every byte it wrote to standard error (run_program only)
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // added to a clean set
    long file_size_limit = -1;  // RLIMIT_FSIZE for the run, in bytes; -1 for none
    int user = -1;  // the user and group id to run as (the tests must run as root); -1 for ours
    // start_program: standard error to this file; empty for the test's own standard error.
    std::string errors_file;
    // run_on_terminal and TerminalProgram: standard error to the terminal too, as in a shell.
    bool errors_on_terminal = false;
};

// Runs the program in `directory` with standard input from /dev/null and standard output and
// standard error to files, and waits for it to end.
ProgramRun run_program(const std::string& directory, const ProgramOptions& options = {});

// Starts the program like run_program without waiting; returns its process id.
int start_program(const std::string& directory, const std::string& output_file,
                  const ProgramOptions& options = {});

// Starts the program with standard output the write end of a new pipe; output_fd receives the
// read end (the caller closes it). Returns its process id.
int start_program_piped(const std::string& directory, int& output_fd,
                        const ProgramOptions& options = {});

// Waits for a program that start_program started to end: the status it ended with, or -1 when
// kill_program (or a signal) ended it.
int wait_for_program(int pid);

// Whether a program that start_program started has not ended yet.
bool program_running(int pid);

// Ends a program that start_program started at once, as kill -9 does.
void kill_program(int pid);

}  // namespace quendril::testing
