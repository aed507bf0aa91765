// quendril: moves the net calls of an ORBIK caller log and sorts the net-call log.

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "board/board_user.hpp"
#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "frame/run_log.hpp"
#include "platform/copy_on_write_file_system.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/host_paths.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "run/run_sequence.hpp"
#include "run/setup_check.hpp"

namespace {

using namespace quendril;

// A path as given, made absolute against the working directory when it is relative.
std::string absolute_path(const std::string& path) {
    if (is_absolute_path(path)) return path;
    std::string here;
    if (host_file_system().current_directory(here) != 0) return path;
    return join_path(here, path);
}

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
int check_here(const Settings& settings, const std::vector<std::string>& arguments,
               const std::string& board_path, const std::string& named_user) {
    ignore_run_signals();
    int status = status_errors;
    try {
        ChannelRegistry files(host_file_system(), drive_table_from_environment());
        const std::vector<CheckLine> lines =
            check_setup(files, join_arguments(arguments), board_path, named_user, true);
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
    // Whom a run as root acts as, where the operator names it: a name that names nobody runs
    // nothing, as a refused option does.
    const std::string named_user =
        line.user.empty() ? environment_value("QUENDRIL_USER") : line.user;
    if (Identity identity; !named_user.empty()) {
        std::string why;
        if (!named_identity(named_user, identity, why)) {
            const std::string argument =
                line.user.empty() ? "QUENDRIL_USER=" + named_user : "--user";
            return refuse(line, "quendril: " + printable(argument) + ": " + why,
                          writes_no_log(line) ? "" : write_refused_option_log(argument));
        }
    }
    // The board's directory as the walk to it is looked at later: from the root.
    std::string board_path;
    if (!line.board.empty()) board_path = absolute_path(line.board);
    // Run as if started in the board's directory: everything after this is the same.
    if (!line.board.empty()) {
        if (const int error = change_directory(line.board); error != 0) {
            return refuse(line,
                          "quendril: cannot enter the board directory '" + printable(line.board) +
                              "': " + std::generic_category().message(error),
                          writes_no_log(line) ? "" : write_refused_board_log(line.board, error));
        }
    }
    Settings settings = read_settings();
    if (line.strict_exit) settings.strict_exit = true;
    std::vector<std::string> arguments = line.tail;
    if (line.no_sort) arguments.emplace_back("/NONUMSORT");
    if (line.check) return check_here(settings, arguments, board_path, named_user);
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
        state->board_path = board_path;
        state->named_user = named_user;
        state->board_look = std::make_shared<BoardLook>();
        state->board_look->main_is_working_directory = true;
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
