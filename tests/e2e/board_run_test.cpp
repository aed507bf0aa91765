// Whole runs of the built program on scratch boards, with standard output redirected: the exact
// bytes of the report and of both logs.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/run_error.hpp"
#include "support/board.hpp"
#include "support/errors.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"
#include "text/numeric.hpp"

namespace quendril::testing {
namespace {

TEST(WholeRun, DemoBoardGivesTheExactReportAndLogs) {
    const DemoBoard board;
    const std::string callers_before = board.read("DATA/CALLERS.LST");
    const std::string netcalls_before = board.read("DATA/NETCALLS.LST");
    const ProgramRun run = run_program(board.path());
    EXPECT_EQ(run.exit_status, 0);

    std::string expected = report_head();
    std::vector<std::string> kept, moved;
    std::string rest = callers_before;
    while (!rest.empty()) {
        const std::size_t end = rest.find(crlf);
        const std::string line = rest.substr(0, end);
        rest.erase(0, end + 2);
        const std::string name = line.size() > 28 ? line.substr(28, 27) : "";
        const std::string echo = trimmed(name);
        if (line.find('@') != std::string::npos) {
            expected += report::moving + echo + crlf;
            moved.push_back(line);
        } else if (line.empty()) {
            expected += report::skipping_blank + crlf;
        } else {
            expected += report::skipping + echo + crlf;
            kept.push_back(line);
        }
    }
    ASSERT_EQ(moved.size(), 9u);
    expected += lines_of({report::writing_callers, report::sorting, report::writing_netcalls,
                          report::done}) +
                closing_lines();
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(board.read("DATA/CALLERS.LST"), lines_of(kept, true));

    // The board's old net calls stand out of order, and this run's calls sort in among them:
    // the log comes back in call-number order, each line as it was but filled out.
    std::map<std::string, std::string> line_of_call;
    for (const std::string& line : moved) line_of_call[line.substr(2, 4)] = line;
    for (rest = netcalls_before; !rest.empty(); rest.erase(0, rest.find(crlf) + 2))
        line_of_call[rest.substr(2, 4)] = rest.substr(0, rest.find(crlf));
    std::vector<std::string> sorted;
    for (const char* call : {"1688", "1695", "1701", "1707", "1710", "1713", "1716", "1719", "1722",
                             "1725", "1728", "1729", "1731", "1734"})
        sorted.push_back(line_of_call.at(call));
    ASSERT_EQ(sorted.size(), line_of_call.size());
    EXPECT_EQ(board.read("DATA/NETCALLS.LST"), lines_of(sorted, true));
}

TEST(WholeRun, EarlyEnds) {
    {  // No SYSPATHS.CFG: one is created, empty, and the run ends with the invalid-path message.
        const TempDir dir;
        const ProgramRun run = run_program(dir.path());
        EXPECT_EQ(run.output,
                  title_lines() + lines_of({report::opening_paths, report::invalid_paths}));
        EXPECT_TRUE(file_exists(dir.file("SYSPATHS.CFG")));
        EXPECT_EQ(read_file(dir.file("SYSPATHS.CFG")), "");
    }
    {  // An empty caller log: nothing to do, and NETCALLS.LST is not even opened.
        const ScratchBoard board;
        std::filesystem::remove(board.netcalls_path());
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(run.output,
                  title_lines() + lines_of({report::opening_paths, report::opening_callers,
                                            report::nothing_to_do}));
        EXPECT_FALSE(file_exists(board.netcalls_path()));
    }
    {  // A missing data directory: three error lines, then nothing to do.
        const ScratchBoard board;
        std::filesystem::remove_all(board.file("DATA"));
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(
            run.output,
            title_lines() + lines_of({report::opening_paths, report::opening_callers, report::error,
                                      report::error, report::error, report::nothing_to_do}));
        EXPECT_EQ(run.exit_status, 0);
    }
}

TEST(WholeRun, SwitchLeavesTheNetCallLogInAppendOrder) {
    for (const char* tail : {"/NONUMSORT", "/nonumsort", "x/NoNumSortY"}) {
        SCOPED_TRACE(tail);
        const ScratchBoard board(lines_of({call(9, "NINE", "@1:1/9")}),
                                 lines_of({call(5, "FIVE", "@1:1/5"), call(3, "THREE", "@1:1/3")}));
        ProgramOptions options;
        options.arguments = {tail};
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_EQ(run.output,
                  report_head() +
                      lines_of({report::moving + "NINE", report::writing_callers, report::done}) +
                      closing_lines());
        EXPECT_EQ(board.netcalls(), lines_of({call(5, "FIVE", "@1:1/5"), call(3, "THREE", "@1:1/3"),
                                              call(9, "NINE", "@1:1/9")}));
        EXPECT_EQ(board.callers(), "");
    }
}

TEST(WholeRun, ReadOnlyLogsLeaveEveryCallInExactlyOneLog) {
    const std::string callers = lines_of({call(1, "FIRST NET", "@1:1/1"), call(2, "KEPT", "here")});
    const std::string netcalls = lines_of({call(0, "OLD", "@1:1/0")}, true) + "\x1a";
    {  // NETCALLS.LST cannot be appended to: nothing moves.
        const ScratchBoard board(callers, netcalls);
        board.set_mode("DATA/NETCALLS.LST", 0444);
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(run.output,
                  title_lines() +
                      lines_of({report::opening_paths, report::opening_callers,
                                report::opening_netcalls, report::error, report::searching,
                                report::moving + "FIRST NET", report::error}) +
                      closing_lines());
        EXPECT_EQ(board.callers(), callers);
        EXPECT_EQ(board.netcalls(), netcalls);
    }
    {  // CALLERS.LST is read-only: its first line, a net call, does not end up in both logs.
        const ScratchBoard board(callers, netcalls);
        board.set_mode("DATA/CALLERS.LST", 0444);
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(run.output, title_lines() +
                                  lines_of({report::opening_paths, report::opening_callers,
                                            report::error, report::opening_netcalls,
                                            report::searching, report::moving + "FIRST NET"}) +
                                  closing_lines());
        EXPECT_EQ(board.callers(), callers);
        EXPECT_EQ(board.netcalls(), netcalls);  // the overwritten final 0x1A is back too
    }
}

TEST(WholeRun, NetCallLogWithHiddenDataIsNotAppendedTo) {
    // A 0x1A well before the end: lines appended after it would never be read again.
    const std::string callers = lines_of({call(1, "NET", "@1:1/1")});
    const std::string netcalls =
        lines_of({call(0, "OLD", "@1:1/0")}, true) + "\x1a" + std::string(300, 'h');
    const ScratchBoard board(callers, netcalls);
    const ProgramRun run = run_program(board.path());
    EXPECT_NE(run.output.find(lines_of({report::opening_netcalls, report::error})),
              std::string::npos);
    EXPECT_EQ(board.callers(), callers);
    EXPECT_EQ(board.netcalls(), netcalls);
}

#if !defined(_WIN32)  // a file size limit (RLIMIT_FSIZE) stands for the full disk on POSIX hosts
TEST(WholeRun, FullDiskLeavesBothLogsAsTheyWere) {
    // Every write past 4 KiB fails, as on a full disk; both logs are larger than that already.
    std::vector<std::string> old_net, caller_lines;
    for (int i = 0; i < 100; ++i) old_net.push_back(call(1000 + i, "OLD NET", "@1:1/1"));
    for (int i = 0; i < 60; ++i) {
        caller_lines.push_back(i % 3 == 0 ? call(2000 + i, "NEW NET", "@1:2/2")
                                          : call(2000 + i, "CALLER", "Town"));
    }
    const std::string callers = lines_of(caller_lines);
    const std::string netcalls = lines_of(old_net, true);
    const ScratchBoard board(callers, netcalls);
    ProgramOptions options;
    options.file_size_limit = 4096;
    const ProgramRun run = run_program(board.path(), options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_NE(run.output.find(error_line), std::string::npos);
    EXPECT_EQ(board.callers(), callers);
    EXPECT_EQ(board.netcalls(), netcalls);
    for (const auto& entry : std::filesystem::directory_iterator(board.file("DATA"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "CALLERS.LST" || name == "NETCALLS.LST") << "left behind: " << name;
    }
}

#endif

#if !defined(_WIN32)  // a process's peak memory as Linux tells it
// The peak resident memory of a running process so far, in KiB (0 once it has gone).
long memory_peak_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Reads what is left on fd until its writer closes it. The child's peak memory is looked at
// after every read, while it is still writing: what it holds of the report shows there.
std::string drain_and_wait(int fd, int child, long& peak_kib, int& exit_status) {
    std::string bytes;
    char piece[65536];
    for (;;) {
        peak_kib = std::max(peak_kib, memory_peak_kib(child));
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got > 0) {
            bytes.append(piece, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return bytes;
}

std::vector<std::string> net_calls(int count) {
    std::vector<std::string> calls;
    for (int i = 0; i < count; ++i) calls.push_back(call(i, "NODE " + std::to_string(i), "@1:1/1"));
    return calls;
}
#endif

TEST(WholeRun, PipeWhoseReaderHasGoneDoesNotStopTheRun) {
    const std::vector<std::string> callers = {call(2, "NET", "@1:2/3"), call(1, "KEPT", "x")};
    const ScratchBoard board(lines_of(callers), "");
    int output = -1;
    const int child = start_program_piped(board.path(), output);
    // Nobody will ever read the report.
#if defined(_WIN32)
    ::_close(output);
#else
    close(output);
#endif
    EXPECT_EQ(wait_for_program(child), 0);
    EXPECT_EQ(board.callers(), lines_of({callers[1]}, true));
    EXPECT_EQ(board.netcalls(), lines_of({callers[0]}, true));
}

#if !defined(_WIN32)  // the peak memory as Linux tells it
// Keeps the calling thread, and the programs it starts, on one of its processors while alive:
// a run then takes as many threads whatever the size of its logs.
class OneProcessor {
  public:
    OneProcessor() {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
            return;
        }
    }
    ~OneProcessor() {
        if (pinned_) static_cast<void>(sched_setaffinity(0, sizeof saved_, &saved_));
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

  private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

TEST(WholeRun, RedirectedReportGoesOutWhileTheRunGoesOn) {
    // A report of megabytes, far more than a pipe holds: its first line must come while the
    // scan is still on, and memory must not grow with the report. Both runs on one processor:
    // a larger caller log would otherwise be scanned by more threads, each with its memory.
    const OneProcessor pinned;
    long peak_small = 0, peak_large = 0;
    for (const int count : {20000, 200000}) {
        SCOPED_TRACE(count);
        const std::vector<std::string> calls = net_calls(count);
        const ScratchBoard board(lines_of(calls), "");
        struct stat before {};
        ASSERT_EQ(stat(board.callers_path().c_str(), &before), 0);
        ProgramOptions options;
        options.arguments = {"/NONUMSORT"};
        int output = -1;
        const int child = start_program_piped(board.path(), output, options);
        std::string first;
        char c = 0;
        while (first.find('\n') == std::string::npos && read(output, &c, 1) == 1) first += c;
        struct stat now {};
        ASSERT_EQ(stat(board.callers_path().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before.st_ino)
            << "the report came only after CALLERS.LST was replaced";
        EXPECT_EQ(first, report::blank_row + crlf);
        long peak = 0;
        int exit_status = -1;
        const std::string rest = drain_and_wait(output, child, peak, exit_status);
        EXPECT_EQ(exit_status, 0);
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i)
            expected.push_back(report::moving + "NODE " + std::to_string(i));
        expected.push_back(report::writing_callers);
        expected.push_back(report::done);
        EXPECT_TRUE(first + rest == report_head() + lines_of(expected) + closing_lines());
        EXPECT_EQ(board.netcalls(), lines_of(calls));
        (count == 20000 ? peak_small : peak_large) = peak;
    }
    // Ten times the report, the same memory within a few MiB (the report itself grows by 6 MB).
    EXPECT_LT(peak_large - peak_small, 2048)
        << peak_small << " KiB against " << peak_large << " KiB";
}
#endif

TEST(WholeRun, CapKeepsTheUnreadLinesAndLongLinesComeBackWhole) {
    std::vector<std::string> lines;
    const std::string long_kept = call(1, "LONG KEPT", std::string(150, 'k'));
    const std::string long_moved = call(2, "LONG NET", "@" + std::string(150, 'm'));
    lines.push_back(long_kept);
    lines.push_back(long_moved);
    for (int i = 0; i < 499; ++i) lines.push_back(call(10 + i, "KEPT", "Town"));
    std::string unread = call(900, "UNREAD NET", "@1:9/9") + crlf + "\r\n" + "tail without end";
    const ScratchBoard board(lines_of(lines) + unread, "");
    const ProgramRun run = run_program(board.path());
    ASSERT_NE(run.output.find(lines_of({report::skipping + "KEPT", report::cap_met}) +
                              report::writing_callers),
              std::string::npos);

    std::vector<std::string> kept = lines;
    kept.erase(kept.begin() + 1);
    EXPECT_EQ(board.callers(), lines_of(kept, true) + unread);
    EXPECT_EQ(board.netcalls(), long_moved + crlf);
}

TEST(WholeRun, LongNetCallLogIsSortedWhole) {
    std::mt19937 random(7);
    std::vector<std::string> net;
    std::multimap<int, std::string> by_key;
    for (int i = 0; i < 1500; ++i) {
        const int key = std::uniform_int_distribution<int>(0, 400)(random);
        std::string line = "--" + std::to_string(key) + " line " + std::to_string(i);
        net.push_back(line);
        by_key.emplace(key, line);  // equal keys keep their order
    }
    const ScratchBoard board(lines_of({"  kept only"}), lines_of(net));
    const ProgramRun run = run_program(board.path());
    std::vector<std::string> expected;
    for (const auto& [key, line] : by_key) expected.push_back(line);
    EXPECT_EQ(board.netcalls(), lines_of(expected, true));
    EXPECT_EQ(board.callers(), lines_of({"  kept only"}, true));
}

TEST(WholeRun, DataPathsMakeTheNamesAsWritten) {
    struct Case {
        std::string data_path;  // the record's 40 bytes are this, filled with blanks
        std::string opening;    // the report's second "Opening" line
        bool found;             // the caller log is found and split
    } cases[] = {
        {"C:\\BBS\\", "Opening C:\\BBS\\\\CALLERS.LST...", true},
        {"c:\\bbs", "Opening C:\\BBS\\CALLERS.LST...", true},
        {" DATA", "Opening  DATA\\CALLERS.LST...", false},
        {"", "Opening \\CALLERS.LST...", true},
        {"C:\\" + std::string(37, 'L'), "Opening C:\\" + std::string(37, 'L') + "\\CALLERS.LST...",
         true},
        // NUL bytes are refused by the name rules; the stream does not show them.
        {std::string("DATA") + std::string(36, '\0'), "Opening DATA\\CALLERS.LST...", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opening);
        const TempDir scratch;
        const std::string& board = scratch.path();
        scratch.write("SYSPATHS.CFG", paths_record(c.data_path));
        // Every directory the names could mean holds a caller log with one kept call.
        for (const std::string& dir :
             {std::string("/BBS"), "/" + std::string(37, 'L'), std::string()}) {
            std::filesystem::create_directories(board + dir);
            write_file(board + dir + "/CALLERS.LST", "  kept\r\n");
        }
        ProgramOptions options;
        options.environment = {{"QUENDRIL_DRIVE_C", board}};
        const ProgramRun run = run_program(board, options);
        const std::string start = title_lines() + lines_of({report::opening_paths, c.opening});
        EXPECT_EQ(run.output.substr(0, start.size()), start);
        if (c.found) {
            EXPECT_NE(run.output.find(report::skipping + crlf + report::writing_callers),
                      std::string::npos);
        } else {
            EXPECT_EQ(run.output, start + lines_of({report::error, report::error, report::error,
                                                    report::nothing_to_do}));
        }
    }
}

TEST(WholeRun, UnopenablePathsFileEndsWithTheInvalidPathMessage) {
    const TempDir dir;
    dir.make_directory("SYSPATHS.CFG");
    const ProgramRun run = run_program(dir.path());
    EXPECT_EQ(run.output, title_lines() + lines_of({report::opening_paths, report::error,
                                                    report::error, report::invalid_paths}));
}

TEST(WholeRun, SplitEdgeCases) {
    std::vector<std::string> kept_499, kept_500;
    for (int i = 0; i < 500; ++i) (i < 499 ? kept_499 : kept_500).push_back(call(i, "K", "x"));
    kept_500.insert(kept_500.begin(), kept_499.begin(), kept_499.end());
    const std::string cap = report::cap_met + crlf;
    struct Case {
        const char* name;
        std::string callers;
        std::string scan_tail;  // the end of the scan's report, before "Writing new CALLERS.LST"
        std::string callers_after;
        std::string netcalls_after;
    } cases[] = {
        {"@ alone", "@\r\n", report::moving + crlf, "", padded("@") + crlf},
        {"blanks", "     \r\n", report::skipping + crlf, padded("") + crlf, ""},
        {"one line end", "\r\n", report::skipping_blank + crlf, "", ""},
        {"moved and empty only", "x@y\r\n\r\n\r\n", report::skipping_blank + crlf, "",
         padded("x@y") + crlf},
        // The echo is characters 29 to 55 of the line.
        {"28 characters", std::string(27, '-') + "a\r\n", report::skipping + crlf,
         padded(std::string(27, '-') + "a") + crlf, ""},
        {"29 characters", std::string(28, '-') + "b\r\n", report::skipping + "b" + crlf,
         padded(std::string(28, '-') + "b") + crlf, ""},
        {"30 characters", std::string(28, '-') + "cd\r\n", report::skipping + "cd" + crlf,
         padded(std::string(28, '-') + "cd") + crlf, ""},
        {"56 characters", std::string(28, '-') + std::string(27, 'e') + "f\r\n",
         report::skipping + std::string(27, 'e') + crlf,
         padded(std::string(28, '-') + std::string(27, 'e') + "f") + crlf, ""},
        {"499 kept", lines_of(kept_499), report::skipping + "K" + crlf, lines_of(kept_499, true),
         ""},
        {"500 kept", lines_of(kept_500), report::skipping + "K" + crlf + cap,
         lines_of(kept_500, true), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(c.callers, "");
        const ProgramRun run = run_program(board.path());
        const std::string writing = c.scan_tail + report::writing_callers;
        EXPECT_NE(run.output.find(writing), std::string::npos);
        EXPECT_EQ(run.output.find(cap), c.scan_tail.find(cap) == std::string::npos
                                            ? std::string::npos
                                            : run.output.find(writing) + c.scan_tail.find(cap));
        EXPECT_EQ(board.callers(), c.callers_after);
        EXPECT_EQ(board.netcalls(), c.netcalls_after);
    }
    {  // A caller log that does not exist is created empty: nothing to do.
        const ScratchBoard board;
        std::filesystem::remove(board.callers_path());
        const ProgramRun run = run_program(board.path());
        EXPECT_NE(run.output.find(report::nothing_to_do), std::string::npos);
        EXPECT_TRUE(file_exists(board.callers_path()));
        EXPECT_EQ(board.callers(), "");
    }
}

TEST(WholeRun, OrderingEdgeCases) {
    struct Case {
        const char* name;
        std::vector<std::string> lines, sorted;
    } cases[] = {
        {"numeric, not by characters", {"--12", "--7", "--3"}, {"--3", "--7", "--12"}},
        {"equal keys keep their order", {"a 5 first", "b 5 second"}, {"a 5 first", "b 5 second"}},
        {"no number is 0", {"--9", "--none", "---4"}, {"---4", "--none", "--9"}},
        {"empty line is 0", {"--2", "", "---1"}, {"---1", "", "--2"}},
        {"empty file", {}, {}},
        {"one line", {"--1 only"}, {"--1 only"}},
        {"already sorted", {"--1", "--2", "--3"}, {"--1", "--2", "--3"}},
        {"blanks inside the number", {"  17  03:12 x", "  2 9"}, {"  2 9", "  17  03:12 x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of({"  kept"}), lines_of(c.lines));
        const ProgramRun run = run_program(board.path());
        EXPECT_EQ(board.netcalls(), lines_of(c.sorted, true));
        EXPECT_EQ(run.output.find(error_line), std::string::npos);
    }
}

// A plain exchange sort written independently of the program's: pass after pass over the
// 95-character slots, both keys worked out at every comparison, a key that cannot be worked out
// counting as "exchange". The program's ordering must agree with it line for line.
std::vector<std::string> plain_exchange_sort(std::vector<std::string> slots, int& errors) {
    auto key = [&](const std::string& slot, double& value) {
        try {
            value = value_of(std::string_view(slot).substr(2));
            return true;
        } catch (const RunError&) {
            ++errors;
            return false;
        }
    };
    long bound = static_cast<long>(slots.size());
    for (;;) {
        bool sorted = true;
        --bound;
        for (long pair = 0; pair < bound; ++pair) {
            const auto i = static_cast<std::size_t>(pair);
            double later = 0, earlier = 0;
            const bool exchange =
                !key(slots[i + 1], later) || !key(slots[i], earlier) || later < earlier;
            if (exchange) {
                std::swap(slots[i], slots[i + 1]);
                sorted = false;
            }
        }
        if (sorted) return slots;
    }
}

TEST(WholeRun, FailingKeysGiveTheExchangeSortsOrderAndErrorLines) {
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> net;
        for (int i = 0; i < 60; ++i) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            net.push_back(kind == 0   ? "--1E400 overflow"
                          : kind == 1 ? "--70000% mismatch"
                                      : "--" + std::to_string(random() % 50) + " line " +
                                            std::to_string(i));
        }
        std::vector<std::string> slots;
        for (const std::string& line : net) slots.push_back(padded(line));
        int errors = 0;
        const std::vector<std::string> expected = plain_exchange_sort(slots, errors);

        const ScratchBoard board(lines_of({"  kept"}), lines_of(net));
        const ProgramRun run = run_program(board.path());
        std::string expected_bytes;
        for (const std::string& slot : expected) expected_bytes += slot + crlf;
        EXPECT_EQ(board.netcalls(), expected_bytes);
        std::string error_lines;
        for (int i = 0; i < errors; ++i) error_lines += error_line;
        EXPECT_NE(run.output.find(report::sorting + crlf + error_lines + report::writing_netcalls),
                  std::string::npos);
        EXPECT_GT(errors, 0);
    }
}

TEST(WholeRun, KilledAtAnyMomentLosesNoCall) {
    std::vector<std::string> callers, netcalls;
    for (int i = 0; i < 60000; ++i) {
        // Few enough kept calls that the scan reads the whole log.
        callers.push_back(i % 150 != 0 ? call(100000 + i, "NET " + std::to_string(i), "@1:3/3")
                                       : call(100000 + i, "CALLER " + std::to_string(i), "Town"));
    }
    for (int i = 0; i < 100000; ++i)
        netcalls.push_back(call(i, "OLD " + std::to_string(i), "@1:4/4"));
    std::multiset<std::string> every_call;
    for (const auto& list : {callers, netcalls}) {
        for (const std::string& line : list) every_call.insert(line);
    }
    // Every call in one log after a kill, whole, nothing else there.
    const auto expect_every_call_once = [&](const ScratchBoard& board) {
        const std::string callers_after = board.callers();
        std::string netcalls_after = board.netcalls();
        const auto ends_a_line = [](const std::string& log) {
            return log.empty() || (log.size() >= 2 && log.substr(log.size() - 2) == crlf);
        };
        // CALLERS.LST is only ever replaced whole. A kill can cut the append to NETCALLS.LST
        // inside a write, at a page of the file; the recovery record is then there, and the next
        // run puts NETCALLS.LST back (the live-board tests run that second run).
        ASSERT_TRUE(ends_a_line(callers_after));
        if (!ends_a_line(netcalls_after)) {
            ASSERT_TRUE(file_exists(board.file("DATA/QUENDRIL.JNL"))) << "a cut line, no record";
            const std::size_t last_end = netcalls_after.rfind(crlf);
            netcalls_after.resize(last_end == std::string::npos ? 0 : last_end + 2);
        }
        std::multiset<std::string> seen = calls_in(callers_after);
        for (const std::string& line : calls_in(netcalls_after)) seen.insert(line);
        for (const std::string& line : seen) {
            ASSERT_TRUE(every_call.count(line) > 0) << "not a call: " << line;
        }
        for (const std::string& line : every_call) {
            ASSERT_TRUE(seen.count(line) > 0) << "lost: " << line;
        }
    };
    int killed_while_running = 0;
    {
        // One kill at an instant the run itself tells, however fast it is: once the report
        // shows a moved call, with the rest of the report left unread.
        SCOPED_TRACE("killed while moving calls");
        const ScratchBoard board(lines_of(callers), lines_of(netcalls, true));
        int output = -1;
        const int child = start_program_piped(board.path(), output);
        std::string report;
        char piece[4096];
        while (report.find(report::moving) == std::string::npos) {
#if defined(_WIN32)
            const int got = ::_read(output, piece, sizeof piece);
#else
            const auto got = read(output, piece, sizeof piece);
#endif
            if (got <= 0) break;
            report.append(piece, static_cast<std::size_t>(got));
        }
        kill_program(child);
        if (wait_for_program(child) == -1) ++killed_while_running;
#if defined(_WIN32)
        ::_close(output);
#else
        close(output);
#endif
        expect_every_call_once(board);
    }
    std::mt19937 random(42);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const ScratchBoard board(lines_of(callers), lines_of(netcalls, true));
        const std::string out = board.file("report");
        const int child = start_program(board.path(), out);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 250000)(random)));
        kill_program(child);
        if (wait_for_program(child) == -1) ++killed_while_running;
        expect_every_call_once(board);
    }
    EXPECT_GT(killed_while_running, 0) << "every run had ended before its kill";
}

}  // namespace
}  // namespace quendril::testing
