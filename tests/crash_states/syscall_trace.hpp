#pragma once
// Runs of the built program with the system-call recorder preloaded (Linux): the calls that
// reached files, in order, with their results; a run stopped where a rule says, so that a test
// decides an instant by what the run has done; a call made to fail; a clock that only sleeps
// move.

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace quendril::testing {

// One call the program made, as the recorder wrote it.
struct TraceEvent {
    long long sequence = 0;
    // open, create (an open that made the file), read, write, fsync, truncate, close, chmod,
    // rename, unlink, mkdir, link, symlink, sleep
    std::string call;
    long long result = 0;  // the call's result, or minus its errno
    int fd = -1;
    long long offset = -1;  // where a write or read went; a truncate's length; a sleep's ns
    long long count = -1;   // the bytes asked for; the sleeps' total ns after a sleep
    int flags = 0;          // an open's flags
    unsigned mode = 0;      // an open's creation mode; a chmod's mode
    char kind = '-';        // the file: f regular, d directory, o other, - not known
    std::uint64_t device = 0, inode = 0;
    std::string path;   // the file (absolute), or a rename's source
    std::string path2;  // a rename's target
    std::string data;   // a write's bytes, when the trace holds them

    bool succeeded() const { return result >= 0; }
};

// What the recorder is asked to do in a run (see tests/crash_states/recorder/).
struct Recording {
    std::string trace_file;  // empty: no trace
    bool data = false;       // the bytes of every write in the trace
    std::string stop;        // "before|after <call> <name> <n>", several separated by ';'
    std::string fail;        // "<call> <name> <n> <errno>", several separated by ';'
    std::string cut;         // "write <name> <n> <bytes>": that write writes at most <bytes>
    bool virtual_clock = false;
    long clock_scale = 1;  // with the virtual clock: how far a sleep moves it, times its length
};

// The options with the recorder preloaded as asked.
ProgramOptions recorded(ProgramOptions options, const Recording& recording);

// The events of a trace file, in the order the calls ended.
std::vector<TraceEvent> read_trace(const std::string& file);

// Runs the program in directory with the recorder writing a trace with the bytes of every
// write, and gives the trace.
std::vector<TraceEvent> traced_run(const std::string& directory, ProgramOptions options = {},
                                   ProgramRun* run = nullptr);

// Waits until a program that start_program started stops (true) or ends (false).
bool wait_until_stopped(int pid);

// Lets a stopped program go on.
void continue_program(int pid);

// The state letter of any process in /proc ('T' stopped, 'S' asleep, 'Z' ended); '?' when
// there is none.
char process_state_letter(int pid);

// The number of the system call a process is blocked in, or -1 when it runs or is not there.
long blocked_in_system_call(int pid);

// Waits until `pid` (not a child of ours) is in state `state`; false when it has gone first.
bool wait_for_process_state(int pid, char state);

// Waits until `pid` is blocked in one of the system calls `numbers` with `first_argument` (-1:
// any); false when it has ended first.
bool wait_until_blocked_in(int pid, const std::vector<long>& numbers, long first_argument = -1);

}  // namespace quendril::testing
