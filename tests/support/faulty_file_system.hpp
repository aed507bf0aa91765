#pragma once
// A file system for tests that forwards every call to the real one and breaks only the calls
// a test asks it to break.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/path_tracking_file_system.hpp"

namespace quendril::testing {

// The faults a test can switch on; each field at its default breaks nothing. Every call is
// also counted.
class FaultyFileSystem : public PathTrackingFileSystem {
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
    // Opens of an existing file whose path ends in open_fail_suffix fail with open_error; with
    // open_fail_only_when_exists, only while the file is there (a missing one still gives ENOENT).
    std::string open_fail_suffix;
    int open_error = EACCES;
    bool open_fail_only_when_exists = false;
    int create_error = 0;            // the creation of a new file of a name
    int create_temporary_error = 0;  // the creation of a temporary file (a name with a dot first)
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
    // Opens for reading only of a path ending in counted_opens_suffix.
    std::string counted_opens_suffix;
    int counted_opens = 0;
    int sync_calls = 0;
    int sync_directory_calls = 0;

  protected:
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override;
    int close(FileHandle file) override;
    int read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override;
    int write_at(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override;
    int sync(FileHandle file) override;
    int sync_directory_at(FileHandle directory) override;
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override;
    int append_at_end(FileHandle file, const char* data, std::size_t size,
                      std::size_t& done) override;
    int truncate(FileHandle file, std::int64_t size) override;
    int change_mode(FileHandle file, unsigned mode) override;
    int unlink_at(FileHandle directory, const std::string& name) override;

  private:
    std::int64_t bytes_written_ = 0;
    std::vector<FileHandle> written_handles_;
    std::vector<FileHandle> read_fail_handles_;
    int read_fail_opens_ = 0;
};

}  // namespace quendril::testing
