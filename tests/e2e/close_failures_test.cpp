// Runs of the built program whose close of a log fails at more than one step
// (the system-call recorder makes the calls fail): the failure reported is the first one, the
// run log gives its reason, and every call ends in exactly one log.

#if defined(QUENDRIL_SYSCALL_RECORDER)

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crash_states/syscall_trace.hpp"
#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

const std::string eio = "Input/output error";          // strerror(EIO)
const std::string enospc = "No space left on device";  // strerror(ENOSPC)

TEST(CloseFailures, TheFirstFailureOfAReplacementsCloseIsTheOneReported) {
    struct Case {
        const char* name;
        std::string fail;      // the recorder's rules: EIO (5) first, then ENOSPC (28)
        std::string reported;  // the reason the run log gives
        std::string file;      // the log it names
        bool callers_replaced;
    };
    const Case cases[] = {
        {"the new caller log's sync, then its close",
         "fsync .CALLERS.LST.* 1 5;close .CALLERS.LST.* 1 28", eio, "CALLERS.LST", false},
        {"the caller log's rename, then the close",
         "rename CALLERS.LST 1 5;close .CALLERS.LST.* 1 28", eio, "CALLERS.LST", false},
        {"the directory's sync after the rename, then the close",
         "fsync DATA 2 5;close .CALLERS.LST.* 1 28", eio, "CALLERS.LST", true},
        {"the close alone, after the rename", "close .CALLERS.LST.* 1 28", enospc, "CALLERS.LST",
         true},
        {"the sorted net-call log's sync, then its close",
         "fsync .NETCALLS.LST.* 1 5;close .NETCALLS.LST.* 1 28", eio, "NETCALLS.LST", true},
        {"the sorted net-call log's close alone", "close .NETCALLS.LST.* 1 28", enospc,
         "NETCALLS.LST", true},
        // The moved calls' append: its file is closed the second time NETCALLS.LST is.
        {"the append's sync, then its close", "fsync NETCALLS.LST 1 5;close NETCALLS.LST 2 28", eio,
         "NETCALLS.LST", false},
        {"the append's close alone", "close NETCALLS.LST 2 28", enospc, "NETCALLS.LST", false},
    };
    const std::vector<std::string> callers = {call(30, "NET A", "@1:1/1"), call(20, "KEPT", "Town"),
                                              call(10, "NET C", "@1:1/3")};
    const std::string old_net = call(25, "OLD", "@1:9/9");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of(callers), lines_of({old_net}, true));
        const TempDir scratch;
        ProgramOptions options;
        options.environment = {{"QUENDRIL_LOG", scratch.file("runs.log")}};
        Recording recording;
        recording.fail = c.fail;
        const ProgramRun run = run_program(board.path(), recorded(options, recording));
        EXPECT_NE(run.output.find(error_line), std::string::npos) << run.output;
        const std::string logged = read_file(scratch.file("runs.log"));
        EXPECT_NE(logged.find(c.reported), std::string::npos) << logged;
        EXPECT_EQ(logged.find(c.reported == eio ? enospc : eio), std::string::npos) << logged;
        EXPECT_NE(logged.find("/DATA/" + c.file), std::string::npos) << logged;
        const std::multiset<std::string> calls = {callers[0], callers[1], callers[2], old_net};
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
        EXPECT_EQ(board.callers() == lines_of({callers[1]}, true), c.callers_replaced)
            << board.callers();
    }
}

}  // namespace
}  // namespace quendril::testing

#endif
