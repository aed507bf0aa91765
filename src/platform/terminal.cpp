#include "platform/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/environment.hpp"

namespace quendril {

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

bool output_is_terminal(int fd) {
    return is_terminal(fd) && environment_value("TERM") != "dumb";
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor shared with a non-blocking user: wait until it takes bytes again.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
        } else {
            return;
        }
    }
}

TerminalSize terminal_size(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return TerminalSize{25, 80};
    }
    return TerminalSize{size.ws_row, size.ws_col};
}

bool wait_for_key(int fd, std::int64_t timeout_ms) {
    if (!is_terminal(fd)) return false;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    bool key_came = false;
    if (::tcsetattr(fd, TCSANOW, &raw) == 0) {
        ::tcflush(fd, TCIFLUSH);
        const std::int64_t deadline = monotonic_milliseconds() + timeout_ms;
        for (;;) {
            const std::int64_t left = deadline - monotonic_milliseconds();
            if (left <= 0) break;
            pollfd ready{fd, POLLIN, 0};
            const int polled =
                ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
            if (polled < 0 && errno != EINTR) break;
            if (polled <= 0) continue;
            unsigned char key = 0;
            const ssize_t got = ::read(fd, &key, 1);
            if (got == 1) {
                key_came = true;
                break;
            }
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    while (::tcsetattr(fd, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
    return key_came;
}

std::int64_t monotonic_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quendril
