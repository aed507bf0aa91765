#include "frame/run_log.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace quendril::testing {
namespace {

RunFigures figures_of(RunEnd end) {
    RunFigures figures;
    figures.calls_moved = 12;
    figures.lines_kept = 40;
    figures.blank_lines = 3;
    figures.net_calls_sorted = 1200;
    figures.error_lines = 2;
    figures.end = end;
    return figures;
}

// Each end, without and with error lines: an end that a run also reaches after failures says
// which it was.
TEST(RunLog, LineNamesTheFiguresAndEveryEnd) {
    struct Case {
        RunEnd end;
        long errors;
        const char* fatal_text;
        const char* words;
    };
    const char* disk_full = "\r\nDisk full in line 0 of module QUENDRIL at address 0000:005D\r\n";
    const Case cases[] = {
        {RunEnd::Done, 0, "", "end=done"},
        {RunEnd::Done, 2, "", "end=done-after-errors"},
        {RunEnd::StoppedBeforeRewrite, 2, "", "end=stopped-before-rewrite"},
        {RunEnd::NothingToDo, 0, "", "end=nothing-to-do"},
        {RunEnd::NothingToDo, 3, "", "end=callers-unreadable"},
        {RunEnd::InvalidPath, 0, "", "end=invalid-path"},
        {RunEnd::InvalidPath, 2, "", "end=paths-unreadable"},
        {RunEnd::BoardBusy, 0, "", "end=board-busy"},
        {RunEnd::BoardRefused, 1, "", "end=board-refused"},
        {RunEnd::BoardUnusable, 1, "", "end=board-unusable"},
        {RunEnd::FatalReport, 0, disk_full,
         "end=fatal report=\"Disk full in line 0 of module QUENDRIL at address 0000:005D\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        RunFigures figures = figures_of(c.end);
        figures.error_lines = c.errors;
        EXPECT_EQ(run_log_line("2026-12-31T09:44:20+0100", "/srv/bbs/DATA", figures, c.fatal_text),
                  std::string("2026-12-31T09:44:20+0100 quendril " QUENDRIL_VERSION
                              " board=/srv/bbs/DATA moved=12 kept=40 blank=3 sorted=1200 "
                              "errors=") +
                      std::to_string(c.errors) + " " + c.words + "\n");
    }
}

// The first failure's reason, in the host's words where the host refused, and its file.
TEST(RunLog, TheFirstFailureSaysWhyAndOnWhichFile) {
    struct Case {
        FirstFailure failure;
        const char* words;  // after end=done-after-errors
    };
    const Case cases[] = {
        {{err::permission_denied, EACCES, "/srv/bbs/DATA/NETCALLS.LST", {}},
         " reason=\"Permission denied\" file=/srv/bbs/DATA/NETCALLS.LST"},
        {{err::disk_full, ENOSPC, "/srv/my board/DATA/CALLERS.LST", {}},
         " reason=\"No space left on device\" file=\"/srv/my board/DATA/CALLERS.LST\""},
        // The program's own refusal, on no file it could name: the error's own text.
        {{err::path_file_access_error, 0, "", {}}, " reason=\"Path/File access error\""},
        {{err::disk_full, 0, "", {}}, " reason=\"Disk full\""},
        {{err::path_not_found, 0, "DATA\\CALLERS.LST", {}},
         " reason=\"Path not found\" file=\"DATA\\\\CALLERS.LST\""},
        // What was being done to the file, and more in words where the run knows it.
        {{err::permission_denied, EACCES, "/srv/bbs/DATA/CALLERS.LST", Operation::Open, ""},
         " reason=\"Permission denied\" op=open file=/srv/bbs/DATA/CALLERS.LST"},
        {{err::permission_denied, EBUSY, "/srv/bbs/DATA/CALLERS.LST", Operation::Lease,
          "held open for writing by pid 4242 (tail)"},
         " reason=\"Device or resource busy\" op=lease file=/srv/bbs/DATA/CALLERS.LST "
         "detail=\"held open for writing by pid 4242 (tail)\""},
        {{err::illegal_function_call, 0, "/b/CALLERS.LST", Operation::Read,
          "line 3 is 40000 characters long"},
         " reason=\"Illegal function call\" op=read file=/b/CALLERS.LST "
         "detail=\"line 3 is 40000 characters long\""},
        {{err::disk_full, ENOSPC, "", Operation::DirectorySync, "x"},
         " reason=\"No space left on device\" op=directory-sync detail=x"},
        // The program's own refusal, in words.
        {{err::path_file_access_error, 0, "/srv/bbs/DATA", Operation::None,
          "/srv/bbs/DATA is writable by group bbs"},
         " reason=\"Path/File access error\" file=/srv/bbs/DATA "
         "detail=\"/srv/bbs/DATA is writable by group bbs\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        RunFigures figures = figures_of(RunEnd::Done);
        figures.first_failure = c.failure;
        const std::string line = run_log_line("T", "/srv/bbs/DATA", figures, "");
        EXPECT_EQ(line.substr(line.find(" end=")),
                  std::string(" end=done-after-errors") + c.words + "\n");
    }
    // A fatal report gives its reason after its text.
    RunFigures fatal = figures_of(RunEnd::FatalReport);
    fatal.first_failure = FirstFailure{err::out_of_memory, 0, "", {}};
    const std::string line = run_log_line("T", "/b", fatal, "\r\nOut of memory\r\n");
    EXPECT_EQ(line.substr(line.find(" end=")),
              " end=fatal report=\"Out of memory\" reason=\"Out of memory\"\n");
}

TEST(RunLog, RefusedCommandLinesGiveTheirOwnLine) {
    EXPECT_EQ(refused_option_line("T", "/srv/bbs", "--dry-run=yes"),
              "T quendril " QUENDRIL_VERSION
              " board=/srv/bbs moved=0 kept=0 blank=0 sorted=0 errors=0 end=refused-option "
              "argument=--dry-run=yes\n");
    EXPECT_EQ(refused_option_line("T", "/srv/bbs", "-n "),
              "T quendril " QUENDRIL_VERSION
              " board=/srv/bbs moved=0 kept=0 blank=0 sorted=0 errors=0 end=refused-option "
              "argument=\"-n \"\n");
    EXPECT_EQ(refused_board_line("T", "/srv/no such", ENOENT),
              "T quendril " QUENDRIL_VERSION
              " board=\"/srv/no such\" moved=0 kept=0 blank=0 sorted=0 errors=0 end=refused-board "
              "reason=\"No such file or directory\"\n");
}

TEST(RunLog, ADirectoryThatIsNotOneWordIsQuoted) {
    struct Case {
        std::string board;
        std::string shown;
    };
    const Case cases[] = {
        {"/srv/bbs/DATA", "/srv/bbs/DATA"},
        {"/home/op/bbs.v1.2/DATA", "/home/op/bbs.v1.2/DATA"},
        {"/srv/my board/DATA", "\"/srv/my board/DATA\""},
        {"/srv/say \"hi\"", "\"/srv/say \\\"hi\\\"\""},
        {"/srv/back\\slash", "\"/srv/back\\\\slash\""},
        {std::string("/srv/line\nbreak\x7F", 16), "\"/srv/line\\x0Abreak\\x7F\""},
        {"/srv/k\xC3\xB6nig", "/srv/k\xC3\xB6nig"},  // the host's own bytes, as they are
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        const std::string line = run_log_line("T", c.board, figures_of(RunEnd::Done), "");
        EXPECT_EQ(line.substr(0, line.find(" moved=")),
                  "T quendril " QUENDRIL_VERSION " board=" + c.shown);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    }
}

class RunLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        state.channels = &files;
        state.callers_name = "DATA\\CALLERS.LST";
        dir.make_directory("DATA");
        state.figures = figures_of(RunEnd::Done);
    }
    void TearDown() override { ::unsetenv("QUENDRIL_LOG"); }

    TempDir dir;
    ChannelRegistry files{host_file_system(), drives_at(dir.path())};
    RunState state;
};

TEST_F(RunLogFile, EachRunAddsOneLineAfterTheOthers) {
    const std::string log = dir.file("runs.log");
    ::setenv("QUENDRIL_LOG", log.c_str(), 1);
    write_file(log, "an older line\n");
    write_run_log(state);
    state.figures.end = RunEnd::NothingToDo;
    write_run_log(state);
    const std::string written = read_file(log);
    const std::regex expected(
        "an older line\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4} quendril " QUENDRIL_VERSION
        " board=([^ ]+) moved=12 kept=40 blank=3 sorted=1200 errors=2 end=done-after-errors\n"
        "[^ ]+ quendril " QUENDRIL_VERSION " board=([^ ]+) [^\n]* end=callers-unreadable\n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(written, parts, expected)) << written;
    // The board is the caller log's directory, as the host names it.
    EXPECT_EQ(parts[1].str(), dir.file("DATA"));
    EXPECT_EQ(parts[2].str(), dir.file("DATA"));
}

TEST_F(RunLogFile, BeforeTheLogNamesAreMadeTheBoardIsTheWorkingDirectory) {
    const std::string log = dir.file("runs.log");
    ::setenv("QUENDRIL_LOG", log.c_str(), 1);
    state.callers_name = Text();
    state.figures.end = RunEnd::InvalidPath;
    write_run_log(state);
    EXPECT_NE(read_file(log).find(" board=" + dir.path() + " "), std::string::npos)
        << read_file(log);
}

TEST_F(RunLogFile, WithoutTheSettingNothingIsWritten) {
    ::unsetenv("QUENDRIL_LOG");
    write_run_log(state);
    ::setenv("QUENDRIL_LOG", "", 1);
    write_run_log(state);
    EXPECT_EQ(dir.entry_count(), 1);  // DATA alone
}

TEST_F(RunLogFile, ALogThatCannotBeWrittenIsLeftAlone) {
    dir.make_directory("a directory");
    dir.write("target", "kept\n");
#if defined(_WIN32)  // no FIFOs there, and the tests make links on POSIX hosts only
    for (const std::string& log : {dir.file("a directory"), dir.file("missing/runs.log")}) {
#else
    dir.make_symlink(dir.file("target"), "link");
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    for (const std::string& log : {dir.file("a directory"), dir.file("missing/runs.log"),
                                   dir.file("link"), dir.file("fifo")}) {
#endif
        ::setenv("QUENDRIL_LOG", log.c_str(), 1);
        write_run_log(state);  // returns, raises nothing, blocks on nothing
    }
    EXPECT_EQ(read_file(dir.file("target")), "kept\n");  // a link is not followed
    EXPECT_FALSE(file_exists(dir.file("missing")));
    EXPECT_EQ(dir.entry_count("a directory"), 0);
}

TEST(RunLogDeathTest, AFatalReportIsLoggedWithItsText) {
    const TempDir dir;
    const std::string log = dir.file("runs.log");
    ::setenv("QUENDRIL_LOG", log.c_str(), 1);
    EXPECT_EXIT(
        {
            RunState state;
            state.report_fd = 2;
            fatal_report(state, 61, 61);
        },
        ::testing::ExitedWithCode(0), "Disk full");
    ::unsetenv("QUENDRIL_LOG");
    EXPECT_NE(
        read_file(log).find(" end=fatal report=\"Disk full in line 0 of module QUENDRIL at address "
                            "0000:003D\" reason=\"Disk full\"\n"),
        std::string::npos)
        << read_file(log);
}

TEST(RunLogDeathTest, AFailedCloseAtTheEndIsLoggedAsTheFatalReportItGave) {
    const TempDir dir;
    const std::string log = dir.file("runs.log");
    ::setenv("QUENDRIL_LOG", log.c_str(), 1);
    EXPECT_EXIT(
        {
            FaultyFileSystem fs;
            fs.write_byte_limit = 0;  // the disk is full
            ChannelRegistry files(fs, drives_at(dir.path()));
            RunState state;
            state.channels = &files;
            state.report_fd = 2;
            open_channel(files, "NETCALLS.LST", 2, ChannelMode::Append);
            write_line(files, 2, "a moved call");
            end_run(state, 93);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Disk full");
    ::unsetenv("QUENDRIL_LOG");
    EXPECT_NE(
        read_file(log).find(" end=fatal report=\"Disk full in line 0 of module QUENDRIL at address "
                            "0000:005D\" reason=\"No space left on device\" op=write file=" +
                            dir.file("NETCALLS.LST") + "\n"),
        std::string::npos)
        << read_file(log);
}

// A failure before the run could begin (short of memory for the run's state): the report, the
// log's line with the working directory as the board, and the exit status the setting asks for.
TEST(RunLogDeathTest, AFailureBeforeTheRunIsLoggedWithTheWorkingDirectory) {
    const TempDir dir;
    const std::string log = dir.file("runs.log");
    ::setenv("QUENDRIL_LOG", log.c_str(), 1);
    for (const bool strict : {false, true}) {
        Settings settings;
        settings.strict_exit = strict;
        EXPECT_EXIT(std::exit(end_before_the_run(nullptr, false, settings, err::out_of_memory)),
                    ::testing::ExitedWithCode(strict ? 1 : 0), "");
    }
    // A dry run writes no line.
    EXPECT_EXIT(std::exit(end_before_the_run(nullptr, true, Settings{}, err::out_of_memory)),
                ::testing::ExitedWithCode(0), "");
    ::unsetenv("QUENDRIL_LOG");
    const std::string line =
        " board=" + working_directory() +
        " moved=0 kept=0 blank=0 sorted=0 errors=0 end=fatal report=\"Out of memory in line 0 of "
        "module QUENDRIL at address 0000:0001\" reason=\"Out of memory\"\n";
    const std::string text = read_file(log);
    const std::size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + line.size()), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace quendril::testing
