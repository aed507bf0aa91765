#include "platform/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/host_paths.hpp"

namespace quendril {

namespace {

// Non-blocking, so that a FIFO nobody reads cannot hold the run; no links, so that the line
// cannot be steered into another file.
int open_log(const std::string& path) {
    return ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                  0666);
}

// The log file the process opened early, and its path: one per process.
struct HeldLog {
    std::string path;
    int fd = -1;
};

HeldLog& held_log() {
    static HeldLog held;
    return held;
}

}  // namespace

int hold_log_file(const std::string& path) {
    HeldLog& held = held_log();
    if (held.fd >= 0) ::close(held.fd);
    held.path = path;
    held.fd = open_log(path);
    return held.fd < 0 ? errno : 0;
}

int append_to_log_file(const std::string& path, std::string_view bytes) {
    HeldLog& held = held_log();
    const bool was_held = held.fd >= 0 && held.path == path;
    const int fd = was_held ? held.fd : open_log(path);
    if (fd < 0) return errno;
    int result = 0;
    // One write: with O_APPEND the line lands whole at the end, also when another run on
    // another board appends to the same file at the same moment.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
        result = errno;
    } else if (static_cast<std::size_t>(written) != bytes.size()) {
        result = ENOSPC;
    }
    if (was_held) {
        held.fd = -1;
        held.path.clear();
    }
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

int log_file_writable(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return ::close(fd) == 0 ? 0 : errno;
    if (errno != ENOENT) return errno;
    // The rights of the process as it is, as the open's creation would ask for them.
    return ::faccessat(AT_FDCWD, parent_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    ::tzset();
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return "0000-00-00T00:00:00+0000";
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return std::string(text, size);
}

}  // namespace quendril
