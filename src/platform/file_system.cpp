#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "platform/temporary_names.hpp"

namespace quendril {

namespace {

// The real host file system.
class PosixFileSystem : public FileSystem {
  public:
    [[nodiscard]] int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    [[nodiscard]] int create_new(const std::string& path, unsigned mode) override;
    [[nodiscard]] int create_temporary(const std::string& directory, const std::string& prefix,
                                       unsigned mode, std::string& path,
                                       FileHandle& handle) override;
    [[nodiscard]] int open_no_follow(const std::string& path, FileAccess access, bool create,
                                     unsigned mode, FileHandle& handle) override;
    [[nodiscard]] int close(FileHandle handle) override;
    [[nodiscard]] int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) override;
    [[nodiscard]] int write_at(FileHandle handle, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) override;
    [[nodiscard]] int append_at_end(FileHandle handle, const char* data, std::size_t size,
                                    std::size_t& done) override;
    [[nodiscard]] int length(FileHandle handle, std::int64_t& size) override;
    [[nodiscard]] int truncate(FileHandle handle, std::int64_t size) override;
    [[nodiscard]] int sync(FileHandle handle) override;
    void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    [[nodiscard]] int sync_directory(const std::string& path) override;
    [[nodiscard]] int status(const std::string& path, bool follow_links,
                             FileStatus& status) override;
    [[nodiscard]] int handle_status(FileHandle handle, FileStatus& status) override;
    [[nodiscard]] int list_directory(const std::string& path,
                                     std::vector<std::string>& names) override;
    [[nodiscard]] int directory_writable(const std::string& path) override;
    [[nodiscard]] int rename(const std::string& from, const std::string& to) override;
    [[nodiscard]] int unlink(const std::string& path) override;
    [[nodiscard]] int change_mode(FileHandle handle, unsigned mode) override;
    [[nodiscard]] int change_owner(FileHandle handle, unsigned owner, unsigned group) override;
    [[nodiscard]] int try_lock(FileHandle handle) override;
    unsigned user_id() override;
    std::string process_tag() override;
    [[nodiscard]] int read_link(const std::string& path, std::string& target) override;
    [[nodiscard]] int real_path(const std::string& path, std::string& resolved) override;
    [[nodiscard]] int current_directory(std::string& path) override;
};

using detail::temporary_letters;
using detail::temporary_random_length;

int access_flags(FileAccess access) {
    return access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR;
}

[[nodiscard]] int last_error() {
    return errno != 0 ? errno : EIO;
}

FileStatus to_status(const struct stat& st) {
    FileStatus out;
    if (S_ISREG(st.st_mode)) {
        out.kind = FileKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        out.kind = FileKind::Directory;
    } else if (S_ISCHR(st.st_mode)) {
        out.kind = FileKind::CharacterDevice;
    } else if (S_ISLNK(st.st_mode)) {
        out.kind = FileKind::SymbolicLink;
    }
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    out.owner = static_cast<unsigned>(st.st_uid);
    out.group = static_cast<unsigned>(st.st_gid);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return out;
}

// Opens with O_NONBLOCK so that a FIFO cannot hang the open, then clears it again.
int open_descriptor(const std::string& path, int flags, unsigned mode, FileHandle& handle) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    handle = fd;
    return 0;
}

}  // namespace

int PosixFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    return open_descriptor(path, access_flags(access), 0, handle);
}

int PosixFileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                                    unsigned mode, FileHandle& handle) {
    const int flags = access_flags(access) | O_NOFOLLOW | (create ? O_CREAT : 0);
    return open_descriptor(path, flags, mode, handle);
}

int PosixFileSystem::create_new(const std::string& path, unsigned mode) {
    FileHandle fd = -1;
    const int error = open_descriptor(path, O_WRONLY | O_CREAT | O_EXCL, mode, fd);
    if (error != 0) return error;
    return ::close(fd) == 0 ? 0 : last_error();
}

int PosixFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                      unsigned mode, std::string& path, FileHandle& handle) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof temporary_letters - 2);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = directory == "/" ? "/" : directory + "/";
        candidate += prefix;
        for (std::size_t i = 0; i < temporary_random_length; ++i) {
            candidate += temporary_letters[pick(random)];
        }
        error = open_descriptor(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, handle);
        if (error == 0) path = std::move(candidate);
    }
    return error;
}

int PosixFileSystem::close(FileHandle handle) {
    // A close interrupted by a signal has released the descriptor already on Linux; retrying
    // could close another file.
    if (::close(handle) == 0 || errno == EINTR) return 0;
    return last_error();
}

int PosixFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                             std::size_t& done) {
    ssize_t count;
    do {
        count = ::pread(handle, data, size, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int PosixFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                              std::size_t size, std::size_t& done) {
    ssize_t count;
    do {
        count = ::pwrite(handle, data, size, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int PosixFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                   std::size_t& done) {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0) return last_error();
    if ((flags & O_APPEND) == 0 && ::fcntl(handle, F_SETFL, flags | O_APPEND) != 0) {
        return last_error();
    }
    ssize_t count;
    do {
        count = ::write(handle, data, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int PosixFileSystem::length(FileHandle handle, std::int64_t& size) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return last_error();
    size = static_cast<std::int64_t>(st.st_size);
    return 0;
}

int PosixFileSystem::truncate(FileHandle handle, std::int64_t size) {
    int result;
    do {
        result = ::ftruncate(handle, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
}

void PosixFileSystem::start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) {
#if defined(__linux__)
    ::sync_file_range(handle, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
    (void)offset;
    (void)length;
#endif
}

int PosixFileSystem::sync(FileHandle handle) {
    int result;
    do {
        result = ::fsync(handle);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
}

int PosixFileSystem::sync_directory(const std::string& path) {
    FileHandle fd = -1;
    const int error = open_descriptor(path, O_RDONLY | O_DIRECTORY, 0, fd);
    if (error != 0) return error;
    int result = sync(fd);
    ::close(fd);
    // Some file systems cannot sync a directory at all; their entries are as durable as it gets.
    return result == EINVAL ? 0 : result;
}

int PosixFileSystem::status(const std::string& path, bool follow_links, FileStatus& status) {
    struct stat st {};
    const int result = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) return last_error();
    status = to_status(st);
    return 0;
}

int PosixFileSystem::handle_status(FileHandle handle, FileStatus& status) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return last_error();
    status = to_status(st);
    return 0;
}

int PosixFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    names.clear();
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    return error;
}

int PosixFileSystem::directory_writable(const std::string& path) {
    return ::access(path.c_str(), W_OK | X_OK) == 0 ? 0 : last_error();
}

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : last_error();
}

int PosixFileSystem::unlink(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : last_error();
}

int PosixFileSystem::change_mode(FileHandle handle, unsigned mode) {
    return ::fchmod(handle, static_cast<mode_t>(mode)) == 0 ? 0 : last_error();
}

int PosixFileSystem::change_owner(FileHandle handle, unsigned owner, unsigned group) {
    return ::fchown(handle, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0
               ? 0
               : last_error();
}

int PosixFileSystem::try_lock(FileHandle handle) {
    // A lock of the open file itself (not of the process, as fcntl's are), so that no other
    // open or close of the file in this process can drop it.
    int result;
    do {
        result = ::flock(handle, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    return errno == EAGAIN ? EWOULDBLOCK : last_error();
}

unsigned PosixFileSystem::user_id() {
    return static_cast<unsigned>(::geteuid());
}

std::string PosixFileSystem::process_tag() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::to_string(::getpid()) + "@" + host;
}

int PosixFileSystem::read_link(const std::string& path, std::string& target) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t count = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (count < 0) return last_error();
    if (static_cast<std::size_t>(count) >= buffer.size()) return ENAMETOOLONG;
    buffer.resize(static_cast<std::size_t>(count));
    target = std::move(buffer);
    return 0;
}

int PosixFileSystem::real_path(const std::string& path, std::string& resolved) {
    char* result = ::realpath(path.c_str(), nullptr);
    if (result == nullptr) return last_error();
    resolved = result;
    std::free(result);
    return 0;
}

int PosixFileSystem::current_directory(std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return last_error();
    buffer.resize(buffer.find('\0'));
    path = std::move(buffer);
    return 0;
}

FileSystem& host_file_system() {
    static PosixFileSystem file_system;
    return file_system;
}

}  // namespace quendril
