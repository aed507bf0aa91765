// Dry runs of the built program: the whole report a real run would show, and not one byte, name,
// mode or time of the board changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// What a run that was killed in the middle of its append leaves: a record of NETCALLS.LST as it
// was, and moved calls appended after that, while CALLERS.LST still holds them.
void leave_interrupted_append(const ScratchBoard& board, const std::string& appended) {
    ChannelRegistry files(host_file_system(), drives_at(board.path()));
    const FileSnapshot before = take_snapshot(files, "DATA\\NETCALLS.LST");
    FileStatus netcalls, callers;
    ASSERT_EQ(host_file_system().status(board.netcalls_path(), true, netcalls), 0);
    ASSERT_EQ(host_file_system().status(board.callers_path(), true, callers), 0);
    const std::string head = board.callers().substr(0, record_head_bytes);
    write_file(board.file(std::string("DATA/") + record_file_name),
               encode_record(make_record(before, netcalls, callers, head)));
    write_file(board.netcalls_path(), board.netcalls() + appended);
}

std::vector<std::string> kept_calls(int count) {
    std::vector<std::string> calls;
    for (int i = 0; i < count; ++i)
        calls.push_back(call(1000 + i, "KEPT " + std::to_string(i), "x"));
    return calls;
}

struct Case {
    const char* name;
    std::function<void(const ScratchBoard&)> make;  // fills a board; called for both copies
    std::string last_line;  // the dry run's own lines, or "" to check only their start
};

// Runs the program on two copies of the case's board, one of them dry: the dry run changes
// nothing and shows the real run's report; last is what it shows after that.
void dry_and_real_run(const Case& c, std::string& last, std::string& real_output) {
    const ScratchBoard dry_board, real_board;
    c.make(dry_board);
    c.make(real_board);
    const auto before = tree_state(dry_board.path());
    ProgramOptions dry;
    dry.arguments = {"--dry-run"};
    const ProgramRun dry_run = run_program(dry_board.path(), dry);
    const ProgramRun real_run = run_program(real_board.path());
    EXPECT_EQ(tree_state(dry_board.path()), before);
    EXPECT_EQ(dry_run.exit_status, 0);
    ASSERT_GE(dry_run.output.size(), real_run.output.size());
    EXPECT_EQ(dry_run.output.substr(0, real_run.output.size()), real_run.output);
    last = dry_run.output.substr(real_run.output.size());
    real_output = real_run.output;
}

TEST(DryRun, ShowsTheRealRunsReportAndWritesNothing) {
    const std::vector<std::string> mixed = {call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "x"),
                                            "", call(10, "NET C", "@1:1/3")};
    std::vector<std::string> capped = kept_calls(500);
    capped.push_back(call(7, "PAST THE CAP", "@1:2/2"));
    capped.push_back("a line the scan never reads");
    const std::string long_line = call(40, "LONG", "@1:1/1 " + std::string(150, 'w'));
    const std::vector<Case> cases = {
        {"moved, kept and blank lines",
         [&](const ScratchBoard& b) {
             b.write_logs(lines_of(mixed), lines_of({call(25, "OLD", "@1:9/9")}, true));
         },
         "Dry run: nothing written (2 calls would move, 1 line stays, 1 blank line\r\n"
         "dropped, 3 net calls sorted)."},
        {"the 500 cap", [&](const ScratchBoard& b) { b.write_logs(lines_of(capped), ""); },
         "Dry run: nothing written (0 calls would move, 500 lines stay, 0 blank lines\r\n"
         "dropped, 0 net calls sorted)."},
        {"long lines",
         [&](const ScratchBoard& b) {
             b.write_logs(lines_of({long_line, std::string(120, 'k')}),
                          lines_of({call(50, "LONGER", "@1:1/1 " + std::string(200, 'v'))}));
         },
         ""},
        {"a key that cannot be worked out",
         [&](const ScratchBoard& b) {
             b.write_logs(lines_of({"  nothing to move"}), lines_of({"--5", "--1E999", "--3"}));
         },
         ""},
        {"a read-only caller log",
         [&](const ScratchBoard& b) {
             b.write_logs(lines_of(mixed), "");
             b.set_mode("DATA/CALLERS.LST", 0444);
         },
         ""},
        {"a record left by an interrupted run",
         [&](const ScratchBoard& b) {
             b.write_logs(lines_of(mixed), lines_of({call(25, "OLD", "@1:9/9")}, true));
             leave_interrupted_append(b, lines_of({mixed[0]}));
         },
         // The appended call leaves NETCALLS.LST again before the split moves it once more.
         "Dry run: nothing written (2 calls would move, 1 line stays, 1 blank line\r\n"
         "dropped, 3 net calls sorted)."},
        {"1,000 net calls sorted",
         [&](const ScratchBoard& b) {
             std::vector<std::string> net;
             for (int i = 0; i < 1000; ++i) net.push_back(call(5000 - i, "NET", "@1:1/1"));
             b.write_logs(lines_of({call(1, "NEW", "@1:1/2")}), lines_of(net, true));
         },
         "Dry run: nothing written (1 call would move, 0 lines stay, 0 blank lines\r\n"
         "dropped, 1,001 net calls sorted)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string last, real_output;
        dry_and_real_run(c, last, real_output);
        if (::testing::Test::HasFatalFailure()) return;
        if (!c.last_line.empty()) {
            EXPECT_EQ(last, c.last_line + crlf);
        } else {
            EXPECT_EQ(last.rfind("Dry run: nothing written (", 0), 0u) << last;
            EXPECT_EQ(last.rfind(crlf), last.size() - 2) << last;
        }
    }
}

#if !defined(_WIN32)  // the tests make links on POSIX hosts only
// The view follows links as the host does, with the same limit: on every shape of link the
// dry run shows the real run's report, a loop included.
TEST(DryRun, LinksOfEveryShapeGiveTheRealRunsReport) {
    const std::vector<std::string> mixed = {call(30, "NET A", "@1:1/1"), call(20, "KEPT B", "x")};
    const auto logs_in = [&](const ScratchBoard& b, const std::string& directory) {
        b.write_logs(lines_of(mixed), lines_of({call(25, "OLD", "@1:9/9")}, true));
        std::filesystem::create_directories(b.file(directory));
        std::filesystem::rename(b.file("DATA"), b.file(directory + "/REAL"));
    };
    const std::vector<Case> cases = {
        {"the data directory a link to itself",
         [&](const ScratchBoard& b) {
             logs_in(b, "KEEP");
             b.make_symlink("DATA", "DATA");
         },
         ""},
        {"two links that lead to each other",
         [&](const ScratchBoard& b) {
             logs_in(b, "KEEP");
             b.make_symlink("OTHER", "DATA");
             b.make_symlink("DATA", "OTHER");
         },
         ""},
        {"a chain of links",
         [&](const ScratchBoard& b) {
             logs_in(b, "KEEP");
             b.make_symlink("KEEP/REAL", "SECOND");
             b.make_symlink("SECOND", "DATA");
         },
         "Dry run: nothing written (1 call would move, 1 line stays, 0 blank lines\r\ndropped, "
         "2 net calls sorted)."},
        {"a link that climbs with ..",
         [&](const ScratchBoard& b) {
             logs_in(b, "KEEP");
             std::filesystem::create_directories(b.file("KEEP/SUB"));
             b.make_symlink("KEEP/SUB/../REAL", "DATA");
             // and a log that is a link with .. in it
             std::filesystem::rename(b.file("KEEP/REAL/CALLERS.LST"), b.file("KEEP/CALLERS.LST"));
             b.make_symlink("../CALLERS.LST", "KEEP/REAL/CALLERS.LST");
         },
         "Dry run: nothing written (1 call would move, 1 line stays, 0 blank lines\r\ndropped, "
         "2 net calls sorted)."},
        {"a dangling link",
         [&](const ScratchBoard& b) {
             logs_in(b, "KEEP");
             b.make_symlink("KEEP/MISSING", "DATA");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string last, real_output;
        dry_and_real_run(c, last, real_output);
        if (::testing::Test::HasFatalFailure()) return;
        if (!c.last_line.empty()) {
            EXPECT_EQ(last, c.last_line + crlf);
        } else {
            EXPECT_EQ(last.rfind("Dry run: nothing written (0 calls", 0), 0u) << last;
            EXPECT_NE(real_output.find("Nothing to do!"), std::string::npos) << real_output;
        }
    }
}
#endif

TEST(DryRun, DemoBoardAndTheShortOptionWriteNothing) {
    for (const char* option : {"--dry-run", "-n"}) {
        SCOPED_TRACE(option);
        const DemoBoard dry_board, real_board;
        const auto before = tree_state(dry_board.path());
        ProgramOptions dry;
        dry.arguments = {option, "/NONUMSORT"};
        // Not even the run log, which every other run adds a line to.
        dry.environment = {{"QUENDRIL_LOG", dry_board.file("RUN.LOG")}};
        ProgramOptions real;
        real.arguments = {"/NONUMSORT"};
        const ProgramRun dry_run = run_program(dry_board.path(), dry);
        const ProgramRun real_run = run_program(real_board.path(), real);
        EXPECT_EQ(tree_state(dry_board.path()), before);
        EXPECT_EQ(dry_run.output,
                  real_run.output +
                      "Dry run: nothing written (9 calls would move, 19 lines stay, 3 blank "
                      "lines\r\ndropped, 0 net calls sorted).\r\n");
    }
}

TEST(DryRun, SeesARunThatHoldsTheBoard) {
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}), "");
    const std::string lock = board.file(std::string("DATA/") + lock_file_name);
    write_file(lock, "4242@elsewhere\n");
    // Held as another run holds it: the lock of the lock file.
    FileSystem& fs = host_file_system();
    File holder;
    ASSERT_EQ(fs.open(lock, FileAccess::Read, holder), 0);
    ASSERT_EQ(holder.try_lock(), 0);
    const auto before = tree_state(board.path());
    ProgramOptions real;
    real.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
    ProgramOptions dry = real;
    dry.arguments = {"--dry-run"};
    const ProgramRun dry_run = run_program(board.path(), dry);
    const ProgramRun real_run = run_program(board.path(), real);
    ASSERT_EQ(holder.close(), 0);
    EXPECT_NE(real_run.output.find("Another run is busy with this board.\r\n"), std::string::npos);
    EXPECT_EQ(dry_run.output,
              real_run.output +
                  "Dry run: nothing written (0 calls would move, 0 lines stay, 0 blank lines\r\n"
                  "dropped, 0 net calls sorted).\r\n");
    EXPECT_EQ(tree_state(board.path()), before);
}

}  // namespace
}  // namespace quendril::testing
