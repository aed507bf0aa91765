/*
 * Lets a run create, change, rename and remove files in memory, over a disk that it only reads.
 * entries_ maps full paths to Nodes: a path without an entry is answered by the disk, a null Node
 * marks a removed name, and any other Node is the view's file. Opening a file registers its Node,
 * and the handles on it share that Node, so one reads what another wrote. A directory handle pairs
 * the path used as key with the disk's own handle, so a directory has to be opened here before
 * names in it can be used.
 */
#include "platform/copy_on_write_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/environment.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

// A file of the view: what it has written, over the bytes of a file on the disk it may stand
// for. Bytes not written come from that file below base_limit, and are zero above it.
struct CopyOnWriteFileSystem::Node {
    std::string base_path;  // the file on the disk, without links; empty for a file the view made
    File base;              // opened on the first read of it
    // Goes down but not up again: bytes cut off by truncate must not come back from the disk when
    // the file grows later.
    std::int64_t base_limit = 0;
    // The length the view reports. It can lie past both base_limit and the last extent, and the
    // bytes between read as zeros.
    std::int64_t size = 0;
    std::map<std::int64_t, std::string> extents;  // by start; they never overlap
    // Its own size field is not kept up to date; whoever hands the status out puts Node::size over
    // it.
    FileStatus status;
    FileHandle lock_holder = no_handle;
};

// What belongs to one handle. The contents, mode and lock holder are in the Node, which other
// handles may share.
struct CopyOnWriteFileSystem::OpenFile {
    std::shared_ptr<Node> node;
    FileAccess access = FileAccess::Read;
    bool appending = false;
    File disk_lock;  // the file on the disk, open only to hold its lock
};

namespace {

// Marks files created in the view. Together with the running inode number it gives each of them a
// pair of its own.
constexpr std::uint64_t view_device = ~std::uint64_t{0};
// The most bytes one written extent gathers before the next write starts another.
constexpr std::size_t extent_bytes = std::size_t{1} << 20;

// Refuses only Write, as can_write refuses only Read, so an access for both passes the two tests.
bool can_read(FileAccess access) {
    return access != FileAccess::Write;
}

bool can_write(FileAccess access) {
    return access != FileAccess::Read;
}

}  // namespace

CopyOnWriteFileSystem::CopyOnWriteFileSystem(FileSystem& target) : ForwardingFileSystem(target) {}

CopyOnWriteFileSystem::~CopyOnWriteFileSystem() {
    files_.clear();
    entries_.clear();
    // The disk's handles are held as plain values here, so they have to be closed one by one. The
    // qualified call goes to the disk; the class's own close_directory would look the number up
    // among the view's handles.
    for (const auto& [handle, directory] : directories_) {
        ForwardingFileSystem::close_directory(directory.base);
    }
}

// Null for a handle that is not open here, which the callers answer with EBADF; find does the same
// for files.
CopyOnWriteFileSystem::OpenDirectory* CopyOnWriteFileSystem::find_directory(FileHandle directory) {
    const auto found = directories_.find(directory);
    return found == directories_.end() ? nullptr : &found->second;
}

CopyOnWriteFileSystem::OpenFile* CopyOnWriteFileSystem::find(FileHandle file) {
    const auto found = files_.find(file);
    return found == files_.end() ? nullptr : found->second.get();
}

// Has three answers: null when the view knows nothing of the path and the disk decides, a pointer
// to a null Node when the name was removed, and a pointer to a Node for a file of the view.
// Callers must test both levels.
std::shared_ptr<CopyOnWriteFileSystem::Node>* CopyOnWriteFileSystem::entry(
    const std::string& path) {
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

// Finds the Node of an existing file, or makes one from the disk's status and registers it.
// Nothing is read from the file yet.
int CopyOnWriteFileSystem::node_for(const OpenDirectory& directory, const std::string& name,
                                    std::shared_ptr<Node>& node) {
    const std::string path = join_path(directory.path, name);
    if (std::shared_ptr<Node>* own = entry(path)) {
        if (!*own) return ENOENT;
        node = *own;
        return 0;
    }
    FileStatus status;
    if (const int error = ForwardingFileSystem::status_at(directory.base, name, status);
        error != 0) {
        return error;
    }
    // Only regular files get a Node. Links are refused, not followed, so that a file is not
    // entered under a second path.
    if (status.kind == FileKind::SymbolicLink) return ELOOP;
    if (status.kind == FileKind::Directory) return EISDIR;
    if (status.kind != FileKind::Regular) return ENXIO;
    node = std::make_shared<Node>();
    node->base_path = path;
    // At first all bytes come from the disk: a file of 300 bytes starts with both limits at 300
    // and no extents.
    node->base_limit = status.size;
    node->size = status.size;
    node->status = status;
    // Registered even for a file that is just read, so later opens find the same Node, and from
    // now on its status comes from the view.
    entries_[path] = node;
    return 0;
}

// Makes an empty file that has no base_path and a base_limit of 0, so reading it does not go to
// the disk. It replaces a removed mark on the name, if there is one.
int CopyOnWriteFileSystem::create_node(const OpenDirectory& directory, const std::string& name,
                                       unsigned mode) {
    FileStatus parent;
    // The directory's status supplies the group of the new file.
    if (const int error = ForwardingFileSystem::status_at(directory.base, this_directory, parent);
        error != 0) {
        return error;
    }
    auto node = std::make_shared<Node>();
    node->status.kind = FileKind::Regular;
    node->status.mode = mode & 07777;
    node->status.owner = effective_user();
    node->status.group = parent.group;
    node->status.device = view_device;
    node->status.inode = next_inode_++;
    entries_[join_path(directory.path, name)] = std::move(node);
    return 0;
}

// Handles come from one counter shared with the directories, so no number stands for both a file
// and a directory.
FileHandle CopyOnWriteFileSystem::add_handle(std::shared_ptr<Node> node, FileAccess access) {
    auto file = std::make_unique<OpenFile>();
    file->node = std::move(node);
    file->access = access;
    const FileHandle handle = next_handle_++;
    files_[handle] = std::move(file);
    return handle;
}

// ---- Directories: the disk's, named by their paths without links.

int CopyOnWriteFileSystem::open_root(const std::string& path, FileHandle& directory) {
    std::string own_path = path;
    // The path becomes the key for everything below it, so "." is replaced by the full working
    // directory. If that cannot be had, the path stays as given.
    if (path == "." && current_directory(own_path) != 0) own_path = path;
    FileHandle base = no_handle;
    if (const int error = ForwardingFileSystem::open_root(path, base); error != 0) return error;
    directory = next_handle_++;
    directories_[directory] = {own_path, base};
    return 0;
}

int CopyOnWriteFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                             FileHandle& opened) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    // The key is worked out from the parent's path, so going through "." or ".." leads to the same
    // entries as the direct way.
    const std::string path = name == this_directory ? parent->path
                             : name == ".."         ? parent_of(parent->path)
                                                    : join_path(parent->path, name);
    // The view's entries are files or removed names, not directories, so an entry here rules the
    // open out before the disk is asked.
    if (std::shared_ptr<Node>* own = entry(path)) return *own ? ENOTDIR : ENOENT;
    FileHandle base = no_handle;
    if (const int error = ForwardingFileSystem::open_directory_at(parent->base, name, base);
        error != 0) {
        return error;
    }
    opened = next_handle_++;
    directories_[opened] = {path, base};
    return 0;
}

int CopyOnWriteFileSystem::status_at(FileHandle directory, const std::string& name,
                                     FileStatus& status) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    // The directory itself has no entry in the view, so its status comes from the disk.
    if (name != this_directory) {
        if (std::shared_ptr<Node>* own = entry(join_path(parent->path, name))) {
            if (!*own) return ENOENT;
            status = (*own)->status;
            status.size = (*own)->size;
            return 0;
        }
    }
    return ForwardingFileSystem::status_at(parent->base, name, status);
}

int CopyOnWriteFileSystem::read_link_at(FileHandle directory, const std::string& name,
                                        std::string& target) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    if (std::shared_ptr<Node>* own = entry(join_path(parent->path, name))) {
        // The view holds no links: a file gives EINVAL, as reading a link does for anything that
        // is not one.
        return *own ? EINVAL : ENOENT;
    }
    return ForwardingFileSystem::read_link_at(parent->base, name, target);
}

int CopyOnWriteFileSystem::list_at(FileHandle directory, std::vector<std::string>& names) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    if (const int error = ForwardingFileSystem::list_at(parent->base, names); error != 0) {
        return error;
    }
    // Starts as the disk's names and follows the changes below, so that a disk file which also has
    // a Node is not listed twice.
    std::set<std::string> listed(names.begin(), names.end());
    for (const auto& [path, node] : entries_) {
        // The second comparison accepts a directory whose path is kept in the form join_path gives
        // with an empty name.
        if (parent_of(path) != parent->path && join_path(parent_of(path), "") != parent->path) {
            continue;
        }
        const std::string base = base_of(path);
        if (node && listed.insert(base).second) names.push_back(base);
        // A removed name is taken out only if the disk listed it; a file that existed in the view
        // alone has nothing to take out.
        if (!node && listed.erase(base) > 0) {
            names.erase(std::find(names.begin(), names.end(), base));
        }
    }
    return 0;
}

int CopyOnWriteFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                                     FileHandle to_directory, const std::string& to) {
    const OpenDirectory* source = find_directory(from_directory);
    const OpenDirectory* target = find_directory(to_directory);
    if (source == nullptr || target == nullptr) return EBADF;
    std::shared_ptr<Node> node;
    // Fetches the Node before any entry changes, so a missing source, a link or a directory leaves
    // the view as it was.
    if (const int error = node_for(*source, from, node); error != 0) return error;
    const std::string from_path = join_path(source->path, from);
    const std::string to_path = join_path(target->path, to);
    // Without this return the last assignment below would mark the file itself as removed.
    if (from_path == to_path) return 0;
    // The Node keeps its base_path, so its unwritten bytes still come from the disk file under the
    // old name. Handles open on a replaced target keep the old Node.
    entries_[to_path] = std::move(node);
    entries_[from_path] = nullptr;
    return 0;
}

// Removing leaves a null entry and does not erase it, since without an entry the disk's file would
// show again. Handles still open keep their Node and can go on reading and writing.
int CopyOnWriteFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    const std::string path = join_path(parent->path, name);
    FileStatus status;
    if (const int error = status_at(directory, name, status); error != 0) return error;
    if (status.kind == FileKind::Directory) return EISDIR;
    // For a name the view has no entry for, the disk's directory decides whether it could be
    // removed.
    if (entry(path) == nullptr && ForwardingFileSystem::writable_at(parent->base) != 0) {
        return EACCES;
    }
    entries_[path] = nullptr;
    return 0;
}

// There is nothing to flush, so a sync only checks the handle, for directories and files alike.
int CopyOnWriteFileSystem::sync_directory_at(FileHandle directory) {
    return find_directory(directory) == nullptr ? EBADF : 0;
}

int CopyOnWriteFileSystem::writable_at(FileHandle directory) {
    const OpenDirectory* open = find_directory(directory);
    return open == nullptr ? EBADF : ForwardingFileSystem::writable_at(open->base);
}

void CopyOnWriteFileSystem::close_directory(FileHandle directory) {
    const auto found = directories_.find(directory);
    if (found == directories_.end()) return;
    // Closes the disk's handle before the entry that holds its number goes.
    ForwardingFileSystem::close_directory(found->second.base);
    directories_.erase(found);
}

// ---- Files

int CopyOnWriteFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                                   OpenHow how, unsigned mode, FileHandle& file) {
    const OpenDirectory* parent = find_directory(directory);
    if (parent == nullptr) return EBADF;
    const std::string path = join_path(parent->path, name);
    // Taken down before node_for registers the file, after which every file would look known. A
    // removed name does not count as taken.
    const bool taken = entry(path) != nullptr && *entry(path);
    FileStatus status;
    int error = status_at(directory, name, status);
    // Tested before the kind of the entry, so a link or a directory under the name also gives
    // EEXIST.
    if (error == 0 && how == OpenHow::CreateNew) return EEXIST;
    // Covers names missing on the disk and names removed in the view; with OpenHow::Existing the
    // ENOENT goes back to the caller instead.
    if (error == ENOENT && how != OpenHow::Existing) {
        if ((error = create_node(*parent, name, mode)) != 0) return error;
        file = add_handle(*entry(path), access);
        return 0;
    }
    if (error != 0) return error;
    if (status.kind == FileKind::SymbolicLink) return ELOOP;
    if (!taken && can_write(access)) {
        // The disk says whether this process may write the file; the probe writes nothing.
        FileHandle probe = no_handle;
        error =
            ForwardingFileSystem::open_at(parent->base, name, access, OpenHow::Existing, 0, probe);
        if (error != 0) return error;
        // The probe was only a question. The view's handle does its writing in memory and needs no
        // writable file on the disk.
        static_cast<void>(ForwardingFileSystem::close(probe));
    }
    std::shared_ptr<Node> node;
    if ((error = node_for(*parent, name, node)) != 0) return error;
    // A file the view already has is judged by the mode in its Node, which change_mode may have
    // altered without the disk knowing.
    if (taken && can_write(access) && (node->status.mode & any_write_bit) == 0 &&
        effective_user() != 0) {
        return EACCES;
    }
    file = add_handle(std::move(node), access);
    return 0;
}

int CopyOnWriteFileSystem::close(FileHandle file) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    // Only the holder gives the lock up; closing another handle on the same file leaves it in
    // place.
    if (open->node->lock_holder == file) open->node->lock_holder = no_handle;
    // Drops this handle's share of the Node. What was written stays as long as an entry or another
    // handle has the Node.
    files_.erase(file);
    return 0;
}

int CopyOnWriteFileSystem::read_at(FileHandle file, std::int64_t offset, char* data,
                                   std::size_t size, std::size_t& done) {
    OpenFile* open = find(file);
    if (open == nullptr || !can_read(open->access)) return EBADF;
    Node& node = *open->node;
    done = 0;
    if (offset < 0) return EINVAL;
    // At or past the end is no error: done stays 0, which tells the caller the file has ended.
    if (offset >= node.size) return 0;
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), node.size - offset));
    // What the disk holds below base_limit, zeros above it; then the written extents on top.
    std::fill(data, data + count, '\0');
    const std::int64_t end = offset + static_cast<std::int64_t>(count);
    // Skipped when the whole range lies above base_limit, so a file created in the view or cut to
    // nothing does not open a disk file.
    if (offset < node.base_limit) {
        if (!node.base.is_open()) {
            if (const int error = target().open(node.base_path, FileAccess::Read, node.base);
                error != 0) {
                return error;
            }
        }
        // Stops at base_limit even if the disk's file is longer, so that bytes cut off by truncate
        // stay hidden.
        const std::int64_t base_end = std::min(end, node.base_limit);
        std::size_t got = 0;
        // A file on the disk that got shorter gives zeros from where it ends.
        if (const int error = node.base.read_fully(
                offset, data, static_cast<std::size_t>(base_end - offset), got);
            error != 0) {
            return error;
        }
    }
    // upper_bound gives the first extent that starts after offset, and the one before it may still
    // reach into the range. With extents at 0 (100 bytes) and 200 (50 bytes), a read of 200 bytes
    // at 50 steps back to 0, then copies 50 to 99 and 200 to 249.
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

// Puts the new bytes in as an extent after clearing their range, which keeps extents from
// overlapping. With an extent of 0 to 99, a write of 20 bytes at 40 first leaves 0 to 39 and 60 to
// 99, and then the first part grows to 59.
int CopyOnWriteFileSystem::write_at(FileHandle file, std::int64_t offset, const char* data,
                                    std::size_t size, std::size_t& done) {
    OpenFile* open = find(file);
    if (open == nullptr || !can_write(open->access)) return EBADF;
    if (open->appending) return append_at_end(file, data, size, done);
    if (offset < 0) return EINVAL;
    Node& node = *open->node;
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    // Extents that the new bytes cover in part keep their parts outside them.
    auto extent = node.extents.upper_bound(offset);
    if (extent != node.extents.begin()) --extent;
    while (extent != node.extents.end() && extent->first < end) {
        const std::int64_t start = extent->first;
        const std::int64_t stop = start + static_cast<std::int64_t>(extent->second.size());
        // The extent stepped back to may end before the range begins; it is kept whole.
        if (stop <= offset) {
            ++extent;
            continue;
        }
        // The key of a map entry cannot be changed, so the extent is taken out and its outer parts
        // are put in again.
        std::string bytes = std::move(extent->second);
        extent = node.extents.erase(extent);
        if (start < offset) {
            node.extents.emplace(start, bytes.substr(0, static_cast<std::size_t>(offset - start)));
        }
        if (stop > end) {
            // The part put back starts at end, so the loop stops there.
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
        // Leaves room for small writes to follow: 100 bytes reserve 400, while a write of
        // extent_bytes or more reserves just its own size.
        bytes.reserve(std::max(size, std::min<std::size_t>(extent_bytes, 4 * size)));
        bytes.assign(data, size);
        node.extents.emplace(offset, std::move(bytes));
    }
    // A write past the old end makes the file longer, and one inside it does not make it shorter.
    node.size = std::max(node.size, end);
    done = size;
    return 0;
}

int CopyOnWriteFileSystem::append_at_end(FileHandle file, const char* data, std::size_t size,
                                         std::size_t& done) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    // Lowered for the call, because write_at sends an appending file back here and the two would
    // call each other without end.
    open->appending = false;
    // The end is looked up at each write, so bytes that another handle added to the same Node are
    // not overwritten.
    const int error = write_at(file, open->node->size, data, size, done);
    open->appending = true;
    return error;
}

int CopyOnWriteFileSystem::truncate(FileHandle file, std::int64_t size) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    if (!can_write(open->access) || size < 0) return EINVAL;
    Node& node = *open->node;
    if (size < node.size) {
        // Take a disk file of 100 bytes, cut to 40 and then grown to 80. base_limit stays at 40,
        // so bytes 40 to 79 read as zeros and not as the old contents.
        node.base_limit = std::min(node.base_limit, size);
        // Extents that start at or after the new end go whole. The last one left starts below
        // size, so the subtraction further down is positive.
        node.extents.erase(node.extents.lower_bound(size), node.extents.end());
        if (!node.extents.empty()) {
            auto& last = *node.extents.rbegin();
            const std::int64_t stop = last.first + static_cast<std::int64_t>(last.second.size());
            if (stop > size) last.second.resize(static_cast<std::size_t>(size - last.first));
        }
    }
    // Growing stores nothing: the added range has no extents and lies above base_limit, so it
    // reads as zeros.
    node.size = size;
    return 0;
}

int CopyOnWriteFileSystem::sync(FileHandle file) {
    return find(file) == nullptr ? EBADF : 0;
}

// Written bytes stay in memory, so there is nothing to start writing out.
void CopyOnWriteFileSystem::start_writeback(FileHandle, std::int64_t, std::int64_t) {}

int CopyOnWriteFileSystem::file_status(FileHandle file, FileStatus& status) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    status = open->node->status;
    // The Node's status still has the size from when it was made; the current one is kept beside
    // it.
    status.size = open->node->size;
    return 0;
}

// Changes the mode in the view alone, with the rule a host has: the owner or user 0 may, others
// get EPERM.
int CopyOnWriteFileSystem::change_mode(FileHandle file, unsigned mode) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    const unsigned user = effective_user();
    if (open->node->status.owner != user && user != 0) return EPERM;
    open->node->status.mode = mode & 07777;
    return 0;
}

// Both values are checked before either is stored, so a refused change leaves owner and group as
// they were.
int CopyOnWriteFileSystem::change_owner(FileHandle file, unsigned owner, unsigned group) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    Node& node = *open->node;
    // As the host allows it: another owner only with the right to hand files over, another
    // group only of the process's own.
    if (!may_hand_files_over() &&
        (owner != node.status.owner || (group != node.status.group && !process_in_group(group)))) {
        return EPERM;
    }
    node.status.owner = owner;
    node.status.group = group;
    return 0;
}

int CopyOnWriteFileSystem::try_lock(FileHandle file) {
    OpenFile* open = find(file);
    if (open == nullptr) return EBADF;
    Node& node = *open->node;
    // First between the view's own handles; asking again through the handle that holds the lock
    // succeeds.
    if (node.lock_holder != no_handle && node.lock_holder != file) return EWOULDBLOCK;
    // A lock file on the disk is locked for real as well, so that a run busy with the board is
    // seen; the lock changes nothing on the disk.
    if (!node.base_path.empty() && !open->disk_lock.is_open()) {
        File disk;
        // When the disk's file cannot be opened, the lock holds within the view alone and the call
        // still succeeds.
        if (target().open(node.base_path, FileAccess::Read, disk) == 0) {
            if (const int error = disk.try_lock(); error != 0) return error;
            // Kept with the handle, so the lock on the disk lasts until this handle is closed.
            open->disk_lock = std::move(disk);
        }
    }
    // Set last, so a lock refused by the disk leaves the view's lock free.
    node.lock_holder = file;
    return 0;
}

// The view's files are written by nobody else, and the disk's are only read through it: no
// lease is taken for them, so that a dry run never makes a node's open wait.
int CopyOnWriteFileSystem::take_lease(FileHandle file, LeaseKind, std::chrono::milliseconds) {
    return find(file) == nullptr ? EBADF : ENOSYS;
}

// A view's file has no second name to open it by; its own appends go to its end already.
int CopyOnWriteFileSystem::open_again(FileHandle file, FileAccess, bool, FileHandle&) {
    return find(file) == nullptr ? EBADF : ENOSYS;
}

// take_lease grants none, so nobody can be waiting for one and giving one back has nothing to do.
int CopyOnWriteFileSystem::lease_waited_on(FileHandle file, LeaseKind, bool& waited) {
    waited = false;
    return find(file) == nullptr ? EBADF : 0;
}

int CopyOnWriteFileSystem::give_back_lease(FileHandle file) {
    return find(file) == nullptr ? EBADF : 0;
}

// Adds up the bytes in the extents, which is what was written and not what the strings reserve.
// Bytes still on the disk are not counted.
std::int64_t CopyOnWriteFileSystem::bytes_held() const {
    std::int64_t bytes = 0;
    std::set<const Node*> counted;
    const auto count = [&](const std::shared_ptr<Node>& node) {
        // Passes over removed names, and counts a Node once however many entries and handles share
        // it.
        if (!node || !counted.insert(node.get()).second) return;
        for (const auto& [start, data] : node->extents) {
            bytes += static_cast<std::int64_t>(data.size());
        }
    };
    for (const auto& [path, node] : entries_) count(node);
    // Finds the files that were removed or replaced while open, which no entry leads to any more.
    for (const auto& [handle, file] : files_) count(file->node);
    return bytes;
}

}  // namespace quendril
