// The three board phases run through the whole run sequence against a scratch board, with the
// host's faults injected: what the report says and what each log holds afterwards.

#include "run/run_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/channels.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace quendril {
namespace {

using testing::FaultyFileSystem;
using testing::TempDir;

const std::string crlf = "\r\n";
const std::string error_line = "Error!  Contact Author.\r\n";

std::string lines(const std::vector<std::string>& list, bool pad = false) {
    std::string bytes;
    for (std::string line : list) {
        if (pad && line.size() < 95) line.resize(95, ' ');
        bytes += line + crlf;
    }
    return bytes;
}

std::string call(int number, const std::string& name, const std::string& where) {
    std::string line = "--" + std::to_string(number) + " 12/31/26";
    line.resize(28, ' ');
    line += name;
    line.resize(55, ' ');
    return line + where;
}

struct BoardPhases : ::testing::Test {
    TempDir board;
    FaultyFileSystem fs;

    void make_board(const std::string& callers, const std::string& netcalls) {
        std::string record(360, '\0');
        record.replace(80, 40, "DATA" + std::string(36, ' '));
        board.write("SYSPATHS.CFG", record);
        board.make_directory("DATA");
        board.write("DATA/CALLERS.LST", callers);
        board.write("DATA/NETCALLS.LST", netcalls);
    }
    std::string callers() const { return board.read("DATA/CALLERS.LST"); }
    std::string netcalls() const { return board.read("DATA/NETCALLS.LST"); }

    // Runs the whole sequence; gives the report's bytes as standard output would get them.
    std::string run(std::vector<std::string> arguments = {}) {
        ChannelRegistry files(fs, testing::drives_at(board.path()));
        RunState state;
        state.command_line = join_arguments(arguments);
        state.channels = &files;
        state.console.target = OutputTarget::Stream;
        state.contact_address = "sysop@example.org";
        run_sequence(state);
        EXPECT_EQ(state.trap, TrapState::Ended);
        return state.console.stream;
    }
};

const std::string head =
    std::string(80, ' ') + crlf + "QUENDRIL 1.05 ORBIK Net Call Sorter by Ostrel." + crlf +
    "Opening SYSPATHS.CFG..." + crlf + "Opening DATA\\CALLERS.LST..." + crlf +
    "Opening DATA\\NETCALLS.LST..." + crlf + "Searching CALLERS.LST for @..." + crlf;
const std::string closing = crlf + "Please send comments to sysop@example.org." + crlf;

const std::vector<std::string> caller_lines = {call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "x"),
                                               "", call(10, "NET C", "@1:1/3")};
const std::string scan = "  Moving   NET A" + crlf + "  Skipping KEPT B" + crlf +
                         "  Skipping Blank Line" + crlf + "  Moving   NET C" + crlf;
const std::vector<std::string> old_net = {call(25, "OLD", "@1:9/9")};

TEST_F(BoardPhases, SplitsSortsAndReports) {
    make_board(lines(caller_lines), lines(old_net, true));
    EXPECT_EQ(run(), head + scan + "Writing new CALLERS.LST..." + crlf +
                         "Sorting net calls numerically..." + crlf + "Writing new NETCALLS.LST..." +
                         crlf + "Done!" + crlf + closing);
    EXPECT_EQ(callers(), lines({caller_lines[1]}, true));
    EXPECT_EQ(netcalls(), lines({caller_lines[3], old_net[0], caller_lines[0]}, true));
}

TEST_F(BoardPhases, NetCallLogThatCannotBeWrittenAtTheCloseIsPutBack) {
    // The moved lines go out when NETCALLS.LST is closed (step 63); that write fails, so
    // CALLERS.LST keeps them and NETCALLS.LST is as before. The ordering's write fails too.
    const std::string netcalls_before = lines(old_net, true) + "\x1a";
    make_board(lines(caller_lines), netcalls_before);
    fs.write_byte_limit = 0;
    EXPECT_EQ(run(), head + scan + "Writing new CALLERS.LST..." + crlf + error_line +
                         "Sorting net calls numerically..." + crlf + "Writing new NETCALLS.LST..." +
                         crlf + error_line + "Done!" + crlf + closing);
    EXPECT_EQ(callers(), lines(caller_lines));
    EXPECT_EQ(netcalls(), netcalls_before);
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, FullDiskDuringTheScanStopsItAndPutsTheNetCallLogBack) {
    // Enough moved lines to fill a write buffer during the scan; the disk is full from the start.
    std::vector<std::string> moved;
    for (int i = 0; i < 2000; ++i) moved.push_back(call(i, "NET", "@1:2/" + std::to_string(i)));
    make_board(lines(moved), lines(old_net, true));
    fs.write_byte_limit = 0;
    const std::string report = run();
    const std::size_t error = report.find(error_line);
    ASSERT_NE(error, std::string::npos);
    EXPECT_EQ(report.substr(error), error_line + closing);  // the scan stopped at that line
    EXPECT_EQ(report.find("Writing new CALLERS.LST..."), std::string::npos);
    EXPECT_EQ(callers(), lines(moved));
    EXPECT_EQ(netcalls(), lines(old_net, true));
}

TEST_F(BoardPhases, FullDiskWhileTheCallerLogIsRewrittenKeepsBothLogs) {
    // The moved lines reach NETCALLS.LST; the new CALLERS.LST does not fit on the disk.
    make_board(lines(caller_lines), lines(old_net, true));
    fs.write_byte_limit =
        static_cast<std::int64_t>(caller_lines[0].size() + caller_lines[3].size() + 4);
    const std::string report = run();
    EXPECT_NE(report.find("Writing new CALLERS.LST..." + crlf + error_line), std::string::npos);
    EXPECT_EQ(callers(), lines(caller_lines));
    EXPECT_EQ(netcalls(), lines(old_net, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, CallerLogThatCannotBeReplacedPutsTheNetCallLogBack) {
    make_board(lines(caller_lines), lines(old_net, true));
    fs.rename_error = EIO;
    const std::string report = run();
    EXPECT_NE(report.find("Writing new CALLERS.LST..." + crlf + error_line), std::string::npos);
    EXPECT_EQ(callers(), lines(caller_lines));
    EXPECT_EQ(netcalls(), lines(old_net, true));
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST_F(BoardPhases, FailedReadEndsTheScanWithoutHandlingALineTwice) {
    const std::string callers_before = lines(caller_lines);
    make_board(callers_before, lines(old_net, true));
    // The reads fail after the first two lines: the end test's look ahead fails (counting as
    // "not at the end"), then the read of the third line, which ends the scan.
    fs.read_fail_suffix = "CALLERS.LST";
    fs.read_fail_at =
        static_cast<std::int64_t>(caller_lines[0].size() + caller_lines[1].size() + 4);
    EXPECT_EQ(run(), head + "  Moving   NET A" + crlf + "  Skipping KEPT B" + crlf + error_line +
                         error_line + closing);
    EXPECT_EQ(callers(), callers_before);
    EXPECT_EQ(netcalls(), lines(old_net, true));
}

TEST_F(BoardPhases, FailedLoadOfTheNetCallLogLeavesItUntouched) {
    // Small caller log, large net-call log: only the ordering's load reaches the failing byte.
    std::vector<std::string> net;
    for (int i = 0; i < 2000; ++i) net.push_back(call(5000 - i, "OLD", "@1:9/9"));
    make_board(lines({caller_lines[0]}), lines(net, true));
    fs.read_fail_suffix = "NETCALLS.LST";
    fs.read_fail_at = 150000;
    fs.read_fail_from_open = 2;  // the first is the look at what the append may change
    EXPECT_EQ(run(), head + "  Moving   NET A" + crlf + "Writing new CALLERS.LST..." + crlf +
                         "Sorting net calls numerically..." + crlf + error_line + "Done!" + crlf +
                         closing);
    EXPECT_EQ(callers(), "");
    EXPECT_EQ(netcalls(), lines(net, true) + lines({caller_lines[0]}));
}

TEST_F(BoardPhases, FailingKeysReportEveryComparisonAndLandWhereTheExchangesLeaveThem) {
    make_board(lines({"  no calls to move"}), lines({"--5", "--1E999", "--3"}));
    EXPECT_EQ(run(), head + "  Skipping " + crlf + "Writing new CALLERS.LST..." + crlf +
                         "Sorting net calls numerically..." + crlf + error_line + error_line +
                         "Writing new NETCALLS.LST..." + crlf + "Done!" + crlf + closing);
    EXPECT_EQ(netcalls(), lines({"--3", "--1E999", "--5"}, true));
}

TEST_F(BoardPhases, HiddenDataInTheNetCallLogStopsTheSplitBeforeAnythingMoves) {
    const std::string netcalls_before = lines(old_net, true) + "\x1a" + std::string(200, 'h');
    make_board(lines(caller_lines), netcalls_before);
    EXPECT_EQ(run(), head.substr(0, head.size() - 32) + error_line +
                         "Searching CALLERS.LST for @..." + crlf + "  Moving   NET A" + crlf +
                         error_line + closing);
    EXPECT_EQ(callers(), lines(caller_lines));
    EXPECT_EQ(netcalls(), netcalls_before);
}

}  // namespace
}  // namespace quendril
