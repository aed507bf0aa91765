#include "platform/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace quendril::testing {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

TEST(Terminal, PipeIsNotATerminalAndHasTheDefaultSize) {
    Pipe pipe;
    ASSERT_GE(pipe.write_end, 0);
    EXPECT_FALSE(is_terminal(pipe.write_end));
    EXPECT_FALSE(output_is_terminal(pipe.write_end));
    const TerminalSize size = terminal_size(pipe.write_end);
    EXPECT_EQ(size.rows, 25);
    EXPECT_EQ(size.columns, 80);
    // Returns at once, with no key: nothing is ever written to this pipe.
    EXPECT_FALSE(wait_for_key(pipe.read_end, 60 * 1000));
}

TEST(Terminal, WriteAllDeliversMoreThanAPipeHoldsAtOnce) {
    Pipe pipe;
    ASSERT_GE(pipe.write_end, 0);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipe.read_end, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    write_all(pipe.write_end, sent);
    ::close(pipe.write_end);
    pipe.write_end = -1;
    reader.join();
    EXPECT_TRUE(received == sent);
}

TEST(Terminal, WriteAllToAClosedPipeGivesUpQuietly) {
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    ::close(pipe.read_end);
    pipe.read_end = -1;
    // The process ignores SIGPIPE while it runs; the write fails with EPIPE and is dropped.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    write_all(pipe.write_end, "lost bytes");
    write_all(-1, "bad descriptor");
    std::signal(SIGPIPE, previous);  // reaching here is the check: no loop, no signal death
}

TEST(Terminal, EnvironmentValueIsEmptyWhenUnset) {
    ::setenv("QUENDRIL_TEST_VALUE", "abc", 1);
    EXPECT_EQ(environment_value("QUENDRIL_TEST_VALUE"), "abc");
    ::unsetenv("QUENDRIL_TEST_VALUE");
    EXPECT_EQ(environment_value("QUENDRIL_TEST_VALUE"), "");
}

bool has_word(const std::string& text, const std::string& word) {
    const std::string padded = " " + text + " ";
    for (char separator : {' ', '\n', ';'}) {
        for (char after : {' ', '\n', ';'}) {
            if (padded.find(std::string(1, separator) + word + after) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The command that runs this test program's test `name` in a tmux pane with marker_variable
// set to base, then records the terminal's modes in base.stty.
std::string self_in_pane(const std::string& self, const char* marker_variable, const char* name,
                         const std::string& base) {
    return std::string(marker_variable) + "=" + shell_quote(base) + " " + shell_quote(self) +
           " --gtest_filter=TerminalKey." + name + " > " + shell_quote(base + ".log") +
           " 2>&1; stty -a > " + shell_quote(base + ".stty");
}

void expect_line_modes(const std::string& base) {
    const std::string modes = read_file(base + ".stty");
    EXPECT_TRUE(has_word(modes, "icanon")) << modes;
    EXPECT_TRUE(has_word(modes, "echo")) << modes;
}

// Each test runs itself inside a tmux pane: there, with its marker variable set, it waits for a
// key on its terminal; outside, it drives that run and checks the terminal's modes afterwards.
TEST(TerminalKey, WaitForKeyTakesOneKeyAndRestoresTheTerminal) {
    const std::string marker = environment_value("QUENDRIL_KEY_MARKER");
    if (!marker.empty()) {
        std::ofstream(marker + ".ready") << "ready";
        const bool key = wait_for_key(0, 60 * 1000);
        std::ofstream(marker + ".done") << (key ? "key" : "no key");
        return;
    }
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) GTEST_SKIP() << "the test program cannot find itself";
    const TempDir dir;
    const std::string base = dir.file("key");
    {
        TmuxSession session(self_in_pane(self.string(), "QUENDRIL_KEY_MARKER",
                                         "WaitForKeyTakesOneKeyAndRestoresTheTerminal", base));
        ASSERT_TRUE(session.started());
        for (int i = 0; i < 1500 && !std::filesystem::exists(base + ".ready"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(std::filesystem::exists(base + ".ready"));
        EXPECT_FALSE(std::filesystem::exists(base + ".done"));  // still waiting: no key yet
        // A key typed before the wait begins is discarded, so type until one is taken.
        for (int i = 0; i < 600 && !std::filesystem::exists(base + ".done"); ++i) {
            ASSERT_TRUE(session.send_keys("k"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(session.wait_until_done());
    }
    EXPECT_EQ(read_file(base + ".done"), "key");
    expect_line_modes(base);
}

// A terminal nobody types into: the wait ends by itself, with no key, and the terminal's modes
// come back as they were.
TEST(TerminalKey, WaitForKeyEndsWithoutAKeyAfterItsTime) {
    const std::string marker = environment_value("QUENDRIL_KEY_TIMEOUT_MARKER");
    if (!marker.empty()) {
        const bool key = wait_for_key(0, 300);
        std::ofstream(marker + ".done") << (key ? "key" : "no key");
        return;
    }
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) GTEST_SKIP() << "the test program cannot find itself";
    const TempDir dir;
    const std::string base = dir.file("key");
    {
        TmuxSession session(self_in_pane(self.string(), "QUENDRIL_KEY_TIMEOUT_MARKER",
                                         "WaitForKeyEndsWithoutAKeyAfterItsTime", base));
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(session.wait_until_done());
    }
    EXPECT_EQ(read_file(base + ".done"), "no key");
    expect_line_modes(base);
}

// Whether the terminal at path reads whole lines now (the key wait has not changed it).
bool reads_lines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    termios modes{};
    const bool canonical = ::tcgetattr(fd, &modes) != 0 || (modes.c_lflag & ICANON) != 0;
    ::close(fd);
    return canonical;
}

// A service stop during the fatal report's key wait: the terminal reads lines and echoes again
// once SIGTERM has ended the process, which ends as SIGTERM ends it.
TEST(TerminalKey, SigtermDuringTheWaitPutsTheTerminalBack) {
    const std::string marker = environment_value("QUENDRIL_KEY_SIGTERM_MARKER");
    if (!marker.empty()) {
        std::ofstream(marker + ".pid") << ::getpid();
        guard_terminal(1);
        static_cast<void>(wait_for_key(0, 60 * 1000));
        std::ofstream(marker + ".done") << "the wait ended";
        return;
    }
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) GTEST_SKIP() << "the test program cannot find itself";
    const TempDir dir;
    const std::string base = dir.file("key");
    const std::string command =
        "QUENDRIL_KEY_SIGTERM_MARKER=" + shell_quote(base) + " " + shell_quote(self.string()) +
        " --gtest_filter=TerminalKey.SigtermDuringTheWaitPutsTheTerminalBack > " +
        shell_quote(base + ".log") + " 2>&1; echo $? > " + shell_quote(base + ".status") +
        "; stty -a > " + shell_quote(base + ".stty");
    {
        TmuxSession session(command);
        ASSERT_TRUE(session.started());
        const std::string tty = session.display("#{pane_tty}");
        ASSERT_FALSE(tty.empty());
        bool waiting = false;
        for (int i = 0; i < 1500 && !waiting; ++i) {
            waiting = std::filesystem::exists(base + ".pid") && !reads_lines(tty);
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(waiting) << "the key wait never changed the terminal";
        ::kill(std::stoi(read_file(base + ".pid")), SIGTERM);
        ASSERT_TRUE(session.wait_until_done());
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".done"));
    EXPECT_EQ(read_file(base + ".status"), "143\n");  // 128 + SIGTERM
    const std::string modes = read_file(base + ".stty");
    EXPECT_TRUE(has_word(modes, "icanon")) << modes;
    EXPECT_TRUE(has_word(modes, "echo")) << modes;
}

}  // namespace
}  // namespace quendril::testing
