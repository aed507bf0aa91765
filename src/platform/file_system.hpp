#pragma once
// The host file layer: the one place where the program asks the operating system for files.
// The host hands out open files (File) and open directories (Directory); every name a call
// takes is one entry of a directory, never followed when it is a symbolic link: links are
// followed by the one resolver below, component by component, so that a path is looked up
// once and what was found is what is used. Every call reports success as 0 and failure as the
// host's errno value; nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quendril {

// A host's number for an open file or directory; only File and Directory hold them.
using FileHandle = int;
inline constexpr FileHandle no_handle = -1;

enum class FileKind { Regular, Directory, CharacterDevice, SymbolicLink, Other };

enum class FileAccess { Read, Write, ReadWrite };

// What a lease of a file keeps out while it is held.
enum class LeaseKind {
    // Writers: granted while nobody has the file open for writing (the holder's own opens
    // too); another open for writing waits. Readers come and go, a viewer (tail -f) included.
    Read,
    // Everyone: granted while nobody else has the file open at all; any other open waits.
    Write,
};

// What an open does when the entry is missing, or there.
enum class OpenHow {
    Existing,   // the entry must be there
    Create,     // made with the mode given when missing
    CreateNew,  // made with the mode given; EEXIST when anything has the name, a link included
};

struct FileStatus {
    FileKind kind = FileKind::Other;
    unsigned mode = 0;  // permission bits (07777)
    unsigned owner = 0;
    unsigned group = 0;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 1;  // the names the file has (hard links)
};

inline bool same_file(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Any permission bit that allows writing; a file with none of them counts as read-only.
inline constexpr unsigned any_write_bit = 0222;

// The name that stands for a directory itself among its entries.
inline constexpr const char* this_directory = ".";

class FileSystem;
class Directory;

// An open file. Move-only; closes itself when destroyed (close() reports a failure instead).
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return handle_ != no_handle; }

    // One read of up to size bytes at offset; done receives the count (0 at the end).
    [[nodiscard]] int read_at(std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) const;
    // Reads until size bytes came or the file ended; done receives the count.
    [[nodiscard]] int read_fully(std::int64_t offset, char* data, std::size_t size,
                                 std::size_t& done) const;
    // One write of up to size bytes at offset; done receives the count written.
    [[nodiscard]] int write_at(std::int64_t offset, const char* data, std::size_t size,
                               std::size_t& done) const;
    // Writes all of size bytes; a write that makes no progress counts as a full disk (ENOSPC).
    [[nodiscard]] int write_fully(std::int64_t offset, const char* data, std::size_t size) const;
    // One write of up to size bytes at the end the file has at that moment, after whatever
    // other processes appended (O_APPEND); done receives the count. The file appends from then
    // on, whatever offset a later write_at names.
    [[nodiscard]] int append_at_end(const char* data, std::size_t size, std::size_t& done) const;
    // The length as the file system has it now, not as this host last saw it: a file that a
    // process on the other side of a FUSE or network mount appended to is measured afresh.
    [[nodiscard]] int length(std::int64_t& size) const;
    // The offset of the first byte equal to `byte` in [from, to) of the file, or -1 in found;
    // read in large pieces. (A mapping of the file would spare the copy, but a file cut short
    // by another program while mapped would end the process.)
    [[nodiscard]] int find_byte(std::int64_t from, std::int64_t to, unsigned char byte,
                                std::int64_t& found) const;
    [[nodiscard]] int truncate(std::int64_t size) const;
    // Makes the file's data and size durable.
    [[nodiscard]] int sync() const;
    // Asks the host to start writing a range of the file to the disk without waiting, so that
    // a later sync has less to wait for; a hint only, which a host may ignore.
    void start_writeback(std::int64_t offset, std::int64_t length) const;
    [[nodiscard]] int status(FileStatus& status) const;
    [[nodiscard]] int change_mode(unsigned mode) const;
    [[nodiscard]] int change_owner(unsigned owner, unsigned group) const;
    // Takes the exclusive lock of the file if nobody holds it: 0, or EWOULDBLOCK while another
    // open of the file, in this process or another, holds it. The lock ends with the close and
    // with the process, however it ends.
    [[nodiscard]] int try_lock() const;
    // Takes a lease of the file (see LeaseKind): while it is held, the opens it keeps out wait
    // until it is given back. Tries until `wait` has passed: 0; EBUSY when the file stayed
    // open elsewhere all that time as the kind forbids; another error (EACCES without the
    // right to it, EOPNOTSUPP on a file system where not every open of the file meets a lease,
    // ENOSYS) where no lease can be had at all. Windows has the half of either kind that its
    // sharing gives: while it is held nobody else may write the file, readers may come, and
    // opens for writing are refused instead of waiting.
    [[nodiscard]] int take_lease(LeaseKind kind, std::chrono::milliseconds wait) const;
    // waited receives whether an open of the file by someone else waits on the lease of that
    // kind held (or made the host take it back).
    [[nodiscard]] int lease_waited_on(LeaseKind kind, bool& waited) const;
    // Gives the lease back: an open that waited on it goes on.
    [[nodiscard]] int give_back_lease() const;
    // Opens the same file once more wherever its name went, with its own access; with
    // appending, each write goes to the end the file has at that moment, on the file system's
    // own reckoning (also where this host's view of the end lags, as on FUSE). ENOSYS where
    // the host cannot.
    [[nodiscard]] int open_again(FileAccess access, bool appending, File& opened) const;
    // Closes now; 0 or the host error. The file is closed afterwards whatever the outcome.
    [[nodiscard]] int close();

  private:
    friend class FileSystem;
    friend class Directory;
    File(FileSystem* fs, FileHandle handle) : fs_(fs), handle_(handle) {}

    FileSystem* fs_ = nullptr;
    FileHandle handle_ = no_handle;
};

// An open directory: every name given to it is one of its own entries (no separator), taken
// as it is, a symbolic link never followed. Move-only; closes itself when destroyed.
class Directory {
  public:
    Directory() = default;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    bool is_open() const { return handle_ != no_handle; }
    FileSystem& file_system() const { return *fs_; }
    // Forgets the handle without closing it.
    void abandon() noexcept { handle_ = no_handle; }

    // Opens the entry name as a file with the access asked, no locks, never as a controlling
    // terminal; a FIFO or device does not block the open. ELOOP when it is a symbolic link.
    [[nodiscard]] int open(const std::string& name, FileAccess access, OpenHow how, unsigned mode,
                           File& file) const;
    // Creates and opens for reading and writing a new file with a unique name made of prefix
    // and 8 random characters of A-Z, a-z and 0-9 (temporary_name_of tells such a name); name
    // receives it.
    [[nodiscard]] int create_temporary(const std::string& prefix, unsigned mode, std::string& name,
                                       File& file) const;
    // Opens the entry name as a directory; ELOOP or ENOTDIR when it is a symbolic link.
    [[nodiscard]] int open_directory(const std::string& name, Directory& directory) const;
    // The status of the entry itself (a link's own, not its target's); this_directory for the
    // directory.
    [[nodiscard]] int status(const std::string& name, FileStatus& status) const;
    // The target a symbolic link holds, as written in the link.
    [[nodiscard]] int read_link(const std::string& name, std::string& target) const;
    // The names in the directory in the order the host yields them, "." and ".." left out.
    [[nodiscard]] int list(std::vector<std::string>& names) const;
    // Replaces the entry to_name of to by the entry from of this directory, in one step.
    [[nodiscard]] int rename(const std::string& from, const Directory& to,
                             const std::string& to_name) const;
    [[nodiscard]] int unlink(const std::string& name) const;
    // Makes the entries (a rename, a creation, a removal) durable.
    [[nodiscard]] int sync() const;
    // 0 when the process may add and remove entries.
    [[nodiscard]] int writable() const;

  private:
    friend class FileSystem;
    Directory(FileSystem* fs, FileHandle handle) : fs_(fs), handle_(handle) {}

    FileSystem* fs_ = nullptr;
    FileHandle handle_ = no_handle;
};

// A symbolic link met on the way to a file, and the status of the link itself.
struct LinkHop {
    std::string path;  // the link's own path, without links
    FileStatus link;
};

// Where a path leads: an open directory, the name of the entry in it, and the path of that
// entry without links, "." or "..". For a path that names a root, name is this_directory.
struct Location {
    Directory directory;
    std::string name;
    std::string path;
    // Each link followed to reach the entry, in order, and whether the last of them led to a
    // missing entry (for a path whose links were followed).
    std::vector<LinkHop> links;
};

// One thing a walk passed on its way: a directory it entered (the first one is where it
// started) or a symbolic link it followed; path is its path without links.
struct PassedOn {
    std::string path;
    FileStatus status;
};

// How far the resolver follows symbolic links before it gives up with ELOOP.
inline constexpr int max_link_hops = 40;

// The host's files. The virtual calls are what a host implements, on its own numbers for open
// files and directories; code outside src/platform uses File and Directory, and the resolver.
class FileSystem {
  public:
    // A directory still pinned is let go without its close, which is a derived class's call.
    virtual ~FileSystem();

    // The working directory, as the host gives it (without links).
    [[nodiscard]] virtual int current_directory(std::string& path) = 0;

    // The resolver: opens the directory a path names, following every symbolic link on the
    // way (at most max_link_hops of them), one component at a time. A relative path starts at
    // the working directory.
    [[nodiscard]] int open_directory(const std::string& path, Directory& directory);
    // The directory that holds the entry a path names, and the entry's name; with follow_last,
    // a link at the end is followed too, and so is the link it leads to, and so on (the hops
    // are kept in links). ENOENT when the directory part is missing.
    [[nodiscard]] int locate(const std::string& path, bool follow_last, Location& location);
    // The same for a path relative to a directory held open (whose own path, without links,
    // is start_path): nothing above it is looked up again, unless a link leads there.
    [[nodiscard]] int locate_from(const Directory& start, const std::string& start_path,
                                  const std::string& relative, bool follow_last,
                                  Location& location);

    // open_directory, and passed receives every directory the walk entered and every link it
    // followed, in order.
    [[nodiscard]] int open_directory_passing(const std::string& path, Directory& directory,
                                             std::vector<PassedOn>& passed);

    // From now on a walk of a path at or below `path` (absolute, without links) starts from
    // `directory` as it was when it was opened: a directory put in the place of one of its
    // components since, or a link there, leads nowhere else.
    void pin_directory(const std::string& path, Directory directory);
    // Closes every pinned directory: walks start from the root again.
    void unpin_directories() noexcept;

    // The calls of Directory and File on a path, through locate: the entry a path names, links
    // followed on the way and, where follow is asked (status, open), at its end too.
    [[nodiscard]] int status(const std::string& path, bool follow, FileStatus& status);
    [[nodiscard]] int open(const std::string& path, FileAccess access, File& file);
    // Opens a file of the program's own (a lock file, a record) never through a symbolic link
    // at its last component (ELOOP); with create, a missing file is made with mode first.
    [[nodiscard]] int open_no_follow(const std::string& path, FileAccess access, bool create,
                                     unsigned mode, File& file);
    // Creates a new empty file (EEXIST when anything has the name) and closes it again.
    [[nodiscard]] int create_new(const std::string& path, unsigned mode);
    [[nodiscard]] int list_directory(const std::string& path, std::vector<std::string>& names);
    [[nodiscard]] int directory_writable(const std::string& path);
    [[nodiscard]] int sync_directory(const std::string& path);
    [[nodiscard]] int rename(const std::string& from, const std::string& to);
    [[nodiscard]] int unlink(const std::string& path);
    [[nodiscard]] int read_link(const std::string& path, std::string& target);
    // The path without symbolic links, "." or ".."; the file must exist.
    [[nodiscard]] int real_path(const std::string& path, std::string& resolved);

  protected:
    friend class File;
    friend class Directory;
    friend class ForwardingFileSystem;

    // A directory by its own path: an absolute one ("/", "C:/BBS"), followed by the host as it
    // is, or "." for the working directory. The resolver starts from here.
    [[nodiscard]] virtual int open_root(const std::string& path, FileHandle& directory) = 0;
    // The entry name of directory opened as a directory, never through a link at name.
    [[nodiscard]] virtual int open_directory_at(FileHandle directory, const std::string& name,
                                                FileHandle& opened) = 0;
    [[nodiscard]] virtual int open_at(FileHandle directory, const std::string& name,
                                      FileAccess access, OpenHow how, unsigned mode,
                                      FileHandle& file) = 0;
    [[nodiscard]] virtual int status_at(FileHandle directory, const std::string& name,
                                        FileStatus& status) = 0;
    [[nodiscard]] virtual int read_link_at(FileHandle directory, const std::string& name,
                                           std::string& target) = 0;
    [[nodiscard]] virtual int list_at(FileHandle directory, std::vector<std::string>& names) = 0;
    [[nodiscard]] virtual int rename_at(FileHandle from_directory, const std::string& from,
                                        FileHandle to_directory, const std::string& to) = 0;
    [[nodiscard]] virtual int unlink_at(FileHandle directory, const std::string& name) = 0;
    [[nodiscard]] virtual int sync_directory_at(FileHandle directory) = 0;
    [[nodiscard]] virtual int writable_at(FileHandle directory) = 0;
    virtual void close_directory(FileHandle directory) = 0;

    [[nodiscard]] virtual int read_at(FileHandle file, std::int64_t offset, char* data,
                                      std::size_t size, std::size_t& done) = 0;
    [[nodiscard]] virtual int write_at(FileHandle file, std::int64_t offset, const char* data,
                                       std::size_t size, std::size_t& done) = 0;
    [[nodiscard]] virtual int append_at_end(FileHandle file, const char* data, std::size_t size,
                                            std::size_t& done) = 0;
    [[nodiscard]] virtual int truncate(FileHandle file, std::int64_t size) = 0;
    [[nodiscard]] virtual int sync(FileHandle file) = 0;
    virtual void start_writeback(FileHandle file, std::int64_t offset, std::int64_t length) = 0;
    [[nodiscard]] virtual int file_status(FileHandle file, FileStatus& status) = 0;
    [[nodiscard]] virtual int change_mode(FileHandle file, unsigned mode) = 0;
    [[nodiscard]] virtual int change_owner(FileHandle file, unsigned owner, unsigned group) = 0;
    [[nodiscard]] virtual int try_lock(FileHandle file) = 0;
    [[nodiscard]] virtual int take_lease(FileHandle file, LeaseKind kind,
                                         std::chrono::milliseconds wait) = 0;
    [[nodiscard]] virtual int lease_waited_on(FileHandle file, LeaseKind kind, bool& waited) = 0;
    [[nodiscard]] virtual int give_back_lease(FileHandle file) = 0;
    [[nodiscard]] virtual int open_again(FileHandle file, FileAccess access, bool appending,
                                         FileHandle& opened) = 0;
    [[nodiscard]] virtual int close(FileHandle file) = 0;

  private:
    // The resolver's steps: a walk started again at the root of path (or the working
    // directory), and a link met on the walk followed.
    struct Walk;
    int start_walk(const std::string& path, Walk& walk);
    int follow_link(const std::string& name, const FileStatus& link, bool at_end, Walk& walk,
                    Location& location);
    int walk_to_end(Walk& walk, bool follow_last, Location& location);

    std::vector<std::pair<std::string, Directory>> pins_;
};

// Whether name is one that create_temporary makes from prefix.
bool temporary_name_of(const std::string& name, const std::string& prefix);

// The process's one real file system.
FileSystem& host_file_system();

}  // namespace quendril
