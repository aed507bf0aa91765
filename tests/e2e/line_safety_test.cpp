// The built program on logs as other programs leave them: a 0x1A in the caller log, a net-call
// log without a line end or with Unix line ends, lines that end in a line feed; every line
// present before a run is present after it, whole, on a line of its own, in exactly one log.
// And logs that are symbolic links of another user's, which a run (also a dry run) must not
// follow.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

TEST(LineSafety, EveryLineIsKeptOnALineOfItsOwn) {
    const std::string node2 = "1800 NODE2 @1:2/3";
    const std::string long_line = "--1 " + std::string(100, 'w');
    struct Case {
        const char* what;
        std::string callers, netcalls;
        std::vector<std::string> arguments;
        std::string callers_after, netcalls_after;
    } cases[] = {
        // A DOS program ended the file with 0x1A and the board appended after it: what
        // follows the mark is not read, and stays.
        {"a 0x1A in CALLERS.LST",
         "1801 LOCAL A\r\n1802 HUB @1:2/3\r\n\x1A"
         "1803 LOCAL B\r\n1804 HUB2 @1:2/4\r\n",
         "",
         {},
         padded("1801 LOCAL A") + crlf +
             "\x1A"
             "1803 LOCAL B\r\n1804 HUB2 @1:2/4\r\n",
         padded("1802 HUB @1:2/3") + crlf},
        {"an unfinished last line in NETCALLS.LST, as appended",
         node2 + crlf,
         padded("1600 OLD @1:1/6") + crlf + "1701 CUT @1:",
         {"/NONUMSORT"},
         "",
         padded("1600 OLD @1:1/6") + crlf + "1701 CUT @1:\r\n" + node2 + crlf},
        // Keys from the third character on: 1600 and 1800 give 0, 1701 gives 1.
        {"an unfinished last line in NETCALLS.LST, sorted",
         node2 + crlf,
         padded("1600 OLD @1:1/6") + crlf + "1701 CUT @1:",
         {},
         "",
         lines_of({"1600 OLD @1:1/6", node2, "1701 CUT @1:"}, true)},
        {"NETCALLS.LST with Unix line ends, as appended",
         node2 + crlf,
         "1601 A @1:1/1\n1602 B @1:1/2\n",
         {"/NONUMSORT"},
         "",
         "1601 A @1:1/1\n1602 B @1:1/2\r\n" + node2 + crlf},
        {"NETCALLS.LST with Unix line ends, sorted",
         node2 + crlf,
         "1601 A @1:1/1\n1602 B @1:1/2\n",
         {},
         "",
         lines_of({node2, "1601 A @1:1/1\n1602 B @1:1/2"}, true)},
        {"a moved line that ends in LF",
         "1801 LOCAL A\r\n1802 HUB @1:2/3\n",
         padded("1600 OLD @1:1/6") + crlf,
         {"/NONUMSORT"},
         padded("1801 LOCAL A") + crlf,
         padded("1600 OLD @1:1/6") + crlf + "1802 HUB @1:2/3\r\n"},
        {"a long line that ends in LF, sorted before another",
         "  kept\r\n",
         padded("--5 first") + crlf + long_line + "\n",
         {},
         padded("  kept") + crlf,
         long_line + crlf + padded("--5 first") + crlf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchBoard board(c.callers, c.netcalls);
        ProgramOptions options;
        options.arguments = c.arguments;
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(report::error), std::string::npos) << run.output;
        EXPECT_EQ(board.callers(), c.callers_after);
        EXPECT_EQ(board.netcalls(), c.netcalls_after);
    }
    {  // The next run's call goes on a line of its own after them too.
        const ScratchBoard board("1802 HUB @1:2/3\n", "1601 A @1:1/1\n1602 B @1:1/2\n");
        ProgramOptions options;
        options.arguments = {"/NONUMSORT"};
        run_program(board.path(), options);
        board.write("DATA/CALLERS.LST", node2 + crlf);
        run_program(board.path(), options);
        EXPECT_EQ(board.netcalls(),
                  "1601 A @1:1/1\n1602 B @1:1/2\r\n1802 HUB @1:2/3\r\n" + node2 + crlf);
        EXPECT_EQ(board.callers(), "");
    }
    {  // The caller log with the mark comes out of a second run the same.
        const ScratchBoard board(cases[0].callers, "");
        run_program(board.path());
        run_program(board.path());
        EXPECT_EQ(board.callers(), cases[0].callers_after);
        EXPECT_EQ(board.netcalls(), cases[0].netcalls_after);
    }
}

#if !defined(_WIN32)  // other nodes and kill -9: POSIX processes
// Calls a node logs while a run goes on, after the mark a DOS program left.
std::string arriving_call(long i) {
    return call(500000 + static_cast<int>(i), "ARRIVED " + std::to_string(i),
                i % 2 == 0 ? "@1:7/7" : "Town");
}

TEST(LineSafety, CallsLoggedAfterAnEndMarkDuringARunStayAfterIt) {
    std::vector<std::string> before_mark;
    for (int i = 0; i < 20000; ++i) {
        before_mark.push_back(i % 100 == 0 ? call(1000 + i, "KEPT", "Town")
                                           : call(1000 + i, "NET", "@1:2/2"));
    }
    const std::string after_mark =
        "\x1A" + lines_of({call(1, "BEHIND THE MARK", "@1:1/1"), call(2, "AND KEPT", "Town")});
    const ScratchBoard board(lines_of(before_mark) + after_mark, "");
    std::vector<std::string> appended;
    {
        Appender node(board.callers_path(), 1000, arriving_call);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ProgramRun run = run_program(board.path());
        EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        appended = node.stop();
    }
    ASSERT_GT(appended.size(), 10u) << "the node hardly appended while the run went on";
    std::vector<std::string> kept, moved;
    for (const std::string& line : before_mark) {
        (line.find('@') != std::string::npos ? moved : kept).push_back(line);
    }
    // What the node logged before the run read the log came after the mark too, each call once
    // and on a line of its own. A call logged at the very instant of the rename can come after
    // one logged just after it: the node had already appended that one to the new log.
    const std::string head = lines_of(kept, true) + after_mark;
    const std::string now = board.callers();
    ASSERT_EQ(now.substr(0, head.size()), head);
    EXPECT_EQ(calls_in(now.substr(head.size())), calls_in(lines_of(appended)));
    EXPECT_EQ(calls_in(board.netcalls()), calls_in(lines_of(moved)));
}

TEST(LineSafety, KilledAtAnyInstantOnANetCallLogThatNeedsItsLineEndedLosesNoCall) {
    std::vector<std::string> callers, old_net;
    for (int i = 0; i < 20000; ++i) {
        callers.push_back(i % 150 != 0 ? call(100000 + i, "NET " + std::to_string(i), "@1:3/3")
                                       : call(100000 + i, "CALLER " + std::to_string(i), "Town"));
    }
    for (int i = 0; i < 2000; ++i) old_net.push_back(call(i, "OLD " + std::to_string(i), "@1:4/4"));
    const std::string unfinished = call(5000, "UNFINISHED", "@1:5/5");
    const std::string ends = lines_of(old_net, true) + unfinished;
    struct Case {
        const char* what;
        std::string netcalls;
    } cases[] = {
        {"no line end", ends},
        {"line feeds", ends + "\n\n\n"},
    };
    std::multiset<std::string> calls;
    for (const auto* list : {&callers, &old_net}) {
        for (const std::string& line : *list) calls.insert(line);
    }
    calls.insert(unfinished);
    std::mt19937 random(21);
    int killed_while_running = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            const ScratchBoard board(lines_of(callers), c.netcalls);
            const TempDir outputs;
            const int child = start_program(board.path(), outputs.file("killed"));
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long>(0, 200000)(random)));
            ::kill(child, SIGKILL);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status)) ++killed_while_running;
            const ProgramRun again = run_program(board.path());
            EXPECT_NE(again.output.find(report::done), std::string::npos) << again.output;
            const CallTally tally = tally_board(board, calls);
            EXPECT_TRUE(tally.clean()) << describe(tally);
        }
    }
    EXPECT_GT(killed_while_running, 0) << "every run had ended before its kill";
}
#endif

#if !defined(_WIN32)  // links of another user: POSIX hosts
// A user who may write the board's data directory but is neither root nor the logs' owner.
constexpr unsigned planter = 4321;

const std::string linked_secret = "root:x:0:0:@:/root:/bin/sh\r\nsecond line\r\n";

// A board whose log `log` is a link of the planter's to a file of root's elsewhere.
void plant_link(const ScratchBoard& board, const std::string& log) {
    board.write_logs(lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")}),
                     lines_of({call(0, "OLD", "@1:1/0")}, true));
    board.make_directory("ELSEWHERE");
    board.write("ELSEWHERE/SECRET", linked_secret);
    std::filesystem::remove(board.file("DATA/" + log));
    board.make_symlink(board.file("ELSEWHERE/SECRET"), "DATA/" + log);
    ASSERT_EQ(::lchown(board.file("DATA/" + log).c_str(), planter, planter), 0);
}

// Checks that nothing of a board made by plant_link has changed.
void expect_untouched(const ScratchBoard& board, const std::string& log) {
    const ScratchBoard fresh;
    plant_link(fresh, log);
    const std::string other = log == "CALLERS.LST" ? "NETCALLS.LST" : "CALLERS.LST";
    EXPECT_EQ(board.read("DATA/" + other), fresh.read("DATA/" + other));
    EXPECT_EQ(board.read("ELSEWHERE/SECRET"), linked_secret);
    struct stat st {};
    ASSERT_EQ(::lstat(board.file("DATA/" + log).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, planter);
    EXPECT_EQ(board.entry_count("DATA"), 2);
    EXPECT_EQ(board.entry_count("ELSEWHERE"), 1);
}

struct LinkCase {
    std::string log;
    std::string report_tail;  // the report after "Opening SYSPATHS.CFG..."
};

std::vector<LinkCase> link_cases() {
    return {
        // Both opens refused, and the length test finds no channel: as for a missing directory.
        {"CALLERS.LST", lines_of({report::opening_callers, report::error, report::error,
                                  report::error, report::nothing_to_do})},
        {"NETCALLS.LST", lines_of({report::opening_callers, report::opening_netcalls, report::error,
                                   report::searching, report::moving + "NET", report::error}) +
                             closing_lines()},
    };
}

TEST(LineSafety, LogThatIsAnotherUsersLinkTouchesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.log);
        const ScratchBoard board;
        plant_link(board, c.log);
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(run.output, title_lines() + lines_of({report::opening_paths}) + c.report_tail);
        expect_untouched(board, c.log);
        // The same link of root's is followed, as ever.
        ASSERT_EQ(::lchown(board.file("DATA/" + c.log).c_str(), 0, 0), 0);
        const ProgramRun followed = run_program(board.path());
        EXPECT_NE(followed.output.find(report::done), std::string::npos) << followed.output;
    }
}

TEST(LineSafety, DryRunOfAnotherUsersLinkShowsTheRealRunsReport) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.log);
        const ScratchBoard dry_board, real_board;
        plant_link(dry_board, c.log);
        plant_link(real_board, c.log);
        ProgramOptions dry;
        dry.arguments = {"--dry-run"};
        const ProgramRun dry_run = run_program(dry_board.path(), dry);
        const ProgramRun real_run = run_program(real_board.path());
        ASSERT_GE(dry_run.output.size(), real_run.output.size());
        EXPECT_EQ(dry_run.output.substr(0, real_run.output.size()), real_run.output);
        EXPECT_EQ(
            dry_run.output.substr(real_run.output.size()).rfind("Dry run: nothing written (", 0),
            0u);
        expect_untouched(dry_board, c.log);
        expect_untouched(real_board, c.log);
    }
}
#endif

}  // namespace
}  // namespace quendril::testing
