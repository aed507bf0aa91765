/*
 * Lets a wrapper change some file system calls while the rest behave as the wrapped object does. A
 * call reaches the most derived override first, which can do its own work and then carry on
 * through target() or the base version. Dispatch runs one way only: when the target calls one of
 * its own methods, its own version runs, so an override in the wrapper does not see that inner
 * call.
 */
#pragma once
// A file system that hands every call on to another one.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace quendril {

// Forwards every call to a target file system; a file system that changes a few calls derives
// from it and overrides only those. The target must outlive it.
class ForwardingFileSystem : public FileSystem {
  public:
    // Without an argument the wrapper sits on the host's file system. The non-const reference
    // keeps a temporary from being bound as the target.
    explicit ForwardingFileSystem(FileSystem& target = host_file_system()) : target_(target) {}

    [[nodiscard]] int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    [[nodiscard]] int create_new(const std::string& path, unsigned mode) override;
    [[nodiscard]] int create_temporary(const std::string& directory, const std::string& prefix,
                                       unsigned mode, std::string& path,
                                       FileHandle& handle) override;
    // Refuses to go through a link at the entry itself: opening a symbolic link this way gives
    // ELOOP, where open would reach the file behind it.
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
    // For a link to a 3-byte file, follow_links true gives kind Regular and size 3; false gives
    // SymbolicLink.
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

  protected:
    // Const here covers the wrapper, not the wrapped object, so the reference returned still
    // allows changing calls.
    FileSystem& target() const { return target_; }

  private:
    // Not owned, and being a reference it cannot be pointed at another file system later.
    FileSystem& target_;
};

}  // namespace quendril
