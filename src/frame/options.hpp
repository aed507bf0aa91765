#pragma once
// The process's command line: the few options of a Unix tool, and the board's command tail.

#include <string>
#include <vector>

namespace quendril {

struct CommandLine {
    enum class Action {
        Run,      // a run (or a dry run)
        Help,     // show the usage and run nothing
        Version,  // show the version and run nothing
        Refuse,   // an option the program does not know: say so and run nothing
    };
    Action action = Action::Run;
    bool dry_run = false;           // --dry-run, -n
    bool no_sort = false;           // --nonumsort: as /NONUMSORT in the tail
    std::string refused;            // the first unknown option, for Refuse
    std::vector<std::string> tail;  // the arguments that are not options, in their order
};

// Reads the arguments. --help, -h, /? and --version anywhere win, in the order given; then any
// other argument of the form --word or -x (a dash and letters) that is not known is refused.
// Every other argument is a word of the board's command tail, as the board's own event lines
// pass them.
CommandLine read_command_line(const std::vector<std::string>& arguments);

// The usage text that --help shows.
const char* usage_text();

}  // namespace quendril
