// Who holds a file open, read from /proc: each process's open descriptors (/proc/PID/fd), how
// each was opened (/proc/PID/fdinfo) and its command name (/proc/PID/comm).

#include "platform/file_holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quendril {

namespace {

// The first line of a small file, without its line end; empty when it cannot be read.
std::string first_line_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[256];
    const ssize_t count = ::read(fd, text, sizeof text);
    ::close(fd);
    if (count <= 0) return {};
    std::string line(text, static_cast<std::size_t>(count));
    return line.substr(0, line.find('\n'));
}

// Whether descriptor fd of process pid was opened for writing ("flags:" in fdinfo, octal).
bool opened_for_writing(const std::string& process, const std::string& fd) {
    const int info = ::open((process + "/fdinfo/" + fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char text[512];
    const ssize_t count = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (count <= 0) return false;
    text[count] = '\0';
    const std::string words(text);
    const std::size_t at = words.find("flags:");
    if (at == std::string::npos) return false;
    const long flags = std::strtol(words.c_str() + at + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
}

// Whether process (its /proc directory) holds the file open for writing; false with unseen
// set when its descriptors may not be looked at.
bool holds_for_writing(const std::string& process, std::uint64_t device, std::uint64_t inode,
                       bool& unseen) {
    DIR* fds = ::opendir((process + "/fd").c_str());
    if (fds == nullptr) {
        unseen = true;
        return false;
    }
    bool holds = false;
    while (const struct dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (::stat((process + "/fd/" + entry->d_name).c_str(), &st) != 0) continue;
        if (static_cast<std::uint64_t>(st.st_dev) != device ||
            static_cast<std::uint64_t>(st.st_ino) != inode) {
            continue;
        }
        if (opened_for_writing(process, entry->d_name)) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

}  // namespace

std::vector<FileHolder> processes_writing(std::uint64_t device, std::uint64_t inode, bool& unseen) {
    std::vector<FileHolder> holders;
    unseen = false;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        unseen = true;
        return holders;
    }
    const std::string self = std::to_string(::getpid());
    while (const struct dirent* entry = ::readdir(processes)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pid == self) continue;
        const std::string process = "/proc/" + pid;
        if (holds_for_writing(process, device, inode, unseen)) {
            holders.push_back(FileHolder{std::atoi(pid.c_str()), first_line_of(process + "/comm")});
        }
    }
    ::closedir(processes);
    return holders;
}

}  // namespace quendril
