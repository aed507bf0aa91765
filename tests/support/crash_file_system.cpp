#include "support/crash_file_system.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "platform/host_paths.hpp"
#include "support/temp_dir.hpp"

namespace quendril::testing {

namespace {

#if defined(_WIN32)
// The same through the host file layer, whose inode is the file's index on its volume; a name
// is kept by a hard link, as on POSIX hosts.
std::uint64_t inode_of(const std::string& path) {
    FileStatus status;
    if (host_file_system().status(path, false, status) != 0 || status.kind != FileKind::Regular) {
        return 0;
    }
    return status.inode;
}

bool kept_exists(const std::string& path) {
    return file_exists(path);
}

int hard_link(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::create_hard_link(std::filesystem::u8path(from), std::filesystem::u8path(to),
                                      error);
    return error ? -1 : 0;
}
#else
std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

bool kept_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

int hard_link(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str());
}
#endif

std::string whole_file(FileSystem& fs, FileHandle handle) {
    std::string bytes;
    char piece[65536];
    for (;;) {
        std::size_t done = 0;
        if (fs.read_at(handle, static_cast<std::int64_t>(bytes.size()), piece, sizeof piece,
                       done) != 0 ||
            done == 0) {
            return bytes;
        }
        bytes.append(piece, done);
    }
}

}  // namespace

CrashFileSystem::CrashFileSystem(std::string directory, std::string keep, long crash_at)
    : directory_(std::move(directory)), keep_(std::move(keep)), crash_at_(crash_at) {
    std::filesystem::create_directories(keep_);
    durable_entries_ = entries_now();
    for (const auto& [name, inode] : durable_entries_) {
        know(join_path(directory_, name));
        FileHandle handle = -1;
        if (target().open(join_path(directory_, name), FileAccess::Read, handle) == 0) {
            durable_content_[inode] = whole_file(target(), handle);
            static_cast<void>(target().close(handle));
        }
    }
}

bool CrashFileSystem::down() {
    ++calls_;
    if (crash_at_ > 0 && calls_ >= crash_at_) crashed_ = true;
    return crashed_;
}

void CrashFileSystem::know(const std::string& path) {
    if (parent_of(path) != directory_) return;
    const std::uint64_t inode = inode_of(path);
    if (inode == 0) return;
    const std::string kept = join_path(keep_, std::to_string(inode));
    if (kept_exists(kept)) return;
    if (hard_link(path, kept) != 0) throw std::runtime_error("link failed: " + path);
}

std::map<std::string, std::uint64_t> CrashFileSystem::entries_now() const {
    std::map<std::string, std::uint64_t> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const std::string path = entry.path().string();
        if (const std::uint64_t inode = inode_of(path)) {
            entries[entry.path().filename().string()] = inode;
        }
    }
    return entries;
}

void CrashFileSystem::put_disk_in_crash_state() {
    for (const auto& [name, inode] : entries_now()) {
        std::filesystem::remove(join_path(directory_, name));
    }
    for (const auto& [name, inode] : durable_entries_) {
        const std::string kept = join_path(keep_, std::to_string(inode));
        const std::string path = join_path(directory_, name);
        if (hard_link(kept, path) != 0) throw std::runtime_error("relink failed");
        const auto found = durable_content_.find(inode);
        write_file(path, found == durable_content_.end() ? std::string() : found->second);
    }
}

int CrashFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    if (down()) return EIO;
    const int error = ForwardingFileSystem::open(path, access, handle);
    if (error == 0) know(path);
    return error;
}

int CrashFileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                                    unsigned mode, FileHandle& handle) {
    if (down()) return EIO;
    const int error = ForwardingFileSystem::open_no_follow(path, access, create, mode, handle);
    if (error == 0) know(path);
    return error;
}

int CrashFileSystem::create_new(const std::string& path, unsigned mode) {
    if (down()) return EIO;
    const int error = ForwardingFileSystem::create_new(path, mode);
    if (error == 0) know(path);
    return error;
}

int CrashFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                      unsigned mode, std::string& path, FileHandle& handle) {
    if (down()) return EIO;
    const int error = ForwardingFileSystem::create_temporary(directory, prefix, mode, path, handle);
    if (error == 0) know(path);
    return error;
}

int CrashFileSystem::close(FileHandle handle) {
    down();
    return ForwardingFileSystem::close(handle);  // a handle is freed, crash or not
}

int CrashFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                             std::size_t& done) {
    if (down()) return EIO;
    return ForwardingFileSystem::read_at(handle, offset, data, size, done);
}

int CrashFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                              std::size_t size, std::size_t& done) {
    if (down()) return EIO;
    return ForwardingFileSystem::write_at(handle, offset, data, size, done);
}

int CrashFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                   std::size_t& done) {
    if (down()) return EIO;
    return ForwardingFileSystem::append_at_end(handle, data, size, done);
}

int CrashFileSystem::length(FileHandle handle, std::int64_t& size) {
    if (down()) return EIO;
    return ForwardingFileSystem::length(handle, size);
}

int CrashFileSystem::truncate(FileHandle handle, std::int64_t size) {
    if (down()) return EIO;
    return ForwardingFileSystem::truncate(handle, size);
}

int CrashFileSystem::sync(FileHandle handle) {
    if (down()) return EIO;
#if defined(_WIN32)
    FileStatus status;
    if (const int error = target().handle_status(handle, status); error != 0) return error;
    const std::uint64_t inode = status.inode;
#else
    struct stat st {};
    if (::fstat(handle, &st) != 0) return errno;
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
#endif
    if (kept_exists(join_path(keep_, std::to_string(inode)))) {
        durable_content_[inode] = whole_file(target(), handle);
    }
    return 0;
}

void CrashFileSystem::start_writeback(FileHandle handle, std::int64_t offset, std::int64_t size) {
    if (!down()) ForwardingFileSystem::start_writeback(handle, offset, size);
}

int CrashFileSystem::sync_directory(const std::string& path) {
    if (down()) return EIO;
    if (path == directory_) {
        durable_entries_ = entries_now();
        for (const auto& [name, inode] : durable_entries_) know(join_path(directory_, name));
    }
    return 0;
}

int CrashFileSystem::status(const std::string& path, bool follow_links, FileStatus& status) {
    if (down()) return EIO;
    return ForwardingFileSystem::status(path, follow_links, status);
}

int CrashFileSystem::handle_status(FileHandle handle, FileStatus& status) {
    if (down()) return EIO;
    return ForwardingFileSystem::handle_status(handle, status);
}

int CrashFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
    if (down()) return EIO;
    return ForwardingFileSystem::list_directory(path, names);
}

int CrashFileSystem::directory_writable(const std::string& path) {
    if (down()) return EIO;
    return ForwardingFileSystem::directory_writable(path);
}

int CrashFileSystem::rename(const std::string& from, const std::string& to) {
    if (down()) return EIO;
    return ForwardingFileSystem::rename(from, to);
}

int CrashFileSystem::unlink(const std::string& path) {
    if (down()) return EIO;
    return ForwardingFileSystem::unlink(path);
}

int CrashFileSystem::change_mode(FileHandle handle, unsigned mode) {
    if (down()) return EIO;
    return ForwardingFileSystem::change_mode(handle, mode);
}

int CrashFileSystem::change_owner(FileHandle handle, unsigned owner, unsigned group) {
    if (down()) return EIO;
    return ForwardingFileSystem::change_owner(handle, owner, group);
}

int CrashFileSystem::try_lock(FileHandle handle) {
    if (down()) return EIO;
    return ForwardingFileSystem::try_lock(handle);
}

int CrashFileSystem::read_link(const std::string& path, std::string& target_path) {
    if (down()) return EIO;
    return ForwardingFileSystem::read_link(path, target_path);
}

int CrashFileSystem::real_path(const std::string& path, std::string& resolved) {
    if (down()) return EIO;
    return ForwardingFileSystem::real_path(path, resolved);
}

int CrashFileSystem::current_directory(std::string& path) {
    if (down()) return EIO;
    return ForwardingFileSystem::current_directory(path);
}

}  // namespace quendril::testing
