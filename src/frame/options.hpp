#pragma once
// The process's command line (the few options of a Unix tool, and the board's command tail)
// and the settings of the environment that a run checks before it starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendril {

struct CommandLine {
    enum class Action {
        Run,      // a run (or a dry run)
        Help,     // show the usage and run nothing
        Version,  // show the version and run nothing
        Refuse,   // an option the program does not know, or one given wrong: run nothing
    };
    Action action = Action::Run;
    bool dry_run = false;           // --dry-run, -n (anywhere, also on a refused line)
    bool check = false;             // --check (anywhere, also on a refused line)
    bool no_sort = false;           // --nonumsort: as /NONUMSORT in the tail
    bool strict_exit = false;       // --strict-exit: as QUENDRIL_STRICT_EXIT=1
    std::string board;              // --board DIR: the directory to run in; empty for none
    std::string user;               // --user USER[:GROUP]: whom a run as root acts as; or empty
    std::string refused;            // for Refuse: the argument refused
    std::string refusal;            // for Refuse: the line that says why, without its line end
    std::vector<std::string> tail;  // the arguments that are not options, in their order
};

// Reads the arguments. --help, -h, /? and --version anywhere win, in the order given. Then an
// argument that has the shape of an option (a dash and a letter, or two dashes and a letter,
// whatever follows) and is not exactly one of the options is refused, and so is --board
// without its directory or given twice (--user the same), and --check with --dry-run. Every other argument is a word
// of the board's command tail, as the board's own event lines pass them ("-", "--", "---" and "-5"
// among them).
CommandLine read_command_line(const std::vector<std::string>& arguments);

// The text as a line on standard error may show it: a byte below 0x20 or 0x7F as \xHH, so that
// an argument or a setting cannot work the terminal.
std::string printable(std::string_view text);

// The usage text that --help shows.
const char* usage_text();

inline constexpr int default_busy_wait_seconds = 30;
inline constexpr int longest_busy_wait_seconds = 24 * 60 * 60;

// The wait a QUENDRIL_BUSY_WAIT value asks for: a whole number of seconds from 0 to 86400 in
// at most five digits; none for any other value (the empty one included).
std::optional<int> busy_wait_setting(std::string_view text);

struct Settings {
    bool strict_exit = false;  // QUENDRIL_STRICT_EXIT=1
    std::string notices;       // a line, with its line end, for each setting that is ignored
};

// Reads QUENDRIL_STRICT_EXIT and looks at QUENDRIL_CHARSET and QUENDRIL_BUSY_WAIT: a value
// that is set but is not one the program takes is ignored, as it always was, and a notice
// says so.
Settings read_settings();

}  // namespace quendril
