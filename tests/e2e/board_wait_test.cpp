// The built program waiting for a board that another run holds: it takes the board once the
// holder lets go, whoever else still has the old lock file open.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "board/board_files.hpp"
#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// The holder lets go as a run does: it removes the lock file while it still holds it, then
// closes it. A second waiting run has the old lock file open meanwhile (as it has between two
// tries of the lock), which on Windows kept the removed name "delete pending", refusing every
// open of it: the waiting run gave up with an error instead of taking the board.
TEST(BoardWait, AWaitingRunTakesTheBoardWhenItsHolderLetsGo) {
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")}), "");
    FileSystem& fs = host_file_system();
    Directory data;
    ASSERT_EQ(fs.open_directory(board.file("DATA"), data), 0);
    File holder, other_waiter;
    ASSERT_EQ(data.open(lock_file_name, FileAccess::ReadWrite, OpenHow::Create, 0644, holder), 0);
    ASSERT_EQ(holder.try_lock(), 0);
    ASSERT_EQ(holder.write_fully(0, "4242@elsewhere\n", 15), 0);
    ASSERT_EQ(data.open(lock_file_name, FileAccess::ReadWrite, OpenHow::Existing, 0, other_waiter),
              0);

    const TempDir outputs;
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "600"}};
    const int waiting = start_program(board.path(), outputs.file("report"), options);
    // A run that finds the board busy shows what its report holds so far, then waits.
    while (program_running(waiting) &&
           read_file(outputs.file("report")).find(report::opening_paths) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(program_running(waiting)) << read_file(outputs.file("report"));

    ASSERT_EQ(data.unlink(lock_file_name), 0);
    ASSERT_EQ(holder.close(), 0);
    const int status = wait_for_program(waiting);
    ASSERT_EQ(other_waiter.close(), 0);
    const std::string report = read_file(outputs.file("report"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report.find(error_line), std::string::npos) << report;
    EXPECT_NE(report.find(report::done), std::string::npos) << report;
    EXPECT_EQ(board.netcalls(), padded(call(1, "NET", "@1:1/1")) + crlf);
    EXPECT_EQ(board.callers(), padded(call(2, "KEPT", "Town")) + crlf);
    EXPECT_EQ(board.entry_count("DATA"), 2);  // no lock file, nor a name it had for a while
}

}  // namespace
}  // namespace quendril::testing
