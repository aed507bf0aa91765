// The built program on a live board: other nodes logging calls while it runs, two runs at
// once, kill -9 at any instant followed by a second run, and files beside the logs that are not
// the program's own. After every run, every call must be in exactly one log, whole, with
// nothing left beside the logs. QUENDRIL_SOAK=1 runs the larger variants.

#include "support/live_board.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board/recovery.hpp"
#if defined(QUENDRIL_SYSCALL_RECORDER)
#include <fcntl.h>

#include "crash_states/syscall_trace.hpp"
#endif
#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

const std::string busy_line = "Another run is busy with this board.";
constexpr unsigned nobody = 65534;

// A board of `callers` caller-log lines (net calls, with a kept call now and then, few enough
// that the scan reads the whole log) and `netcalls` lines in the net-call log.
struct LargeBoard {
    std::string callers;
    std::string netcalls;
    std::multiset<std::string> calls;

    LargeBoard(int caller_lines, int netcall_lines, int kept_every = 450) {
        std::vector<std::string> in_callers, in_netcalls;
        for (int i = 0; i < caller_lines; ++i) {
            in_callers.push_back(i % kept_every != 0
                                     ? call(100000 + i, "NET " + std::to_string(i), "@1:3/3")
                                     : call(100000 + i, "CALLER " + std::to_string(i), "Town"));
        }
        for (int i = 0; i < netcall_lines; ++i) {
            in_netcalls.push_back(call(i, "OLD " + std::to_string(i), "@1:4/4"));
        }
        callers = lines_of(in_callers);
        netcalls = lines_of(in_netcalls, true);
        for (const auto* list : {&in_callers, &in_netcalls}) {
            for (const std::string& line : *list) calls.insert(line);
        }
    }
};

ProgramOptions busy_wait(int seconds) {
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", std::to_string(seconds)}};
    return options;
}

void report_figures(const std::string& what, const std::string& figures) {
    std::cout << "[ figures  ] " << what << ": " << figures << "\n";
    ::testing::Test::RecordProperty(what, figures);
}

// Calls that other nodes log while a run goes on: a third of them kept calls.
std::string arriving_caller(long i) {
    return i % 3 == 0 ? call(500000 + static_cast<int>(i), "ARRIVED " + std::to_string(i), "Town")
                      : call(500000 + static_cast<int>(i), "ARRIVED " + std::to_string(i),
                             "@1:7/" + std::to_string(i));
}

std::string arriving_net_call(long i) {
    return call(700000 + static_cast<int>(i), "LATE NET " + std::to_string(i), "@1:8/8");
}

// A node of the board: the log it appends to and how.
struct Node {
    const char* log;
    NodeWay way;
    const char* name;
};

const std::vector<Node> nodes = {
    {"CALLERS.LST", NodeWay::OpenAppend, "CALLERS.LST, appended to"},
    {"CALLERS.LST", NodeWay::Dos, "CALLERS.LST, the DOS way"},
    {"NETCALLS.LST", NodeWay::OpenAppend, "NETCALLS.LST, appended to"},
    {"NETCALLS.LST", NodeWay::Dos, "NETCALLS.LST, the DOS way"},
};

bool on_net_calls(const Node& node) {
    return std::string(node.log) == "NETCALLS.LST";
}

// NETCALLS.LST is appended to by the program's own split; a board with no net call to move
// leaves the ordering the only one that rewrites it while a node appends to it.
LargeBoard board_for(const Node& node, int lines) {
    return on_net_calls(node) ? LargeBoard(400, lines, 1) : LargeBoard(lines, lines);
}

std::unique_ptr<Appender> start_node(const ScratchBoard& board, const Node& node) {
    return std::make_unique<Appender>(board.file(std::string("DATA/") + node.log), 1000,
                                      on_net_calls(node) ? arriving_net_call : arriving_caller,
                                      node.way);
}

// The net calls of a LargeBoard's caller log that are still there: a run must move them all.
long calls_left_unmoved(const ScratchBoard& board) {
    long left = 0;
    for (const std::string& line : calls_in(board.callers())) {
        left += line.find("@1:3/3") != std::string::npos;
    }
    return left;
}

#if defined(_WIN32)
struct Watchers {
    Watchers(const ScratchBoard&, int) {}
};
#else
// Viewers on both logs, as sysops and backups read them while the board runs: in turn ones
// that keep the log they opened (tail -f) and ones that open the name again (tail -F).
struct Watchers {
    Viewer callers, netcalls;
    Watchers(const ScratchBoard& board, int turn)
        : callers(board.callers_path(), turn % 2 == 0 ? ViewerWay::Keeps : ViewerWay::Reopens),
          netcalls(board.netcalls_path(), turn % 2 == 0 ? ViewerWay::Reopens : ViewerWay::Keeps) {}
};
#endif

TEST(LiveBoard, CallsLoggedDuringARunAreKept) {
    const int lines = soak() ? 200000 : 40000;
    const int runs = soak() ? 20 : 3;
    for (const Node& node : nodes) {
        SCOPED_TRACE(node.name);
        const LargeBoard large = board_for(node, lines);
        CallTally total;
        long arrived = 0;
        for (int run = 0; run < runs; ++run) {
            const ScratchBoard board(large.callers, large.netcalls);
            std::multiset<std::string> calls = large.calls;
            std::vector<std::string> appended;
            {
                const auto appender = start_node(board, node);
                // Viewers of both logs beside the node in every other run; they delay nothing.
                std::unique_ptr<Watchers> watchers;
                if (run % 2 == 0) watchers = std::make_unique<Watchers>(board, run / 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const ProgramRun result = run_program(board.path());
                EXPECT_NE(result.output.find(report::done), std::string::npos);
                EXPECT_EQ(result.output.find(report::error), std::string::npos) << result.output;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                appended = appender->stop();
            }
            EXPECT_EQ(calls_left_unmoved(board), 0);
            for (const std::string& line : appended) calls.insert(line);
            const CallTally tally = tally_board(board, calls);
            EXPECT_TRUE(tally.clean()) << describe(tally);
            total += tally;
            arrived += static_cast<long>(appended.size());
        }
        EXPECT_GT(arrived, runs * 20L) << "the node hardly appended while the runs went on";
        report_figures(node.name, std::to_string(runs) + " runs, " + std::to_string(arrived) +
                                      " lines appended during them: " + describe(total));
    }
}

#if !defined(_WIN32)
// A node that keeps a log open writes on into the old file after any replacement: the run
// waits its bounded time for it to let go (on the recorder's clock, where there is one), then
// says it could not replace the log, and leaves it as it was. NETCALLS.LST kept open during the
// append: nothing moves. The run log says which log was held, by which process.
TEST(LiveBoard, WriterThatKeepsALogOpenIsNotPretendedServed) {
    const LargeBoard large(2000, 2000);
    struct Case {
        const char* log;
        std::vector<std::string> lines;  // the report's lines where the first error shows
        bool callers_kept;               // CALLERS.LST as it was: no call moved
    };
    const Case cases[] = {
        {"CALLERS.LST", {report::writing_callers, report::error}, false},
        {"NETCALLS.LST", {report::error}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const ScratchBoard board(large.callers, large.netcalls);
        const TempDir logs;
        ProgramOptions options;
        options.environment = {{"QUENDRIL_LOG", logs.file("runs.log")}};
#if defined(QUENDRIL_SYSCALL_RECORDER)
        Recording recording;
        recording.virtual_clock = true;
        options = recorded(options, recording);
#endif
        std::multiset<std::string> calls = large.calls;
        ProgramRun result;
        int holder = 0;
        {
            const std::string path = board.file(std::string("DATA/") + c.log);
            Appender node(path, 100,
                          std::string(c.log) == "CALLERS.LST" ? arriving_caller : arriving_net_call,
                          NodeWay::KeepsOpen);
            holder = node.pid();
            result = run_program(board.path(), options);
            for (const std::string& line : node.stop()) calls.insert(line);
        }
        EXPECT_NE(result.output.find(lines_of(c.lines)), std::string::npos) << result.output;
        const std::string logged = logs.read("runs.log");
        EXPECT_NE(logged.find(" op=lease file=" + board.file(std::string("DATA/") + c.log) +
                              " detail=\"held open for writing by pid " +
                              std::to_string(holder) + " (quendril_tests)\""),
                  std::string::npos)
            << logged;
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
        if (c.callers_kept) {
            EXPECT_EQ(board.callers(), large.callers) << "calls moved into a log a writer held";
        }
        report_figures(std::string("a writer that keeps ") + c.log + " open", describe(tally));
    }
}

#endif

#if defined(QUENDRIL_SYSCALL_RECORDER)
// A node's line half written when the run reads the log (a node that writes a line in two
// writes, or one write seen half done at a page boundary), the node keeping the log open all
// through the run's bounded wait (which the recorder's clock passes at once): a lease refused
// because another program holds the log says nothing of whether the line is finished, so the
// reading stops before it. The node finishes the line once the run is stopped at the creation
// of the log's replacement; the replacement carries it over whole. The scan must not move the
// half as a call, the sorting must not sort the half and carry the rest on its own.
TEST(LiveBoard, LineHalfWrittenWhileItsNodeHoldsTheLogIsCarriedWhole) {
    const std::string whole = call(100002, "HALF CALL", "@1:23/456");
    const std::size_t half = whole.size() - 5;
    for (const char* log : {"CALLERS.LST", "NETCALLS.LST"}) {
        SCOPED_TRACE(log);
        // No call moves when a node writes NETCALLS.LST: the ordering alone reads it then.
        const bool net_calls = std::string(log) == "NETCALLS.LST";
        const std::string first =
            net_calls ? call(1, "KEPT TOO", "Town") : call(1, "NET", "@1:1/1");
        const ScratchBoard board(lines_of({first, call(2, "KEPT", "Town")}),
                                 lines_of({call(0, "OLD", "@1:1/0")}, true));
        const std::string path = board.file(std::string("DATA/") + log);
        const int node = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(node, 0);
        ASSERT_EQ(::write(node, whole.data(), half), static_cast<ssize_t>(half));
        const TempDir outputs;
        Recording recording;
        recording.virtual_clock = true;
        recording.stop = std::string("before create .") + log + ".* 1";
        const int run = start_program(board.path(), outputs.file("out"), recorded({}, recording));
        ASSERT_TRUE(wait_until_stopped(run));
        const std::string rest = whole.substr(half) + crlf;
        ASSERT_EQ(::write(node, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::close(node);
        continue_program(run);
        EXPECT_EQ(wait_for_program(run), 0);
        const std::string output = outputs.read("out");
        EXPECT_NE(output.find(report::done), std::string::npos) << output;
        EXPECT_EQ(output.find(report::error), std::string::npos) << output;
        const CallTally tally =
            tally_board(board, {first, call(2, "KEPT", "Town"), call(0, "OLD", "@1:1/0"), whole});
        EXPECT_TRUE(tally.clean()) << describe(tally) << "\n"
                                   << board.callers() << "--\n"
                                   << board.netcalls();
    }
}

// SIGIO tells a lease's holder of an open that waits; another program may send it too, at any
// moment. A run that it reaches, at its first open or right before the caller log's
// replacement (before any lease of its own), goes on as if nothing came.
TEST(LiveBoard, StraySigioEndsNoRun) {
    const std::string callers = lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")});
    for (const char* stop : {"before open * 1", "before create .CALLERS.LST.* 1"}) {
        SCOPED_TRACE(stop);
        const ScratchBoard board(callers, "");
        const TempDir outputs;
        Recording recording;
        recording.stop = stop;
        // The run starts with the signal's default action, as from a shell (this process
        // ignores it, and an ignored signal stays ignored in the program it starts).
        struct sigaction default_action {
        }, ours{};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        ASSERT_EQ(::sigaction(SIGIO, &default_action, &ours), 0);
        const int run = start_program(board.path(), outputs.file("out"), recorded({}, recording));
        ::sigaction(SIGIO, &ours, nullptr);
        ASSERT_TRUE(wait_until_stopped(run));
        ASSERT_EQ(::kill(run, SIGIO), 0);
        continue_program(run);
        EXPECT_EQ(wait_for_program(run), 0) << "the run ended by the signal";
        EXPECT_NE(outputs.read("out").find(report::done), std::string::npos);
        EXPECT_EQ(board.netcalls(), padded(call(1, "NET", "@1:1/1")) + crlf);
    }
}

// Viewers of a log only read it: a run beside them moves, rewrites and sorts as an unwatched
// one does, and waits on nobody. Its sleeps are counted on the recorder's clock, which only
// they move: a run that waited for a viewer to let go would show the whole bounded wait there.
TEST(LiveBoard, ViewersOfEitherLogDelayNoRunAndStopNothing) {
    const LargeBoard large(2000, 2000);
    struct Case {
        const char* name;
        const char* log;
        ViewerWay way;
    };
    const Case cases[] = {
        {"kept open, as tail -f and less keep CALLERS.LST", "CALLERS.LST", ViewerWay::Keeps},
        {"opened again, as tail -F opens CALLERS.LST", "CALLERS.LST", ViewerWay::Reopens},
        {"kept open, as a backup keeps NETCALLS.LST", "NETCALLS.LST", ViewerWay::Keeps},
        {"opened again, as tail -F opens NETCALLS.LST", "NETCALLS.LST", ViewerWay::Reopens},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(large.callers, large.netcalls);
        const TempDir scratch;
        Recording recording;
        recording.trace_file = scratch.file("trace");
        recording.virtual_clock = true;
        ProgramRun result;
        {
            const Viewer viewer(board.file(std::string("DATA/") + c.log), c.way);
            result = run_program(board.path(), recorded({}, recording));
        }
        EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(report::error), std::string::npos) << result.output;
        EXPECT_EQ(calls_left_unmoved(board), 0);
        const CallTally tally = tally_board(board, large.calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
        long long slept_ns = 0;
        for (const TraceEvent& e : read_trace(recording.trace_file)) {
            if (e.call == "sleep") slept_ns = e.count;
        }
        EXPECT_LT(slept_ns, 1000000000LL) << "the run waited for the viewer";
    }
}
#endif

TEST(LiveBoard, TwoRunsAtOnceMoveEachCallOnce) {
#if defined(_WIN32)
    // A process takes far longer to start there (under Wine above all): a board that keeps the
    // first run busy for as long as the second takes to start.
    const int lines = soak() ? 400000 : 160000;
#else
    const int lines = soak() ? 200000 : 40000;
#endif
    const int trials = soak() ? 20 : 2;
    const std::string busy_report = title_lines() + lines_of({report::opening_paths, busy_line});
    CallTally total;
    int busy_seen = 0, overlapping = 0, pairs = 0;
    long arrived = 0;
    struct Start {
        const char* name;
        int second_wait;         // the second run's busy wait, in seconds
        bool after_first_holds;  // start the second once the first holds the board
    };
    for (const Start& start :
         {Start{"together, the second waits", 60, false}, Start{"together, no wait", 0, false},
          Start{"while the first is mid-way, no wait", 0, true}}) {
        SCOPED_TRACE(start.name);
        for (int trial = 0; trial < trials; ++trial) {
            // Each pair with a node beside it, of every kind in turn.
            const Node& node = nodes[static_cast<std::size_t>(pairs++) % nodes.size()];
            SCOPED_TRACE(node.name);
            const LargeBoard large = board_for(node, lines);
            const ScratchBoard board(large.callers, large.netcalls);
            const TempDir outputs;
            const auto appender = start_node(board, node);
            const Watchers watchers(board, pairs);
            const int first = start_program(board.path(), outputs.file("first"), busy_wait(60));
            if (start.after_first_holds) {
                while (!board_held(board) && program_running(first)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            const int second =
                start_program(board.path(), outputs.file("second"), busy_wait(start.second_wait));
            wait_for_program(second);
            const bool first_still_ran = program_running(first);
            wait_for_program(first);
            std::multiset<std::string> calls = large.calls;
            for (const std::string& line : appender->stop()) {
                calls.insert(line);
                ++arrived;
            }
            const std::string outs[] = {outputs.read("first"), outputs.read("second")};
            int done = 0, busy = 0;
            for (const std::string& out : outs) {
                EXPECT_EQ(out.find(report::error), std::string::npos) << out;
                if (out.find(report::done) != std::string::npos) ++done;
                if (out == busy_report) ++busy;
            }
            EXPECT_EQ(done + busy, 2);
            EXPECT_GE(done, 1);
            if (start.second_wait > 0) {
                EXPECT_EQ(busy, 0);
            }
            if (start.after_first_holds && first_still_ran) {
                ++overlapping;
                EXPECT_EQ(outs[1], busy_report);
            }
            busy_seen += busy;
            const CallTally tally = tally_board(board, calls);
            EXPECT_TRUE(tally.clean()) << describe(tally);
            total += tally;
        }
    }
    EXPECT_GT(busy_seen, 0) << "no second run ever found the board busy";
    EXPECT_GT(overlapping, 0) << "every first run had ended before the second";
    report_figures("two runs at once", std::to_string(pairs) + " pairs, " +
                                           std::to_string(busy_seen) + " found the board busy, " +
                                           std::to_string(arrived) +
                                           " lines appended by nodes: " + describe(total));
}

#if defined(QUENDRIL_SYSCALL_RECORDER)
// Whether a call of a trace changed a file or a directory, as the recorder's "change" counts.
bool changes_files(const TraceEvent& e) {
    static const std::set<std::string> changes = {"create", "write", "truncate", "rename",
                                                  "unlink", "chmod", "mkdir",    "link"};
    return changes.count(e.call) != 0 || (e.call == "open" && (e.flags & O_TRUNC) != 0);
}
#endif

TEST(LiveBoard, KilledAtAnyInstantThenRunAgainLeavesEveryCallOnce) {
    const int lines = soak() ? 100000 : 25000;
    const LargeBoard large(lines, lines);
    const LargeBoard no_moves(400, lines, 1);
#if defined(QUENDRIL_SYSCALL_RECORDER)
    // What a kill -9 leaves changes only where the run changes a file: the kills fall right
    // before each of those calls in turn (the recorder stops the run there), over a whole run.
    const auto changes_of = [](const LargeBoard& data) {
        long changes = 0;
        const ScratchBoard board(data.callers, data.netcalls);
        const TempDir scratch;
        Recording recording;
        recording.trace_file = scratch.file("trace");
        run_program(board.path(), recorded({}, recording));
        for (const TraceEvent& e : read_trace(recording.trace_file)) changes += changes_files(e);
        return changes;
    };
    const long changes = changes_of(large);
    const long changes_without_moves = changes_of(no_moves);
    ASSERT_GT(changes, 10) << "the recorder saw no run";
    const int rounds = static_cast<int>(soak() ? 2 * changes : std::min(changes, 40L));
#else
    // No recorder on this host: the kills fall all over a whole run by the clock (the shortest
    // of three), and where each one landed is only counted.
    const int rounds = soak() ? 300 : 16;
    long long whole_run_us = 0;
    for (int calibration = 0; calibration < 3; ++calibration) {
        const ScratchBoard board(large.callers, large.netcalls);
        const auto begin = std::chrono::steady_clock::now();
        run_program(board.path());
        const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - begin)
                                   .count();
        whole_run_us = calibration == 0 ? took : std::min(whole_run_us, took);
    }
    std::mt19937 random(12);
#endif
    CallTally total;
    int killed_while_running = 0, records_left = 0;
    long leftovers_after_kill = 0;
    long arrived = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Every other round with a node beside both runs, of every kind in turn.
        const Node* node =
            round % 2 == 1 ? &nodes[static_cast<std::size_t>(round / 2) % nodes.size()] : nullptr;
        const bool quiet_split = node != nullptr && on_net_calls(*node);
        const LargeBoard& board_data = quiet_split ? no_moves : large;
        const ScratchBoard board(board_data.callers, board_data.netcalls);
        const TempDir outputs;
        std::unique_ptr<Appender> appender;
        std::unique_ptr<Watchers> watchers;
        if (node != nullptr) {
            appender = start_node(board, *node);
            watchers = std::make_unique<Watchers>(board, round / 2);
        }
#if defined(QUENDRIL_SYSCALL_RECORDER)
        const long of = quiet_split ? changes_without_moves : changes;
        const long before_change = 1 + (round * of / rounds) % of;
        Recording recording;
        recording.stop = "before change * " + std::to_string(before_change);
        const int child =
            start_program(board.path(), outputs.file("killed"), recorded({}, recording));
        EXPECT_TRUE(wait_until_stopped(child)) << "the run ended before change " << before_change;
#else
        const int child = start_program(board.path(), outputs.file("killed"));
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, whole_run_us * 11 / 10)(random)));
#endif
        kill_program(child);
        if (wait_for_program(child) == -1) ++killed_while_running;
        if (board.exists("DATA/QUENDRIL.JNL")) ++records_left;
        leftovers_after_kill += files_beside_the_logs(board);

        const ProgramRun again = run_program(board.path());
        EXPECT_EQ(again.output.find(report::error), std::string::npos) << again.output;
        EXPECT_NE(again.output.find(report::done), std::string::npos);
        std::multiset<std::string> calls = board_data.calls;
        if (appender) {
            for (const std::string& line : appender->stop()) {
                calls.insert(line);
                ++arrived;
            }
        }
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
        total += tally;
    }
#if defined(QUENDRIL_SYSCALL_RECORDER)
    EXPECT_EQ(killed_while_running, rounds);
    EXPECT_GT(records_left, 0) << "no kill fell while the record stood";
    const std::string instants =
        " instants, each right before one of the run's " + std::to_string(changes) + " changes (";
#else
    const std::string instants = " instants (";
#endif
    report_figures("kill -9, then a second run",
                   std::to_string(rounds) + instants + std::to_string(killed_while_running) +
                       " while running; " + std::to_string(records_left) + " left a record, " +
                       std::to_string(leftovers_after_kill) + " files beside the logs) on a " +
                       std::to_string(lines) + " + " + std::to_string(lines) + "-line board, " +
                       std::to_string(arrived) +
                       " lines appended by nodes, after the second run: " + describe(total));
}

TEST(LiveBoard, LockLeftByADeadRunIsFree) {
    const std::string callers = lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")});
    const ScratchBoard board(callers, "");
    board.write("DATA/QUENDRIL.BSY", "4242@elsewhere\n");
    const ProgramRun result = run_program(board.path(), busy_wait(0));
    EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
    EXPECT_EQ(board.netcalls(), padded(call(1, "NET", "@1:1/1")) + crlf);
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

// A record as a run of this program writes it, for this board.
std::string genuine_record(const ScratchBoard& board) {
    FileStatus callers, netcalls;
    static_cast<void>(host_file_system().status(board.callers_path(), true, callers));
    static_cast<void>(host_file_system().status(board.netcalls_path(), true, netcalls));
    FileSnapshot before;  // an append about to start at the end of NETCALLS.LST
    before.existed = true;
    before.length = netcalls.size;
    before.start = netcalls.size;
    return encode_record(make_record(before, netcalls, callers, ""));
}

#if defined(_WIN32)
// Windows keeps no owner that a run could differ from: no board is another user's.
bool running_as_root() {
    return false;
}

void give_board_to_nobody(const ScratchBoard&) {}
#else
bool running_as_root() {
    return ::geteuid() == 0;
}

// Gives the board and all in it to the user `nobody`, so that a run as that user works it.
void give_board_to_nobody(const ScratchBoard& board) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(board.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(board.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(board.path().c_str(), 0755), 0);
}
#endif

// A record that no run of this board can have written is refused and goes: the run touches
// nothing else, and the next one comes free and leaves every call once.
TEST(LiveBoard, RecordNotOursIsRefusedOnceAndTheNextRunComesFree) {
    const std::string moved = call(1, "NET", "@1:1/1");
    const std::string callers = lines_of({moved, call(2, "KEPT", "Town")});
    const std::string netcalls = lines_of({call(0, "OLD", "@1:1/0")}, true);
    const bool root = running_as_root();
    struct Case {
        const char* name;
        void (*plant)(const ScratchBoard&);
        bool as_nobody;  // run as the user nobody (the test must be root to do so)
    };
    const Case cases[] = {
        {"a record that does not parse",
         [](const ScratchBoard& b) { b.write("DATA/QUENDRIL.JNL", "garbage\n"); }, false},
        {"a record with one byte changed",
         [](const ScratchBoard& b) {
             // The caller log's device number: only the checksum can tell.
             std::string record = genuine_record(b);
             char& digit = record[record.find("\ncallers ") + 9];
             digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
             b.write("DATA/QUENDRIL.JNL", record);
         },
         false},
#if !defined(_WIN32)
        {"a record of a third user's (neither root's nor the run's)",
         [](const ScratchBoard& b) {
             give_board_to_nobody(b);
             b.write("DATA/QUENDRIL.JNL", genuine_record(b));
             ASSERT_EQ(::chown(b.file("DATA/QUENDRIL.JNL").c_str(), nobody - 1, nobody - 1), 0);
         },
         true},
        {"a record that is a symbolic link",
         [](const ScratchBoard& b) {
             b.write("REAL.JNL", genuine_record(b));
             b.make_symlink(b.file("REAL.JNL"), "DATA/QUENDRIL.JNL");
         },
         false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_nobody && !root) {
            std::cout << "[ skipped  ] " << c.name
                      << ": only root can run the program as another user\n";
            continue;
        }
        const ScratchBoard board(callers, netcalls);
        c.plant(board);
        ProgramOptions options = busy_wait(0);
        if (c.as_nobody) options.user = nobody;
        const ProgramRun refused = run_program(board.path(), options);
        EXPECT_EQ(refused.exit_status, 0);
        EXPECT_EQ(refused.output, title_lines() + lines_of({report::opening_paths, report::error}));
        EXPECT_EQ(board.callers(), callers);
        EXPECT_EQ(board.netcalls(), netcalls);
        EXPECT_FALSE(board.exists("DATA/QUENDRIL.JNL"));
        const ProgramRun next = run_program(board.path(), options);
        EXPECT_NE(next.output.find(report::done), std::string::npos) << next.output;
        EXPECT_EQ(board.netcalls(), lines_of({call(0, "OLD", "@1:1/0"), moved}, true));
        EXPECT_EQ(board.callers(), lines_of({call(2, "KEPT", "Town")}, true));
        EXPECT_EQ(board.entry_count("DATA"), 2);
    }
}

TEST(LiveBoard, RecordOrLockFileThatIsNoFileTouchesNothing) {
    const std::string callers = lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")});
    const std::string netcalls = lines_of({call(0, "OLD", "@1:1/0")}, true);
    struct Case {
        const char* name;
        void (*plant)(const ScratchBoard&);
    };
    const Case cases[] = {
        {"a record that is a directory",
         [](const ScratchBoard& b) { b.make_directory("DATA/QUENDRIL.JNL"); }},
#if !defined(_WIN32)
        {"a lock file that is a symbolic link",
         [](const ScratchBoard& b) { b.make_symlink(b.file("ELSEWHERE"), "DATA/QUENDRIL.BSY"); }},
#endif
        {"a lock file that is a directory",
         [](const ScratchBoard& b) { b.make_directory("DATA/QUENDRIL.BSY"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(callers, netcalls);
        c.plant(board);
        const int entries = board.entry_count("DATA");
        const ProgramRun result = run_program(board.path(), busy_wait(0));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, title_lines() + lines_of({report::opening_paths, report::error}));
        EXPECT_EQ(board.callers(), callers);
        EXPECT_EQ(board.netcalls(), netcalls);
        EXPECT_EQ(board.entry_count("DATA"), entries);
        EXPECT_FALSE(board.exists("ELSEWHERE"));
    }
}

#if !defined(_WIN32)
// A run as root before the board's runs took its owner's rights left its record: the board's
// user settles it as its own.
TEST(LiveBoard, ARecordOfRootsIsSettledByTheBoardsUser) {
    if (!running_as_root()) GTEST_SKIP() << "only root can give a board to another user";
    const std::string moved = call(1, "NET", "@1:1/1");
    const std::string callers = lines_of({moved, call(2, "KEPT", "Town")});
    const std::string netcalls = lines_of({call(0, "OLD", "@1:1/0")}, true);
    const ScratchBoard board(callers, netcalls);
    const std::string record = genuine_record(board);
    board.write("DATA/NETCALLS.LST", netcalls + moved + crlf);
    give_board_to_nobody(board);
    board.write("DATA/QUENDRIL.JNL", record);  // root's
    ProgramOptions options = busy_wait(0);
    options.user = nobody;
    const ProgramRun result = run_program(board.path(), options);
    EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
    EXPECT_EQ(board.netcalls(), lines_of({call(0, "OLD", "@1:1/0"), moved}, true));
    EXPECT_EQ(board.callers(), lines_of({call(2, "KEPT", "Town")}, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}
#endif

TEST(LiveBoard, BusyMarkLeftByRootIsStillUsableReadOnly) {
    if (!running_as_root()) GTEST_SKIP() << "only root can run the program as another user";
    // A run as root from cron was killed and left its mark: the board's user may not write it,
    // but a lock needs no writing.
    const std::string callers = lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")});
    const ScratchBoard board(callers, "");
    give_board_to_nobody(board);
    board.write("DATA/QUENDRIL.BSY", "4242@elsewhere\n");
    board.set_mode("DATA/QUENDRIL.BSY", 0644);
    ProgramOptions options = busy_wait(0);
    options.user = nobody;
    const ProgramRun result = run_program(board.path(), options);
    EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(report::error), std::string::npos) << result.output;
    EXPECT_EQ(board.netcalls(), padded(call(1, "NET", "@1:1/1")) + crlf);
    EXPECT_EQ(board.callers(), padded(call(2, "KEPT", "Town")) + crlf);
}

TEST(LiveBoard, SuperuserSettlesARecordOfTheBoardsUser) {
    if (!running_as_root()) GTEST_SKIP() << "only root can give a record to another user";
    // A run of the board's user was cut short after its append; root's run from cron puts
    // NETCALLS.LST back and moves the calls itself.
    const std::string moved = call(1, "NET", "@1:1/1");
    const std::string callers = lines_of({moved, call(2, "KEPT", "Town")});
    const std::string netcalls = lines_of({call(0, "OLD", "@1:1/0")}, true);
    const ScratchBoard board(callers, netcalls);
    std::string record = genuine_record(board);
    board.write("DATA/NETCALLS.LST", netcalls + moved + crlf);
    board.write("DATA/QUENDRIL.JNL", record);
    give_board_to_nobody(board);
    const ProgramRun result = run_program(board.path(), busy_wait(0));
    EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
    EXPECT_EQ(board.netcalls(), lines_of({call(0, "OLD", "@1:1/0"), moved}, true));
    EXPECT_EQ(board.callers(), lines_of({call(2, "KEPT", "Town")}, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

}  // namespace
}  // namespace quendril::testing
