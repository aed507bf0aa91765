#pragma once
// A file system for tests that forwards every call to the real one and breaks only the calls
// a test asks it to break.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/forwarding_file_system.hpp"

namespace quendril::testing {

// The faults a test can switch on; each field at its default breaks nothing. Every call is
// also counted.
class FaultyFileSystem : public ForwardingFileSystem {
  public:
    // Writes: the nth write call (from 1) fails; or once this many bytes went out in all,
    // further bytes fail (a write crossing the limit goes out in part first).
    int fail_write_number = 0;
    std::int64_t write_byte_limit = -1;
    int write_error = ENOSPC;
    // Reads: a read that would reach byte read_fail_at gets the bytes before it, then fails.
    std::int64_t read_fail_at = -1;
    int read_error = EIO;
    // With read_fail_suffix set, only reads of a path ending in it fail, through the handles
    // of its opens for reading only, from the read_fail_from_open-th such open (from 1) on.
    std::string read_fail_suffix;
    int read_fail_from_open = 1;
    // Opens of a path ending in open_fail_suffix fail with open_error; with
    // open_fail_only_when_exists, only while the file is there (a missing one still gives ENOENT).
    std::string open_fail_suffix;
    int open_error = EACCES;
    bool open_fail_only_when_exists = false;
    int create_error = 0;            // create_new
    int create_temporary_error = 0;  // create_temporary
    int sync_error = 0;
    int close_error = 0;  // close of a handle that was written to
    int rename_error = 0;
    // With rename_fail_suffix set, only renames onto a path ending in it fail.
    std::string rename_fail_suffix;
    // With create_temporary_fail_prefix set, only temporary files of that prefix fail.
    std::string create_temporary_fail_prefix;
    int append_error = 0;    // append_at_end
    int truncate_error = 0;  // truncate
    int change_mode_error = 0;
    int unlink_error = 0;

    int write_calls = 0;
    int read_calls = 0;
    int sync_calls = 0;
    int sync_directory_calls = 0;

    int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    int create_new(const std::string& path, unsigned mode) override;
    int create_temporary(const std::string& directory, const std::string& prefix, unsigned mode,
                         std::string& path, FileHandle& handle) override;
    int close(FileHandle handle) override;
    int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override;
    int write_at(FileHandle handle, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override;
    int sync(FileHandle handle) override;
    int sync_directory(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int append_at_end(FileHandle handle, const char* data, std::size_t size,
                      std::size_t& done) override;
    int truncate(FileHandle handle, std::int64_t size) override;
    int change_mode(FileHandle handle, unsigned mode) override;
    int unlink(const std::string& path) override;

  private:
    std::int64_t bytes_written_ = 0;
    std::vector<FileHandle> written_handles_;
    std::vector<FileHandle> read_fail_handles_;
    int read_fail_opens_ = 0;
};

}  // namespace quendril::testing
