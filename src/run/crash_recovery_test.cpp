// A crash of the host at every file-system call of a small run, each followed by a clean run:
// the disk keeps only what was synced, and the next run must settle what the crash left so
// that every call ends in exactly one log, whole, with nothing left beside the logs.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "files/channels.hpp"
#include "support/board.hpp"
#include "support/crash_file_system.hpp"
#include "support/live_board.hpp"

namespace quendril::testing {
namespace {

// A run that finds the board held must not wait for a lock left behind by mistake.
class NoBusyWait {
  public:
    NoBusyWait() { ::setenv("QUENDRIL_BUSY_WAIT", "0", 1); }
    ~NoBusyWait() { ::unsetenv("QUENDRIL_BUSY_WAIT"); }
};

struct CrashCase {
    const char* name;
    std::string callers;
    std::string netcalls;  // the whole file
    bool netcalls_missing = false;
};

std::multiset<std::string> calls_of(const CrashCase& c) {
    std::multiset<std::string> calls = calls_in(c.callers);
    for (std::string line : calls_in(c.netcalls)) {
        // Line feeds at a line's end were its end: the append puts a CR LF in their place.
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (line != "\x1a") calls.insert(line);
    }
    return calls;
}

// The runs here move their bytes through smaller buffers than a real run's: every call of a run
// is a crash point, and a buffer's worth of calls has to go out during the scan.
constexpr std::size_t crash_buffer_size = 64 * 1024;

void make_board(const ScratchBoard& board, const CrashCase& c) {
    board.write_logs(c.callers, c.netcalls);
    if (c.netcalls_missing) std::filesystem::remove(board.netcalls_path());
}

std::vector<CrashCase> crash_cases() {
    const std::vector<std::string> old_net = {call(5, "OLD FIVE", "@1:5/5"),
                                              call(2, "OLD TWO", "@1:2/2")};
    const std::string callers =
        lines_of({call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "Town"), "",
                  call(10, "NET C", "@1:1/3"), call(40, "KEPT D", "City")});
    const std::string one_moved =
        lines_of({call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "Town")});
    // Enough moved calls that the record goes out during the scan, at the first full buffer.
    std::vector<std::string> many;
    std::size_t bytes = 0;
    for (int i = 0; bytes < crash_buffer_size + 4096; ++i) {
        many.push_back(i % 40 == 0 ? call(1000 + i, "KEPT", "Town")
                                   : call(1000 + i, "NET " + std::to_string(i), "@1:2/2"));
        bytes += many.back().size() + 2;
    }
    return {
        // The append overwrites the final 0x1A; putting it back must bring the byte back.
        {"small board", callers, lines_of(old_net, true) + "\x1a"},
        {"no net-call log yet", callers, "", true},
        {"record during the scan", lines_of(many), lines_of(old_net, true)},
        // The append ends the last line first, with CR LF; over line feeds, more of them than
        // it writes, it cuts the rest at its close.
        {"net-call log without a line end", callers, lines_of(old_net, true) + "  1701 CUT @1:"},
        {"net-call log ending in line feeds", one_moved,
         lines_of(old_net, true) + call(3, "UNIX", "@1:3/3") + std::string(100, '\n')},
    };
}

// Each board its own test, so that the boards' crash points are worked through side by side.
class CrashRecovery : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashRecovery, ACrashAtEveryCallIsSettledByTheNextRun) {
    const NoBusyWait no_wait;
    CallTally total;
    long crashes = 0;
    {
        const CrashCase& c = GetParam();
        const std::multiset<std::string> calls = calls_of(c);
        long run_calls = 0;
        {
            const ScratchBoard board;
            make_board(board, c);
            CrashFileSystem whole(board.file("DATA"), board.file("KEEP"), 0);
            run_in_process(board, whole, crash_buffer_size);
            run_calls = whole.calls();
            ASSERT_TRUE(tally_board(board, calls).clean()) << describe(tally_board(board, calls));
        }
        ASSERT_GT(run_calls, 50);
        for (long crash_at = 1; crash_at <= run_calls; ++crash_at) {
            SCOPED_TRACE("crash at call " + std::to_string(crash_at));
            const ScratchBoard board;
            make_board(board, c);
            {
                CrashFileSystem crashing(board.file("DATA"), board.file("KEEP"), crash_at);
                run_in_process(board, crashing, crash_buffer_size);
                ASSERT_TRUE(crashing.crashed());
                crashing.put_disk_in_crash_state();
            }
            CrashFileSystem next(board.file("DATA"), board.file("KEEP"), 0);
            const std::string report = run_in_process(board, next, crash_buffer_size);
            EXPECT_EQ(report.find(report::error), std::string::npos) << report;
            const CallTally tally = tally_board(board, calls);
            EXPECT_TRUE(tally.clean()) << describe(tally);
            total += tally;
            ++crashes;
        }
    }
    std::cout << "[ crashes  ] " << crashes << " crash points, " << GetParam().name << ": "
              << describe(total) << "\n";
}

std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) {
    std::string name;
    for (const char c : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashRecovery, ::testing::ValuesIn(crash_cases()), case_name);

}  // namespace
}  // namespace quendril::testing
