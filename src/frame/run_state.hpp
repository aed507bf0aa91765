#pragma once
// The run-wide values: alive from the first step of the run to its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/console_device.hpp"
#include "console/screen.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

class ChannelRegistry;

enum class TrapState { NotInForce, InForce, Handling, Ended };

// How a run ended.
enum class RunEnd {
    Running,
    Done,                  // the closing line after "Done!" (step 93)
    StoppedBeforeRewrite,  // the split stopped on an error: the closing line without "Done!"
    NothingToDo,           // step 30
    InvalidPath,           // step 20
    BoardBusy,             // another run held the board: nothing touched
    BoardRefused,          // a lock file or recovery record not of ours: nothing touched
    FatalReport,           // a failure the trap could not take
};

// What a run did, counted as it goes; the report itself never shows these.
struct RunFigures {
    long calls_moved = 0;       // lines holding "@" that the scan handed to NETCALLS.LST
    long lines_kept = 0;        // lines the scan kept for CALLERS.LST
    long blank_lines = 0;       // empty lines the scan dropped
    long net_calls_sorted = 0;  // lines the ordering wrote back sorted
    long error_lines = 0;       // "Error!  Contact Author." lines printed
    RunEnd end = RunEnd::Running;
    int fatal_error = 0;  // the error number of a fatal report
};

struct RunState {
    ConsoleState console;
    std::unique_ptr<ConsoleDevice> device;  // shows the console; null in model-only tests
    ChannelRegistry* channels = nullptr;
    SlotTable slots;

    std::int16_t error_flag = 0;
    TrapState trap = TrapState::NotInForce;
    RunFigures figures;
    // Set while the run holds its board: lets the board go (once the logs are settled).
    std::function<void()> board_release;

    Text version_text;
    Text message_text;
    Text contact_address;
    Text callers_name;
    Text netcalls_name;
    std::string command_line;  // the raw command tail: the process's arguments joined by blanks

    // The run works on a copy-on-write view of the board: nothing on the disk changes, and the
    // report ends with a line that says so.
    bool dry_run = false;

    bool input_is_terminal = false;
    bool output_is_terminal = false;
    int report_fd = 1;  // where the fatal report goes: standard output
};

}  // namespace quendril
