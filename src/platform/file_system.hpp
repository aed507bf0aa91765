#pragma once
// The host file layer: the one place where the program asks the operating system for files.
// Every call reports success as 0 and failure as the host's errno value; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quendril {

using FileHandle = int;

enum class FileKind { Regular, Directory, CharacterDevice, SymbolicLink, Other };

enum class FileAccess { Read, Write, ReadWrite };

struct FileStatus {
    FileKind kind = FileKind::Other;
    unsigned mode = 0;  // permission bits (07777)
    unsigned owner = 0;
    unsigned group = 0;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Any permission bit that allows writing; a file with none of them counts as read-only.
inline constexpr unsigned any_write_bit = 0222;

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens an existing file with the access asked, no locks, never as a controlling terminal;
    // a FIFO or device does not block the open.
    [[nodiscard]] virtual int open(const std::string& path, FileAccess access,
                                   FileHandle& handle) = 0;
    // Creates a new empty file (fails with EEXIST when one is there) and closes it again.
    [[nodiscard]] virtual int create_new(const std::string& path, unsigned mode) = 0;
    // Creates and opens for reading and writing a new file with a unique name made of prefix
    // and 8 random characters of A-Z, a-z and 0-9 (temporary_name_of tells such a name) in
    // directory; path receives its full name. Never through a symbolic link (O_EXCL).
    [[nodiscard]] virtual int create_temporary(const std::string& directory,
                                               const std::string& prefix, unsigned mode,
                                               std::string& path, FileHandle& handle) = 0;
    // Opens a file of the program's own (a lock file, a record) with the access asked, never
    // through a symbolic link at its last component (ELOOP) nor as a controlling terminal; with
    // create, a missing file is made with mode first. A FIFO or device does not block the open.
    [[nodiscard]] virtual int open_no_follow(const std::string& path, FileAccess access,
                                             bool create, unsigned mode, FileHandle& handle) = 0;
    [[nodiscard]] virtual int close(FileHandle handle) = 0;

    // One read of up to size bytes at offset; done receives the count (0 at the end).
    [[nodiscard]] virtual int read_at(FileHandle handle, std::int64_t offset, char* data,
                                      std::size_t size, std::size_t& done) = 0;
    // One write of up to size bytes at offset; done receives the count written.
    [[nodiscard]] virtual int write_at(FileHandle handle, std::int64_t offset, const char* data,
                                       std::size_t size, std::size_t& done) = 0;
    // One write of up to size bytes at the end the file has at that moment, after whatever
    // other processes appended (O_APPEND); done receives the count. The handle appends from
    // then on, whatever offset a later write_at names.
    [[nodiscard]] virtual int append_at_end(FileHandle handle, const char* data, std::size_t size,
                                            std::size_t& done) = 0;
    [[nodiscard]] virtual int length(FileHandle handle, std::int64_t& size) = 0;
    // The offset of the first byte equal to `byte` in [from, to) of the file, or -1 in found;
    // read with read_at in large pieces. (A mapping of the file would spare the copy, but a
    // file cut short by another program while mapped would end the process.)
    [[nodiscard]] int find_byte(FileHandle handle, std::int64_t from, std::int64_t to,
                                unsigned char byte, std::int64_t& found);
    [[nodiscard]] virtual int truncate(FileHandle handle, std::int64_t size) = 0;
    // Makes the file's data and size durable.
    [[nodiscard]] virtual int sync(FileHandle handle) = 0;
    // Asks the host to start writing a range of the file to the disk without waiting, so that a
    // later sync has less to wait for; a hint only, which a host may ignore.
    virtual void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) = 0;
    // Makes the entries of a directory (a rename, a creation) durable.
    [[nodiscard]] virtual int sync_directory(const std::string& path) = 0;

    [[nodiscard]] virtual int status(const std::string& path, bool follow_links,
                                     FileStatus& status) = 0;
    [[nodiscard]] virtual int handle_status(FileHandle handle, FileStatus& status) = 0;
    // The names in a directory in the order the host yields them, "." and ".." left out.
    [[nodiscard]] virtual int list_directory(const std::string& path,
                                             std::vector<std::string>& names) = 0;
    // 0 when the process may add and remove entries in the directory.
    [[nodiscard]] virtual int directory_writable(const std::string& path) = 0;

    // Replaces `to` by `from` in one step.
    [[nodiscard]] virtual int rename(const std::string& from, const std::string& to) = 0;
    [[nodiscard]] virtual int unlink(const std::string& path) = 0;
    [[nodiscard]] virtual int change_mode(FileHandle handle, unsigned mode) = 0;
    [[nodiscard]] virtual int change_owner(FileHandle handle, unsigned owner, unsigned group) = 0;

    // Takes the exclusive lock of the file open on handle if nobody holds it: 0, or
    // EWOULDBLOCK while another open of the file, in this process or another, holds it. The
    // lock ends with the handle's close and with the process, however it ends.
    [[nodiscard]] virtual int try_lock(FileHandle handle) = 0;
    // The user the process acts for, as FileStatus::owner gives owners; 0 is the superuser.
    virtual unsigned user_id() = 0;
    // This process as "pid@host": what a lock file says about the one holding it.
    virtual std::string process_tag() = 0;

    // The target a symbolic link holds, as written in the link.
    [[nodiscard]] virtual int read_link(const std::string& path, std::string& target) = 0;
    // The absolute name without symbolic links, "." or ".."; the file must exist.
    [[nodiscard]] virtual int real_path(const std::string& path, std::string& resolved) = 0;
    [[nodiscard]] virtual int current_directory(std::string& path) = 0;
};

// Whether name is one that create_temporary makes from prefix.
bool temporary_name_of(const std::string& name, const std::string& prefix);

// The process's one real file system.
FileSystem& host_file_system();

}  // namespace quendril
