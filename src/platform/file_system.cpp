// The host file system of a POSIX host: directories held open and every entry named relative
// to one (openat and its kin), never through a link at the entry itself.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/host_file_system.hpp"

namespace quendril {

namespace {

int access_flags(FileAccess access) {
    return access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR;
}

int how_flags(OpenHow how) {
    switch (how) {
        case OpenHow::Existing:
            break;
        case OpenHow::Create:
            return O_CREAT;
        case OpenHow::CreateNew:
            return O_CREAT | O_EXCL;
    }
    return 0;
}

// A directory held only to name entries by: it needs the right to search it, not to read it.
#if defined(O_PATH)
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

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
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    return out;
}

#if defined(STATX_BASIC_STATS)
FileStatus to_status(const struct statx& sx) {
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = static_cast<ino_t>(sx.stx_ino);
    st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
    return to_status(st);
}
#endif

// openat, again when a signal interrupts it.
int open_retrying(int directory, const std::string& name, int flags, unsigned mode,
                  FileHandle& handle) {
    int fd;
    do {
        fd = ::openat(directory, name.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    handle = fd;
    return 0;
}

// A descriptor of the directory that may be read and synced, beside one held for naming.
int readable_directory(FileHandle directory, FileHandle& readable) {
    return open_retrying(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, readable);
}

#if defined(F_SETLEASE)
// The holder of a lease is told of an open that waits on it by SIGIO, whose default action
// ends the process; it is taken no notice of, since the holder asks whether an open waits.
void handle_lease_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    });
}

// Whether every open of the file meets a lease taken on it: on a local disk file system or in
// memory, where all opens go through this host's one inode. On FUSE, overlayfs and network file
// systems a lease is granted all the same and protects nothing: the writes underneath or on
// another host never meet it.
bool leases_hold_on(FileHandle file) {
    struct statfs fs {};
    if (::fstatfs(file, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0x858458F6UL:  // ramfs
        case 0xF2F52010UL:  // f2fs
        case 0x3153464AUL:  // jfs
        case 0x52654973UL:  // reiserfs
        case 0xCA451A4EUL:  // bcachefs
        case 0x2FC12FC1UL:  // zfs
        case 0x00003434UL:  // nilfs
        case 0x00004D44UL:  // msdos, vfat
        case 0x2011BAB0UL:  // exfat
        case 0x7366746EUL:  // ntfs3
            return true;
        default:
            return false;
    }
}

void pause_for(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    timespec pause{static_cast<time_t>(seconds.count()),
                   static_cast<long>((span - seconds).count())};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
#endif

}  // namespace

int HostFileSystem::current_directory(std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return last_error();
    buffer.resize(buffer.find('\0'));
    path = std::move(buffer);
    return 0;
}

int HostFileSystem::open_root(const std::string& path, FileHandle& directory) {
    return open_retrying(AT_FDCWD, path, directory_flags, 0, directory);
}

int HostFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                      FileHandle& opened) {
    return open_retrying(directory, name, directory_flags | O_NOFOLLOW, 0, opened);
}

int HostFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                            OpenHow how, unsigned mode, FileHandle& file) {
    // O_NONBLOCK so that a FIFO cannot hang the open; cleared again after it.
    const int flags =
        access_flags(access) | how_flags(how) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    FileHandle fd = no_handle;
    if (const int error = open_retrying(directory, name, flags, mode, fd); error != 0) {
        return error;
    }
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    file = fd;
    return 0;
}

int HostFileSystem::status_at(FileHandle directory, const std::string& name, FileStatus& status) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    status = to_status(st);
    return 0;
}

int HostFileSystem::read_link_at(FileHandle directory, const std::string& name,
                                 std::string& target) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t count = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
    if (count < 0) return last_error();
    if (static_cast<std::size_t>(count) >= buffer.size()) return ENAMETOOLONG;
    buffer.resize(static_cast<std::size_t>(count));
    target = std::move(buffer);
    return 0;
}

int HostFileSystem::list_at(FileHandle directory, std::vector<std::string>& names) {
    FileHandle readable = no_handle;
    if (const int error = readable_directory(directory, readable); error != 0) return error;
    DIR* dir = ::fdopendir(readable);
    if (dir == nullptr) {
        const int error = last_error();
        ::close(readable);
        return error;
    }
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

int HostFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                              FileHandle to_directory, const std::string& to) {
    return ::renameat(from_directory, from.c_str(), to_directory, to.c_str()) == 0 ? 0
                                                                                   : last_error();
}

int HostFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    return ::unlinkat(directory, name.c_str(), 0) == 0 ? 0 : last_error();
}

int HostFileSystem::sync_directory_at(FileHandle directory) {
    FileHandle readable = no_handle;
    if (const int error = readable_directory(directory, readable); error != 0) return error;
    const int result = sync(readable);
    ::close(readable);
    // Some file systems cannot sync a directory at all; their entries are as durable as it gets.
    return result == EINVAL ? 0 : result;
}

int HostFileSystem::writable_at(FileHandle directory) {
    return ::faccessat(directory, ".", W_OK | X_OK, 0) == 0 ? 0 : last_error();
}

void HostFileSystem::close_directory(FileHandle directory) {
    ::close(directory);
}

int HostFileSystem::read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                            std::size_t& done) {
    ssize_t count;
    do {
        count = ::pread(file, data, size, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int HostFileSystem::write_at(FileHandle file, std::int64_t offset, const char* data,
                             std::size_t size, std::size_t& done) {
    ssize_t count;
    do {
        count = ::pwrite(file, data, size, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int HostFileSystem::append_at_end(FileHandle file, const char* data, std::size_t size,
                                  std::size_t& done) {
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0) return last_error();
    if ((flags & O_APPEND) == 0 && ::fcntl(file, F_SETFL, flags | O_APPEND) != 0) {
        return last_error();
    }
    ssize_t count;
    do {
        count = ::write(file, data, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return last_error();
    done = static_cast<std::size_t>(count);
    return 0;
}

int HostFileSystem::truncate(FileHandle file, std::int64_t size) {
    int result;
    do {
        result = ::ftruncate(file, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
}

void HostFileSystem::start_writeback(FileHandle file, std::int64_t offset, std::int64_t length) {
#if defined(__linux__)
    ::sync_file_range(file, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

int HostFileSystem::sync(FileHandle file) {
    int result;
    do {
        result = ::fsync(file);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
}

int HostFileSystem::file_status(FileHandle file, FileStatus& status) {
#if defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC)
    // Asked of the file system itself: FUSE and network mounts otherwise answer from what they
    // last saw, and a length that lags would leave out what another process appended.
    struct statx now {};
    if (::statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &now) == 0) {
        status = to_status(now);
        return 0;
    }
    if (errno != ENOSYS) return last_error();
#endif
    struct stat st {};
    if (::fstat(file, &st) != 0) return last_error();
    status = to_status(st);
    return 0;
}

int HostFileSystem::change_mode(FileHandle file, unsigned mode) {
    return ::fchmod(file, static_cast<mode_t>(mode)) == 0 ? 0 : last_error();
}

int HostFileSystem::change_owner(FileHandle file, unsigned owner, unsigned group) {
    return ::fchown(file, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0
                                                                                     : last_error();
}

int HostFileSystem::try_lock(FileHandle file) {
    // A lock of the open file itself (not of the process, as fcntl's are), so that no other
    // open or close of the file in this process can drop it.
    int result;
    do {
        result = ::flock(file, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    return errno == EAGAIN ? EWOULDBLOCK : last_error();
}

#if defined(F_SETLEASE)
int HostFileSystem::take_lease(FileHandle file, LeaseKind kind, std::chrono::milliseconds wait) {
    handle_lease_signal();
    if (!leases_hold_on(file)) return EOPNOTSUPP;
    const int type = kind == LeaseKind::Read ? F_RDLCK : F_WRLCK;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Others hold a log open for a moment at a time: the tries come often at first, so that
    // the run meets the gap between two of their opens.
    std::chrono::nanoseconds pause = std::chrono::microseconds(50);
    constexpr std::chrono::nanoseconds longest_pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::fcntl(file, F_SETLEASE, type) == 0) return 0;
        if (errno != EAGAIN) return last_error();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return EBUSY;
        pause_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
        pause = std::min(pause * 2, longest_pause);
    }
}

int HostFileSystem::lease_waited_on(FileHandle file, LeaseKind kind, bool& waited) {
    const int type = ::fcntl(file, F_GETLEASE);
    if (type < 0) return last_error();
    // While an open waits, the lease reads as what it is being broken to; once the host took
    // it back after its break time, as none.
    waited = type != (kind == LeaseKind::Read ? F_RDLCK : F_WRLCK);
    return 0;
}

int HostFileSystem::give_back_lease(FileHandle file) {
    // EAGAIN: no lease is held any more (the host takes one back after its break time).
    if (::fcntl(file, F_SETLEASE, F_UNLCK) == 0 || errno == EAGAIN) return 0;
    return last_error();
}
#else
int HostFileSystem::take_lease(FileHandle, LeaseKind, std::chrono::milliseconds) {
    return ENOSYS;
}

int HostFileSystem::lease_waited_on(FileHandle, LeaseKind, bool& waited) {
    waited = false;
    return 0;
}

int HostFileSystem::give_back_lease(FileHandle) {
    return 0;
}
#endif

int HostFileSystem::open_again(FileHandle file, FileAccess access, bool appending,
                               FileHandle& opened) {
#if defined(__linux__)
    // The descriptor's own entry leads to the open file itself, whatever its name is now. Not
    // kept waiting by a lease (the process's own would hold it for the host's break time).
    const int flags =
        access_flags(access) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (appending ? O_APPEND : 0);
    FileHandle fd = no_handle;
    if (const int error =
            open_retrying(AT_FDCWD, "/proc/self/fd/" + std::to_string(file), flags, 0, fd);
        error != 0) {
        return error;
    }
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    opened = fd;
    return 0;
#else
    (void)file;
    (void)access;
    (void)appending;
    (void)opened;
    return ENOSYS;
#endif
}

int HostFileSystem::close(FileHandle file) {
    // A close interrupted by a signal has released the descriptor already on Linux; retrying
    // could close another file.
    if (::close(file) == 0 || errno == EINTR) return 0;
    return last_error();
}

FileSystem& host_file_system() {
    static HostFileSystem file_system;
    return file_system;
}

}  // namespace quendril
