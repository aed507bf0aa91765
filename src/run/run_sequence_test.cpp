// The three board phases run through the whole run sequence against a scratch board, with the
// host's faults injected: what the report says and what each log holds afterwards.

#include "run/run_sequence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/channels.hpp"
#include "support/board.hpp"
#include "support/faulty_file_system.hpp"

namespace quendril::testing {
namespace {

// The calls here carry the short stamp led by "--".
std::string short_call(int number, const std::string& name, const std::string& where) {
    return call_line(call_stamp(number, "--"), name, where);
}

// Names in the board's data directory that start with a dot: temporary files left behind.
std::vector<std::string> hidden_entries(const ScratchBoard& board) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(board.file("DATA"))) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

// Enough moved calls that the append writes some of them out during the scan.
std::vector<std::string> calls_over_one_buffer() {
    std::vector<std::string> moved;
    std::size_t bytes = 0;
    for (int i = 0; bytes < 2 * channel_buffer_size; ++i) {
        moved.push_back(short_call(i, "NET", "@1:2/" + std::to_string(i)));
        bytes += moved.back().size() + 2;
    }
    return moved;
}

// A file system whose every write to the ordering's new NETCALLS.LST finds the disk full.
struct FullDiskForTheOrdering : FaultyFileSystem {
    std::vector<FileHandle> new_netcalls;
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        const int error = FaultyFileSystem::open_at(directory, name, access, how, mode, file);
        if (error == 0 && how == OpenHow::CreateNew && name.rfind(".NETCALLS.LST.", 0) == 0) {
            new_netcalls.push_back(file);
        }
        return error;
    }
    int write_at(FileHandle handle, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override {
        for (FileHandle h : new_netcalls) {
            if (h == handle) return ENOSPC;
        }
        return FaultyFileSystem::write_at(handle, offset, data, size, done);
    }
};

// A file system that knows when CALLERS.LST has been replaced: what opens NETCALLS.LST for
// reading after that is the ordering.
struct WatchesForTheOrdering : FaultyFileSystem {
    bool callers_replaced = false;
    static bool ends_with(const std::string& path, const std::string& tail) {
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    }
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override {
        const int error = FaultyFileSystem::rename_at(from_directory, from, to_directory, to);
        if (error == 0 && to == "CALLERS.LST") callers_replaced = true;
        return error;
    }
    bool ordering_reads(const std::string& name, FileAccess access) const {
        return callers_replaced && access == FileAccess::Read && name == "NETCALLS.LST";
    }
};

// Refuses to open NETCALLS.LST for reading once CALLERS.LST has been replaced: the ordering's
// open (step 65) fails, and only it.
struct OrderingCannotOpen : WatchesForTheOrdering {
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        if (ordering_reads(name, access)) return EACCES;
        return FaultyFileSystem::open_at(directory, name, access, how, mode, file);
    }
};

struct BoardPhases : ::testing::Test {
    ScratchBoard board;
    FaultyFileSystem fs;
    RunFigures figures;  // the last run's, as its run log and a dry run report them

    // Runs the whole sequence; gives the report's bytes as standard output would get them.
    std::string run(std::vector<std::string> arguments = {}) {
        return run_on(fs, std::move(arguments));
    }

    std::string run_on(FileSystem& file_system, std::vector<std::string> arguments = {}) {
        ChannelRegistry files(file_system, drives_at(board.path()));
        RunState state;
        state.command_line = join_arguments(arguments);
        state.channels = &files;
        state.console.target = OutputTarget::Stream;
        state.contact_address = "sysop@example.org";
        run_sequence(state);
        EXPECT_EQ(state.trap, TrapState::Ended);
        figures = state.figures;
        return state.console.stream;
    }
};

const std::string head = report_head();
const std::string closing = closing_lines("sysop@example.org");

const std::vector<std::string> caller_lines = {short_call(30, "NET A", "@1:1/1"),
                                               short_call(20, "KEPT B", "x"), "",
                                               short_call(10, "NET C", "@1:1/3")};
const std::string scan = lines_of({report::moving + "NET A", report::skipping + "KEPT B",
                                   report::skipping_blank, report::moving + "NET C"});
const std::vector<std::string> old_net = {short_call(25, "OLD", "@1:9/9")};

TEST_F(BoardPhases, SplitsSortsAndReports) {
    board.write_logs(lines_of(caller_lines), lines_of(old_net, true));
    EXPECT_EQ(run(), head + scan +
                         lines_of({report::writing_callers, report::sorting,
                                   report::writing_netcalls, report::done}) +
                         closing);
    EXPECT_EQ(board.callers(), lines_of({caller_lines[1]}, true));
    EXPECT_EQ(board.netcalls(), lines_of({caller_lines[3], old_net[0], caller_lines[0]}, true));
    EXPECT_EQ(figures.calls_moved, 2);
    EXPECT_EQ(figures.lines_kept, 1);
    EXPECT_EQ(figures.blank_lines, 1);
    EXPECT_EQ(figures.net_calls_sorted, 3);
}

TEST_F(BoardPhases, NetCallLogThatCannotBeWrittenAtTheCloseIsPutBack) {
    // The moved lines go out when NETCALLS.LST is closed (step 63); that write fails, so
    // CALLERS.LST keeps them and NETCALLS.LST is as before. The ordering's write fails too.
    const std::string netcalls_before = lines_of(old_net, true) + "\x1a";
    board.write_logs(lines_of(caller_lines), netcalls_before);
    fs.write_byte_limit = 0;
    EXPECT_EQ(run(), head + scan +
                         lines_of({report::writing_callers, report::error, report::sorting,
                                   report::writing_netcalls, report::error, report::done}) +
                         closing);
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), netcalls_before);
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, FullDiskDuringTheScanStopsItAndPutsTheNetCallLogBack) {
    // Enough moved lines to fill a write buffer during the scan; the disk is full from the start.
    const std::vector<std::string> moved = calls_over_one_buffer();
    board.write_logs(lines_of(moved), lines_of(old_net, true));
    fs.write_byte_limit = 0;
    const std::string output = run();
    const std::size_t error = output.find(error_line);
    ASSERT_NE(error, std::string::npos);
    EXPECT_EQ(output.substr(error), error_line + closing);  // the scan stopped at that line
    EXPECT_EQ(output.find(report::writing_callers), std::string::npos);
    EXPECT_EQ(board.callers(), lines_of(moved));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
}

TEST_F(BoardPhases, ScanFailureAfterMovedCallsWentOutPutsTheNetCallLogBack) {
    // The read of CALLERS.LST fails once more than a buffer of moved calls went to NETCALLS.LST.
    const std::vector<std::string> moved = calls_over_one_buffer();
    board.write_logs(lines_of(moved), lines_of(old_net, true));
    fs.read_fail_suffix = "CALLERS.LST";
    fs.read_fail_at = static_cast<std::int64_t>(lines_of(moved).size() - moved.back().size() - 2);
    const std::string output = run();
    EXPECT_GE(fs.write_calls, 1);  // moved calls reached NETCALLS.LST before the failure
    const std::size_t error = output.find(error_line);
    ASSERT_NE(error, std::string::npos);
    EXPECT_EQ(output.substr(error), error_line + error_line + closing);
    EXPECT_EQ(board.callers(), lines_of(moved));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
    EXPECT_EQ(hidden_entries(board), std::vector<std::string>{});
}

TEST_F(BoardPhases, OrderingThatCannotWriteOrOpenLeavesTheNetCallLogAsTheSplitLeftIt) {
    // Enough lines that the rewrite writes several buffers out before its close.
    std::vector<std::string> net;
    const int lines = static_cast<int>(3 * channel_buffer_size / 97);
    for (int i = 0; i < lines; ++i) net.push_back(short_call(90000 - i, "OLD", "@1:9/9"));
    const std::string after_split =
        lines_of(net, true) + lines_of({caller_lines[0], caller_lines[3]});
    const std::string split_report = head + scan + lines_of({report::writing_callers});
    {
        SCOPED_TRACE("disk full while the sorted lines are written (step 83)");
        board.write_logs(lines_of(caller_lines), lines_of(net, true));
        FullDiskForTheOrdering full;
        EXPECT_EQ(run_on(full), split_report +
                                    lines_of({report::sorting, report::writing_netcalls,
                                              report::error, report::done}) +
                                    closing);
        EXPECT_EQ(board.callers(), lines_of({caller_lines[1]}, true));
        EXPECT_EQ(board.netcalls(), after_split);
        EXPECT_EQ(hidden_entries(board), std::vector<std::string>{});
        EXPECT_EQ(figures.calls_moved, 2);
        EXPECT_EQ(figures.net_calls_sorted, 0) << "a rewrite that failed sorted nothing";
    }
    {
        SCOPED_TRACE("NETCALLS.LST cannot be opened for the ordering (step 65)");
        board.write_logs(lines_of(caller_lines), lines_of(net, true));
        OrderingCannotOpen refused;
        EXPECT_EQ(run_on(refused),
                  split_report + lines_of({report::error, report::done}) + closing);
        EXPECT_TRUE(refused.callers_replaced);
        EXPECT_EQ(board.callers(), lines_of({caller_lines[1]}, true));
        EXPECT_EQ(board.netcalls(), after_split);
        EXPECT_EQ(hidden_entries(board), std::vector<std::string>{});
    }
}

TEST_F(BoardPhases, FullDiskWhileRewritingWithNoCallMovedAndNoNetCallLog) {
    // Nothing moves and NETCALLS.LST did not exist: the append's open created it empty, the
    // rewrite of CALLERS.LST fails on the full disk, and the run goes on through the ordering.
    const std::vector<std::string> kept = {short_call(20, "KEPT B", "x")};
    board.write_logs(lines_of(kept), "");
    std::filesystem::remove(board.netcalls_path());
    fs.write_byte_limit = 0;
    EXPECT_EQ(run(),
              head +
                  lines_of({report::skipping + "KEPT B", report::writing_callers, report::error,
                            report::sorting, report::writing_netcalls, report::done}) +
                  closing);
    EXPECT_EQ(board.callers(), lines_of(kept));
    EXPECT_TRUE(file_exists(board.netcalls_path()));
    EXPECT_EQ(board.netcalls(), "");
    EXPECT_EQ(hidden_entries(board), std::vector<std::string>{});
}

TEST_F(BoardPhases, FullDiskWhileTheCallerLogIsRewrittenKeepsBothLogs) {
    // The moved lines reach NETCALLS.LST; the new CALLERS.LST does not fit on the disk.
    board.write_logs(lines_of(caller_lines), lines_of(old_net, true));
    fs.write_byte_limit =
        static_cast<std::int64_t>(caller_lines[0].size() + caller_lines[3].size() + 4);
    const std::string output = run();
    EXPECT_NE(output.find(lines_of({report::writing_callers, report::error})), std::string::npos);
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, CallerLogThatCannotBeReplacedPutsTheNetCallLogBack) {
    board.write_logs(lines_of(caller_lines), lines_of(old_net, true));
    fs.rename_error = EIO;
    const std::string output = run();
    EXPECT_NE(output.find(lines_of({report::writing_callers, report::error})), std::string::npos);
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, FailedReadEndsTheScanWithoutHandlingALineTwice) {
    const std::string callers_before = lines_of(caller_lines);
    board.write_logs(callers_before, lines_of(old_net, true));
    // The reads fail after the first two lines: the end test's look ahead fails (counting as
    // "not at the end"), then the read of the third line, which ends the scan.
    fs.read_fail_suffix = "CALLERS.LST";
    fs.read_fail_at =
        static_cast<std::int64_t>(caller_lines[0].size() + caller_lines[1].size() + 4);
    EXPECT_EQ(run(), head +
                         lines_of({report::moving + "NET A", report::skipping + "KEPT B",
                                   report::error, report::error}) +
                         closing);
    EXPECT_EQ(board.callers(), callers_before);
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
}

TEST_F(BoardPhases, FailedLoadOfTheNetCallLogLeavesItUntouched) {
    // Small caller log, large net-call log: only the ordering's load reaches the failing byte.
    std::vector<std::string> net;
    for (int i = 0; i < 2000; ++i) net.push_back(short_call(5000 - i, "OLD", "@1:9/9"));
    board.write_logs(lines_of({caller_lines[0]}), lines_of(net, true));
    fs.read_fail_suffix = "NETCALLS.LST";
    fs.read_fail_at = 150000;
    fs.read_fail_from_open = 2;  // the first is the look at what the append may change
    EXPECT_EQ(run(), head +
                         lines_of({report::moving + "NET A", report::writing_callers,
                                   report::sorting, report::error, report::done}) +
                         closing);
    EXPECT_EQ(board.callers(), "");
    EXPECT_EQ(board.netcalls(), lines_of(net, true) + lines_of({caller_lines[0]}));
}

TEST_F(BoardPhases, FailingKeysReportEveryComparisonAndLandWhereTheExchangesLeaveThem) {
    board.write_logs(lines_of({"  no calls to move"}), lines_of({"--5", "--1E999", "--3"}));
    EXPECT_EQ(run(),
              head +
                  lines_of({report::skipping, report::writing_callers, report::sorting,
                            report::error, report::error, report::writing_netcalls, report::done}) +
                  closing);
    EXPECT_EQ(board.netcalls(), lines_of({"--3", "--1E999", "--5"}, true));
}

TEST_F(BoardPhases, HiddenDataInTheNetCallLogStopsTheSplitBeforeAnythingMoves) {
    const std::string cases[] = {
        lines_of(old_net, true) + "\x1a" + std::string(200, 'h'),
        // The very first byte ends the data: nothing of the file is seen by a reader.
        "\x1a" + lines_of(old_net, true) + std::string(200, 'h'),
    };
    for (const std::string& netcalls_before : cases) {
        SCOPED_TRACE(netcalls_before.substr(0, 20));
        board.write_logs(lines_of(caller_lines), netcalls_before);
        EXPECT_EQ(run(), head.substr(0, head.size() - 32) +
                             lines_of({report::error, report::searching, report::moving + "NET A",
                                       report::error}) +
                             closing);
        EXPECT_EQ(board.callers(), lines_of(caller_lines));
        EXPECT_EQ(board.netcalls(), netcalls_before);
    }
}

}  // namespace
}  // namespace quendril::testing
