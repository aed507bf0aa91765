#include "frame/options.hpp"

#include "console/devices.hpp"
#include "platform/environment.hpp"

namespace quendril {

namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A dash and a letter, or two dashes and a letter: the shape of an option. Whatever follows
// the letter, the argument is meant as an option ("-n1", "--dry-run=yes"), so one that is not
// exactly a known option is refused rather than taken as a word of the tail. "-", "--", "---",
// "-5" and "-/x" do not have the shape.
bool looks_like_option(const std::string& argument) {
    if (argument.size() >= 2 && argument[0] == '-' && is_letter(argument[1])) return true;
    return argument.size() >= 3 && argument.compare(0, 2, "--") == 0 && is_letter(argument[2]);
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (argument == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
    }
    // Also on a line that is refused: what was meant as a dry run writes nothing.
    for (auto at = arguments.begin(); at != arguments.end(); ++at) {
        if (*at == "--dry-run" || *at == "-n") line.dry_run = true;
        if (*at == "--board" && at + 1 != arguments.end()) ++at;
    }
    const auto refuse = [&line](const std::string& argument, std::string why) {
        line.action = CommandLine::Action::Refuse;
        line.refused = argument;
        line.refusal = "quendril: " + std::move(why) + " (quendril --help lists the options)";
        return line;
    };
    for (auto at = arguments.begin(); at != arguments.end(); ++at) {
        const std::string& argument = *at;
        if (argument == "--nonumsort") {
            line.no_sort = true;
        } else if (argument == "--dry-run" || argument == "-n") {
            // Seen above.
        } else if (argument == "--board") {
            if (!line.board.empty()) return refuse(argument, "'--board' is given twice");
            if (at + 1 == arguments.end() || at[1].empty()) {
                return refuse(argument, "'--board' needs the board's directory after it");
            }
            line.board = *++at;
        } else if (looks_like_option(argument)) {
            return refuse(argument, "unknown option '" + argument + "'");
        } else {
            line.tail.push_back(argument);
        }
    }
    return line;
}

const char* usage_text() {
    return "Usage: quendril [--dry-run] [--nonumsort] [/NONUMSORT]\n"
           "\n"
           "Run from the board's main directory (the one holding SYSPATHS.CFG). Moves every\n"
           "net call (a line holding \"@\") from CALLERS.LST to the end of NETCALLS.LST, drops\n"
           "empty lines, writes CALLERS.LST anew with the other calls, then sorts NETCALLS.LST\n"
           "by the number each line holds from its third character on.\n"
           "\n"
           "  /NONUMSORT     leave NETCALLS.LST in the order the calls were appended\n"
           "                 (any letter case, anywhere in the command line)\n"
           "  --nonumsort    the same, as one argument in lower case\n"
           "  -n, --dry-run  show the whole run's report, but write nothing: every change\n"
           "                 goes to a copy of the board held in memory\n"
           "  -h, --help, /? show this text and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Any other argument that starts with a dash and a letter is refused (exit status 2).\n"
           "Drives: QUENDRIL_DRIVE_<L>=<dir> maps DOS drive L: to a host directory\n"
           "(without any mapping, C: is /). NO_COLOR drops colour. Exit status is 0 for every\n"
           "run, errors included.\n";
}

std::optional<int> busy_wait_setting(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int seconds = std::stoi(std::string(text));
    if (seconds > longest_busy_wait_seconds) return std::nullopt;
    return seconds;
}

Settings read_settings() {
    Settings settings;
    const auto ignored = [&settings](const char* name, const std::string& value,
                                     const char* what) {
        settings.notices += std::string("quendril: ") + name + "=" + value + " is ignored: " +
                            what + "\n";
    };
    const std::string strict = environment_value("QUENDRIL_STRICT_EXIT");
    settings.strict_exit = strict == "1";
    if (!strict.empty() && !settings.strict_exit) {
        ignored("QUENDRIL_STRICT_EXIT", strict, "only 1 asks for the exit status of each end");
    }
    const std::string charset = environment_value("QUENDRIL_CHARSET");
    if (!charset.empty() && !charset_named(charset)) {
        ignored("QUENDRIL_CHARSET", charset, "it takes utf8, cp437 or ascii");
    }
    const std::string wait = environment_value("QUENDRIL_BUSY_WAIT");
    if (!wait.empty() && !busy_wait_setting(wait)) {
        ignored("QUENDRIL_BUSY_WAIT", wait,
                "it takes whole seconds from 0 to 86400; a busy board is waited for 30 seconds");
    }
    return settings;
}

}  // namespace quendril
