// The scan of a large caller log in pieces on threads gives what the scan line by line gives:
// both logs, the report (on a stream, and the screen on a terminal), the run's figures and its
// first failure, on caller logs of every shape and with the disk failing under it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/board.hpp"
#include "support/faulty_file_system.hpp"
#include "support/live_board.hpp"

namespace quendril::testing {
namespace {

struct ScanOutcome {
    std::string callers;
    std::string netcalls;
    ConsoleState console;
    RunFigures figures;
};

struct ScanCase {
    std::string name;
    std::string callers;
    std::string netcalls;
    std::int64_t write_byte_limit = -1;  // the disk is full after this many bytes
    std::int64_t read_fail_at = -1;      // the scan's reading of CALLERS.LST fails at this byte
    bool errors = false;                 // the report shows error lines
};

ScanOutcome run_scan(const ScanCase& c, OutputTarget target, int threads, bool in_pieces) {
    const ScratchBoard board(c.callers, c.netcalls);
    FaultyFileSystem fs;
    fs.write_byte_limit = c.write_byte_limit;
    if (c.read_fail_at >= 0) {
        fs.read_fail_suffix = "CALLERS.LST";
        fs.read_fail_at = c.read_fail_at;
    }
    RunState state;
    state.console.target = target;
    state.work_threads = threads;
    state.scan_in_pieces = in_pieces;
    run_in_process(board, fs, state);
    return {board.callers(), board.netcalls(), state.console, state.figures};
}

// A caller log of `lines` lines, nearly all net calls, with a kept call every `kept_every`
// lines and an empty line now and then; some echoed fields hold tabs and line feeds.
std::string caller_log(long lines, long kept_every, unsigned seed) {
    std::mt19937 random(seed);
    std::string log;
    for (long i = 0; i < lines; ++i) {
        const int number = 10000 + static_cast<int>(i);
        std::string line;
        if (i % kept_every == kept_every / 2) {
            line = call(number, "KEPT " + std::to_string(i), "Town");
        } else if (random() % 40 == 0) {
            line = "";
        } else {
            std::string name = "NODE " + std::to_string(i);
            if (random() % 300 == 0) name += random() % 2 ? "\tTAB" : "\nLF\rCR";
            line = call(number, name, "@1:2/" + std::to_string(i % 100));
        }
        log += line + crlf;
    }
    return log;
}

// Puts text in place of the line that holds byte `at` of the log.
std::string with_line_at(std::string log, std::size_t at, const std::string& text) {
    const std::size_t begin = log.rfind(crlf, at) + 2;
    return log.replace(begin, log.find(crlf, at) - begin, text);
}

TEST(CallerScanInPieces, GivesWhatTheScanLineByLineGives) {
    const std::string log = caller_log(30000, 200, 1);  // about 2 MiB: many pieces
    const std::size_t piece = std::size_t{128} << 10;
    // 500 kept calls come before the log's end: the rest stays unread.
    const std::string capped = caller_log(30000, 40, 2);
    const std::string netcalls = lines_of({call(5, "OLD", "@1:1/1")}, true);
    const ScanCase cases[] = {
        {"nearly all net calls", log, netcalls},
        {"no NETCALLS.LST yet", log, ""},
        {"the 500th kept call in the middle", capped, netcalls},
        // A kept line, and a net call with the NUL in its echoed field.
        {"NULs in lines",
         with_line_at(with_line_at(log, piece * 3 + 50, std::string("  1\0 NUL KEPT", 14)),
                      piece * 4, call(70000, std::string("NUL\0NAME", 8), "@1:1/1")),
         netcalls},
        {"a 0x1A in the middle", with_line_at(log, piece + 9, "  7 \x1a MARK @"), netcalls},
        {"a line too long to read", with_line_at(log, piece * 2 + 9, std::string(40000, 'W')),
         netcalls, -1, -1, true},
        {"its last line not ended", log + call(99999, "UNENDED", "@1:1/1"), netcalls},
        {"a CR as its last byte", log + call(99999, "CR", "@1:1/1") + "\r", netcalls},
        {"the disk full while the calls move", log, netcalls, 600000, -1, true},
        {"the read failing in the middle", log, netcalls, -1, static_cast<std::int64_t>(piece * 5),
         true},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const OutputTarget target : {OutputTarget::Stream, OutputTarget::Display}) {
            SCOPED_TRACE(target == OutputTarget::Stream ? "stream" : "screen");
            for (const int threads : {1, 2, 8}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                const ScanOutcome by_line = run_scan(c, target, threads, false);
                const ScanOutcome in_pieces = run_scan(c, target, threads, true);
                EXPECT_TRUE(in_pieces.callers == by_line.callers) << "CALLERS.LST differs";
                EXPECT_TRUE(in_pieces.netcalls == by_line.netcalls) << "NETCALLS.LST differs";
                EXPECT_TRUE(in_pieces.console.stream == by_line.console.stream) << "the reports differ";
                EXPECT_TRUE(in_pieces.console == by_line.console) << "the console differs";
                EXPECT_EQ(in_pieces.figures.calls_moved, by_line.figures.calls_moved);
                EXPECT_EQ(in_pieces.figures.lines_kept, by_line.figures.lines_kept);
                EXPECT_EQ(in_pieces.figures.blank_lines, by_line.figures.blank_lines);
                EXPECT_EQ(in_pieces.figures.net_calls_sorted, by_line.figures.net_calls_sorted);
                EXPECT_EQ(in_pieces.figures.error_lines, by_line.figures.error_lines);
                EXPECT_EQ(in_pieces.figures.first_failure.number,
                          by_line.figures.first_failure.number);
                EXPECT_EQ(by_line.figures.error_lines > 0, c.errors);
                EXPECT_GT(by_line.figures.calls_moved, 1000);
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// A caller log of `lines` net calls filled out to 95 characters, numbered from `first` on, with
// a kept call every 1,000 lines.
std::string filled_caller_log(long lines, int first) {
    std::string log;
    for (long i = 0; i < lines; ++i) {
        std::string line = i % 1000 == 500 ? call(first + static_cast<int>(i), "KEPT", "Town")
                                            : call(first + static_cast<int>(i), "NODE",
                                                   "@1:2/" + std::to_string(i % 100));
        line.resize(95, ' ');
        log += line + crlf;
    }
    return log;
}

ScanOutcome run_split_and_order(const ScanCase& c, bool trusted, bool netcalls_unreadable) {
    const ScratchBoard board(c.callers, c.netcalls);
    FaultyFileSystem fs;
    if (netcalls_unreadable) {
        // Every read of NETCALLS.LST opened for reading fails: the ordering's look at it.
        fs.read_fail_suffix = "NETCALLS.LST";
        fs.read_fail_at = 0;
    }
    RunState state;
    state.console.target = OutputTarget::Stream;
    state.trust_known_net_calls = trusted;
    run_in_process(board, fs, state);
    return {board.callers(), board.netcalls(), state.console, state.figures};
}

TEST(CallerScanInPieces, MovedCallsKnownInOrderAreLeftAsTheOrderingWouldLeaveThem) {
    const std::string log = filled_caller_log(20000, 10000);  // about 2 MiB: many pieces
    const std::size_t piece = std::size_t{128} << 10;
    // The net call at byte piece * 2 of the log without its blank fill: its key in order.
    const std::size_t begin = log.rfind(crlf, piece * 2) + 2;
    std::string short_line = log.substr(begin, log.find(crlf, begin) - begin);
    short_line.erase(short_line.find_last_not_of(' ') + 1);
    std::string low = call(10, "LOW", "@1:1/1");
    low.resize(95, ' ');
    // The first moved call's key too large to work out (its value taken as 0, below none).
    std::string no_key = call_line("  1E999", "NO KEY", "@1:1/1");
    no_key.resize(95, ' ');
    const ScanCase cases[] = {
        {"every moved call in order and filled out", log, ""},
        {"an empty NETCALLS.LST before", log, std::string()},
        {"a call in NETCALLS.LST before", log, lines_of({call(5, "OLD", "@1:1/1")}, true)},
        {"a moved call out of order", with_line_at(log, piece * 3 + 50, low), ""},
        {"a moved call not filled out", with_line_at(log, piece * 2, short_line), ""},
        {"the first moved call's key fails", no_key + crlf + log.substr(log.find(crlf) + 2), ""},
        {"a moved call read line by line after a NUL",
         with_line_at(log, piece * 5, std::string("  1\0 NUL KEPT", 14)), ""},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanOutcome read_back = run_split_and_order(c, false, false);
        const ScanOutcome known = run_split_and_order(c, true, false);
        EXPECT_TRUE(known.callers == read_back.callers) << "CALLERS.LST differs";
        EXPECT_TRUE(known.netcalls == read_back.netcalls) << "NETCALLS.LST differs";
        EXPECT_TRUE(known.console == read_back.console) << "the reports differ";
        EXPECT_EQ(known.figures.net_calls_sorted, read_back.figures.net_calls_sorted);
        EXPECT_EQ(known.figures.error_lines, read_back.figures.error_lines);
        EXPECT_GT(read_back.figures.calls_moved, 10000);
    }
    // Only where the split knows every line is the ordering's look at the log left out: with
    // NETCALLS.LST unreadable, the run ends as one that reads it whole.
    for (const bool known_whole : {true, false}) {
        const ScanCase& c = known_whole ? cases[0] : cases[3];
        SCOPED_TRACE(c.name);
        const ScanOutcome unreadable = run_split_and_order(c, true, true);
        const ScanOutcome readable = run_split_and_order(c, true, false);
        EXPECT_EQ(unreadable.netcalls == readable.netcalls, known_whole);
        EXPECT_EQ(unreadable.figures.error_lines == 0, known_whole);
    }
}

}  // namespace
}  // namespace quendril::testing
