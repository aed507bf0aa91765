// quendril: moves the net calls of an ORBIK caller log and sorts the net-call log.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"
#include "platform/file_system.hpp"
#include "platform/terminal.hpp"
#include "run/run_sequence.hpp"

namespace {

constexpr const char* usage_text =
    "Usage: quendril [/NONUMSORT]\n"
    "\n"
    "Run from the board's main directory (the one holding SYSPATHS.CFG). Moves every\n"
    "net call (a line holding \"@\") from CALLERS.LST to the end of NETCALLS.LST, drops\n"
    "empty lines, writes CALLERS.LST anew with the other calls, then sorts NETCALLS.LST\n"
    "by the number each line holds from its third character on.\n"
    "\n"
    "  /NONUMSORT     leave NETCALLS.LST in the order the calls were appended\n"
    "                 (any letter case, anywhere in the command line)\n"
    "  -h, --help, /? show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Drives: QUENDRIL_DRIVE_<L>=<dir> maps DOS drive L: to a host directory\n"
    "(without any mapping, C: is /). NO_COLOR drops colour. Exit status is always 0.\n";

bool asks_for(const std::vector<std::string>& arguments, std::initializer_list<const char*> words) {
    if (arguments.size() != 1) return false;
    for (const char* word : words) {
        if (arguments[0] == word) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quendril;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (asks_for(arguments, {"--help", "-h", "/?"})) {
        write_all(1, usage_text);
        return 0;
    }
    if (asks_for(arguments, {"--version"})) {
        write_all(1, "quendril " QUENDRIL_VERSION "\n");
        return 0;
    }
    // What cannot be set up before the run begins ends with the report of the store that
    // failed (7, "Out of memory"), as any start-up failure does: never with a crash.
    try {
        ChannelRegistry files(host_file_system(), drive_table_from_environment());
        auto state = std::make_unique<RunState>();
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
