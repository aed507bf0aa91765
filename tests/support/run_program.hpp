#pragma once
// Runs the built program as an operator would: in a board directory, with its output captured.

#include <string>
#include <utility>
#include <vector>

namespace quendril::testing {

struct ProgramRun {
    int exit_status = -1;  // the status it ended with, or -1 when a signal ended it
    std::string output;    // every byte it wrote to standard output
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // added to a clean set
    long file_size_limit = -1;  // RLIMIT_FSIZE for the run, in bytes; -1 for none
};

// Runs the program in `directory` with standard input from /dev/null and standard output to a
// file, and waits for it to end.
ProgramRun run_program(const std::string& directory, const ProgramOptions& options = {});

// Starts the program like run_program without waiting; returns its process id.
int start_program(const std::string& directory, const std::string& output_file,
                  const ProgramOptions& options = {});

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A 360-byte SYSPATHS.CFG record whose data path (bytes 80 to 119) is data_path filled out
// with blanks; the other bytes are zero.
std::string paths_record(const std::string& data_path);

// A fresh copy of the demo board in a new scratch directory; the caller removes it.
std::string copy_demo_board();

// A new empty scratch directory.
std::string make_scratch_directory();
void remove_tree(const std::string& path);

}  // namespace quendril::testing
