#include "frame/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendril::testing {
namespace {

std::string bracketed(const std::vector<std::string>& words) {
    std::string shown;
    for (const std::string& word : words) shown += "[" + word + "]";
    return shown;
}

// What a command line comes to, in one line: "help", "version", "refuse <argument>" or
// "run <tail>" with " dry", " nosort" and " board=<dir>" as they apply.
std::string outcome(const CommandLine& line) {
    switch (line.action) {
        case CommandLine::Action::Help:
            return "help";
        case CommandLine::Action::Version:
            return "version";
        case CommandLine::Action::Refuse:
            return "refuse " + line.refused + (line.dry_run ? " dry" : "");
        case CommandLine::Action::Run:
            break;
    }
    return "run " + bracketed(line.tail) + (line.dry_run ? " dry" : "") +
           (line.no_sort ? " nosort" : "") + (line.board.empty() ? "" : " board=" + line.board);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(bracketed(c.arguments));
        const CommandLine line = read_command_line(c.arguments);
        EXPECT_EQ(outcome(line), c.outcome);
        if (line.action == CommandLine::Action::Refuse) {
            EXPECT_NE(line.refusal.find(line.refused), std::string::npos) << line.refusal;
            EXPECT_EQ(line.refusal.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quendril::testing
