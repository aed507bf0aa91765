/*
 * Supplies the host's primitives beneath the path-based calls of FileSystem. Apart from
 * current_directory they are protected, so users come in through the base class. A walk starts
 * with open_root, goes down with open_directory_at and ends in a call on one entry; open_at then
 * yields the file handle that the reading, writing and locking calls take. Directory handles end
 * in close_directory, file handles in close.
 */
#pragma once
// The real host file system: one declaration for every host, each host's sources defining its
// calls (file_system.cpp for POSIX hosts, the windows/file_system*.cpp sources for Windows).

#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace quendril {

// Being final, it cannot be derived from; to change single calls, wrap it in a
// ForwardingFileSystem.
class HostFileSystem final : public FileSystem {
  public:
    [[nodiscard]] int current_directory(std::string& path) override;

  protected:
    [[nodiscard]] int open_root(const std::string& path, FileHandle& directory) override;
    // Enters one component: reaching A/SUB takes two calls, the second on the handle that the
    // first one opened.
    [[nodiscard]] int open_directory_at(FileHandle directory, const std::string& name,
                                        FileHandle& opened) override;
    [[nodiscard]] int open_at(FileHandle directory, const std::string& name, FileAccess access,
                              OpenHow how, unsigned mode, FileHandle& file) override;
    [[nodiscard]] int status_at(FileHandle directory, const std::string& name,
                                FileStatus& status) override;
    [[nodiscard]] int read_link_at(FileHandle directory, const std::string& name,
                                   std::string& target) override;
    [[nodiscard]] int list_at(FileHandle directory, std::vector<std::string>& names) override;
    // An existing entry named to is replaced: renaming NEW over OLD leaves OLD with NEW's bytes
    // and NEW gone.
    [[nodiscard]] int rename_at(FileHandle from_directory, const std::string& from,
                                FileHandle to_directory, const std::string& to) override;
    [[nodiscard]] int unlink_at(FileHandle directory, const std::string& name) override;
    [[nodiscard]] int sync_directory_at(FileHandle directory) override;
    [[nodiscard]] int writable_at(FileHandle directory) override;
    void close_directory(FileHandle directory) override;

    [[nodiscard]] int read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) override;
    // Writing past the end leaves zero bytes in the gap: "xyz" at offset 3 of an empty file makes
    // its length 6.
    [[nodiscard]] int write_at(FileHandle file, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) override;
    [[nodiscard]] int append_at_end(FileHandle file, const char* data, std::size_t size,
                                    std::size_t& done) override;
    // Bytes below size stay as they are, so cutting that 6-byte file to 4 leaves three zeros and
    // 'x'.
    [[nodiscard]] int truncate(FileHandle file, std::int64_t size) override;
    [[nodiscard]] int sync(FileHandle file) override;
    void start_writeback(FileHandle file, std::int64_t offset, std::int64_t length) override;
    [[nodiscard]] int file_status(FileHandle file, FileStatus& status) override;
    [[nodiscard]] int change_mode(FileHandle file, unsigned mode) override;
    [[nodiscard]] int change_owner(FileHandle file, unsigned owner, unsigned group) override;
    [[nodiscard]] int try_lock(FileHandle file) override;
    [[nodiscard]] int take_lease(FileHandle file, LeaseKind kind,
                                 std::chrono::milliseconds wait) override;
    [[nodiscard]] int lease_waited_on(FileHandle file, LeaseKind kind, bool& waited) override;
    [[nodiscard]] int give_back_lease(FileHandle file) override;
    [[nodiscard]] int open_again(FileHandle file, FileAccess access, bool appending,
                                 FileHandle& opened) override;
    [[nodiscard]] int close(FileHandle file) override;
};

}  // namespace quendril
