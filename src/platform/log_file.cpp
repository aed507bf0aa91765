#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "platform/host_paths.hpp"

namespace quendril {

namespace {

constexpr int final_flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int from) : fd(from) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One name still to walk, or the point where a link's target has been walked and the link's
// owner is to be judged against what it led to.
struct Step {
    std::string name;
    int link = -1;  // the index of the link to judge, for a judging point
};

void push_path(std::vector<Step>& pending, const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.push_back({*part, -1});
}

bool more_names(const std::vector<Step>& pending) {
    for (const Step& step : pending) {
        if (step.link < 0) return true;
    }
    return false;
}

// The rule of the logs' links: root's own, or the owner's of what it leads to.
bool link_allowed(unsigned link_owner, unsigned led_to_owner) {
    return link_owner == 0 || link_owner == led_to_owner;
}

// The walk of a run as root to its log's directory: one name at a time, links followed by the
// logs' rule; `directory` and `name` receive where the file's entry is, and link_owners the
// owners of the links that led to the entry itself, to be judged against the file.
int walk_to_log(const std::string& path, Fd& directory, std::string& name,
                std::vector<unsigned>& link_owners) {
    directory = Fd(::open(path.empty() || path[0] != '/' ? "." : "/", directory_flags));
    if (directory.fd < 0) return errno;
    std::vector<unsigned> links;
    std::vector<Step> pending;
    push_path(pending, path);
    int hops = 0;
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        struct stat st {};
        if (step.link >= 0) {
            if (::fstat(directory.fd, &st) != 0) return errno;
            if (!link_allowed(links[static_cast<std::size_t>(step.link)], st.st_uid)) return ELOOP;
            continue;
        }
        const bool last = !more_names(pending);
        if (step.name == ".") continue;
        if (::fstatat(directory.fd, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                name = step.name;
                for (const Step& left : pending) {
                    link_owners.push_back(links[static_cast<std::size_t>(left.link)]);
                }
                return 0;
            }
            return errno;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link as the last name is never followed, for any run.
            if (last || ++hops > 40) return ELOOP;
            std::vector<char> target(PATH_MAX);
            const ssize_t size =
                ::readlinkat(directory.fd, step.name.c_str(), target.data(), target.size());
            if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return ELOOP;
            const std::string to(target.data(), static_cast<std::size_t>(size));
            links.push_back(static_cast<unsigned>(st.st_uid));
            pending.push_back({"", static_cast<int>(links.size() - 1)});
            push_path(pending, to);
            if (to[0] == '/') {
                directory = Fd(::open("/", directory_flags));
                if (directory.fd < 0) return errno;
            }
            continue;
        }
        if (last && !S_ISDIR(st.st_mode)) {
            name = step.name;
            for (const Step& left : pending) {
                link_owners.push_back(links[static_cast<std::size_t>(left.link)]);
            }
            return 0;
        }
        Fd next(::openat(directory.fd, step.name.c_str(), directory_flags));
        if (next.fd < 0) return errno;
        directory = std::move(next);
    }
    return EISDIR;  // the path ends at a directory
}

// Whether a directory lets nobody but root add or remove names.
bool roots_alone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What a run as root may append to: a regular file of one name; in a directory that another
// user can change, only a file of that user's own in a directory of that user's alone.
int judge_log(const struct stat& file, const struct stat& holder,
              const std::vector<unsigned>& link_owners) {
    for (const unsigned owner : link_owners) {
        if (!link_allowed(owner, static_cast<unsigned>(file.st_uid))) return ELOOP;
    }
    if (!S_ISREG(file.st_mode)) return EINVAL;
    if (file.st_nlink != 1) return EMLINK;
    if (roots_alone(holder)) return 0;
    const bool users_own = holder.st_uid != 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                           file.st_uid == holder.st_uid;
    return users_own ? 0 : EACCES;
}

// The open of a run as root: the walk, then the file, made only in a directory that nobody
// but root can change.
int open_log_as_root(const std::string& path, bool create, int& fd) {
    Fd directory;
    std::string name;
    std::vector<unsigned> link_owners;
    if (const int error = walk_to_log(path, directory, name, link_owners); error != 0) {
        return error;
    }
    struct stat holder {};
    if (::fstat(directory.fd, &holder) != 0) return errno;
    Fd file(::openat(directory.fd, name.c_str(), final_flags));
    if (file.fd < 0 && errno == ENOENT) {
        if (!create) return ENOENT;
        if (!roots_alone(holder)) return EACCES;
        for (const unsigned owner : link_owners) {
            if (owner != 0) return ELOOP;  // a link of a user's to no file: root's alone
        }
        file = Fd(::openat(directory.fd, name.c_str(), final_flags | O_CREAT | O_EXCL, 0666));
    }
    if (file.fd < 0) return errno;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return errno;
    if (const int error = judge_log(st, holder, link_owners); error != 0) return error;
    fd = file.fd;
    file.fd = -1;
    return 0;
}

// Non-blocking, so that a FIFO nobody reads cannot hold the run; no links at the end, so that
// the line cannot be steered into another file. A run as root opens it the careful way.
int open_log(const std::string& path, bool create, int& fd) {
    if (::geteuid() == 0) return open_log_as_root(path, create, fd);
    fd = ::open(path.c_str(), final_flags | (create ? O_CREAT : 0), 0666);
    return fd < 0 ? errno : 0;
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
    held.fd = -1;
    held.path = path;
    return open_log(path, true, held.fd);
}

int append_to_log_file(const std::string& path, std::string_view bytes) {
    HeldLog& held = held_log();
    const bool was_held = held.fd >= 0 && held.path == path;
    int fd = was_held ? held.fd : -1;
    if (!was_held) {
        if (const int error = open_log(path, true, fd); error != 0) return error;
    }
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
    int fd = -1;
    const int error = open_log(path, false, fd);
    if (error == 0) return ::close(fd) == 0 ? 0 : errno;
    if (error != ENOENT) return error;
    if (::geteuid() == 0) {
        // Made only where nobody but root can change the directory.
        Fd directory;
        std::string name;
        std::vector<unsigned> link_owners;
        if (const int walked = walk_to_log(path, directory, name, link_owners); walked != 0) {
            return walked;
        }
        struct stat holder {};
        if (::fstat(directory.fd, &holder) != 0) return errno;
        return roots_alone(holder) ? 0 : EACCES;
    }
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
