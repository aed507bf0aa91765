// Whole runs whose ordering spreads its work over threads give the bytes of runs that do it all
// on one: both logs, the report with every error line in its place, and what stays on the disk
// when a read or a write fails; on boards of every shape, and on sizes around where the threads
// start by themselves.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "files/channels.hpp"
#include "support/board.hpp"
#include "support/faulty_file_system.hpp"
#include "support/live_board.hpp"
#include "text/line_store.hpp"

namespace quendril::testing {
namespace {

// What a run leaves: both logs and the report.
struct Outcome {
    std::string callers;
    std::string netcalls;
    std::string report;
    long sorted = 0;
    int netcalls_reads = 0;  // opens of NETCALLS.LST for reading
    bool netcalls_replaced = false;  // NETCALLS.LST is another file after the run
};

// A board and what a run meets on it: the logs, and the faults of the disk.
struct BoardCase {
    std::string name;
    std::string callers;
    std::string netcalls;
    std::int64_t write_byte_limit = -1;       // the disk is full after this many bytes
    std::int64_t netcalls_read_fail_at = -1;  // the ordering's reading fails at this byte
    bool errors = false;                      // the report shows error lines
};

// The file's inode number; 0 where the host has none, or the file is not there.
std::uint64_t inode_of(const std::string& path) {
#if defined(_WIN32)
    static_cast<void>(path);
    return 0;
#else
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
#endif
}

Outcome run_with_threads(const BoardCase& c, int threads, bool rewrite_in_order = true) {
    const ScratchBoard board(c.callers, c.netcalls);
    FaultyFileSystem fs;
    fs.write_byte_limit = c.write_byte_limit;
    if (c.netcalls_read_fail_at >= 0) {
        fs.read_fail_suffix = "NETCALLS.LST";
        fs.read_fail_at = c.netcalls_read_fail_at;
        fs.read_fail_from_open = 2;  // the first is the look at what the append may change
    }
    RunState state;
    state.console.target = OutputTarget::Stream;
    state.work_threads = threads;
    state.rewrite_in_order = rewrite_in_order;
    fs.counted_opens_suffix = "NETCALLS.LST";
    const std::uint64_t before = inode_of(board.netcalls_path());
    run_in_process(board, fs, state);
    return {board.callers(),
            board.netcalls(),
            state.console.stream,
            state.figures.net_calls_sorted,
            fs.counted_opens,
            inode_of(board.netcalls_path()) != before};
}

// Runs the case with its ordering on one thread, then on several and as the size decides;
// every outcome must be the first. Gives the first.
Outcome expect_same_outcomes(const BoardCase& c) {
    SCOPED_TRACE(c.name);
    const Outcome alone = run_with_threads(c, 1);
    EXPECT_EQ(alone.report.find(error_line) != std::string::npos, c.errors) << alone.report;
    for (const int threads : {2, 3, 8, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Outcome spread = run_with_threads(c, threads);
        // Megabytes each: compared whole, without a listing of every difference.
        EXPECT_TRUE(spread.netcalls == alone.netcalls) << "NETCALLS.LST differs";
        EXPECT_TRUE(spread.callers == alone.callers) << "CALLERS.LST differs";
        EXPECT_TRUE(spread.report == alone.report) << "the reports differ";
        EXPECT_EQ(spread.sorted, alone.sorted);
    }
    return alone;
}

std::string net_call(long number, const std::string& tail = "") {
    return call(static_cast<int>(number), "NET " + std::to_string(number % 97), "@1:2/3") + tail;
}

// A net-call log of `lines` calls in no order, as the split appends them, ending in CR LF.
std::string unsorted_log(long lines, unsigned seed) {
    std::mt19937 random(seed);
    std::string log;
    for (long i = 0; i < lines; ++i) log += net_call(static_cast<long>(random() % 1000000)) + crlf;
    return log;
}

// Lines as other programs leave them: NULs, CR and LF inside, lines longer than a slot and
// lines of nothing but line feeds, every line end, keys that fail or that are no whole number.
std::string messy_log(long lines, unsigned seed) {
    std::mt19937 random(seed);
    static const char* ends[] = {"\r\n", "\r\n", "\r", "\n", "\r\r\n", "\n\r", "\r\n\n"};
    std::string log;
    for (long i = 0; i < lines; ++i) {
        std::string line = net_call(static_cast<long>(random() % 5000));
        switch (random() % 14) {
            case 0:
                line.insert(random() % line.size(), 1, '\0');
                break;
            case 1:
                line += std::string(random() % 300, 'L');
                break;
            case 2:
                line.insert(random() % line.size(), random() % 2 ? "\n" : "\r");
                break;
            case 3:
                line = std::string(random() % 4, '\n');
                break;
            case 4:
                line = "  " + std::to_string(random() % 50) + ".5 HALF @1:1/1";
                break;
            default:
                break;
        }
        log += line + ends[random() % std::size(ends)];
    }
    return log;
}

// A few calls to move and one to keep: the moved ones join the log at its end.
std::string caller_log(int moved, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < moved; ++i) lines.push_back(net_call(static_cast<long>(random() % 100000)));
    lines.push_back(call(12, "KEPT", "Town"));
    return lines_of(lines);
}

// The lines of logs of whole CR LF lines: the net calls, and the caller log's net calls after
// them, stable in order of their keys, filled out.
std::string sorted_by_key(const std::string& netcalls, const std::string& callers) {
    std::vector<std::pair<double, std::string>> keyed;
    const auto take = [&](const std::string& log, bool net_only) {
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find(crlf, at);
            const std::string line = log.substr(at, end - at);
            at = end + 2;
            if (net_only && line.find('@') == std::string::npos) continue;
            double value = 0;
            EXPECT_EQ(line_key(line, value), 0) << line;
            keyed.emplace_back(value, line);
        }
    };
    take(netcalls, false);
    take(callers, true);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (const auto& line : keyed) lines.push_back(line.second);
    return lines_of(lines, true);
}

TEST(ThreadedOrdering, BoardsOfEveryShapeComeOutAsOnOneThread) {
    const std::string sorted_log = [] {
        std::vector<std::string> lines;
        for (int i = 0; i < 30000; ++i) lines.push_back(net_call(100 + 3L * i));
        return lines_of(lines, true);
    }();
    std::string failing = unsorted_log(3000, 5);
    failing.insert(failing.find("\r\n", 1000) + 2, "--1E999 FAILS\r\n");
    failing += "  5% TYPED\r\n";
    std::string too_long = unsorted_log(20000, 6);
    too_long.insert(too_long.find("\r\n", 600000) + 2, std::string(40000, 'W') + "\r\n");
    std::string marked = messy_log(20000, 7);
    // Among the last 128 bytes, where the split lets it stand when it moves nothing.
    marked.insert(marked.size() - 60, "\x1a");
    const BoardCase cases[] = {
        {"tiny", caller_log(2, 1), net_call(5) + crlf},
        {"unsorted, with calls moved", caller_log(300, 2), unsorted_log(60000, 3)},
        {"sorted, with new calls", caller_log(50, 4), sorted_log},
        {"messy", caller_log(20, 8), messy_log(60000, 9)},
        {"messy without a line end at the end", caller_log(0, 10),
         messy_log(30000, 11) + "  77 UNENDED"},
        {"failing keys", caller_log(3, 12), failing, -1, -1, true},
        {"a line too long to read", caller_log(3, 13), too_long, -1, -1, true},
        {"a 0x1A near the end", caller_log(0, 14), marked},
        {"the disk full during the write", caller_log(40, 15), unsorted_log(60000, 16), 4 << 20, -1,
         true},
        {"the read failing in the middle", caller_log(5, 17), unsorted_log(60000, 18), -1, 3 << 20,
         true},
    };
    for (const BoardCase& c : cases) {
        const Outcome outcome = expect_same_outcomes(c);
        if (c.name == "unsorted, with calls moved" || c.name == "sorted, with new calls") {
            EXPECT_TRUE(outcome.netcalls == sorted_by_key(c.netcalls, c.callers))
                << c.name << ": not the log sorted";
        }
        if (c.write_byte_limit >= 0 || c.netcalls_read_fail_at >= 0) {
            EXPECT_EQ(outcome.sorted, 0) << c.name;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// The crew starts from 8 MiB of log, the sort's and the write's threads from 131,072 lines, and
// the write's ring from two pieces of 4,096 lines: boards just below and above each.
TEST(ThreadedOrdering, SizesAroundWhereTheThreadsStart) {
    const std::size_t call_bytes = net_call(100000).size() + 2;
    const long around[] = {8191,
                           8193,
                           131071,
                           131073,
                           static_cast<long>((std::size_t{8} << 20) / call_bytes),
                           static_cast<long>((std::size_t{8} << 20) / call_bytes) + 1};
    for (const long lines : around) {
        BoardCase c;
        c.name = std::to_string(lines) + " lines";
        c.callers = caller_log(1, 20);
        c.netcalls = unsorted_log(lines - 1, static_cast<unsigned>(lines));
        const Outcome outcome = expect_same_outcomes(c);
        EXPECT_EQ(outcome.sorted, lines);
        EXPECT_TRUE(outcome.netcalls == sorted_by_key(c.netcalls, c.callers)) << "not sorted";
        if (::testing::Test::HasFailure()) return;
    }
}

// A net-call log in order of its keys (equal keys among them), ending in CR LF; every seventh
// line filled out to 95 characters as an earlier ordering leaves it.
std::string sorted_log(long lines) {
    std::string log;
    for (long i = 0; i < lines; ++i) {
        std::string line = net_call(1000 + i / 3);
        if (i % 7 == 0) line.resize(95, ' ');
        log += line + crlf;
    }
    return log;
}

// Puts text in place of the line that holds byte `at` of the log.
std::string with_line_at(std::string log, std::size_t at, const std::string& text) {
    const std::size_t begin = log.rfind(crlf, at) == std::string::npos ? 0 : log.rfind(crlf, at) + 2;
    const std::size_t end = log.find(crlf, at);
    return log.replace(begin, end - begin, text);
}

// Ends the line that holds byte `at` of the log with its CR alone.
std::string without_line_feed_at(std::string log, std::size_t at) {
    return log.erase(log.find(crlf, at) + 1, 1);
}

// Puts a NUL at the end of the line that holds byte `at` of the log, far from its key.
std::string with_nul_at(std::string log, std::size_t at) {
    return log.insert(log.find(crlf, at), 1, '\0');
}

// A log whose lines are in order is written out as it is read, without being held: every shape
// of log gives the bytes, the report and the figures it gives when held whole, whether the
// rewrite takes it to its end or leaves it to the other way at its first line out of order, a
// key that fails, a NUL, a 0x1A, a line too long or not ended, a failing read or a full disk,
// at the start, at a piece's end or at the log's end.
TEST(ThreadedOrdering, LogsInOrderWrittenAsReadComeOutAsWhenHeldWhole) {
    const std::string in_order = sorted_log(40000);  // about 2 MiB: several pieces
    const std::size_t piece = std::size_t{512} << 10;
    const std::size_t last = in_order.size() - 10;
    const std::string later_key = net_call(999999);
    const std::string kept = caller_log(0, 5);
    // Lines that hold line feeds and CRs, and one that takes in the line after it, in order.
    const std::string odd_lines = "  1 A\nB\n\rC\r\n  2 X\n\r\n";
    // Every line filled out already, as an earlier ordering leaves them: the calls moved
    // after them filled out too, or not.
    const std::string filled = [] {
        std::string log;
        for (long i = 0; i < 30000; ++i) {
            std::string line = net_call(1000 + i / 2);
            line.resize(95, ' ');
            log += line + crlf;
        }
        return log;
    }();
    const std::string moved_filled = [] {
        std::vector<std::string> lines;
        for (int i = 0; i < 40; ++i) {
            std::string line = net_call(900000 + i);
            line.resize(95, '-');
            lines.push_back(line);
        }
        lines.push_back(call(12, "KEPT", "Town"));
        return lines_of(lines);
    }();
    struct InOrderCase {
        BoardCase board;
        bool written_as_read;  // else left to the other way, which reads the log again
        bool left_as_it_is = false;  // every line as it would be written: NETCALLS.LST stays
    };
    const InOrderCase cases[] = {
        {{"in order, with calls moved after it", caller_log(0, 1) + net_call(999998) + crlf,
          in_order},
         true},
        {{"in order, lines that hold line ends", kept, odd_lines + in_order}, true},
        {{"filled out, nothing moved", kept, filled}, true, true},
        {{"filled out, the calls moved filled out", moved_filled, filled}, true, true},
        {{"filled out, the calls moved not", caller_log(0, 6) + net_call(999998) + crlf, filled},
         true},
        {{"filled out but for a lone CR in a piece", kept, without_line_feed_at(filled, piece + 500)},
         true},
        {{"filled out but for a line one short", kept,
          with_line_at(filled, piece * 2 + 9,
                       (net_call(1000 + static_cast<long>((piece * 2 + 9) / 97 / 2)) +
                        std::string(95, ' '))
                           .substr(0, 94))},
         true},
        // A CR after a line feed is part of the line: the line goes on into the next one.
        {{"filled out, a line feed and CR inside a line", kept,
          with_line_at(filled, piece * 3 + 9,
                       net_call(1000 + static_cast<long>((piece * 3 + 9) / 97 / 2)) + "\n")},
         true, true},
        {{"filled out, its last line out of order", kept,
          with_line_at(filled, filled.size() - 10, net_call(3))},
         false},
        {{"in order, calls moved before its last", caller_log(30, 2), in_order}, false},
        {{"out of order at the start", kept, with_line_at(in_order, 200, later_key)}, false},
        {{"out of order across a piece's end", kept,
          with_line_at(in_order, piece - 40, later_key)},
         false},
        {{"out of order at its last line", kept, with_line_at(in_order, last, net_call(7))}, false},
        {{"a key that fails at a piece's end", kept,
          with_line_at(in_order, piece + 3, "--1E999 X"), -1, -1, true},
         false},
        {{"a key that fails, first", kept, "--1E999 X" + crlf + in_order, -1, -1, true}, false},
        {{"a typed key at the end", kept, with_line_at(in_order, last, "  5% TYPED")}, false},
        {{"a NUL late, its key in order", kept, with_nul_at(in_order, last - 3000)}, false},
        {{"a NUL at a piece's start", kept, with_nul_at(in_order, piece + 20)}, false},
        {{"a line too long", kept, with_line_at(in_order, piece * 2, std::string(40000, 'W')), -1,
          -1, true},
         false},
        {{"a 0x1A among its last bytes", kept,
          in_order.substr(0, in_order.size() - 50) + "\x1a" + in_order.substr(in_order.size() - 50)},
         false},
        {{"its last line not ended", kept, in_order + net_call(999999)}, false},
        {{"a CR as its last byte", kept, in_order + net_call(999999) + "\r"}, false},
        {{"the disk full while it is written", caller_log(40, 3), in_order, 1 << 20, -1, true},
         false},
        {{"the read failing in the middle", caller_log(5, 4), in_order, -1, piece + 1000, true},
         false},
    };
    for (const InOrderCase& in_order_case : cases) {
        const BoardCase& c = in_order_case.board;
        SCOPED_TRACE(c.name);
        for (const int threads : {1, 2, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome held = run_with_threads(c, threads, false);
            const Outcome rewritten = run_with_threads(c, threads, true);
            EXPECT_TRUE(rewritten.netcalls == held.netcalls) << "NETCALLS.LST differs";
            EXPECT_TRUE(rewritten.callers == held.callers) << "CALLERS.LST differs";
            EXPECT_EQ(rewritten.report, held.report);
            EXPECT_EQ(rewritten.sorted, held.sorted);
            EXPECT_EQ(held.report.find(error_line) != std::string::npos, c.errors) << held.report;
            EXPECT_EQ(rewritten.netcalls_reads,
                      held.netcalls_reads + (in_order_case.written_as_read ? 0 : 1));
#if !defined(_WIN32)
            EXPECT_EQ(rewritten.netcalls_replaced,
                      held.netcalls_replaced && !in_order_case.left_as_it_is);
#endif
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace quendril::testing
