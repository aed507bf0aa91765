/*
 * Turns the argument list into a CommandLine and checks three environment settings, handing back
 * plain values and keeping no state between calls. The arguments are read in three passes: first
 * for help or version, then for the flags that must hold even on a refused line, last for
 * everything else, where the first wrong argument ends the reading. A bad argument thus stops the
 * run, while a bad setting only adds a notice and is ignored. Both kinds of message pass the
 * user's text through printable.
 */
#include "frame/options.hpp"

#include "console/devices.hpp"
#include "platform/environment.hpp"

namespace quendril {

namespace {

// Plain ASCII ranges, whatever the locale. A byte of a UTF-8 letter is no letter here, so
// "-\xC3\xA9" stays a word of the tail.
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A dash and a letter, or two dashes and a letter: the shape of an option. Whatever follows
// the letter, the argument is meant as an option ("-n1", "--dry-run=yes"), so one that is not
// exactly a known option is refused rather than taken as a word of the tail. "-", "--", "---",
// "-5" and "-/x" do not have the shape.
bool looks_like_option(const std::string& argument) {
    // For "--x" the second character is a dash, so this test fails and the next one decides.
    if (argument.size() >= 2 && argument[0] == '-' && is_letter(argument[1])) return true;
    return argument.size() >= 3 && argument.compare(0, 2, "--") == 0 && is_letter(argument[2]);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; the
        // cast keeps UTF-8 text from being escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        shown += "\\x";
        // High half first: 0x1B gives 1 and then 11, the digit B, so the text shown is \x1B.
        shown += hex[byte >> 4];
        shown += hex[byte & 15];
    }
    return shown;
}

CommandLine read_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (const std::string& argument : arguments) {
        // This pass does not skip the values of --board and --user, so "--board --help" shows the
        // help too.
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (argument == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
    }
    // Also on a line that is refused: what was meant as a dry run or a check writes nothing.
    for (auto at = arguments.begin(); at != arguments.end(); ++at) {
        if (*at == "--dry-run" || *at == "-n") line.dry_run = true;
        if (*at == "--check") line.check = true;
        // Steps over the value, so that in "--board -n" the -n is a directory and not a dry run.
        // The test for the end keeps the loop's own ++at from going past it.
        if ((*at == "--board" || *at == "--user") && at + 1 != arguments.end()) ++at;
    }
    // Changes the line in place and returns a copy of it, so dry_run and check from the pass above
    // stay set. The argument is kept raw in refused; a caller that puts it into why has to make it
    // printable first.
    const auto refuse = [&line](const std::string& argument, std::string why) {
        line.action = CommandLine::Action::Refuse;
        line.refused = argument;
        line.refusal = "quendril: " + std::move(why) + " (quendril --help lists the options)";
        return line;
    };
    for (auto at = arguments.begin(); at != arguments.end(); ++at) {
        const std::string& argument = *at;
        // Options match exactly: "--NONUMSORT" falls through to looks_like_option and is refused.
        if (argument == "--nonumsort") {
            line.no_sort = true;
        } else if (argument == "--strict-exit") {
            line.strict_exit = true;
        } else if (argument == "--dry-run" || argument == "-n" || argument == "--check") {
            // Seen above.
        } else if (argument == "--board") {
            // An empty board means not given yet. That holds because an empty value is refused
            // just below.
            if (!line.board.empty()) return refuse(argument, "'--board' is given twice");
            // The end is tested first, since at[1] may be read only when another argument follows.
            if (at + 1 == arguments.end() || at[1].empty()) {
                return refuse(argument, "'--board' needs the board's directory after it");
            }
            // Moves on to the value, so the loop does not read it again as an option or a word.
            line.board = *++at;
        } else if (argument == "--user") {
            if (!line.user.empty()) return refuse(argument, "'--user' is given twice");
            if (at + 1 == arguments.end() || at[1].empty()) {
                return refuse(argument, "'--user' needs USER or USER:GROUP after it");
            }
            // Kept as one string; USER and GROUP are not split here.
            line.user = *++at;
        } else if (looks_like_option(argument)) {
            return refuse(argument, "unknown option '" + printable(argument) + "'");
        } else {
            // /NONUMSORT lands here as an ordinary word and does not set no_sort.
            line.tail.push_back(argument);
        }
    }
    // The check runs nothing, so there is nothing for a dry run to show.
    if (line.check && line.dry_run) {
        // Comes after the loop, so a wrong argument is named first: "--check -n --bogus" is
        // refused for --bogus.
        return refuse("--check", "'--check' and '--dry-run' do not go together");
    }
    return line;
}

// The tests hold this text to at most 80 characters a line and look in it for each setting that
// they find the sources reading, so a new setting needs its entry here, in the manual page and in
// the README.
const char* usage_text() {
    return "Usage: quendril [--dry-run] [--nonumsort] [--strict-exit] [--board DIR]\n"
           "                [--user USER[:GROUP]] [/NONUMSORT] [WORD...]\n"
           "       quendril --check [--nonumsort] [--board DIR] [--user USER[:GROUP]]\n"
           "                [/NONUMSORT] [WORD...]\n"
           "\n"
           "Run from the board's main directory (the one holding SYSPATHS.CFG), or name it\n"
           "with --board. Moves every net call (a line holding \"@\") from CALLERS.LST to the\n"
           "end of NETCALLS.LST, drops empty lines, writes CALLERS.LST anew with the other\n"
           "calls, then sorts NETCALLS.LST by the number each line holds from its third\n"
           "character on.\n"
           "\n"
           "  /NONUMSORT      leave NETCALLS.LST in the order the calls were appended\n"
           "                  (any letter case, anywhere in the command line)\n"
           "  --nonumsort     the same, as one argument in lower case\n"
           "  -n, --dry-run   show the whole run's report, but write nothing: every change\n"
           "                  goes to a copy of the board held in memory\n"
           "  --check         change nothing: tell, one line each, what a run here would\n"
           "                  find (paths, owners, the busy mark, the logs, the terminal)\n"
           "                  and whether it could go ahead (exit status 0, else 1, 3, 4\n"
           "                  or 75, as --strict-exit gives them)\n"
           "  --strict-exit   exit status 1 after errors, 3 for a refused or unusable\n"
           "                  board, 4 for an invalid path, 75 for a board busy with\n"
           "                  another run (try again later); without it 0 for every run\n"
           "  --board DIR     run as if started in DIR\n"
           "  --user USER[:GROUP]\n"
           "                  a run as root acts as USER (with USER's groups, or GROUP and\n"
           "                  USER's other groups): for a board that more than one user can\n"
           "                  change; without it, a run as root acts as root only where\n"
           "                  nobody else can change the board, else as the one user who can\n"
           "  -h, --help, /?  show this text and exit\n"
           "  --version       show the version and exit\n"
           "\n"
           "An argument that starts with a dash and a letter, or two dashes and a letter,\n"
           "and is none of these is refused (exit status 2); any other is a word of the\n"
           "board's command tail.\n"
           "\n"
           "Environment:\n"
           "  QUENDRIL_DRIVE_<L>=DIR  DOS drive L: is the host directory DIR (C: is / when\n"
           "                          no drive is mapped)\n"
           "  QUENDRIL_LOG=FILE       add one line to FILE at the end of every run\n"
           "  QUENDRIL_USER=USER[:GROUP]  as --user, where the option is not given\n"
           "  QUENDRIL_BUSY_WAIT=SECS wait up to SECS (0 to 86400; 30) for another run\n"
           "  QUENDRIL_CHARSET=SET    utf8, cp437 or ascii: the glyphs sent to a terminal,\n"
           "                          and to a file or pipe (else the bytes as they are)\n"
           "  QUENDRIL_STRICT_EXIT=1  the same as --strict-exit\n"
           "  NO_COLOR                when not empty: no colour (the title bar in reverse)\n"
           "  COLORTERM               truecolor or 24bit: the board's exact colours\n"
           "  TERM                    dumb: plain lines; ansi, ansi-bbs, pcansi, syncterm:\n"
           "                          the code page's own bytes\n"
           "  LC_ALL, LC_CTYPE, LANG  the first one set names UTF-8: glyphs in UTF-8\n"
           "\n"
           "The manual page: quendril(1).\n";
}

std::optional<int> busy_wait_setting(std::string_view text) {
    // Only digits, and at most five, reach std::stoi, so it can neither throw nor overflow: 99999
    // is the largest. It would itself take a sign or leading blanks, which are turned away here.
    // "00030" gives 30, but "000030" is too long.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int seconds = std::stoi(std::string(text));
    // 86400 passes and 86401 does not.
    if (seconds > longest_busy_wait_seconds) return std::nullopt;
    return seconds;
}

Settings read_settings() {
    Settings settings;
    // Adds to the notices, so several bad settings give one line each, in the order they are
    // looked at.
    const auto ignored = [&settings](const char* name, const std::string& value, const char* what) {
        settings.notices += std::string("quendril: ") + name + "=" + printable(value) +
                            " is ignored: " + what + "\n";
    };
    const std::string strict = environment_value("QUENDRIL_STRICT_EXIT");
    // Nothing but "1" turns it on; "01" or "yes" leaves it off and draws the notice below.
    settings.strict_exit = strict == "1";
    if (!strict.empty() && !settings.strict_exit) {
        ignored("QUENDRIL_STRICT_EXIT", strict,
                "only 1 is taken; the exit status is as without it");
    }
    const std::string charset = environment_value("QUENDRIL_CHARSET");
    // Only checked: Settings has no field for the charset, and start_process reads the variable
    // again.
    if (!charset.empty() && !charset_named(charset)) {
        ignored("QUENDRIL_CHARSET", charset, "it takes utf8, cp437 or ascii");
    }
    const std::string wait = environment_value("QUENDRIL_BUSY_WAIT");
    // Asks whether there is a value, not whether it is nonzero, so a wait of 0 is accepted without
    // a notice.
    if (!wait.empty() && !busy_wait_setting(wait)) {
        // The figures are written out here and in the usage text; a change to
        // default_busy_wait_seconds or longest_busy_wait_seconds has to be made in both as well.
        ignored("QUENDRIL_BUSY_WAIT", wait, "it takes 0 to 86400 whole seconds; the wait is 30");
    }
    return settings;
}

}  // namespace quendril
