/*
 * Injects failures by overriding file system calls: an override returns a configured error or
 * passes the call on to the base class, and some also count or shorten it. Some faults need state
 * that outlasts a call, so open_at notes the handles whose reads may fail, write_at notes those
 * written to, and close consults and clears these lists. The fault fields are read at each call,
 * so a test may change them between calls.
 */
#include "support/faulty_file_system.hpp"

#include <algorithm>

namespace quendril::testing {

namespace {
// An empty suffix matches every string, so callers test for an empty setting first and decide
// themselves what it means.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

int FaultyFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                              OpenHow how, unsigned mode, FileHandle& file) {
    const std::string path = path_of(directory, name);
    if (how == OpenHow::CreateNew) {
        // Temporary files are the program's only names with a dot first.
        const bool temporary = !name.empty() && name[0] == '.';
        if (temporary && create_temporary_error != 0 &&
            (create_temporary_fail_prefix.empty() ||
             name.compare(0, create_temporary_fail_prefix.size(), create_temporary_fail_prefix) ==
                 0)) {
            return create_temporary_error;
        }
        if (!temporary && create_error != 0) return create_error;
    }
    if (how == OpenHow::Existing && !open_fail_suffix.empty() &&
        ends_with(path, open_fail_suffix)) {
        FileStatus there;
        // The probe goes straight to the base class; when it finds nothing, the real open below
        // gives its own error for the missing file.
        if (!open_fail_only_when_exists ||
            PathTrackingFileSystem::status_at(directory, name, there) == 0) {
            return open_error;
        }
    }
    const int error = PathTrackingFileSystem::open_at(directory, name, access, how, mode, file);
    if (error == 0 && access == FileAccess::Read && !counted_opens_suffix.empty() &&
        ends_with(path, counted_opens_suffix)) {
        ++counted_opens;
    }
    // The counter stands last in the condition, so only successful read-only opens of a matching
    // path advance it. With read_fail_from_open at 2, the first such handle reads normally and the
    // second and later ones are noted.
    if (error == 0 && access == FileAccess::Read && !read_fail_suffix.empty() &&
        ends_with(path, read_fail_suffix) && ++read_fail_opens_ >= read_fail_from_open) {
        read_fail_handles_.push_back(file);
    }
    return error;
}

int FaultyFileSystem::close(FileHandle handle) {
    const auto it = std::find(written_handles_.begin(), written_handles_.end(), handle);
    const bool written = it != written_handles_.end();
    // The handle leaves both lists before the real close, or a later open given the same value
    // would inherit its faults.
    if (written) written_handles_.erase(it);
    read_fail_handles_.erase(
        std::remove(read_fail_handles_.begin(), read_fail_handles_.end(), handle),
        read_fail_handles_.end());
    // The real close runs even when close_error is to be reported, so that the injected failure
    // leaks no handle.
    const int error = PathTrackingFileSystem::close(handle);
    if (written && close_error != 0) return close_error;
    return error;
}

int FaultyFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) {
    ++read_calls;
    const bool may_fail = read_fail_suffix.empty() ||
                          std::find(read_fail_handles_.begin(), read_fail_handles_.end(), handle) !=
                              read_fail_handles_.end();
    // With read_fail_at 100, a read of 20 bytes at offset 90 is cut to 10, and the next one, at
    // 100, gets read_error.
    if (may_fail && read_fail_at >= 0 && offset + static_cast<std::int64_t>(size) > read_fail_at) {
        if (offset >= read_fail_at) return read_error;
        size = static_cast<std::size_t>(read_fail_at - offset);
    }
    return PathTrackingFileSystem::read_at(handle, offset, data, size, done);
}

int FaultyFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) {
    ++write_calls;
    // Failed calls count too, so the number matches once and the write after it goes through
    // again.
    if (fail_write_number != 0 && write_calls == fail_write_number) return write_error;
    if (write_byte_limit >= 0) {
        // The limit covers the writes through all handles together. With a limit of 10 and 8 bytes
        // out, a write of 5 is cut to 2 and the next one fails.
        const std::int64_t room = write_byte_limit - bytes_written_;
        if (room <= 0) return write_error;
        size = std::min<std::size_t>(size, static_cast<std::size_t>(room));
    }
    const int error = PathTrackingFileSystem::write_at(handle, offset, data, size, done);
    if (error == 0) {
        // Adds what the base class reports as done, which may be less than was asked.
        bytes_written_ += static_cast<std::int64_t>(done);
        if (std::find(written_handles_.begin(), written_handles_.end(), handle) ==
            written_handles_.end()) {
            written_handles_.push_back(handle);
        }
    }
    return error;
}

int FaultyFileSystem::sync(FileHandle handle) {
    ++sync_calls;
    if (sync_error != 0) return sync_error;
    return PathTrackingFileSystem::sync(handle);
}

int FaultyFileSystem::sync_directory_at(FileHandle directory) {
    ++sync_directory_calls;
    return PathTrackingFileSystem::sync_directory_at(directory);
}

int FaultyFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                                FileHandle to_directory, const std::string& to) {
    if (rename_error != 0 &&
        (rename_fail_suffix.empty() || ends_with(path_of(to_directory, to), rename_fail_suffix))) {
        return rename_error;
    }
    return PathTrackingFileSystem::rename_at(from_directory, from, to_directory, to);
}

int FaultyFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                    std::size_t& done) {
    if (append_error != 0) return append_error;
    return PathTrackingFileSystem::append_at_end(handle, data, size, done);
}

int FaultyFileSystem::truncate(FileHandle handle, std::int64_t size) {
    if (truncate_error != 0) return truncate_error;
    return PathTrackingFileSystem::truncate(handle, size);
}

int FaultyFileSystem::change_mode(FileHandle handle, unsigned mode) {
    if (change_mode_error != 0) return change_mode_error;
    return PathTrackingFileSystem::change_mode(handle, mode);
}

int FaultyFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    if (unlink_error != 0) return unlink_error;
    return PathTrackingFileSystem::unlink_at(directory, name);
}

}  // namespace quendril::testing
