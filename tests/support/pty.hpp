#pragma once
// Runs the built program on a pseudo-terminal, as in a person's terminal, and keeps every byte
// it sends there: for what a terminal is sent, where a pane shows only what it made of it.

#include <termios.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/run_program.hpp"

namespace quendril::testing {

// Runs the program in `directory` with a new pseudo-terminal of the given size as its
// controlling terminal, standard input and standard output (output taken as sent: no CR added
// before LF), and waits for it to end. The environment is built as run_program builds it.
ProgramRun run_on_terminal(const std::string& directory, const ProgramOptions& options = {},
                           int rows = 25, int columns = 80);

// The same run, driven by the test while it goes on: what the terminal is sent is read as it
// comes (once reading has started), keys are typed, the size changes, the terminal hangs up.
class TerminalProgram {
  public:
    // Without `read_at_once`, nothing the program sends is read until start_reading.
    TerminalProgram(const std::string& directory, const ProgramOptions& options = {}, int rows = 25,
                    int columns = 80, bool read_at_once = true);
    ~TerminalProgram();
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    int pid() const { return pid_; }
    // Starts reading what the program sends.
    void start_reading();
    // Waits until the bytes read so far hold `text`; false when the program closed the
    // terminal first.
    bool wait_for_output(const std::string& text);
    // Types bytes at the terminal, as a person at its keyboard.
    void type(const std::string& keys);
    // Waits until typed input waits in the terminal for a reader (a whole line, while lines
    // are read whole); false when the terminal has gone.
    bool wait_for_typed_input();
    // Gives the terminal a new size; the kernel tells the program with SIGWINCH.
    void resize(int rows, int columns);
    // Closes the terminal's other side, as when the terminal window goes: the program loses
    // its terminal (SIGHUP).
    void hang_up();
    // The terminal's settings now, or as the program left them once it has ended.
    termios settings() const;
    // Reads what is left, waits for the program to end, and gives what it sent and its status.
    ProgramRun finish();

  private:
    void read_loop();

    int pid_ = -1;
    int master_ = -1;
    int slave_ = -1;  // kept open for the settings; closed once the program has ended
    int wake_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
    bool closed_ = false;
    bool finished_ = false;
    int status_ = -1;
    termios final_settings_{};
};

}  // namespace quendril::testing
