#include "frame/options.hpp"

#include <algorithm>

namespace quendril {

namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// --word (letters, with dashes between them) or -x (a dash and letters): the shape of an
// option. A lone "-" or "--", "-5" or "-/x" are words of the tail.
bool looks_like_option(const std::string& argument) {
    if (argument.size() >= 3 && argument.compare(0, 2, "--") == 0) {
        if (!is_letter(argument[2])) return false;
        return std::all_of(argument.begin() + 2, argument.end(),
                           [](char c) { return is_letter(c) || c == '-'; });
    }
    if (argument.size() >= 2 && argument[0] == '-') {
        return std::all_of(argument.begin() + 1, argument.end(), is_letter);
    }
    return false;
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
    for (const std::string& argument : arguments) {
        if (argument == "--nonumsort") {
            line.no_sort = true;
        } else if (argument == "--dry-run" || argument == "-n") {
            line.dry_run = true;
        } else if (looks_like_option(argument)) {
            line.action = CommandLine::Action::Refuse;
            line.refused = argument;
            return line;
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

}  // namespace quendril
