// The whole run sequence on a board that another run holds, and with the faults that the
// recovery record and the carry-over meet: what the report shows and what each log holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "platform/environment.hpp"
#include "support/board.hpp"
#include "support/faulty_file_system.hpp"
#include "support/live_board.hpp"

namespace quendril::testing {
namespace {

class BusyWait {
  public:
    explicit BusyWait(const char* seconds) { ::setenv("QUENDRIL_BUSY_WAIT", seconds, 1); }
    ~BusyWait() { ::unsetenv("QUENDRIL_BUSY_WAIT"); }
};

// Holds the board's lock as another run would.
class OtherRun {
  public:
    explicit OtherRun(const ScratchBoard& board) : path_(board.file("DATA/QUENDRIL.BSY")) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "no lock";
    }
    ~OtherRun() { let_go(false); }
    // As a run lets go: with the lock file removed first, or left in place (a run killed).
    void let_go(bool remove) {
        if (fd_ < 0) return;
        if (remove) ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

std::string row_text(const ConsoleState& console, int row) {
    std::string text;
    for (int column = 1; column <= ConsoleState::columns; ++column) {
        text += static_cast<char>(console.cell(row, column).character);
    }
    return trimmed(text);
}

const std::vector<std::string> caller_lines = {
    call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "Town"), "", call(10, "NET C", "@1:1/3")};
const std::vector<std::string> old_net = {call(25, "OLD", "@1:9/9")};

std::multiset<std::string> every_call() {
    std::multiset<std::string> calls = calls_in(lines_of(caller_lines));
    for (const std::string& line : old_net) calls.insert(line);
    return calls;
}

TEST(BoardSafety, BusyBoardShowsTheBusyLineInItsColoursAndTouchesNothing) {
    const BusyWait no_wait("0");
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    const OtherRun holder(board);
    FaultyFileSystem fs;
    RunState state;
    state.console.target = OutputTarget::Display;
    run_in_process(board, fs, state);

    EXPECT_EQ(row_text(state.console, 3), report::opening_paths);
    EXPECT_EQ(row_text(state.console, 4), "Another run is busy with this board.");
    for (int column = 1; column <= 36; ++column) {
        EXPECT_EQ(state.console.cell(4, column).attribute, 0x0F) << column;
    }
    EXPECT_EQ(row_text(state.console, 5), "");
    EXPECT_EQ(state.console.attribute, 0x07);  // the end's colours: 7 on 0
    EXPECT_EQ(state.figures.end, RunEnd::BoardBusy);
    EXPECT_EQ(state.figures.error_lines, 0);
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
    EXPECT_TRUE(board.exists("DATA/QUENDRIL.BSY"));  // the holder's, left as it was
}

// A lock file whose name never leads to the file locked, as when runs keep letting the board
// go and coming back: the waiting run tries again at its own pace, never spinning.
TEST(BoardSafety, LockFileThatNeverKeepsItsNameIsTriedAtTheWaitsPace) {
    const BusyWait short_wait("1");
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    struct NameNeverMatches : FaultyFileSystem {
        int tries = 0;
        int try_lock(FileHandle file) override {
            ++tries;
            return FaultyFileSystem::try_lock(file);
        }
        int status_at(FileHandle directory, const std::string& name, FileStatus& status) override {
            const int error = FaultyFileSystem::status_at(directory, name, status);
            if (error == 0 && name == "QUENDRIL.BSY") status.inode ^= 1;
            return error;
        }
    } fs;
    RunState state;
    state.console.target = OutputTarget::Stream;
    run_in_process(board, fs, state);
    EXPECT_EQ(state.figures.end, RunEnd::BoardBusy);
    // At most 100 tries at once for a holder that has just let go, then one every 50 ms of the
    // second's wait.
    EXPECT_LT(fs.tries, 500);
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
}

TEST(BoardSafety, NetCallLogEndingInAnEndMarkIsSortedWithoutItAsBefore) {
    // Nothing moves; what lies after the mark was never read, and the ordering carries over
    // only what arrives after the load.
    const std::string kept = call(20, "KEPT B", "Town");
    const ScratchBoard board(
        lines_of({kept}),
        lines_of({call(9, "NINE", "@1:9/9"), call(3, "THREE", "@1:3/3")}) + "\x1a");
    FaultyFileSystem fs;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(report::done), std::string::npos) << report;
    EXPECT_EQ(board.netcalls(),
              lines_of({call(3, "THREE", "@1:3/3"), call(9, "NINE", "@1:9/9")}, true));
}

// Looks at the board while a run holds it: what the lock file says as the caller log is first
// opened, and what the report shows as the lock file goes.
struct BoardWatcher : FaultyFileSystem {
    std::string lock_path;
    const RunState* state = nullptr;
    std::string holder;
    bool seen_holder = false;
    std::string report_as_let_go;
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override {
        if (!seen_holder && name == "CALLERS.LST") {
            holder = read_file(lock_path);
            seen_holder = true;
        }
        return FaultyFileSystem::open_at(directory, name, access, how, mode, file);
    }
    int unlink_at(FileHandle directory, const std::string& name) override {
        if (path_of(directory, name) == lock_path) report_as_let_go = state->console.stream;
        return FaultyFileSystem::unlink_at(directory, name);
    }
};

TEST(BoardSafety, LockFileSaysWhoHoldsTheBoardAndGoesOnceTheLogsAreSettled) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    BoardWatcher fs;
    fs.lock_path = board.file("DATA/QUENDRIL.BSY");
    RunState state;
    state.console.target = OutputTarget::Stream;
    fs.state = &state;
    run_in_process(board, fs, state);
    EXPECT_EQ(fs.holder, process_tag() + "\n");
    EXPECT_NE(fs.report_as_let_go.find(report::writing_netcalls), std::string::npos);
    EXPECT_EQ(fs.report_as_let_go.find(report::done), std::string::npos);
    EXPECT_NE(state.console.stream.find(report::done), std::string::npos);
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

TEST(BoardSafety, BytesFromAnEndMarkThatEndedTheScanStayInTheCallerLog) {
    const std::string kept = call(20, "KEPT B", "Town");
    const std::string after_mark = "\x1a" + call(21, "NOT READ", "@1:2/2") + crlf;
    const ScratchBoard board(lines_of({call(30, "NET A", "@1:1/1"), kept}) + after_mark, "");
    FaultyFileSystem fs;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(report::done), std::string::npos) << report;
    EXPECT_EQ(board.callers(), lines_of({kept}, true) + after_mark);
    EXPECT_EQ(board.netcalls(), lines_of({call(30, "NET A", "@1:1/1")}, true));
}

TEST(BoardSafety, CallerLogThatCannotBeReplacedPutsTheNetCallLogBackAndTheRecordGoes) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true) + "\x1a");
    FaultyFileSystem fs;
    fs.rename_fail_suffix = "/CALLERS.LST";
    fs.rename_error = EIO;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(lines_of({report::writing_callers, report::error, report::sorting,
                                    report::writing_netcalls, report::done})),
              std::string::npos)
        << report;
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of(old_net, true));  // sorted anew, the calls not in it
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

// Where no lease can be had, a node logs a net call between the append's look at the end and
// its write: the system puts the node's line before the moved calls. CALLERS.LST then cannot be
// replaced, and the run takes its own lines out of NETCALLS.LST again, by what the file holds:
// the node's line stays.
TEST(BoardSafety, NodesLineThatCameWithAnUnleasedAppendStaysWhenTheAppendIsTakenOut) {
    struct NodeAtTheAppend : FaultyFileSystem {
        std::string netcalls_path, node_line;
        bool appended = false;
        int take_lease(FileHandle, LeaseKind, std::chrono::milliseconds) override { return ENOSYS; }
        int append_at_end(FileHandle file, const char* data, std::size_t size,
                          std::size_t& done) override {
            if (!appended) {
                appended = true;
                std::ofstream(netcalls_path, std::ios::binary | std::ios::app) << node_line;
            }
            return FaultyFileSystem::append_at_end(file, data, size, done);
        }
    };
    const std::string node = call(40, "NODE", "@1:4/4");
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    NodeAtTheAppend fs;
    fs.netcalls_path = board.netcalls_path();
    fs.node_line = padded(node) + "\r\n";
    fs.rename_fail_suffix = "/CALLERS.LST";
    fs.rename_error = EIO;
    const std::string report = run_in_process(board, fs);
    ASSERT_TRUE(fs.appended) << "the append went in otherwise";
    EXPECT_NE(report.find(report::error), std::string::npos) << report;
    EXPECT_EQ(board.callers(), lines_of(caller_lines));
    EXPECT_EQ(board.netcalls(), lines_of({old_net[0], node}, true));
}

TEST(BoardSafety, RecordThatCannotBeWrittenMovesNoCall) {
    std::vector<std::string> many;
    std::size_t bytes = 0;
    for (int i = 0; bytes < 2 * channel_buffer_size; ++i) {
        many.push_back(call(1000 + i, "NET", "@1:2/" + std::to_string(i)));
        bytes += many.back().size() + 2;
    }
    struct Case {
        const char* when;
        std::string callers;
        std::string error_after;  // the report's line before the error line
    } cases[] = {
        {"at the close of NETCALLS.LST", lines_of(caller_lines), report::writing_callers},
        {"during the scan", lines_of(many), report::moving + "NET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        const ScratchBoard board(c.callers, lines_of(old_net, true));
        FaultyFileSystem fs;
        fs.create_temporary_fail_prefix = ".QUENDRIL.JNL.";
        fs.create_temporary_error = ENOSPC;
        const std::string report = run_in_process(board, fs);
        EXPECT_NE(report.find(c.error_after + crlf + report::error), std::string::npos) << report;
        EXPECT_EQ(board.callers(), c.callers);
        EXPECT_EQ(board.netcalls(), lines_of(old_net, true));
        EXPECT_EQ(board.entry_count("DATA"), 2);
    }
}

TEST(BoardSafety, RecordThatCannotGoLeavesNetCallsForTheNextRunToSettle) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    {
        // CALLERS.LST cannot be replaced, and NETCALLS.LST cannot be cut back: the record stays,
        // and so does NETCALLS.LST, unsorted, for the record to speak of.
        FaultyFileSystem fs;
        fs.rename_fail_suffix = "/CALLERS.LST";
        fs.rename_error = EIO;
        fs.truncate_error = EIO;
        const std::string report = run_in_process(board, fs);
        EXPECT_NE(report.find(lines_of({report::writing_callers, report::error, report::error}) +
                              closing_lines("sysop@example.org")),
                  std::string::npos)
            << report;
        EXPECT_EQ(report.find(report::sorting), std::string::npos);
        EXPECT_TRUE(board.exists("DATA/QUENDRIL.JNL"));
        EXPECT_EQ(board.netcalls(),
                  lines_of(old_net, true) + lines_of({caller_lines[0], caller_lines[3]}));
    }
    FaultyFileSystem fs;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(report::done), std::string::npos) << report;
    EXPECT_EQ(report.find(report::error), std::string::npos) << report;
    const CallTally tally = tally_board(board, every_call());
    EXPECT_TRUE(tally.clean()) << describe(tally);
}

// The record a run that was cut short after its append left: NETCALLS.LST as `before` held it,
// the logs as they are now.
void leave_record(const ScratchBoard& board, const std::string& netcalls_before,
                  const std::string& callers_head) {
    FileSnapshot before;
    before.existed = true;
    before.length = static_cast<std::int64_t>(netcalls_before.size());
    before.start = before.length;
    FileStatus netcalls, callers;
    FileSystem& host = host_file_system();
    EXPECT_EQ(host.status(board.netcalls_path(), true, netcalls), 0);
    EXPECT_EQ(host.status(board.callers_path(), true, callers), 0);
    board.write("DATA/QUENDRIL.JNL",
                encode_record(make_record(before, netcalls, callers, callers_head)));
}

TEST(BoardSafety, CallerLogRewrittenInPlaceSinceTheCrashLetsTheAppendStand) {
    // The crashed run had appended NET A; then another program rewrote CALLERS.LST in place,
    // without it and longer than before. Its first bytes are not the ones the run read: NET A
    // is only in NETCALLS.LST now and must stay there.
    const std::string before = lines_of(caller_lines);
    const ScratchBoard board(before, lines_of(old_net, true) + lines_of({caller_lines[0]}));
    leave_record(board, lines_of(old_net, true), before);
    const std::string rewritten =
        lines_of({caller_lines[1], call(60, "NEWER", "Town"), call(61, "NEWEST", "Town"),
                  call(62, "LATEST", "Town")});
    ASSERT_GT(rewritten.size(), before.size());
    write_file(board.callers_path(), rewritten);  // in place: the same file
    FaultyFileSystem fs;
    const std::string report = run_in_process(board, fs);
    EXPECT_EQ(report.find(report::error), std::string::npos) << report;
    std::multiset<std::string> calls = calls_in(rewritten);
    calls.insert(old_net[0]);
    calls.insert(caller_lines[0]);
    const CallTally tally = tally_board(board, calls);
    EXPECT_TRUE(tally.clean()) << describe(tally);
}

TEST(BoardSafety, NetCallLogReplacedSinceTheCrashIsLeftAsItIs) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    leave_record(board, lines_of(old_net, true), lines_of(caller_lines));
    // Another program put a NETCALLS.LST of its own in place: not the file the record speaks of.
    const std::string theirs = call(7, "THEIR OWN LINE", "@1:7/7");
    board.write("DATA/NEW.LST", lines_of(old_net, true) + lines_of({theirs}));
    std::filesystem::rename(board.file("DATA/NEW.LST"), board.netcalls_path());
    FaultyFileSystem fs;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(report::done), std::string::npos) << report;
    EXPECT_NE(board.netcalls().find(padded(theirs)), std::string::npos);
    EXPECT_EQ(board.entry_count("DATA"), 2);
}

// A node that opened CALLERS.LST just before the rename writes its line just after it, into
// the old file; and another writes one to the new file by name. On a host without leases (a
// lease would prove that no node holds the old file at the rename).
struct LateNodes : FaultyFileSystem {
    std::string old_file_line, new_file_line;
    int take_lease(FileHandle, LeaseKind, std::chrono::milliseconds) override { return ENOSYS; }
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to_name) override {
        const std::string to = path_of(to_directory, to_name);
        const bool callers = to_name == "CALLERS.LST";
        const int opened = callers ? ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        const int error = FaultyFileSystem::rename_at(from_directory, from, to_directory, to_name);
        if (opened >= 0) {
            if (::write(opened, old_file_line.data(), old_file_line.size()) < 0) ADD_FAILURE();
            ::close(opened);
            const int by_name = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (::write(by_name, new_file_line.data(), new_file_line.size()) < 0) ADD_FAILURE();
            ::close(by_name);
        }
        return error;
    }
};

TEST(BoardSafety, LinesLoggedAroundTheRenameGoAfterTheKeptOnes) {
    const std::string late_old = call(50, "INTO THE OLD FILE", "@1:5/5");
    const std::string late_new = call(51, "INTO THE NEW FILE", "Town");
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    LateNodes fs;
    fs.old_file_line = late_old + crlf;
    fs.new_file_line = late_new + crlf;
    const std::string report = run_in_process(board, fs);
    EXPECT_EQ(report.find(report::error), std::string::npos) << report;
    // Appended after the other node's line, not over it.
    EXPECT_EQ(board.callers(), lines_of({caller_lines[1]}, true) + lines_of({late_new, late_old}));
}

TEST(BoardSafety, CarryOverThatFailsAfterTheRenameDoesNotUndoTheSplit) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    LateNodes fs;
    fs.old_file_line = call(50, "INTO THE OLD FILE", "Town") + crlf;
    fs.append_error = EIO;
    const std::string report = run_in_process(board, fs);
    EXPECT_NE(report.find(lines_of({report::writing_callers, report::error, report::sorting})),
              std::string::npos)
        << report;
    // CALLERS.LST was replaced: the moved calls stay in NETCALLS.LST, and only there.
    const CallTally tally = tally_board(board, every_call());
    EXPECT_TRUE(tally.clean()) << describe(tally);
}

// Watches the rename onto one log: while it is held (at most 300 ms), another process logs
// three calls to CALLERS.LST, each with its own open; and the directory sync right after the
// rename ends the process there, as kill -9 would, or fails.
struct AfterTheRename : FaultyFileSystem {
    std::string log;           // the log whose rename is watched
    std::string calls_to;      // where the calls are logged; none when empty
    std::string logged_mark;   // made by that process once its calls are written
    bool end_at_sync = false;  // the process ends at the directory sync after the rename
    int sync_failure = 0;      // else the error that sync gives
    bool renamed = false;

    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override {
        if (to == log && !calls_to.empty()) log_calls_meanwhile();
        const int error = FaultyFileSystem::rename_at(from_directory, from, to_directory, to);
        renamed = error == 0 && to == log;
        return error;
    }
    int sync_directory_at(FileHandle directory) override {
        if (std::exchange(renamed, false)) {
            if (end_at_sync) ::_exit(9);
            if (sync_failure != 0) return sync_failure;
        }
        return FaultyFileSystem::sync_directory_at(directory);
    }
    void log_calls_meanwhile() {
        const pid_t node = ::fork();
        if (node == 0) {
            for (const std::string& line : late_calls()) {
                const int fd = ::open(calls_to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                const std::string bytes = line + crlf;
                if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0) ::_exit(1);
                ::close(fd);
            }
            write_file(logged_mark, "");
            ::_exit(0);
        }
        // The rename is held until the calls are in, or for 300 ms at most (an open that
        // waits on the run cannot be in sooner).
        for (int waited = 0; waited < 300 && !file_exists(logged_mark); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static std::vector<std::string> late_calls() {
        return {call(61, "LATE ONE", "@1:6/1"), call(62, "LATE TWO", "@1:6/2"),
                call(63, "LATE KEPT", "Town")};
    }
};

TEST(BoardSafety, CallsLoggedWhileTheRenameIsHeldSurviveAnEndAtTheSyncAfterIt) {
    const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
    const TempDir marks;
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        AfterTheRename fs;
        fs.log = "CALLERS.LST";
        fs.calls_to = board.callers_path();
        fs.logged_mark = marks.file("logged");
        fs.end_at_sync = true;
        run_in_process(board, fs);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run did not end there";
    // The calls are in once the ended run no longer holds the log.
    for (int waited = 0; waited < 30000 && !marks.exists("logged"); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(marks.exists("logged"));
    FaultyFileSystem fs;
    const std::string again = run_in_process(board, fs);
    EXPECT_EQ(again.find(report::error), std::string::npos) << again;
    std::multiset<std::string> calls = every_call();
    for (const std::string& line : AfterTheRename::late_calls()) calls.insert(line);
    const CallTally tally = tally_board(board, calls);
    EXPECT_TRUE(tally.clean()) << describe(tally);
}

TEST(BoardSafety, FailedSyncOfTheDirectoryAfterARenameIsReported) {
    struct Case {
        const char* log;
        std::vector<std::string> error_after;  // the report's lines before the error line
    };
    const Case cases[] = {
        {"CALLERS.LST", {report::writing_callers}},
        {"NETCALLS.LST", {report::writing_netcalls}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const ScratchBoard undisturbed(lines_of(caller_lines), lines_of(old_net, true));
        FaultyFileSystem plain;
        const std::string good_report = run_in_process(undisturbed, plain);
        const ScratchBoard board(lines_of(caller_lines), lines_of(old_net, true));
        AfterTheRename fs;
        fs.log = c.log;
        fs.sync_failure = EIO;
        const std::string report = run_in_process(board, fs);
        EXPECT_NE(report.find(lines_of(c.error_after) + error_line), std::string::npos) << report;
        EXPECT_NE(report.find(report::done), std::string::npos) << report;
        // What the rename did stays.
        EXPECT_EQ(board.callers(), undisturbed.callers());
        EXPECT_EQ(board.netcalls(), undisturbed.netcalls());
        EXPECT_EQ(board.entry_count("DATA"), 2);
    }
}

}  // namespace
}  // namespace quendril::testing
