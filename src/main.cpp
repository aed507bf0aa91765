// quendril: moves the net calls of an ORBIK caller log and sorts the net-call log.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "platform/copy_on_write_file_system.hpp"
#include "platform/file_system.hpp"
#include "platform/terminal.hpp"
#include "run/run_sequence.hpp"

int main(int argc, char** argv) {
    using namespace quendril;
    const CommandLine line = read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::Help:
            write_all(1, usage_text());
            return 0;
        case CommandLine::Action::Version:
            write_all(1, "quendril " QUENDRIL_VERSION "\n");
            return 0;
        case CommandLine::Action::Refuse:
            write_all(2, "quendril: unknown option '" + line.refused +
                             "' (quendril --help lists the options)\n");
            return 2;
        case CommandLine::Action::Run:
            break;
    }
    std::vector<std::string> arguments = line.tail;
    if (line.no_sort) arguments.emplace_back("/NONUMSORT");
    // What cannot be set up before the run begins ends with the report of the store that
    // failed (7, "Out of memory"), as any start-up failure does: never with a crash.
    try {
        // A dry run works on a copy-on-write view of the host's files: the same run, the same
        // report, and nothing written to the disk.
        std::unique_ptr<CopyOnWriteFileSystem> view;
        if (line.dry_run) view = std::make_unique<CopyOnWriteFileSystem>(host_file_system());
        FileSystem& file_system = view ? *view : host_file_system();
        ChannelRegistry files(file_system, drive_table_from_environment());
        auto state = std::make_unique<RunState>();
        state->dry_run = line.dry_run;
        state->channels = &files;
        state->contact_address = Text(QUENDRIL_CONTACT_ADDRESS);
        start_process(*state, arguments);
        run_sequence(*state);
    } catch (const RunError& e) {
        write_all(1, fatal_report_text(e.number(), 1));
    } catch (const std::exception&) {
        write_all(1, fatal_report_text(err::out_of_memory, 1));
    }
    return 0;
}
