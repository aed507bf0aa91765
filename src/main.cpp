// quendril: moves the net calls of an ORBIK caller log and sorts the net-call log.

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "frame/run_log.hpp"
#include "platform/copy_on_write_file_system.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "run/run_sequence.hpp"
#include "run/setup_check.hpp"

namespace {

using namespace quendril;

// What was meant as a dry run or a check writes no run log line, also when it is refused.
bool writes_no_log(const CommandLine& line) {
    return line.dry_run || line.check;
}

// A command line that runs nothing: its line on standard error, and the run log's line (given
// as `logged`, the notice of a line that could not be written) unless none is written.
int refuse(const CommandLine& line, const std::string& refusal, const std::string& logged) {
    write_all(2, refusal + "\n" + (writes_no_log(line) ? "" : logged));
    return status_ran_nothing;
}

// --check: what a run here would find, and whether it could go ahead; nothing is written but
// the check's lines (and the settings' notices on standard error).
int check_here(const Settings& settings, const std::vector<std::string>& arguments) {
    ignore_run_signals();
    int status = status_errors;
    try {
        ChannelRegistry files(host_file_system(), drive_table_from_environment());
        const std::vector<CheckLine> lines = check_setup(files, join_arguments(arguments));
        write_all(1, check_text(lines));
        status = check_verdict(lines).status;
    } catch (const std::exception&) {
        write_all(1, "a run could not go ahead: the check could not be finished\n");
    }
    if (!settings.notices.empty()) write_all(2, settings.notices);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::Help:
            write_all(1, usage_text());
            return 0;
        case CommandLine::Action::Version:
            write_all(1, "quendril " QUENDRIL_VERSION "\n");
            return 0;
        case CommandLine::Action::Refuse:
            return refuse(line, line.refusal,
                          writes_no_log(line) ? "" : write_refused_option_log(line.refused));
        case CommandLine::Action::Run:
            break;
    }
    // Run as if started in the board's directory: everything after this is the same.
    if (!line.board.empty()) {
        if (const int error = change_directory(line.board); error != 0) {
            return refuse(line,
                          "quendril: cannot enter the board directory '" + printable(line.board) +
                              "': " + std::generic_category().message(error),
                          writes_no_log(line) ? "" : write_refused_board_log(line.board, error));
        }
    }
    const Settings settings = read_settings();
    std::vector<std::string> arguments = line.tail;
    if (line.no_sort) arguments.emplace_back("/NONUMSORT");
    if (line.check) return check_here(settings, arguments);
    std::unique_ptr<RunState> state;
    try {
        // A dry run works on a copy-on-write view of the host's files: the same run, the same
        // report, and nothing written to the disk.
        std::unique_ptr<CopyOnWriteFileSystem> view;
        if (line.dry_run) view = std::make_unique<CopyOnWriteFileSystem>(host_file_system());
        FileSystem& file_system = view ? *view : host_file_system();
        ChannelRegistry files(file_system, drive_table_from_environment());
#if !defined(_WIN32)
        // The host's files may be closed on another thread; the dry run's view's may not.
        files.keep_replaced_files(!view);
#endif
        state = std::make_unique<RunState>();
        state->dry_run = line.dry_run;
        state->strict_exit = settings.strict_exit;
        state->notices = settings.notices;
        state->channels = &files;
        state->contact_address = Text(QUENDRIL_CONTACT_ADDRESS);
        start_process(*state, arguments);
        run_sequence(*state);
        return exit_status(*state);
    } catch (const RunError& e) {
        return end_before_the_run(state.get(), line.dry_run, settings, e.number());
    } catch (const std::exception&) {
        // What cannot be set up ends with the report of the store that failed, as any start-up
        // failure does: never with a crash.
        return end_before_the_run(state.get(), line.dry_run, settings, err::out_of_memory);
    }
}
