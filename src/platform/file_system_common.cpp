// The parts of the host file layer that are the same on every host: the open file and
// directory objects, the resolver that follows links one component at a time, and the calls
// on paths built on it.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

namespace {

// The array holds 62 characters and the closing NUL, so sizeof gives 63. The code below subtracts
// 2 for the last usable index (61, the '9') and 1 for the number of letters.
constexpr char temporary_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// random_name writes this many characters and temporary_name_of expects exactly as many, so that
// names made by the one are recognised by the other.
constexpr std::size_t temporary_random_length = 8;

// Draws the characters only; that the name is free is settled by the caller's CreateNew open. The
// generator is one for the whole process and seeded once, and drawing changes its state, so the
// mutex is held for the drawing.
std::string random_name(const std::string& prefix) {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof temporary_letters - 2);
    std::string name = prefix;
    const std::lock_guard<std::mutex> guard(mutex);
    for (std::size_t i = 0; i < temporary_random_length; ++i) {
        name += temporary_letters[pick(random)];
    }
    return name;
}

// The components of a path after its root, in order; empty ones left out.
// The separators of host paths: a Windows path may be written with either.
#if defined(_WIN32)
constexpr const char* separators = "/\\";
#else
constexpr const char* separators = "/";
#endif

// "." and ".." are kept as components, since the walk has to act on them. For "a//b/" the loop
// finds "a" at 0 to 1, an empty piece at 2, "b" at 3 to 4 and an empty piece at 5, and yields a
// and b. When no separator is left, end is the size and start becomes size + 1, which ends the
// loop; an empty path yields no components.
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = root_of(path).size();
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Tells by the form alone, without looking at any file. With the prefix "x.", "x.Ab3dEf9Z" passes
// (2 + 8 characters), while "x.Ab3-Ef9Z" fails on the '-'. The length is tested first, so exactly
// the random part is left to check after the prefix.
bool temporary_name_of(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + temporary_random_length) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view letters(temporary_letters, sizeof temporary_letters - 1);
    return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
}

// ---- File

File::File(File&& other) noexcept
    : fs_(other.fs_), handle_(std::exchange(other.handle_, no_handle)) {}

// The file held before is closed first and an error of that close is lost; call close() beforehand
// where it matters. fs_ moves along with the handle, because the number means something only to
// the file system that gave it out.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

File::~File() {
    static_cast<void>(close());
}

// The handle is cleared before the host's close runs, so a second close() or the destructor finds
// nothing to do, even after a failure. Otherwise it could close a number that the host had
// meanwhile given to another file. A default-constructed File has a null fs_, which is why the
// handle is tested first here and in the calls below.
int File::close() {
    if (handle_ == no_handle) return 0;
    return fs_->close(std::exchange(handle_, no_handle));
}

int File::read_at(std::int64_t offset, char* data, std::size_t size, std::size_t& done) const {
    if (!is_open()) return EBADF;
    return fs_->read_at(handle_, offset, data, size, done);
}

// A file that ends early is no error: the result is 0 with done below size, so callers must
// compare the two. With size 10 and 6 bytes left from offset 100, reads of 4, 2 and 0 bytes leave
// done at 6. After an error, done still counts the bytes that arrived before it.
int File::read_fully(std::int64_t offset, char* data, std::size_t size, std::size_t& done) const {
    done = 0;
    while (done < size) {
        std::size_t count = 0;
        const int error =
            read_at(offset + static_cast<std::int64_t>(done), data + done, size - done, count);
        if (error != 0) return error;
        if (count == 0) break;
        done += count;
    }
    return 0;
}

int File::write_at(std::int64_t offset, const char* data, std::size_t size,
                   std::size_t& done) const {
    if (!is_open()) return EBADF;
    return fs_->write_at(handle_, offset, data, size, done);
}

// On an error the part written so far stays in the file, and its length is not reported.
int File::write_fully(std::int64_t offset, const char* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        std::size_t count = 0;
        const int error =
            write_at(offset + static_cast<std::int64_t>(done), data + done, size - done, count);
        if (error != 0) return error;
        // Without this the loop would ask for the same bytes again and might not end.
        if (count == 0) return ENOSPC;
        done += count;
    }
    return 0;
}

int File::append_at_end(const char* data, std::size_t size, std::size_t& done) const {
    if (!is_open()) return EBADF;
    return fs_->append_at_end(handle_, data, size, done);
}

// size is left as it was when the status cannot be had.
int File::length(std::int64_t& size) const {
    FileStatus now;
    const int error = status(now);
    if (error == 0) size = now.size;
    return error;
}

// Goes through the range piece by piece, moving from forward by what each read yielded, so a short
// read skips nothing. A range of 2.5 MiB takes pieces of 1, 1 and 0.5 MiB when every read is full.
// An empty or reversed range gives 0 with found at -1.
int File::find_byte(std::int64_t from, std::int64_t to, unsigned char byte,
                    std::int64_t& found) const {
    found = -1;
    if (from >= to) return 0;
    // As large a piece as the range needs, up to 1 MiB, and not cleared: each byte is read into
    // it before it is looked at.
    const auto piece_size =
        static_cast<std::size_t>(std::min<std::int64_t>(to - from, std::int64_t{1} << 20));
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    // want is reckoned anew for each piece, so the last read stops at to and a match beyond the
    // range is not reported.
    while (from < to) {
        std::size_t done = 0;
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(to - from, static_cast<std::int64_t>(piece_size)));
        if (const int error = read_at(from, piece.get(), want, done); error != 0) return error;
        // The file ended before to: not an error, and found stays -1.
        if (done == 0) return 0;
        // Only the done bytes just read are searched; the rest of the piece is uninitialised or
        // left from an earlier read.
        if (const void* hit = std::memchr(piece.get(), byte, done)) {
            // from is still the file offset of the piece's first byte: with from at 1000 and the
            // match at index 24, found is 1024.
            found = from + (static_cast<const char*>(hit) - piece.get());
            return 0;
        }
        from += static_cast<std::int64_t>(done);
    }
    return 0;
}

int File::truncate(std::int64_t size) const {
    if (!is_open()) return EBADF;
    return fs_->truncate(handle_, size);
}

int File::sync() const {
    if (!is_open()) return EBADF;
    return fs_->sync(handle_);
}

void File::start_writeback(std::int64_t offset, std::int64_t length) const {
    if (is_open()) fs_->start_writeback(handle_, offset, length);
}

int File::status(FileStatus& status) const {
    if (!is_open()) return EBADF;
    return fs_->file_status(handle_, status);
}

int File::change_mode(unsigned mode) const {
    if (!is_open()) return EBADF;
    return fs_->change_mode(handle_, mode);
}

int File::change_owner(unsigned owner, unsigned group) const {
    if (!is_open()) return EBADF;
    return fs_->change_owner(handle_, owner, group);
}

int File::try_lock() const {
    if (!is_open()) return EBADF;
    return fs_->try_lock(handle_);
}

int File::take_lease(LeaseKind kind, std::chrono::milliseconds wait) const {
    if (!is_open()) return EBADF;
    return fs_->take_lease(handle_, kind, wait);
}

int File::lease_waited_on(LeaseKind kind, bool& waited) const {
    // Set before the handle is tested, so that waited has a value on EBADF too.
    waited = false;
    if (!is_open()) return EBADF;
    return fs_->lease_waited_on(handle_, kind, waited);
}

int File::open_again(FileAccess access, bool appending, File& opened) const {
    if (!is_open()) return EBADF;
    FileHandle handle = no_handle;
    if (const int error = fs_->open_again(handle_, access, appending, handle); error != 0) {
        return error;
    }
    // The new File owns its handle apart from this one, so each is closed on its own. Whatever
    // opened held before is closed by this assignment; on an error above it is left alone.
    opened = File(fs_, handle);
    return 0;
}

int File::give_back_lease() const {
    if (!is_open()) return EBADF;
    return fs_->give_back_lease(handle_);
}

// ---- Directory

Directory::Directory(Directory&& other) noexcept
    : fs_(other.fs_), handle_(std::exchange(other.handle_, no_handle)) {}

// As for File, the directory held before is closed first, and the test for self-assignment keeps
// that from closing the very handle being moved.
Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) fs_->close_directory(handle_);
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ != no_handle) fs_->close_directory(handle_);
}

// The File keeps the file system and its own handle, not the Directory, so it may outlive the
// Directory but not the file system. On an error, file is unchanged.
int Directory::open(const std::string& name, FileAccess access, OpenHow how, unsigned mode,
                    File& file) const {
    if (!is_open()) return EBADF;
    FileHandle handle = no_handle;
    const int error = fs_->open_at(handle_, name, access, how, mode, handle);
    if (error == 0) file = File(fs_, handle);
    return error;
}

// CreateNew makes the test for a free name and the creation one step, so two processes cannot both
// get the same file. Only EEXIST leads to another draw; any other error ends the loop at once, and
// after 100 taken names EEXIST is returned. name is set on success only.
int Directory::create_temporary(const std::string& prefix, unsigned mode, std::string& name,
                                File& file) const {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = random_name(prefix);
        error = open(candidate, FileAccess::ReadWrite, OpenHow::CreateNew, mode, file);
        if (error == 0) name = std::move(candidate);
    }
    return error;
}

// Besides entries, the resolver passes this_directory, which gives a second, independently closed
// handle on the same directory, and "..", which gives the parent.
int Directory::open_directory(const std::string& name, Directory& directory) const {
    if (!is_open()) return EBADF;
    FileHandle handle = no_handle;
    const int error = fs_->open_directory_at(handle_, name, handle);
    if (error == 0) directory = Directory(fs_, handle);
    return error;
}

int Directory::status(const std::string& name, FileStatus& status) const {
    if (!is_open()) return EBADF;
    return fs_->status_at(handle_, name, status);
}

int Directory::read_link(const std::string& name, std::string& target) const {
    if (!is_open()) return EBADF;
    return fs_->read_link_at(handle_, name, target);
}

int Directory::list(std::vector<std::string>& names) const {
    if (!is_open()) return EBADF;
    return fs_->list_at(handle_, names);
}

int Directory::rename(const std::string& from, const Directory& to,
                      const std::string& to_name) const {
    // The two handles go to one host call, so both must come from the same file system; a number
    // from another one would name something else there.
    if (!is_open() || !to.is_open() || to.fs_ != fs_) return EBADF;
    return fs_->rename_at(handle_, from, to.handle_, to_name);
}

int Directory::unlink(const std::string& name) const {
    if (!is_open()) return EBADF;
    return fs_->unlink_at(handle_, name);
}

int Directory::sync() const {
    if (!is_open()) return EBADF;
    return fs_->sync_directory_at(handle_);
}

int Directory::writable() const {
    if (!is_open()) return EBADF;
    return fs_->writable_at(handle_);
}

// ---- The resolver

// The directories walked so far, each with its path without links; the last is where the
// walk stands.
struct FileSystem::Walk {
    // Kept in step with paths: the same length, and neither empty while a walk goes on, since
    // here() and here_path() read the last element. Keeping them open lets ".." go back without a
    // lookup.
    std::vector<Directory> directories;
    std::vector<std::string> paths;
    std::vector<std::string> pending;  // components still to walk, the next one last
    // Counts over the whole walk. start_walk does not reset it, so a ring of absolute links ends
    // with ELOOP as well.
    int hops = 0;
    std::vector<PassedOn>* passed = nullptr;  // where the walk notes what it passes, if asked

    // Notes the directory the walk stands in now.
    void note_here() {
        if (passed == nullptr) return;
        PassedOn step{here_path(), {}};
        // A directory whose status cannot be read is left out of the notes; the walk itself goes
        // on.
        if (here().status(this_directory, step.status) == 0) passed->push_back(std::move(step));
    }

    const Directory& here() const { return directories.back(); }
    const std::string& here_path() const { return paths.back(); }
    // Added in reverse, because the next component is taken from the back: with z still pending,
    // "a/b/c" gives z, c, b, a, and a comes next.
    void push_components(const std::string& path) {
        const std::vector<std::string> parts = components_of(path);
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    // One directory up: back along the walk, or above where it started when it started in a
    // directory of its caller's. The root's ".." is the root. 0 or the host's errno value.
    int up() {
        // Returns to the handle the walk came through instead of asking for "..", so a directory
        // moved in the meantime does not change where the walk goes.
        if (directories.size() > 1) {
            directories.pop_back();
            paths.pop_back();
            return 0;
        }
        // start_walk keeps "/" as it is and adds "/" to any other root, so both spellings of a
        // root are tested.
        if (root_of(here_path()) == here_path() || here_path() == root_of(here_path()) + "/") {
            return 0;
        }
        // Reached when the walk began below a root: in the working directory, a pinned directory
        // or the start of locate_from. The parent takes the single element's place, so the two
        // lists stay in step. Its path is worked out from the text, which is right only because
        // the paths kept here have no links in them.
        Directory parent;
        if (const int error = here().open_directory("..", parent); error != 0) return error;
        directories.back() = std::move(parent);
        paths.back() = parent_of(paths.back());
        note_here();
        return 0;
    }
    // Takes over the open directory. note_here comes last, as it reads both the new path and the
    // new handle.
    void down(Directory next, const std::string& name) {
        paths.push_back(join_path(here_path(), name));
        directories.push_back(std::move(next));
        note_here();
    }
};

namespace {

// Whether path is pinned or lies below pinned.
bool at_or_below(const std::string& path, const std::string& pinned) {
    // A path shorter than pinned fails here too, because compare then sees only the characters
    // there are.
    if (path.compare(0, pinned.size(), pinned) != 0) return false;
    // The match must end at a component: "/srv/data" holds "/srv/data/x" but not "/srv/database",
    // whose character at index 9 is 'b'. A pinned path that ends in "/", such as the root, already
    // includes the separator.
    return path.size() == pinned.size() || pinned.back() == '/' || path[pinned.size()] == '/';
}

}  // namespace

FileSystem::~FileSystem() {
    // The pins are destroyed after this body, when the derived class is gone and close_directory
    // has no implementation left to call. Abandoning them makes their destructors do nothing, so a
    // derived class that wants them closed has to call unpin_directories in its own destructor.
    for (auto& pin : pins_) pin.second.abandon();
}

void FileSystem::unpin_directories() noexcept {
    pins_.clear();
}

// Takes ownership of directory. Pinning the same path again closes the earlier directory and puts
// the new one in its place; paths are compared as text, so another spelling makes a second pin.
void FileSystem::pin_directory(const std::string& path, Directory directory) {
    for (auto& pin : pins_) {
        if (pin.first == path) {
            pin.second = std::move(directory);
            return;
        }
    }
    pins_.emplace_back(path, std::move(directory));
}

// Clears where the walk stands but leaves pending, hops and passed alone, because follow_link
// calls this in mid-walk. For "/a/l/c" with l leading to "/x/y", c is still pending and the list
// becomes c, y, x.
int FileSystem::start_walk(const std::string& path, Walk& walk) {
    walk.directories.clear();
    walk.paths.clear();
    // The root of an absolute path, or the working directory.
    const std::string root = root_of(path);
    std::string start_path;
    if (root.empty()) {
        // Only the name is lost here: the working directory is opened as "." below in either case,
        // and the paths of the result then begin at ".".
        if (current_directory(start_path) != 0) start_path = ".";
    } else {
        start_path = root == "/" ? root : root + "/";
    }
    // A pinned directory that holds the path: the walk goes on from it, the longest one first.
    const std::pair<std::string, Directory>* pin = nullptr;
    // Relative paths use no pin. Of "/srv" and "/srv/data", a walk of "/srv/data/x" takes the
    // longer, leaving only x to look up. The match is on the text before any ".." is worked out; a
    // ".." right after the pin is dealt with by up().
    for (const auto& candidate : pins_) {
        if (!root.empty() && at_or_below(path, candidate.first) &&
            (pin == nullptr || candidate.first.size() > pin->first.size())) {
            pin = &candidate;
        }
    }
    if (pin != nullptr) {
        Directory start;
        // The walk gets a handle of its own, since it may move it into a Location or close it,
        // while the pin must stay open for later walks.
        if (const int error = pin->second.open_directory(this_directory, start); error != 0) {
            return error;
        }
        walk.directories.push_back(std::move(start));
        walk.paths.push_back(pin->first);
        walk.push_components(path.substr(pin->first.size()));
        walk.note_here();
        return 0;
    }
    FileHandle handle = no_handle;
    if (const int error = open_root(root.empty() ? "." : start_path, handle); error != 0) {
        return error;
    }
    walk.directories.push_back(Directory(this, handle));
    walk.paths.push_back(start_path);
    walk.push_components(path);
    walk.note_here();
    return 0;
}

// Replaces a link by its target in the walk; walk_to_end then carries on with the new components.
// Only links met as the last pending component go into location.links, while passed, when asked
// for, receives the others as well.
int FileSystem::follow_link(const std::string& name, const FileStatus& link, bool at_end,
                            Walk& walk, Location& location) {
    // Counted before the link is read: with the limit at 40, the 40th link is still followed and
    // the 41st gives ELOOP.
    if (++walk.hops > max_link_hops) return ELOOP;
    std::string target;
    if (const int error = walk.here().read_link(name, target); error != 0) return error;
    // An empty target would add no components, and the link would silently stand for the directory
    // it lies in.
    if (target.empty()) return EINVAL;
    // Both notes must be made before start_walk, which clears the path that the link's own path is
    // built from.
    if (at_end) location.links.push_back({join_path(walk.here_path(), name), link});
    if (walk.passed != nullptr) walk.passed->push_back({join_path(walk.here_path(), name), link});
    // The target takes the link's place among the components still to walk.
    if (!root_of(target).empty()) return start_walk(target, walk);
    walk.push_components(target);
    return 0;
}

int FileSystem::locate(const std::string& path, bool follow_last, Location& location) {
    Walk walk;
    if (const int error = start_walk(path, walk); error != 0) return error;
    return walk_to_end(walk, follow_last, location);
}

// start is opened anew so that the caller's directory stays open and its own. start_path is not
// looked up; it is only the text the resulting paths are built on, so it has to match start.
int FileSystem::locate_from(const Directory& start, const std::string& start_path,
                            const std::string& relative, bool follow_last, Location& location) {
    Walk walk;
    Directory here;
    if (const int error = start.open_directory(this_directory, here); error != 0) return error;
    walk.directories.push_back(std::move(here));
    walk.paths.push_back(start_path);
    walk.push_components(relative);
    return walk_to_end(walk, follow_last, location);
}

// Takes one component at a time until the last one is found or none are left. The directory is
// moved out of the walk into location, so the walk cannot be used afterwards.
int FileSystem::walk_to_end(Walk& walk, bool follow_last, Location& location) {
    location.links.clear();
    while (!walk.pending.empty()) {
        const std::string name = std::move(walk.pending.back());
        walk.pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (const int error = walk.up(); error != 0) return error;
            continue;
        }
        FileStatus entry;
        if (walk.pending.empty()) {
            // The entry itself: a link there is followed only when asked.
            const int error = follow_last ? walk.here().status(name, entry) : ENOENT;
            if (error != 0 && error != ENOENT) return error;
            // ENOENT stands here both for a missing entry and for one not looked at because
            // follow_last is false. Either way the location is good, so callers can create the
            // entry, and those that need it to exist learn of its absence from their next call. A
            // link to a missing file thus ends at the name of that file, with the link kept in
            // links.
            if (error != 0 || entry.kind != FileKind::SymbolicLink) {
                location.path = join_path(walk.here_path(), name);
                location.directory = std::move(walk.directories.back());
                location.name = name;
                return 0;
            }
            // The target's last component becomes the last pending one and comes through here
            // again, which is how a chain of links is followed to its end.
            if (const int followed = follow_link(name, entry, true, walk, location)) {
                return followed;
            }
            continue;
        }
        Directory next;
        // The directory is opened straight away and examined only if that fails, so no other entry
        // can slip in between a test and the open.
        const int error = walk.here().open_directory(name, next);
        if (error == 0) {
            walk.down(std::move(next), name);
            continue;
        }
        // The errors with which hosts refuse to open a link as a directory; FreeBSD, for one, uses
        // EMLINK. Any other, such as ENOENT or EACCES, ends the walk.
        if (error != ELOOP && error != ENOTDIR && error != EMLINK) return error;
        // Not a link after all, for instance a regular file in the middle of the path: EMLINK
        // would mislead the caller here and becomes ENOTDIR.
        if (walk.here().status(name, entry) != 0 || entry.kind != FileKind::SymbolicLink) {
            return error == ELOOP ? ELOOP : ENOTDIR;
        }
        if (const int followed = follow_link(name, entry, false, walk, location)) return followed;
    }
    // The path ends at a directory of the walk: a root, or a name followed by "..".
    location.path = walk.here_path();
    location.directory = std::move(walk.directories.back());
    // Tells callers that the directory itself is meant and is already open. "/a/b/.." ends here
    // with the path "/a", as does "/a/."; "/a/" does not, since the empty last component is
    // dropped and a is the entry.
    location.name = this_directory;
    return 0;
}

// locate has followed the links at the end, so the last open meets a real directory, or fails if
// the entry is missing or has since become a link.
int FileSystem::open_directory(const std::string& path, Directory& directory) {
    Location location;
    if (const int error = locate(path, true, location); error != 0) return error;
    if (location.name == this_directory) {
        directory = std::move(location.directory);
        return 0;
    }
    return location.directory.open_directory(location.name, directory);
}

int FileSystem::open_directory_passing(const std::string& path, Directory& directory,
                                       std::vector<PassedOn>& passed) {
    passed.clear();
    Walk walk;
    // Set before start_walk, which notes the directory the walk begins in.
    walk.passed = &passed;
    Location location;
    int error = start_walk(path, walk);
    if (error == 0) error = walk_to_end(walk, true, location);
    if (error != 0) return error;
    if (location.name == this_directory) {
        directory = std::move(location.directory);
        return 0;
    }
    error = location.directory.open_directory(location.name, directory);
    // The last directory is opened here and not by the walk, so it has to be noted here; in the
    // branch above the walk has noted it already. After an error, passed keeps what was noted up
    // to that point.
    PassedOn last{location.path, {}};
    if (error == 0 && directory.status(this_directory, last.status) == 0) {
        passed.push_back(std::move(last));
    }
    return error;
}

int FileSystem::status(const std::string& path, bool follow, FileStatus& status) {
    Location location;
    if (const int error = locate(path, follow, location); error != 0) return error;
    return location.directory.status(location.name, status);
}

int FileSystem::open(const std::string& path, FileAccess access, File& file) {
    Location location;
    if (const int error = locate(path, true, location); error != 0) return error;
    // The mode of 0 has no use with Existing, which creates nothing.
    return location.directory.open(location.name, access, OpenHow::Existing, 0, file);
}

int FileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                               unsigned mode, File& file) {
    Location location;
    // Only the last component is left unfollowed, so that the open itself can refuse a link there;
    // links earlier in the path are followed as usual.
    if (const int error = locate(path, false, location); error != 0) return error;
    return location.directory.open(location.name, access,
                                   create ? OpenHow::Create : OpenHow::Existing, mode, file);
}

int FileSystem::create_new(const std::string& path, unsigned mode) {
    Location location;
    if (const int error = locate(path, false, location); error != 0) return error;
    File file;
    const int error =
        location.directory.open(location.name, FileAccess::Write, OpenHow::CreateNew, mode, file);
    // Closed by hand because the destructor would drop an error. If the close fails, the new file
    // is nevertheless there.
    return error != 0 ? error : file.close();
}

int FileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
    Directory directory;
    if (const int error = open_directory(path, directory); error != 0) return error;
    return directory.list(names);
}

int FileSystem::directory_writable(const std::string& path) {
    Directory directory;
    if (const int error = open_directory(path, directory); error != 0) return error;
    return directory.writable();
}

int FileSystem::sync_directory(const std::string& path) {
    Directory directory;
    if (const int error = open_directory(path, directory); error != 0) return error;
    return directory.sync();
}

// Neither end is followed: a link at from is itself renamed, and a link at to is replaced while
// its target stays as it is.
int FileSystem::rename(const std::string& from, const std::string& to) {
    Location source, target;
    if (const int error = locate(from, false, source); error != 0) return error;
    if (const int error = locate(to, false, target); error != 0) return error;
    return source.directory.rename(source.name, target.directory, target.name);
}

int FileSystem::unlink(const std::string& path) {
    Location location;
    // Not followed at the end, so that a link is removed and not the file it leads to.
    if (const int error = locate(path, false, location); error != 0) return error;
    return location.directory.unlink(location.name);
}

int FileSystem::read_link(const std::string& path, std::string& target) {
    Location location;
    // With the last link followed, the location would be that of its target, and there would be no
    // link left to read.
    if (const int error = locate(path, false, location); error != 0) return error;
    return location.directory.read_link(location.name, target);
}

int FileSystem::real_path(const std::string& path, std::string& resolved) {
    Location location;
    if (const int error = locate(path, true, location); error != 0) return error;
    FileStatus status;
    // locate succeeds for a missing last entry too, so its existence is checked here. resolved is
    // changed only on success.
    if (const int error = location.directory.status(location.name, status); error != 0) {
        return error;
    }
    resolved = location.path;
    return 0;
}

}  // namespace quendril
