#include "platform/copy_on_write_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "platform/host_paths.hpp"

namespace quendril {

// A file of the view: what it has written, over the bytes of a file on the disk it may stand
// for. Bytes not written come from that file below base_limit, and are zero above it.
struct CopyOnWriteFileSystem::Node {
    std::string base_path;  // the file on the disk; empty for a file the view made
    FileHandle base_handle = -1;
    std::int64_t base_limit = 0;
    std::int64_t size = 0;
    std::map<std::int64_t, std::string> extents;  // by start; they never overlap
    FileStatus status;
    FileHandle lock_holder = -1;
};

struct CopyOnWriteFileSystem::OpenFile {
    std::shared_ptr<Node> node;
    FileAccess access = FileAccess::Read;
    bool appending = false;
    FileHandle disk_lock = -1;  // a handle on the file on the disk that holds its lock
};

namespace {

constexpr std::uint64_t view_device = ~std::uint64_t{0};
// The most bytes one written extent gathers before the next write starts another.
constexpr std::size_t extent_bytes = std::size_t{1} << 20;

bool can_read(FileAccess access) {
    return access != FileAccess::Write;
}

bool can_write(FileAccess access) {
    return access != FileAccess::Read;
}

}  // namespace

CopyOnWriteFileSystem::CopyOnWriteFileSystem(FileSystem& target) : ForwardingFileSystem(target) {}

CopyOnWriteFileSystem::~CopyOnWriteFileSystem() {
    for (const FileHandle base : base_handles_) static_cast<void>(target().close(base));
    for (const auto& [handle, file] : handles_) {
        if (file->disk_lock >= 0) static_cast<void>(target().close(file->disk_lock));
    }
}

std::shared_ptr<CopyOnWriteFileSystem::Node>* CopyOnWriteFileSystem::entry(
    const std::string& path) {
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

int CopyOnWriteFileSystem::node_for(const std::string& path, std::shared_ptr<Node>& node) {
    if (std::shared_ptr<Node>* own = entry(path)) {
        if (!*own) return ENOENT;
        node = *own;
        return 0;
    }
    // A link on the disk leads to the view's file at its target, which the view may have
    // changed.
    FileStatus link;
    if (target().status(path, false, link) == 0 && link.kind == FileKind::SymbolicLink) {
        std::string to;
        if (const int error = target().read_link(path, to); error != 0) return error;
        const std::string next = !to.empty() && to[0] == '/' ? to : join_path(parent_of(path), to);
        if (next != path && ++link_hops_ < 40) {
            const int error = node_for(next, node);
            link_hops_ = 0;
            return error;
        }
        link_hops_ = 0;
        return ELOOP;
    }
    FileStatus status;
    if (const int error = target().status(path, true, status); error != 0) return error;
    if (status.kind == FileKind::Directory) return EISDIR;
    if (status.kind != FileKind::Regular) return ENXIO;
    node = std::make_shared<Node>();
    node->base_path = path;
    node->base_limit = status.size;
    node->size = status.size;
    node->status = status;
    node->status.kind = FileKind::Regular;
    entries_[path] = node;
    return 0;
}

int CopyOnWriteFileSystem::exists(const std::string& path) {
    FileStatus status;
    return this->status(path, false, status);
}

FileHandle CopyOnWriteFileSystem::add_handle(std::shared_ptr<Node> node, FileAccess access) {
    auto file = std::make_unique<OpenFile>();
    file->node = std::move(node);
    file->access = access;
    const FileHandle handle = next_handle_++;
    handles_[handle] = std::move(file);
    return handle;
}

CopyOnWriteFileSystem::OpenFile* CopyOnWriteFileSystem::find(FileHandle handle) {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : found->second.get();
}

int CopyOnWriteFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    std::shared_ptr<Node> node;
    const bool taken = entry(path) != nullptr;
    if (const int error = node_for(path, node); error != 0) return error;
    if (!taken && can_write(access)) {
        // The disk says whether this process may write the file; the probe writes nothing.
        FileHandle probe = -1;
        if (const int error = target().open(path, access, probe); error != 0) {
            entries_.erase(path);
            return error;
        }
        static_cast<void>(target().close(probe));
    } else if (can_write(access) && (node->status.mode & any_write_bit) == 0 && user_id() != 0) {
        return EACCES;
    }
    handle = add_handle(std::move(node), access);
    return 0;
}

int CopyOnWriteFileSystem::create_new(const std::string& path, unsigned mode) {
    if (const int error = exists(path); error != ENOENT) return error == 0 ? EEXIST : error;
    FileStatus directory;
    if (const int error = status(parent_of(path), true, directory); error != 0) return error;
    if (directory.kind != FileKind::Directory) return ENOTDIR;
    auto node = std::make_shared<Node>();
    node->status.kind = FileKind::Regular;
    node->status.mode = mode & 07777;
    node->status.owner = user_id();
    node->status.group = directory.group;
    node->status.device = view_device;
    node->status.inode = next_inode_++;
    entries_[path] = std::move(node);
    return 0;
}

int CopyOnWriteFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                            unsigned mode, std::string& path, FileHandle& handle) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 8; ++i) candidate += letters[pick(random)];
        candidate = join_path(directory, candidate);
        const int error = create_new(candidate, mode);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        path = candidate;
        handle = add_handle(*entry(candidate), FileAccess::ReadWrite);
        return 0;
    }
    return EEXIST;
}

int CopyOnWriteFileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                                          unsigned mode, FileHandle& handle) {
    if (entry(path) == nullptr) {
        FileStatus link;
        if (target().status(path, false, link) == 0 && link.kind == FileKind::SymbolicLink) {
            return ELOOP;
        }
    }
    if (create && exists(path) == ENOENT) {
        if (const int error = create_new(path, mode); error != 0) return error;
    }
    return open(path, access, handle);
}

int CopyOnWriteFileSystem::close(FileHandle handle) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    if (file->node->lock_holder == handle) file->node->lock_holder = -1;
    if (file->disk_lock >= 0) static_cast<void>(target().close(file->disk_lock));
    handles_.erase(handle);
    return 0;
}

int CopyOnWriteFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data,
                                   std::size_t size, std::size_t& done) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    if (!can_read(file->access)) return EBADF;
    Node& node = *file->node;
    done = 0;
    if (offset < 0) return EINVAL;
    if (offset >= node.size) return 0;
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), node.size - offset));
    // What the disk holds below base_limit, zeros above it; then the written extents on top.
    std::fill(data, data + count, '\0');
    const std::int64_t end = offset + static_cast<std::int64_t>(count);
    if (offset < node.base_limit) {
        if (node.base_handle < 0) {
            if (const int error = target().open(node.base_path, FileAccess::Read, node.base_handle);
                error != 0) {
                node.base_handle = -1;
                return error;
            }
            base_handles_.push_back(node.base_handle);
        }
        const std::int64_t base_end = std::min(end, node.base_limit);
        std::int64_t at = offset;
        while (at < base_end) {
            std::size_t got = 0;
            if (const int error = target().read_at(node.base_handle, at, data + (at - offset),
                                                   static_cast<std::size_t>(base_end - at), got);
                error != 0) {
                return error;
            }
            if (got == 0) break;  // the file on the disk got shorter: zeros from here
            at += static_cast<std::int64_t>(got);
        }
    }
    auto extent = node.extents.upper_bound(offset);
    if (extent != node.extents.begin()) --extent;
    for (; extent != node.extents.end() && extent->first < end; ++extent) {
        const std::int64_t from = std::max(offset, extent->first);
        const std::int64_t to =
            std::min(end, extent->first + static_cast<std::int64_t>(extent->second.size()));
        if (from < to) {
            std::memcpy(data + (from - offset), extent->second.data() + (from - extent->first),
                        static_cast<std::size_t>(to - from));
        }
    }
    done = count;
    return 0;
}

int CopyOnWriteFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                                    std::size_t size, std::size_t& done) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    if (!can_write(file->access)) return EBADF;
    if (file->appending) return append_at_end(handle, data, size, done);
    if (offset < 0) return EINVAL;
    Node& node = *file->node;
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    // Extents that the new bytes cover in part keep their parts outside them.
    auto extent = node.extents.upper_bound(offset);
    if (extent != node.extents.begin()) --extent;
    while (extent != node.extents.end() && extent->first < end) {
        const std::int64_t start = extent->first;
        const std::int64_t stop = start + static_cast<std::int64_t>(extent->second.size());
        if (stop <= offset) {
            ++extent;
            continue;
        }
        std::string bytes = std::move(extent->second);
        extent = node.extents.erase(extent);
        if (start < offset) {
            node.extents.emplace(start, bytes.substr(0, static_cast<std::size_t>(offset - start)));
        }
        if (stop > end) {
            extent = node.extents.emplace(end, bytes.substr(static_cast<std::size_t>(end - start)))
                         .first;
        }
    }
    // A write that carries on where the one before ended grows that extent, up to a size that
    // keeps what growing a string wastes small: the view holds about what was written.
    auto before = node.extents.lower_bound(offset);
    if (before != node.extents.begin() &&
        std::prev(before)->first + static_cast<std::int64_t>(std::prev(before)->second.size()) ==
            offset &&
        std::prev(before)->second.size() + size <= extent_bytes) {
        std::prev(before)->second.append(data, size);
    } else {
        std::string bytes;
        bytes.reserve(std::max(size, std::min<std::size_t>(extent_bytes, 4 * size)));
        bytes.assign(data, size);
        node.extents.emplace(offset, std::move(bytes));
    }
    node.size = std::max(node.size, end);
    done = size;
    return 0;
}

int CopyOnWriteFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                         std::size_t& done) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    file->appending = false;
    const int error = write_at(handle, file->node->size, data, size, done);
    file->appending = true;
    return error;
}

int CopyOnWriteFileSystem::length(FileHandle handle, std::int64_t& size) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    size = file->node->size;
    return 0;
}

int CopyOnWriteFileSystem::truncate(FileHandle handle, std::int64_t size) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    if (!can_write(file->access)) return EINVAL;
    if (size < 0) return EINVAL;
    Node& node = *file->node;
    if (size < node.size) {
        node.base_limit = std::min(node.base_limit, size);
        auto extent = node.extents.lower_bound(size);
        node.extents.erase(extent, node.extents.end());
        if (!node.extents.empty()) {
            auto& last = *node.extents.rbegin();
            const std::int64_t stop = last.first + static_cast<std::int64_t>(last.second.size());
            if (stop > size) last.second.resize(static_cast<std::size_t>(size - last.first));
        }
    }
    node.size = size;
    return 0;
}

int CopyOnWriteFileSystem::sync(FileHandle handle) {
    return find(handle) == nullptr ? EBADF : 0;
}

void CopyOnWriteFileSystem::start_writeback(FileHandle, std::int64_t, std::int64_t) {}

int CopyOnWriteFileSystem::sync_directory(const std::string& path) {
    FileStatus directory;
    return status(path, true, directory);
}

int CopyOnWriteFileSystem::status(const std::string& path, bool follow_links, FileStatus& status) {
    if (std::shared_ptr<Node>* own = entry(path)) {
        if (!*own) return ENOENT;
        status = (*own)->status;
        status.size = (*own)->size;
        return 0;
    }
    if (follow_links) {
        // A link on the disk to a file the view has changed shows the view's file.
        FileStatus link;
        if (target().status(path, false, link) == 0 && link.kind == FileKind::SymbolicLink) {
            std::string to;
            if (target().read_link(path, to) == 0 && !to.empty()) {
                const std::string next = to[0] == '/' ? to : join_path(parent_of(path), to);
                if (next != path) return this->status(next, true, status);
            }
        }
    }
    return target().status(path, follow_links, status);
}

int CopyOnWriteFileSystem::handle_status(FileHandle handle, FileStatus& status) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    status = file->node->status;
    status.size = file->node->size;
    return 0;
}

int CopyOnWriteFileSystem::list_directory(const std::string& path,
                                          std::vector<std::string>& names) {
    if (const int error = target().list_directory(path, names); error != 0) return error;
    std::set<std::string> listed(names.begin(), names.end());
    for (const auto& [name, node] : entries_) {
        if (parent_of(name) != path && !(path.size() > 1 && parent_of(name) + "/" == path)) {
            continue;
        }
        const std::string base = base_of(name);
        if (node && listed.insert(base).second) names.push_back(base);
        if (!node && listed.erase(base) > 0)
            names.erase(std::find(names.begin(), names.end(), base));
    }
    return 0;
}

int CopyOnWriteFileSystem::rename(const std::string& from, const std::string& to) {
    std::shared_ptr<Node> node;
    if (const int error = node_for(from, node); error != 0) return error;
    FileStatus directory;
    if (const int error = status(parent_of(to), true, directory); error != 0) return error;
    if (from == to) return 0;
    entries_[to] = std::move(node);
    entries_[from] = nullptr;
    return 0;
}

int CopyOnWriteFileSystem::unlink(const std::string& path) {
    FileStatus status;
    if (const int error = this->status(path, false, status); error != 0) return error;
    if (status.kind == FileKind::Directory) return EISDIR;
    if (entry(path) == nullptr && directory_writable(parent_of(path)) != 0) return EACCES;
    entries_[path] = nullptr;
    return 0;
}

int CopyOnWriteFileSystem::change_mode(FileHandle handle, unsigned mode) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    if (file->node->status.owner != user_id() && user_id() != 0) return EPERM;
    file->node->status.mode = mode & 07777;
    return 0;
}

int CopyOnWriteFileSystem::change_owner(FileHandle handle, unsigned owner, unsigned group) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    Node& node = *file->node;
    if (user_id() != 0 && owner != node.status.owner) return EPERM;
    node.status.owner = owner;
    node.status.group = group;
    return 0;
}

int CopyOnWriteFileSystem::try_lock(FileHandle handle) {
    OpenFile* file = find(handle);
    if (file == nullptr) return EBADF;
    Node& node = *file->node;
    if (node.lock_holder >= 0 && node.lock_holder != handle) return EWOULDBLOCK;
    // A lock file on the disk is locked for real as well, so that a run busy with the board is
    // seen; the lock changes nothing on the disk.
    if (!node.base_path.empty() && file->disk_lock < 0) {
        FileHandle disk = -1;
        if (target().open(node.base_path, FileAccess::Read, disk) == 0) {
            if (const int error = target().try_lock(disk); error != 0) {
                static_cast<void>(target().close(disk));
                return error;
            }
            file->disk_lock = disk;
        }
    }
    node.lock_holder = handle;
    return 0;
}

std::int64_t CopyOnWriteFileSystem::bytes_held() const {
    std::int64_t bytes = 0;
    std::set<const Node*> counted;
    const auto count = [&](const std::shared_ptr<Node>& node) {
        if (!node || !counted.insert(node.get()).second) return;
        for (const auto& [start, data] : node->extents)
            bytes += static_cast<std::int64_t>(data.size());
    };
    for (const auto& [path, node] : entries_) count(node);
    for (const auto& [handle, file] : handles_) count(file->node);
    return bytes;
}

}  // namespace quendril
