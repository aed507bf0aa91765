#include "frame/run_log.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <regex>
#include <string>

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

TEST(RunLog, LineNamesTheFiguresAndEveryEnd) {
    struct Case {
        RunEnd end;
        const char* fatal_text;
        const char* words;
    };
    const Case cases[] = {
        {RunEnd::Done, "", "end=done"},
        {RunEnd::StoppedBeforeRewrite, "", "end=stopped-before-rewrite"},
        {RunEnd::NothingToDo, "", "end=nothing-to-do"},
        {RunEnd::InvalidPath, "", "end=invalid-path"},
        {RunEnd::BoardBusy, "", "end=board-busy"},
        {RunEnd::BoardRefused, "", "end=board-refused"},
        {RunEnd::FatalReport, "\r\nDisk full in line 0 of module QUENDRIL at address 0000:005D\r\n",
         "end=fatal report=\"Disk full in line 0 of module QUENDRIL at address 0000:005D\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_log_line("2026-12-31T09:44:20+0100", "/srv/bbs/DATA", figures_of(c.end),
                               c.fatal_text),
                  std::string("2026-12-31T09:44:20+0100 quendril " QUENDRIL_VERSION
                              " board=/srv/bbs/DATA moved=12 kept=40 blank=3 sorted=1200 "
                              "errors=2 ") +
                      c.words + "\n");
    }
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
        " board=([^ ]+) moved=12 kept=40 blank=3 sorted=1200 errors=2 end=done\n"
        "[^ ]+ quendril " QUENDRIL_VERSION " board=([^ ]+) [^\n]* end=nothing-to-do\n");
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
                            "0000:003D\"\n"),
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
                            "0000:005D\"\n"),
        std::string::npos)
        << read_file(log);
}

}  // namespace
}  // namespace quendril::testing
