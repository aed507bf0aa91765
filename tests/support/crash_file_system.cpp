/*
 * Passes file calls through to the underlying file system until a chosen call, from which on they
 * fail with EIO, and meanwhile tracks what a crash would leave on disk. Names become durable when
 * the directory is synced and bytes when their file is synced, the two being joined by inode
 * number. A hard link in the keep directory holds each tracked inode, whatever happens to its name
 * on the board. After the run, put_disk_in_crash_state() rebuilds the directory from these
 * records. Only regular files directly in the directory are tracked.
 */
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
    // Zero means there is no regular file to track, the answer callers test for.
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
// Returns 0 for a missing name, a directory or a symbolic link; callers take that as nothing to
// track.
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

std::string whole_file(const File& file) {
    std::string bytes;
    char piece[65536];
    for (;;) {
        std::size_t done = 0;
        // The next offset is the number of bytes gathered so far, so a short read simply leads to
        // another one.
        if (file.read_at(static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) != 0 ||
            done == 0) {
            return bytes;
        }
        bytes.append(piece, done);
    }
}

}  // namespace

// What the directory holds at the start counts as durable, names and bytes alike. The files are
// read through target(), so this does not use up any of the counted calls. The keep directory must
// be on the same volume, since hard links cannot cross volumes.
CrashFileSystem::CrashFileSystem(std::string directory, std::string keep, long crash_at)
    : directory_(std::move(directory)), keep_(std::move(keep)), crash_at_(crash_at) {
    std::filesystem::create_directories(keep_);
    durable_entries_ = entries_now();
    for (const auto& [name, inode] : durable_entries_) {
        know(join_path(directory_, name));
        File file;
        if (target().open(join_path(directory_, name), FileAccess::Read, file) == 0) {
            durable_content_[inode] = whole_file(file);
        }
    }
}

bool CrashFileSystem::down() {
    ++calls_;
    // With crash_at 3, calls 1 and 2 go through and the third and later ones are refused. Zero or
    // less means no crash. The flag is not cleared again, so the crash lasts.
    if (crash_at_ > 0 && calls_ >= crash_at_) crashed_ = true;
    return crashed_;
}

// Gives the file a second name, its inode number, in the keep directory. The inode then outlives
// an unlink or a rename over it: its number cannot be reused for another file, and it can be
// linked back later. A file already kept needs no second link.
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
        // Subdirectories and symbolic links give 0 and are left out.
        if (const std::uint64_t inode = inode_of(path)) {
            entries[entry.path().filename().string()] = inode;
        }
    }
    return entries;
}

// Undoes whatever was not synced. If a new file was renamed over an old one without a directory
// sync, the name leads back to the old inode and its last synced bytes. If the directory was
// synced but the new file never was, the name stays and the file is empty.
void CrashFileSystem::put_disk_in_crash_state() {
    for (const auto& [name, inode] : entries_now()) {
        // Every current name goes first, because a hard link cannot be made over an existing name.
        // The files themselves survive through their kept links.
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

int CrashFileSystem::open_root(const std::string& path, FileHandle& directory) {
    // Tests the flag without calling down(): opening a directory fails after the crash but does
    // not move the call count.
    if (crashed_) return EIO;
    return PathTrackingFileSystem::open_root(path, directory);
}

int CrashFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                       FileHandle& opened) {
    if (crashed_) return EIO;
    return PathTrackingFileSystem::open_directory_at(directory, name, opened);
}

int CrashFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                             OpenHow how, unsigned mode, FileHandle& file) {
    if (down()) return EIO;
    const int error = PathTrackingFileSystem::open_at(directory, name, access, how, mode, file);
    // The file is kept as soon as it is open, while its name still leads to it; a later rename or
    // unlink could take that name away.
    if (error == 0) know(path_of(directory, name));
    return error;
}

int CrashFileSystem::close(FileHandle file) {
    // Closing counts, so the crash can fall here, but the result is ignored.
    down();
    return PathTrackingFileSystem::close(file);  // a handle is freed, crash or not
}

int CrashFileSystem::read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                             std::size_t& done) {
    if (down()) return EIO;
    return PathTrackingFileSystem::read_at(file, offset, data, size, done);
}

int CrashFileSystem::write_at(FileHandle file, std::int64_t offset, const char* data,
                              std::size_t size, std::size_t& done) {
    // The refused call does not reach the disk at all, not even in part. A write that does pass
    // changes the real file at once, yet the durable bytes stay as they were until sync().
    if (down()) return EIO;
    return PathTrackingFileSystem::write_at(file, offset, data, size, done);
}

int CrashFileSystem::append_at_end(FileHandle file, const char* data, std::size_t size,
                                   std::size_t& done) {
    if (down()) return EIO;
    return PathTrackingFileSystem::append_at_end(file, data, size, done);
}

int CrashFileSystem::truncate(FileHandle file, std::int64_t size) {
    if (down()) return EIO;
    return PathTrackingFileSystem::truncate(file, size);
}

int CrashFileSystem::sync(FileHandle file) {
    if (down()) return EIO;
    FileStatus status;
    // Naming the base class avoids this class's own overrides, so the status and reads made here
    // are not counted as calls of the run.
    if (const int error = PathTrackingFileSystem::file_status(file, status); error != 0) {
        return error;
    }
    if (kept_exists(join_path(keep_, std::to_string(status.inode)))) {
        // What the file holds now, read through the host's own number for it.
        std::string bytes;
        char piece[65536];
        for (;;) {
            std::size_t done = 0;
            if (PathTrackingFileSystem::read_at(file, static_cast<std::int64_t>(bytes.size()),
                                                piece, sizeof piece, done) != 0 ||
                done == 0) {
                break;
            }
            bytes.append(piece, done);
        }
        // The bytes replace the earlier record whole. No sync is asked of the host: durability
        // exists only in these records.
        durable_content_[status.inode] = std::move(bytes);
    }
    return 0;
}

void CrashFileSystem::start_writeback(FileHandle file, std::int64_t offset, std::int64_t size) {
    // Starting writeback counts as a call but makes nothing durable.
    if (!down()) PathTrackingFileSystem::start_writeback(file, offset, size);
}

int CrashFileSystem::sync_directory_at(FileHandle directory) {
    if (down()) return EIO;
    if (path_of(directory) == directory_) {
        // Creations, renames and removals since the last directory sync become durable together. A
        // sync of another directory succeeds without a record.
        durable_entries_ = entries_now();
        // A file may have been renamed in without being opened under this directory, and it needs
        // a kept link before it can be restored.
        for (const auto& [name, inode] : durable_entries_) know(join_path(directory_, name));
    }
    return 0;
}

// The name that keeps a file's durable content is the test's, not one of the board's: the
// run sees the names it would see without it.
void CrashFileSystem::hide_kept_name(FileStatus& status) const {
    // With the kept link, a file with one name on the board reports two links; this makes it one
    // again.
    if (status.kind == FileKind::Regular && status.links > 1 &&
        kept_exists(join_path(keep_, std::to_string(status.inode)))) {
        --status.links;
    }
}

int CrashFileSystem::status_at(FileHandle directory, const std::string& name, FileStatus& status) {
    if (down()) return EIO;
    const int error = PathTrackingFileSystem::status_at(directory, name, status);
    if (error == 0) hide_kept_name(status);
    return error;
}

int CrashFileSystem::file_status(FileHandle file, FileStatus& status) {
    if (down()) return EIO;
    const int error = PathTrackingFileSystem::file_status(file, status);
    if (error == 0) hide_kept_name(status);
    return error;
}

int CrashFileSystem::list_at(FileHandle directory, std::vector<std::string>& names) {
    // Calls that only look count too, so a crash can fall between any two steps of a run.
    if (down()) return EIO;
    return PathTrackingFileSystem::list_at(directory, names);
}

int CrashFileSystem::writable_at(FileHandle directory) {
    if (down()) return EIO;
    return PathTrackingFileSystem::writable_at(directory);
}

int CrashFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                               FileHandle to_directory, const std::string& to) {
    if (down()) return EIO;
    // The durable names do not change here: without a later directory sync, the crash brings the
    // old ones back.
    return PathTrackingFileSystem::rename_at(from_directory, from, to_directory, to);
}

int CrashFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    if (down()) return EIO;
    return PathTrackingFileSystem::unlink_at(directory, name);
}

int CrashFileSystem::change_mode(FileHandle file, unsigned mode) {
    // Mode and owner are not in the durable records, which hold only names and bytes.
    if (down()) return EIO;
    return PathTrackingFileSystem::change_mode(file, mode);
}

int CrashFileSystem::change_owner(FileHandle file, unsigned owner, unsigned group) {
    if (down()) return EIO;
    return PathTrackingFileSystem::change_owner(file, owner, group);
}

int CrashFileSystem::try_lock(FileHandle file) {
    if (down()) return EIO;
    return PathTrackingFileSystem::try_lock(file);
}

int CrashFileSystem::read_link_at(FileHandle directory, const std::string& name,
                                  std::string& target_path) {
    if (down()) return EIO;
    return PathTrackingFileSystem::read_link_at(directory, name, target_path);
}

}  // namespace quendril::testing
