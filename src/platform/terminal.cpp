#include "platform/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "platform/environment.hpp"

namespace quendril {
namespace {

// What the SIGTERM handler reads. The restore bytes are kept twice: the run fills the copy
// that is not in use and then switches, so a signal between any two instructions finds whole
// bytes.
struct RestoreBytes {
    char bytes[max_restore_bytes];
    std::size_t size;
};
RestoreBytes restore_copies[2];
std::atomic<int> restore_in_use{-1};
std::atomic<int> guarded_fd{-1};
std::atomic<bool> size_changed{false};

// The settings a key wait has changed, for as long as they are changed.
termios key_wait_settings;
std::atomic<int> key_wait_fd{-1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handlers need atomics without locks");

// Only async-signal-safe calls: write, tcsetattr, sigaction, raise.
void on_termination(int signal_number) {
    const int fd = guarded_fd.load();
    const int copy = restore_in_use.load();
    if (fd >= 0 && copy >= 0) {
        const RestoreBytes& restore = restore_copies[copy];
        std::size_t done = 0;
        while (done < restore.size) {
            const ssize_t written = ::write(fd, restore.bytes + done, restore.size - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    const int settings_fd = key_wait_fd.load();
    if (settings_fd >= 0) ::tcsetattr(settings_fd, TCSANOW, &key_wait_settings);
    // The default action on the way out: the process ends as SIGTERM asks, once the handler
    // returns and the signal is no longer blocked.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);
}

void on_resize(int) {
    size_changed.store(true);
}

}  // namespace

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

bool same_terminal(int fd, int other) {
    struct stat first {};
    struct stat second {};
    return is_terminal(fd) && is_terminal(other) && ::fstat(fd, &first) == 0 &&
           ::fstat(other, &second) == 0 && first.st_rdev == second.st_rdev;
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
    key_wait_settings = saved;
    key_wait_fd.store(fd);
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
    key_wait_fd.store(-1);
    return key_came;
}

void guard_terminal(int fd) {
    guarded_fd.store(fd);
    struct sigaction termination {};
    termination.sa_handler = on_termination;
    sigemptyset(&termination.sa_mask);
    sigaction(SIGTERM, &termination, nullptr);
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;  // reads and writes of the run go on through a resize
    sigaction(SIGWINCH, &resize, nullptr);
}

void set_terminal_restore(std::string_view bytes) {
    if (bytes.size() > max_restore_bytes) return;
    const int next = restore_in_use.load() == 0 ? 1 : 0;
    std::memcpy(restore_copies[next].bytes, bytes.data(), bytes.size());
    restore_copies[next].size = bytes.size();
    restore_in_use.store(next);
}

bool terminal_resized() {
    // Asked after every console operation: a plain load first, the exchange only after a resize.
    if (!size_changed.load(std::memory_order_relaxed)) return false;
    return size_changed.exchange(false);
}

unsigned console_code_page() {
    return 0;
}

std::int64_t monotonic_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quendril
