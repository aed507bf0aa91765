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
    explicit ForwardingFileSystem(FileSystem& target = host_file_system()) : target_(target) {}

    int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    int create_new(const std::string& path, unsigned mode) override;
    int create_temporary(const std::string& directory, const std::string& prefix, unsigned mode,
                         std::string& path, FileHandle& handle) override;
    int close(FileHandle handle) override;
    int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override;
    int write_at(FileHandle handle, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override;
    int length(FileHandle handle, std::int64_t& size) override;
    int truncate(FileHandle handle, std::int64_t size) override;
    int sync(FileHandle handle) override;
    void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    int sync_directory(const std::string& path) override;
    int status(const std::string& path, bool follow_links, FileStatus& status) override;
    int handle_status(FileHandle handle, FileStatus& status) override;
    int list_directory(const std::string& path, std::vector<std::string>& names) override;
    int directory_writable(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override;
    int change_mode(FileHandle handle, unsigned mode) override;
    int change_owner(FileHandle handle, unsigned owner, unsigned group) override;
    int read_link(const std::string& path, std::string& target) override;
    int real_path(const std::string& path, std::string& resolved) override;
    int current_directory(std::string& path) override;

  protected:
    FileSystem& target() const { return target_; }

  private:
    FileSystem& target_;
};

}  // namespace quendril
