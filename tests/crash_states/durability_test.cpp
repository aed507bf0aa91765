// Durability at the system call: whole runs of the built program with the system-call recorder
// preloaded. The order of the calls that reached the kernel must be the one doc/logs.md
// promises; and every state a crash of the host could leave at any instant of such a run, in
// the model of the ALICE study, must end after one more run with every call in exactly one log,
// whole, and nothing beside the logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_states/crash_states.hpp"
#include "crash_states/syscall_trace.hpp"
#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

void report_figures(const std::string& what, const std::string& figures) {
    std::cout << "[ figures  ] " << what << ": " << figures << "\n";
    ::testing::Test::RecordProperty(what, figures);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

// A board of a few calls: net calls to move, calls to keep, an empty line, and NETCALLS.LST as
// `netcalls` gives it.
std::string small_callers() {
    return lines_of({call(1701, "NET ONE", "@1:1/1"), call(1702, "KEPT ONE", "Town"), "",
                     call(1703, "NET TWO", "@1:2/2"), call(1704, "KEPT TWO", "Village")});
}

const std::string small_netcalls =
    lines_of({call(1690, "OLD NET", "@1:9/9"), call(1650, "OLDER NET", "@1:8/8")}, true);

std::uint64_t inode_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

// A NETCALLS.LST of `lines` calls in order, below the small caller log's, filled out.
std::string netcalls_in_order(int lines) {
    std::vector<std::string> calls;
    for (int i = 0; i < lines; ++i) calls.push_back(call(i, "IN ORDER", "@1:6/6"));
    return lines_of(calls, true);
}

// The calls a board holds: every line of both logs but the empty ones, without the line feeds
// that end a line (the program writes it back without them).
std::multiset<std::string> calls_of(const BoardImage& board) {
    std::multiset<std::string> calls;
    for (const char* log : {"DATA/CALLERS.LST", "DATA/NETCALLS.LST"}) {
        const auto found = board.find(log);
        if (found == board.end()) continue;
        for (std::string line : calls_in(found->second.bytes)) {
            line.erase(line.find_last_not_of('\n') + 1);
            calls.insert(trimmed(line));
        }
    }
    return calls;
}

// One traced run and what it started from.
struct Traced {
    BoardImage before;
    std::vector<TraceEvent> events;
    ProgramRun run;
};

Traced trace_board(const ScratchBoard& board, const ProgramOptions& options = {}) {
    Traced traced;
    traced.before = image_of_board(board.path());
    traced.events = traced_run(board.path(), options, &traced.run);
    return traced;
}

// The boards whose runs are traced: each shape of the append and of the replacements.
struct BoardCase {
    const char* name;
    std::function<void(ScratchBoard&)> prepare;
    std::vector<std::string> arguments;
};

std::vector<BoardCase> board_cases() {
    return {
        {"the demo board",
         [](ScratchBoard& b) {
             std::filesystem::copy(std::string(QUENDRIL_SOURCE_DIR) + "/examples/bbs", b.path(),
                                   std::filesystem::copy_options::recursive |
                                       std::filesystem::copy_options::overwrite_existing);
         },
         {}},
        {"no NETCALLS.LST yet",
         [](ScratchBoard& b) {
             b.write("DATA/CALLERS.LST", small_callers());
             std::filesystem::remove(b.netcalls_path());
         },
         {}},
        {"a NETCALLS.LST whose last line has no line end",
         [](ScratchBoard& b) {
             b.write_logs(small_callers(), small_netcalls + call(1695, "CUT", "@1:7/7") + "\n\n");
         },
         {}},
        {"split only",
         [](ScratchBoard& b) { b.write_logs(small_callers(), small_netcalls); },
         {"/NONUMSORT"}},
        // Large enough, and in order with the calls moved, for the ordering to write it out as
        // it reads it.
        {"a NETCALLS.LST in order that is written as it is read",
         [](ScratchBoard& b) { b.write_logs(small_callers(), netcalls_in_order(1000)); },
         {}},
    };
}

// The index of the first operation that renames a file onto `base`.
std::size_t rename_onto(const TracedRun& run, const std::string& base) {
    const auto& ops = run.operations();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == ModelOperation::Rename &&
            std::filesystem::path(ops[i].name2).filename() == base) {
            return i;
        }
    }
    return ops.size();
}

// How many operations of a kind a run made.
long count_of(const TracedRun& run, ModelOperation::Kind kind) {
    long n = 0;
    for (const ModelOperation& op : run.operations()) n += op.kind == kind ? 1 : 0;
    return n;
}

// A board left by kill -9 right before CALLERS.LST was replaced: the record stands, the calls
// are in both logs. The run that settles it is traced too.
void make_crashed_board(ScratchBoard& board, Traced& first, bool netcalls_existed) {
    ScratchBoard original(small_callers(), small_netcalls);
    if (!netcalls_existed) std::filesystem::remove(original.netcalls_path());
    first = trace_board(original);
    const TracedRun run(original.path(), first.before, first.events);
    const CrashState crashed = state_before(run, rename_onto(run, "CALLERS.LST"));
    std::filesystem::remove(board.callers_path());
    std::filesystem::remove(board.netcalls_path());
    materialise(run, crashed, board.path());
}

// Whether every descriptor the run opened on the file that had `inode` was closed, the last of
// them only after a rename onto `base` (a replaced log's old file is held for the carry-over).
bool closed_after_rename_onto(const std::vector<TraceEvent>& events, std::uint64_t inode,
                              const std::string& base) {
    std::set<int> open;
    long long renamed = -1, last_close = -1;
    for (const TraceEvent& event : events) {
        if ((event.call == "open" || event.call == "create") && event.result >= 0 &&
            event.inode == inode) {
            open.insert(static_cast<int>(event.result));
        } else if (event.call == "close" && open.erase(event.fd) > 0) {
            last_close = event.sequence;
        } else if (event.call == "rename" && event.result == 0 &&
                   std::filesystem::path(event.path2).filename() == base) {
            renamed = event.sequence;
        }
    }
    return open.empty() && renamed >= 0 && last_close > renamed;
}

TEST(SystemCalls, EveryRunKeepsTheOrderTheReadmePromises) {
    for (const BoardCase& c : board_cases()) {
        SCOPED_TRACE(c.name);
        ScratchBoard board;
        c.prepare(board);
        ProgramOptions options;
        options.arguments = c.arguments;
        const std::uint64_t old_callers = std::filesystem::exists(board.callers_path())
                                              ? inode_of(board.callers_path())
                                              : 0;
        const Traced traced = trace_board(board, options);
        // The old CALLERS.LST, closed (on another thread, as the run goes on) once replaced.
        EXPECT_TRUE(closed_after_rename_onto(traced.events, old_callers, "CALLERS.LST"));
        EXPECT_NE(traced.run.output.find(report::done), std::string::npos) << traced.run.output;
        const TracedRun run(board.path(), traced.before, traced.events);
        // The trace holds the run's work: an append, the replacements, their syncs.
        EXPECT_GE(count_of(run, ModelOperation::Rename), c.arguments.empty() ? 3 : 2);
        EXPECT_GE(count_of(run, ModelOperation::FileSync), 2);
        EXPECT_GE(count_of(run, ModelOperation::DirectorySync), 2);
        const std::vector<std::string> breaches = durability_breaches(run);
        EXPECT_TRUE(breaches.empty()) << joined(breaches);
    }
}

// The two shapes of a put-back: NETCALLS.LST cut back to what it was, or removed again.
const std::pair<const char*, bool> crashed_boards[] = {
    {"a crash before CALLERS.LST was replaced", true},
    {"a crash before CALLERS.LST was replaced, no NETCALLS.LST before", false},
};

TEST(SystemCalls, TheRunThatSettlesACrashKeepsTheOrder) {
    for (const auto& [name, netcalls_existed] : crashed_boards) {
        SCOPED_TRACE(name);
        ScratchBoard board;
        Traced first;
        make_crashed_board(board, first, netcalls_existed);
        ASSERT_TRUE(board.exists("DATA/QUENDRIL.JNL"));
        const Traced traced = trace_board(board);
        EXPECT_NE(traced.run.output.find(report::done), std::string::npos) << traced.run.output;
        EXPECT_EQ(traced.run.output.find(report::error), std::string::npos) << traced.run.output;
        const TracedRun run(board.path(), traced.before, traced.events);
        const std::vector<std::string> breaches = durability_breaches(run);
        EXPECT_TRUE(breaches.empty()) << joined(breaches);
        const CallTally tally = tally_board(board, calls_of(first.before));
        EXPECT_TRUE(tally.clean()) << describe(tally);
    }
}

TEST(SystemCalls, WhatArrivesInTheOldCallerLogAfterItsRenameIsSyncedInTheNewOne) {
    // A node opens CALLERS.LST as the run is about to rename it, under the run's lease: the
    // open waits, and goes on into the old file once the new one is in place. The look after
    // the rename carries the node's call into the new file, which must then be synced again.
    ScratchBoard board(small_callers(), small_netcalls);
    const BoardImage before = image_of_board(board.path());
    const TempDir scratch;
    Recording recording;
    recording.trace_file = scratch.file("trace");
    recording.data = true;
    recording.stop = "before rename CALLERS.LST 1";
    const int pid = start_program(board.path(), scratch.file("out"), recorded({}, recording));
    ASSERT_TRUE(wait_until_stopped(pid));
    const std::string late = call(1710, "LATE CALLER", "Hamlet") + crlf;
    std::thread node([&] {
        const int fd = ::open(board.callers_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        if (::write(fd, late.data(), late.size()) != static_cast<ssize_t>(late.size())) {
            ADD_FAILURE() << "the node's write";
        }
        ::close(fd);
    });
    // The node's open waits on the run's lease once the kernel is breaking it.
    for (int look = 0;
         look < 10000 && read_file("/proc/locks").find("BREAKING") == std::string::npos; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(read_file("/proc/locks").find("BREAKING"), std::string::npos)
        << "the node's open did not wait on the lease";
    continue_program(pid);
    EXPECT_EQ(wait_for_program(pid), 0);
    node.join();
    EXPECT_NE(board.callers().find(trimmed(call(1710, "LATE CALLER", "Hamlet"))), std::string::npos)
        << "the late call was not carried over";
    const TracedRun run(board.path(), before, read_trace(recording.trace_file));
    const std::vector<std::string> breaches = durability_breaches(run);
    EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

// Runs the program on every crash state of a traced run and counts what became of the calls.
struct Exploration {
    long states = 0;
    long failed = 0;
    std::vector<std::string> failures;  // the first few
};

Exploration explore(const TracedRun& run, const std::multiset<std::string>& calls,
                    std::size_t limit) {
    Exploration result;
    for (const CrashState& state : crash_states(run, limit)) {
        ++result.states;
        ScratchBoard board;
        std::filesystem::remove(board.callers_path());
        std::filesystem::remove(board.netcalls_path());
        materialise(run, state, board.path());
        const ProgramRun again = run_program(board.path());
        const CallTally tally = tally_board(board, calls);
        const bool done = again.output.find(report::done) != std::string::npos &&
                          again.output.find(report::error) == std::string::npos;
        if (tally.clean() && done) continue;
        ++result.failed;
        if (result.failures.size() < 5) {
            result.failures.push_back(state.how + ": " + describe(tally) +
                                      (done ? "" : "; the run did not end with Done! alone"));
        }
    }
    return result;
}

// Enough for every state of these small runs; the bound keeps a larger board's runs quick.
constexpr std::size_t states_per_run = 400;

TEST(CrashStates, EveryStateAHostCrashCanLeaveEndsWithEveryCallOnce) {
    long explored = 0;
    for (const BoardCase& c : board_cases()) {
        SCOPED_TRACE(c.name);
        ScratchBoard board;
        c.prepare(board);
        ProgramOptions options;
        options.arguments = c.arguments;
        const Traced traced = trace_board(board, options);
        const TracedRun run(board.path(), traced.before, traced.events);
        const Exploration found = explore(run, calls_of(traced.before), states_per_run);
        EXPECT_EQ(found.failed, 0) << found.failed << " of " << found.states
                                   << " states lose, double or cut calls, or leave files:\n"
                                   << joined(found.failures);
        EXPECT_GT(found.states, 10);
        explored += found.states;
        report_figures(std::string("crash states of ") + c.name, std::to_string(found.states));
    }
    for (const auto& [name, netcalls_existed] : crashed_boards) {
        SCOPED_TRACE(std::string("the run that settles ") + name);
        ScratchBoard board;
        Traced first;
        make_crashed_board(board, first, netcalls_existed);
        const Traced traced = trace_board(board);
        const TracedRun run(board.path(), traced.before, traced.events);
        const Exploration found = explore(run, calls_of(first.before), states_per_run);
        EXPECT_EQ(found.failed, 0) << found.failed << " of " << found.states << " states:\n"
                                   << joined(found.failures);
        explored += found.states;
        report_figures(std::string("crash states of the run that settles ") + name,
                       std::to_string(found.states));
    }
    report_figures("crash states explored", std::to_string(explored));
}

}  // namespace
}  // namespace quendril::testing
