// A real DOS program as the board's other node: the emulator's own command shell appends
// numbered calls to CALLERS.LST with `echo ... >> C:\DATA\CALLERS.LST` from a batch file, the
// way DOS appends (open, read to the end, write there, close), while the program runs on the
// board again and again. Every line must be there exactly once, whole. Where the emulator is
// not installed or does not start, the test says so and is skipped. QUENDRIL_SOAK=1 runs the
// larger variant.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#endif

namespace quendril::testing {
namespace {

#if defined(_WIN32)
TEST(DosEmulatorNode, EveryLineItAppendsIsKeptOnceAndWhole) {
    GTEST_SKIP() << "the DOS emulator node is checked on Linux";
}
#else

// The emulator's settings: no window, no sound, as fast as the host lets it run.
const char* const emulator_settings =
    "[sdl]\noutput=surface\n[cpu]\ncore=dynamic\ncycles=max\n[mixer]\nnosound=true\n"
    "[midi]\nmpu401=none\n[speaker]\npcspeaker=false\ntandy=off\n[autoexec]\n";

std::string emulator_path() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/dosbox";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// The node's i-th line (from 1): a net call, and every third line a kept call.
std::string node_line(int i) {
    char line[64];
    if (i % 3 == 0) {
        std::snprintf(line, sizeof line, "DOS%06d NODE CALLER TOWN", i);
    } else {
        std::snprintf(line, sizeof line, "DOS%06d NODE CALL @1:2/%d", i, i);
    }
    return line;
}

// The batch file: a mark once it runs, the lines, a mark once they are all written.
std::string node_batch(int lines) {
    std::string batch = "@echo off\r\necho started > C:\\STARTED.TXT\r\n";
    for (int i = 1; i <= lines; ++i) {
        batch += "echo " + node_line(i) + " >> C:\\DATA\\CALLERS.LST\r\n";
    }
    return batch + "echo done > C:\\FINISHED.TXT\r\n";
}

// Starts the emulator headless on the board, with drive C: the board's main directory and its
// output in log; its process id.
pid_t start_emulator(const std::string& emulator, const ScratchBoard& board, const TempDir& home,
                     const std::string& log) {
    const std::string settings = home.file("dosbox.conf");
    home.write("dosbox.conf", emulator_settings);
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string mount = "mount c \"" + board.path() + "\"";
    ::execl(emulator.c_str(), "dosbox", "-conf", settings.c_str(), "-c", mount.c_str(), "-c",
            "c:", "-c", "call NODE.BAT", "-c", "exit", static_cast<char*>(nullptr));
    ::_exit(127);
}

// Whether the process has ended; status receives how.
bool ended(pid_t pid, int& status) {
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(DosEmulatorNode, EveryLineItAppendsIsKeptOnceAndWhole) {
    const std::string emulator = emulator_path();
    if (emulator.empty()) GTEST_SKIP() << "dosbox is not installed: the DOS node is not checked";
    const int lines = soak() ? 20000 : 5000;
    const int sessions = soak() ? 10 : 1;
    std::vector<std::string> callers, netcalls;
    for (int i = 0; i < 2000; ++i) {
        callers.push_back(call(100000 + i, "NET " + std::to_string(i), "@1:3/3"));
        netcalls.push_back(call(i, "OLD " + std::to_string(i), "@1:4/4"));
    }
    CallTally total;
    int runs = 0;
    for (int session = 0; session < sessions; ++session) {
        const ScratchBoard board(lines_of(callers), lines_of(netcalls, true));
        board.write("NODE.BAT", node_batch(lines));
        const TempDir home;
        const std::string log = home.file("dosbox.log");
        const pid_t node = start_emulator(emulator, board, home, log);
        ASSERT_GT(node, 0);
        int status = 0;
        bool node_ended = false;
        // The emulator is up once its batch file has made its first mark.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!board.exists("STARTED.TXT") && !(node_ended = ended(node, status)) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!board.exists("STARTED.TXT")) {
            if (!node_ended) {
                ::kill(node, SIGKILL);
                ::waitpid(node, &status, 0);
            }
            GTEST_SKIP() << "dosbox did not start, the DOS node is not checked:\n"
                         << read_file(log);
        }
        while (!board.exists("FINISHED.TXT") && !(node_ended = ended(node, status))) {
            const ProgramRun result = run_program(board.path());
            ++runs;
            EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
            EXPECT_EQ(result.output.find(report::error), std::string::npos) << result.output;
        }
        if (!node_ended) ::waitpid(node, &status, 0);
        EXPECT_TRUE(board.exists("FINISHED.TXT")) << "the node stopped early:\n" << read_file(log);
        std::multiset<std::string> calls(callers.begin(), callers.end());
        calls.insert(netcalls.begin(), netcalls.end());
        for (int i = 1; i <= lines; ++i) calls.insert(node_line(i));
        std::filesystem::remove(board.file("STARTED.TXT"));
        std::filesystem::remove(board.file("FINISHED.TXT"));
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
        total += tally;
    }
    EXPECT_GT(runs, 0);
    const std::string figures = std::to_string(sessions) + " sessions of " + std::to_string(lines) +
                                " lines, " + std::to_string(runs) +
                                " runs beside them: " + describe(total);
    std::cout << "[ figures  ] the DOS emulator as a node: " << figures << "\n";
    ::testing::Test::RecordProperty("the DOS emulator as a node", figures);
}
#endif

}  // namespace
}  // namespace quendril::testing
