#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace quendril {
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
    wait_for_key(pipe.read_end);  // returns at once: nothing is ever written to this pipe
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

}  // namespace
}  // namespace quendril
