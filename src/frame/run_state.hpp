#pragma once
// The run-wide values: alive from the first step of the run to its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/console_device.hpp"
#include "errors/run_error.hpp"
#include "console/screen.hpp"
#include "platform/work_threads.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

class ChannelRegistry;
struct BoardLook;

enum class TrapState { NotInForce, InForce, Handling, Ended };

// How a run ended.
enum class RunEnd {
    Running,
    Done,                  // the closing line after "Done!" (Step::End)
    StoppedBeforeRewrite,  // the split stopped on an error: the closing line without "Done!"
    NothingToDo,           // CALLERS.LST empty (Step::NothingToDoEnd)
    InvalidPath,           // no data path (Step::InvalidPathEnd)
    BoardBusy,             // another run held the board: nothing touched
    BoardRefused,          // a lock file or recovery record not of ours: nothing touched
    BoardUnusable,         // the lock file or a record could not be made, read or settled
    FatalReport,           // a failure the trap could not take
};

// A failure of a run, for the run log and for what standard error tells: why, on which file,
// doing what.
struct FirstFailure {
    FirstFailure(int number_of = 0, int host_error_of = 0, std::string file_of = {},
                 Operation operation_of = Operation::None, std::string detail_of = {})
        : number(number_of),
          host_error(host_error_of),
          file(std::move(file_of)),
          operation(operation_of),
          detail(std::move(detail_of)) {}

    int number;          // the error number; 0 while the run has met none
    int host_error;      // the host's errno value behind it; 0 when the program refused
    std::string file;    // the file it was on; empty when not known
    Operation operation = Operation::None;  // what was being done to the file
    std::string detail;   // more in words (a line's number and length, who holds a file)
};

// Failures kept for standard error besides the first: a few, each of another file or reason.
inline constexpr std::size_t most_failures_told = 3;

// What a run did, counted as it goes; the report itself never shows these.
struct RunFigures {
    long calls_moved = 0;       // lines holding "@" that the scan handed to NETCALLS.LST
    long lines_kept = 0;        // lines the scan kept for CALLERS.LST
    long blank_lines = 0;       // empty lines the scan dropped
    long net_calls_sorted = 0;  // lines the ordering wrote back sorted
    long error_lines = 0;       // "Error!  Contact Author." lines, the unprinted ones included
    RunEnd end = RunEnd::Running;
    int fatal_error = 0;  // the error number of a fatal report
    FirstFailure first_failure;
    // The next failures that are not the first one's again (another file, another reason), up
    // to most_failures_told in all.
    std::vector<FirstFailure> later_failures;
};

// The error lines of the phase under way: a phase prints its first ones, and counts the rest
// for one line at its end.
struct PhaseErrors {
    long printed = 0;
    long unprinted = 0;
    int foreground = 0;  // the colours in force at the last unprinted one
    int background = 0;
};

// What standard error tells of a run besides its failures, gathered as it goes.
struct RunAccount {
    std::string busy_board;    // the data directory of a board another run held; "" when none
    std::string board_holder;  // who held it, as its busy mark says ("pid@host"); "" when unsaid
    int busy_wait = 0;         // the seconds the run waited for it
    bool paths_record_made = false;  // SYSPATHS.CFG was missing and its opening made it empty
    // Lines held back for after the report: a line told while the report is painted on the
    // terminal that standard error shows would land in the middle of the painting.
    std::string after_report;
};

struct RunState {
    ConsoleState console;
    std::unique_ptr<ConsoleDevice> device;  // shows the console; null in model-only tests
    ChannelRegistry* channels = nullptr;
    SlotTable slots;

    std::int16_t error_flag = 0;
    TrapState trap = TrapState::NotInForce;
    RunFigures figures;
    PhaseErrors phase_errors;
    // Set while the run holds its board: lets the board go (once the logs are settled).
    std::function<void()> board_release;

    Text version_text;
    Text message_text;
    Text contact_address;
    Text callers_name;
    Text netcalls_name;
    std::string command_line;  // the raw command tail: the process's arguments joined by blanks

    // The threads the ordering may spread its work over; 0: as many as the processors and the
    // log's size make worth it.
    int work_threads = 0;
    // Whether the ordering writes a large log whose lines are in order already as it reads it,
    // without holding it (the tests compare it with the other way).
    bool rewrite_in_order = true;
    // Whether the split finds the lines of a large caller log in pieces on threads (the tests
    // compare it with the scan line by line).
    bool scan_in_pieces = true;
    // What the split leaves known of NETCALLS.LST for the ordering: the file, from its first
    // byte to `end`, holds only the run's moved lines, `lines` of them, each filled out, ended
    // by CR LF and with a key that does not go below the one before (end -1: nothing known).
    struct KnownNetCalls {
        std::int64_t end = -1;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        long lines = 0;
    };
    KnownNetCalls known_net_calls;
    // Whether the ordering takes a log so known as it is without reading it back (the tests
    // compare it with the reading).
    bool trust_known_net_calls = true;
    // Work on threads of their own that the run waits for before its end (the closes of
    // replaced logs, which let go of their cached pages).
    std::vector<std::unique_ptr<BackgroundWork>> background;

    // --board's directory as an absolute path, "" for a run started in its main directory; the
    // identity the operator named (--user or QUENDRIL_USER), "" for none; and what the run has
    // seen of whom its board's parts belong to, for its next look.
    std::string board_path;
    std::string named_user;
    std::shared_ptr<BoardLook> board_look;

    // The run works on a copy-on-write view of the board: nothing on the disk changes, and the
    // report ends with a line that says so.
    bool dry_run = false;

    // QUENDRIL_STRICT_EXIT=1: the exit status says how the run ended.
    bool strict_exit = false;
    // Lines for standard error once the run is over: the settings it had to ignore.
    std::string notices;
    RunAccount account;

    bool input_is_terminal = false;
    bool output_is_terminal = false;
    int report_fd = 1;  // where the fatal report goes: standard output
};

}  // namespace quendril
