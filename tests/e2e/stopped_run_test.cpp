// Runs of the built program stopped at an instant the test chooses by what the run has done
// (the system-call recorder stops it there), the board changed meanwhile as another program
// or a node would change it, and then let go or killed: every call must end in exactly one
// log, whole. Also the busy mark's wait, on a clock that only the run's sleeps move: how long
// it lasts, and what a run stopped in it finds once its holder lets go.

#if defined(QUENDRIL_SYSCALL_RECORDER)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crash_states/syscall_trace.hpp"
#include "support/board.hpp"
#include "support/held_board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// A net call or a kept call with a number of its own.
std::string net(int number) {
    return call(number, "NET " + std::to_string(number), "@1:" + std::to_string(number) + "/1");
}

std::string kept(int number) {
    return call(number, "KEPT " + std::to_string(number), "Town");
}

// The board's calls as lines: those in order of their numbers, filled out as the program
// writes them.
std::string sorted_log(std::vector<int> numbers, const std::set<int>& nets) {
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> lines;
    for (const int n : numbers) lines.push_back(nets.count(n) != 0 ? net(n) : kept(n));
    return lines_of(lines, true);
}

// Appends bytes at the end of a file as a node does: open, write, close.
void append_to(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Puts a new file in place of `name` with one rename, as a program that rewrites a log does.
void replace_file(const ScratchBoard& board, const std::string& name, const std::string& bytes) {
    board.write(name + ".new", bytes);
    ASSERT_EQ(::rename(board.file(name + ".new").c_str(), board.file(name).c_str()), 0);
}

// Starts the program on the board, stopped by the recorder where `stop` says; its output goes
// to a file in `outputs`. Gives the process id, or -1 when the run ended before the stop.
int start_stopped(const ScratchBoard& board, const TempDir& outputs, const std::string& stop) {
    Recording recording;
    recording.stop = stop;
    const int pid = start_program(board.path(), outputs.file("out"), recorded({}, recording));
    return wait_until_stopped(pid) ? pid : -1;
}

TEST(StoppedRun, NetCallLogChangedBetweenTheSplitAndTheSortingKeepsEveryCallOnce) {
    // The split appends the moved calls and keeps them in memory for the sorting, which takes
    // them as they are where they stand in the file, and reads the rest.
    // One old line: the moved calls' bytes in memory run past where the old lines' end.
    const std::string old_netcalls = lines_of({net(10)}, true);
    const std::string callers = lines_of({net(20), kept(21), net(40), kept(41), net(50), net(60)});
    struct Case {
        const char* name;
        std::function<void(const ScratchBoard&)> change;
        std::vector<int> netcalls;  // the calls NETCALLS.LST must hold in the end
    };
    const Case cases[] = {
        // The sorting reads the late line after the moved calls it took from memory.
        {"another program appends a line",
         [](const ScratchBoard& b) { append_to(b.netcalls_path(), net(35) + crlf); },
         {10, 20, 35, 40, 50, 60}},
        // Not the file the moved calls went to: they are read back with every line.
        {"another program replaces it with a line more in front",
         [](const ScratchBoard& b) {
             replace_file(b, "DATA/NETCALLS.LST", padded(net(5)) + crlf + b.netcalls());
         },
         {5, 10, 20, 40, 50, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(callers, old_netcalls);
        const TempDir outputs;
        // The split is over once the record goes (CALLERS.LST is replaced); the sorting has not
        // opened NETCALLS.LST yet.
        const int pid = start_stopped(board, outputs, "after unlink QUENDRIL.JNL 1");
        ASSERT_GT(pid, 0) << "the run never removed its record";
        c.change(board);
        continue_program(pid);
        EXPECT_EQ(wait_for_program(pid), 0);
        EXPECT_NE(outputs.read("out").find(report::done), std::string::npos) << outputs.read("out");
        const std::set<int> nets(c.netcalls.begin(), c.netcalls.end());
        EXPECT_EQ(board.netcalls(), sorted_log(c.netcalls, nets));
        EXPECT_EQ(board.callers(), lines_of({kept(21), kept(41)}, true));
    }
}

TEST(StoppedRun, ALargeSplitsNetCallLogChangedBeforeTheSortingIsSortedWithTheChange) {
    // The moved calls are in order and filled out, and NETCALLS.LST had none before: the run
    // knows the log it leaves needs no sorting, but only while it is the file it left, as long.
    std::vector<int> numbers;
    std::string callers;
    for (int n = 1000; n < 3000; n += 2) {
        numbers.push_back(n);
        callers += padded(net(n)) + crlf;
    }
    struct Case {
        const char* name;
        std::function<void(const ScratchBoard&)> change;
        std::vector<int> added;  // the calls the change brings
    };
    const Case cases[] = {
        {"another program appends a line",
         [](const ScratchBoard& b) { append_to(b.netcalls_path(), net(1501) + crlf); },
         {1501}},
        // As long as the log the run left, but another file, its first two lines swapped.
        {"another program replaces it with its lines in another order",
         [](const ScratchBoard& b) {
             const std::string log = b.netcalls();
             const std::size_t line = log.find(crlf) + 2;
             replace_file(b, "DATA/NETCALLS.LST",
                          log.substr(line, line) + log.substr(0, line) + log.substr(2 * line));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(callers, "");
        std::filesystem::remove(board.netcalls_path());
        const TempDir outputs;
        const int pid = start_stopped(board, outputs, "after unlink QUENDRIL.JNL 1");
        ASSERT_GT(pid, 0) << "the run never removed its record";
        c.change(board);
        continue_program(pid);
        EXPECT_EQ(wait_for_program(pid), 0);
        EXPECT_NE(outputs.read("out").find(report::done), std::string::npos) << outputs.read("out");
        std::vector<int> all = numbers;
        all.insert(all.end(), c.added.begin(), c.added.end());
        const std::set<int> nets(all.begin(), all.end());
        EXPECT_TRUE(board.netcalls() == sorted_log(all, nets)) << "NETCALLS.LST is not sorted";
    }
}

TEST(StoppedRun, NodeLogsACallAfterACrashBeforeTheNextRun) {
    // kill -9 once the moved calls are durable in NETCALLS.LST, before CALLERS.LST is
    // replaced; then a node logs a call. The grown CALLERS.LST is still the one the calls came
    // from: the next run puts NETCALLS.LST back and moves them again, with the new call.
    const std::string old_netcalls = lines_of({net(10)}, true);
    const ScratchBoard board(lines_of({net(20), kept(21), net(30)}), old_netcalls);
    const TempDir outputs;
    const int pid = start_stopped(board, outputs, "after fsync NETCALLS.LST 1");
    ASSERT_GT(pid, 0) << "the run never synced its append";
    kill_program(pid);
    EXPECT_EQ(wait_for_program(pid), -1);
    ASSERT_TRUE(board.exists("DATA/QUENDRIL.JNL"));
    ASSERT_NE(board.netcalls(), old_netcalls) << "the crash came before the append";
    append_to(board.callers_path(), net(40) + crlf);

    const ProgramRun again = run_program(board.path());
    EXPECT_NE(again.output.find(report::done), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find(report::error), std::string::npos) << again.output;
    EXPECT_EQ(board.netcalls(), sorted_log({10, 20, 30, 40}, {10, 20, 30, 40}));
    EXPECT_EQ(board.callers(), lines_of({kept(21)}, true));
    EXPECT_EQ(files_beside_the_logs(board), 0);
}

TEST(StoppedRun, ARunRemovesOnlyItsOwnBusyMark) {
    // While the run goes on, its mark is replaced by another run's (the lock is on the new
    // file): letting the board go, the run must leave that one alone.
    const ScratchBoard board(lines_of({net(20), kept(21)}), "");
    const TempDir outputs;
    const int pid = start_stopped(board, outputs, "before rename CALLERS.LST 1");
    ASSERT_GT(pid, 0);
    replace_file(board, "DATA/QUENDRIL.BSY", "4242@elsewhere\n");
    const int other = ::open(board.file("DATA/QUENDRIL.BSY").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    struct stat theirs {};
    ASSERT_EQ(::fstat(other, &theirs), 0);
    continue_program(pid);
    EXPECT_EQ(wait_for_program(pid), 0);
    EXPECT_NE(outputs.read("out").find(report::done), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(board.file("DATA/QUENDRIL.BSY").c_str(), &after), 0)
        << "the other run's mark was removed";
    EXPECT_EQ(after.st_ino, theirs.st_ino);
    EXPECT_EQ(board.read("DATA/QUENDRIL.BSY"), "4242@elsewhere\n");
    ::close(other);
}

// Appends bytes as a DOS program does: opened for writing without O_APPEND, written where the
// end was found.
void append_the_dos_way(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ASSERT_GE(end, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), end), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(StoppedRun, APutBackKeepsTheLinesAppendedAfterTheRunsOwn) {
    // The moved calls are appended and durable; then a node logs a call to NETCALLS.LST, and
    // CALLERS.LST cannot be replaced: the run takes its own calls out of NETCALLS.LST again,
    // and the node's line, after them, stays.
    const std::string callers = lines_of({net(20), kept(21), net(30)});
    const ScratchBoard board(callers, lines_of({net(10)}, true));
    const TempDir outputs;
    Recording recording;
    recording.stop = "before write .CALLERS.LST.* 1";
    recording.fail = "rename CALLERS.LST 1 5";
    const int pid = start_program(board.path(), outputs.file("out"), recorded({}, recording));
    ASSERT_TRUE(wait_until_stopped(pid)) << outputs.read("out");
    append_the_dos_way(board.netcalls_path(), net(40) + crlf);
    continue_program(pid);
    wait_for_program(pid);
    EXPECT_NE(outputs.read("out").find(error_line), std::string::npos) << outputs.read("out");
    EXPECT_EQ(board.callers(), callers);
    EXPECT_EQ(board.netcalls(), sorted_log({10, 40}, {10, 40}));
    EXPECT_EQ(files_beside_the_logs(board), 0);
}

TEST(StoppedRun, BlankLinesCountNotTowardTheCapWhenTheNextRunJudgesTheRecord) {
    // kill -9 once the moved calls are durable in NETCALLS.LST, before CALLERS.LST is replaced:
    // the next run takes out the calls the split moved, which it knows by CALLERS.LST as the
    // split read it, up to the 500th kept line; blank lines are dropped, not kept.
    std::vector<std::string> kept_499;
    for (int i = 1; i <= 499; ++i) kept_499.push_back(kept(1000 + i));
    const auto with = [&](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> callers;
    };
    const Case cases[] = {
        {"blank lines among 499 kept ones, then a call",
         with(kept_499, {"", "", "", net(600), kept(1500), net(601)})},
        {"500 blank lines before the calls",
         with(std::vector<std::string>(500, ""), {net(600), kept(1500), net(601)})},
        {"a call right after the 499th kept line",
         with(kept_499, {net(600), kept(1500), net(601)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of(c.callers), lines_of({net(10)}, true));
        const TempDir outputs;
        const int pid = start_stopped(board, outputs, "after fsync NETCALLS.LST 1");
        ASSERT_GT(pid, 0) << "the run never synced its append";
        kill_program(pid);
        wait_for_program(pid);
        ASSERT_TRUE(board.exists("DATA/QUENDRIL.JNL"));
        const ProgramRun again = run_program(board.path());
        EXPECT_NE(again.output.find(report::done), std::string::npos) << again.output;
        std::multiset<std::string> calls = calls_in(lines_of(c.callers));
        calls.insert(net(10));
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
    }
}

// The options of a run that waits as long as `seconds` for a busy board on a clock that only its
// sleeps move, stopped by the recorder after its first pause in that wait: it has found the
// board busy, and holds the busy mark open for its next try.
ProgramOptions stopped_waiting(const char* seconds) {
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", seconds}};
    Recording recording;
    recording.virtual_clock = true;
    recording.stop = "after sleep * 0.001";
    return recorded(options, recording);
}

TEST(StoppedRun, AWaitingRunGoesOnOnceTheHolderLetsGo) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the busy mark removed as the holder lets go" : "the mark left");
        const ScratchBoard board(lines_of({net(20), kept(21), net(30)}), lines_of({net(10)}, true));
        File holder;
        hold_busy_mark(board, holder);
        const TempDir outputs;
        const int pid = start_program(board.path(), outputs.file("out"), stopped_waiting("30"));
        ASSERT_TRUE(wait_until_stopped(pid)) << "the run never waited: " << outputs.read("out");
        if (removed) {
            ASSERT_EQ(::unlink(board.file("DATA/QUENDRIL.BSY").c_str()), 0);
        }
        ASSERT_EQ(holder.close(), 0);
        continue_program(pid);
        EXPECT_EQ(wait_for_program(pid), 0);
        EXPECT_NE(outputs.read("out").find(report::done), std::string::npos) << outputs.read("out");
        EXPECT_EQ(board.netcalls(), sorted_log({10, 20, 30}, {10, 20, 30}));
        EXPECT_EQ(board.callers(), lines_of({kept(21)}, true));
        EXPECT_EQ(files_beside_the_logs(board), 0);
    }
}

TEST(StoppedRun, ALockOnAMarkThatLostItsNameIsTakenAgain) {
    // While a run waits with the busy mark open, its holder removes it as it lets go, and a
    // third run makes a new one and locks that before the waiting run gets the old one: the
    // board is the third run's, and the waiting one must not take it too.
    const std::string callers = lines_of({net(20), kept(21)});
    const std::string netcalls = lines_of({net(10)}, true);
    const ScratchBoard board(callers, netcalls);
    File first;
    hold_busy_mark(board, first);
    const TempDir outputs;
    const int pid = start_program(board.path(), outputs.file("out"), stopped_waiting("1"));
    ASSERT_TRUE(wait_until_stopped(pid)) << "the run never waited: " << outputs.read("out");
    ASSERT_EQ(::unlink(board.file("DATA/QUENDRIL.BSY").c_str()), 0);
    File third;
    hold_busy_mark(board, third);
    ASSERT_EQ(first.close(), 0);
    continue_program(pid);
    wait_for_program(pid);
    EXPECT_NE(outputs.read("out").find("Another run is busy with this board."), std::string::npos)
        << outputs.read("out");
    EXPECT_EQ(outputs.read("out").find(report::done), std::string::npos);
    EXPECT_EQ(board.callers(), callers);
    EXPECT_EQ(board.netcalls(), netcalls);
}

// The nanoseconds the run slept in all, by its trace.
long long slept_in_all(const std::vector<TraceEvent>& events) {
    long long total = 0;
    for (const TraceEvent& e : events) {
        if (e.call == "sleep") total = e.count;
    }
    return total;
}

TEST(StoppedRun, BusyBoardWaitsAsLongAsAskedAfterShowingTheReportsFirstLines) {
    struct Case {
        const char* wait;  // QUENDRIL_BUSY_WAIT, or nullptr for none
        long scale;        // how far a sleep moves the run's clock, times its length
        long long seconds;
    };
    const Case cases[] = {
        {nullptr, 1, 30},       {"0", 1, 0}, {"7", 1, 7},
        {"86400", 1000, 86400},  // a day, in pauses that count a thousand times their length
        {"86401", 1, 30},        // more than a day is not taken: the default
        {"1x", 1, 30},
    };
    const std::string busy_report =
        title_lines() + lines_of({report::opening_paths, "Another run is busy with this board."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait == nullptr ? "not set" : c.wait);
        const ScratchBoard board(lines_of({net(20), kept(21)}), "");
        // Another run holds the board.
        const int holder =
            ::open(board.file("DATA/QUENDRIL.BSY").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        ProgramOptions options;
        if (c.wait != nullptr) options.environment = {{"QUENDRIL_BUSY_WAIT", c.wait}};
        const TempDir scratch;
        Recording recording;
        recording.trace_file = scratch.file("trace");
        recording.data = true;
        recording.virtual_clock = true;
        recording.clock_scale = c.scale;
        const ProgramRun run = run_program(board.path(), recorded(options, recording));
        ::close(holder);
        EXPECT_EQ(run.output, busy_report);
        const std::vector<TraceEvent> events = read_trace(recording.trace_file);
        EXPECT_EQ(slept_in_all(events), c.seconds * 1000000000LL);
        // What the report holds so far is out before the first pause.
        const auto first_sleep = std::find_if(
            events.begin(), events.end(), [](const TraceEvent& e) { return e.call == "sleep"; });
        if (c.seconds == 0) continue;
        const auto shown = std::find_if(events.begin(), first_sleep, [](const TraceEvent& e) {
            return e.call == "write" && e.fd == 1 &&
                   e.data.find(report::opening_paths) != std::string::npos;
        });
        EXPECT_NE(shown, first_sleep) << "the report's first lines came only after the wait";
    }
}

}  // namespace
}  // namespace quendril::testing

#endif
