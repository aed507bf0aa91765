/*
 * Takes the data path out of one SYSPATHS.CFG record and builds from it the two log names kept in
 * the run's state. The file is opened, read and closed before the path is tested. An empty path
 * ends the run, with both names left unset here.
 */
#include "board/paths_record.hpp"

#include <span>

#include "board/board_files.hpp"
#include "board/log_failures.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"

namespace quendril {

// The tail brings its own backslash, as none is added here: "c:\board  " with "\CALLERS.LST" gives
// "C:\BOARD\CALLERS.LST".
Text log_name(const Text& data_path, std::string_view tail) {
    return join_text(upper_case(trim_right(data_path)), Text(tail));
}

bool read_paths_record(Steps& steps) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    PathsRecord record;

    steps.step(13, [&] { print_line(s.console, "Opening SYSPATHS.CFG..."); });
    const Text name = "SYSPATHS.CFG";
    steps.step(14, [&] {
        about_log(files, name, Operation::Open, [&] {
            open_channel(files, name, paths_channel, ChannelMode::Record, PathsRecord::length);
        });
        // A missing one is made, empty: the operator is told so after an invalid path.
        s.account.paths_record_made = channel_made_file(files, paths_channel);
    });
    steps.step(15, [&] {
        about_log(files, name, Operation::Read,
                  [&] { read_record(files, paths_channel, std::span<char>(record.bytes)); });
    });
    // Closing comes before the test, so the early return below needs no close of its own.
    steps.step(16, [&] { close_channels(files, {paths_channel}); });
    // The record starts as zeros, so one that nothing was read into ends the run here too.
    if (steps.test(17, [&] { return first_code(fetch_fixed(record.data_path())) == 0; })) {
        steps.step(18, [&] {
            print_line(s.console,
                       "Invalid pathspec!  Is this program running from your main ORBIK "
                       "directory?");
        });
        steps.step(19, [&] { set_colour(s.console, 7, 0); });
        end_run(s, 20);
        return false;
    }
    steps.step(21, [&] {
        assign_text(s.netcalls_name, log_name(fetch_fixed(record.data_path()), "\\NETCALLS.LST"));
    });
    steps.step(22, [&] {
        assign_text(s.callers_name, log_name(fetch_fixed(record.data_path()), "\\CALLERS.LST"));
    });
    return true;
}

}  // namespace quendril
