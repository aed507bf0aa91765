#include "frame/options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_text.hpp"

namespace quendril::testing {
namespace {

std::string bracketed(const std::vector<std::string>& words) {
    std::string shown;
    for (const std::string& word : words) shown += "[" + word + "]";
    return shown;
}

// What a command line comes to, in one line: "help", "version", "refuse <argument>" or
// "run <tail>" with " dry", " check", " nosort", " strict" and " board=<dir>" as they apply.
std::string outcome(const CommandLine& line) {
    const std::string quiet =
        std::string(line.dry_run ? " dry" : "") + (line.check ? " check" : "");
    switch (line.action) {
        case CommandLine::Action::Help:
            return "help";
        case CommandLine::Action::Version:
            return "version";
        case CommandLine::Action::Refuse:
            return "refuse " + line.refused + quiet;
        case CommandLine::Action::Run:
            break;
    }
    return "run " + bracketed(line.tail) + quiet + (line.no_sort ? " nosort" : "") +
           (line.strict_exit ? " strict" : "") + (line.board.empty() ? "" : " board=" + line.board);
}

// Every shape an argument can take, and what the command line makes of it.
TEST(CommandLine, EveryShapeOfArgument) {
    struct Case {
        std::vector<std::string> arguments;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{}, "run "},
        {{"--help"}, "help"},
        {{"x", "-h", "--bogus"}, "help"},
        {{"--bogus", "/?"}, "help"},
        {{"--version", "--help"}, "version"},
        {{"--dry-run"}, "run  dry"},
        {{"-n", "NODE1"}, "run [NODE1] dry"},
        {{"--nonumsort"}, "run  nosort"},
        {{"NODE1", "--strict-exit"}, "run [NODE1] strict"},
        {{"--strict-exit", "--check"}, "run  check strict"},
        {{"--strict-exit=1"}, "refuse --strict-exit=1"},
        {{"--STRICT-EXIT"}, "refuse --STRICT-EXIT"},
        {{"/NONUMSORT", "/?x"}, "run [/NONUMSORT][/?x]"},
        // Not the shape of an option: words of the tail.
        {{"-", "--", "---", "-5", "--5", "-/x", "-\xC3\xA9", "x-y"},
         "run [-][--][---][-5][--5][-/x][-\xC3\xA9][x-y]"},
        // The shape of an option, but not exactly one: refused, whatever follows the letter.
        {{"-n1"}, "refuse -n1"},
        {{"-n "}, "refuse -n "},
        {{"-n."}, "refuse -n."},
        {{"--dry_run"}, "refuse --dry_run"},
        {{"--dry-run=yes"}, "refuse --dry-run=yes"},
        {{"--dry-run="}, "refuse --dry-run="},
        {{"-dry-run"}, "refuse -dry-run"},
        {{"--version=1"}, "refuse --version=1"},
        {{"-x-y"}, "refuse -x-y"},
        {{"-nh"}, "refuse -nh"},
        {{"--NONUMSORT"}, "refuse --NONUMSORT"},
        {{"---", "--x", "--y"}, "refuse --x"},
        // A refused line that asks for a dry run still says so: it writes no run log line.
        {{"--board=/srv/bbs", "-n"}, "refuse --board=/srv/bbs dry"},
        // --board takes the next argument, whatever it is.
        {{"--board", "/srv/bbs", "NODE1"}, "run [NODE1] board=/srv/bbs"},
        {{"--board", "-n"}, "run  board=-n"},
        {{"--board"}, "refuse --board"},
        {{"--board", ""}, "refuse --board"},
        {{"--board", "a", "--board", "b"}, "refuse --board"},
        {{"-x\x1b]0;owned\x07"}, "refuse -x\x1b]0;owned\x07"},
        // The check takes the tail and --board as a run does; a dry run has nothing to show
        // of it. A refused line that asks for a check writes no run log line either.
        {{"--check"}, "run  check"},
        {{"NODE1", "--check", "--nonumsort", "--board", "/srv/bbs"},
         "run [NODE1] check nosort board=/srv/bbs"},
        {{"--check", "--check"}, "run  check"},
        {{"--check", "-n"}, "refuse --check dry check"},
        {{"--dry-run", "--check"}, "refuse --check dry check"},
        {{"--check", "--bogus"}, "refuse --bogus check"},
        {{"--check=yes"}, "refuse --check=yes"},
        {{"--board", "--check"}, "run  board=--check"},
        {{"--check", "--help"}, "help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(bracketed(c.arguments));
        const CommandLine line = read_command_line(c.arguments);
        EXPECT_EQ(outcome(line), c.outcome);
        if (line.action == CommandLine::Action::Refuse) {
            EXPECT_NE(line.refusal.find(printable(line.refused)), std::string::npos)
                << line.refusal;
            // The line on standard error cannot work the terminal.
            for (const char byte : line.refusal) {
                EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F)
                    << line.refusal;
            }
        }
    }
}

// The settings of the environment that the program's own sources read.
std::set<std::string> settings_read() {
    const std::regex read(
        R"re(environment_value\("([A-Z_]+)"\)|"(QUENDRIL_DRIVE_|LC_[A-Z]+|LANG)")re");
    std::set<std::string> names;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(QUENDRIL_SOURCE_DIR) + "/src")) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".cpp") || name.ends_with("_test.cpp")) continue;
        const std::string text = source_file(entry.path());
        for (std::sregex_iterator at(text.begin(), text.end(), read), end; at != end; ++at) {
            names.insert((*at)[1].matched ? (*at)[1].str() : (*at)[2].str());
        }
    }
    return names;
}

// --help, the man page's ENVIRONMENT and the README name every setting the program reads.
TEST(Usage, NamesEverySettingTheProgramReadsAndTheManPage) {
    const std::set<std::string> names = settings_read();
    EXPECT_GE(names.size(), 11u);
    const std::string usage = usage_text();
    const std::string page = source_file(std::string(QUENDRIL_SOURCE_DIR) + "/quendril.1");
    const std::string environment = man_section(page, "ENVIRONMENT");
    const std::string readme = source_file(std::string(QUENDRIL_SOURCE_DIR) + "/README.md");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(usage.find(name), std::string::npos);
        EXPECT_NE(environment.find(name), std::string::npos);
        EXPECT_NE(readme.find(name), std::string::npos);
    }
    EXPECT_NE(usage.find("quendril(1)"), std::string::npos);
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    for (const char* section :
         {"OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO", "BUGS"}) {
        EXPECT_NE(man_section(page, section), "") << section;
    }
    const std::string exit_status = man_section(page, "EXIT STATUS");
    EXPECT_NE(exit_status.find("QUENDRIL_STRICT_EXIT"), std::string::npos);
    EXPECT_NE(exit_status.find("\n.B 2\n"), std::string::npos) << exit_status;
}

}  // namespace
}  // namespace quendril::testing
