#include "support/faulty_file_system.hpp"

#include <algorithm>

namespace quendril::testing {

namespace {
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

int FaultyFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    if (!open_fail_suffix.empty() && ends_with(path, open_fail_suffix)) {
        FileStatus there;
        if (!open_fail_only_when_exists || ForwardingFileSystem::status(path, true, there) == 0)
            return open_error;
    }
    const int error = ForwardingFileSystem::open(path, access, handle);
    if (error == 0 && access == FileAccess::Read && !read_fail_suffix.empty() &&
        ends_with(path, read_fail_suffix) && ++read_fail_opens_ >= read_fail_from_open) {
        read_fail_handles_.push_back(handle);
    }
    return error;
}

int FaultyFileSystem::create_new(const std::string& path, unsigned mode) {
    if (create_error != 0) return create_error;
    return ForwardingFileSystem::create_new(path, mode);
}

int FaultyFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                       unsigned mode, std::string& path, FileHandle& handle) {
    if (create_temporary_error != 0 &&
        (create_temporary_fail_prefix.empty() || prefix == create_temporary_fail_prefix)) {
        return create_temporary_error;
    }
    return ForwardingFileSystem::create_temporary(directory, prefix, mode, path, handle);
}

int FaultyFileSystem::close(FileHandle handle) {
    const auto it = std::find(written_handles_.begin(), written_handles_.end(), handle);
    const bool written = it != written_handles_.end();
    if (written) written_handles_.erase(it);
    read_fail_handles_.erase(
        std::remove(read_fail_handles_.begin(), read_fail_handles_.end(), handle),
        read_fail_handles_.end());
    const int error = ForwardingFileSystem::close(handle);
    if (written && close_error != 0) return close_error;
    return error;
}

int FaultyFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) {
    ++read_calls;
    const bool may_fail = read_fail_suffix.empty() ||
                          std::find(read_fail_handles_.begin(), read_fail_handles_.end(), handle) !=
                              read_fail_handles_.end();
    if (may_fail && read_fail_at >= 0 && offset + static_cast<std::int64_t>(size) > read_fail_at) {
        if (offset >= read_fail_at) return read_error;
        size = static_cast<std::size_t>(read_fail_at - offset);
    }
    return ForwardingFileSystem::read_at(handle, offset, data, size, done);
}

int FaultyFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) {
    ++write_calls;
    if (fail_write_number != 0 && write_calls == fail_write_number) return write_error;
    if (write_byte_limit >= 0) {
        const std::int64_t room = write_byte_limit - bytes_written_;
        if (room <= 0) return write_error;
        size = std::min<std::size_t>(size, static_cast<std::size_t>(room));
    }
    const int error = ForwardingFileSystem::write_at(handle, offset, data, size, done);
    if (error == 0) {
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
    return ForwardingFileSystem::sync(handle);
}

int FaultyFileSystem::sync_directory(const std::string& path) {
    ++sync_directory_calls;
    return ForwardingFileSystem::sync_directory(path);
}

int FaultyFileSystem::rename(const std::string& from, const std::string& to) {
    if (rename_error != 0 && (rename_fail_suffix.empty() || ends_with(to, rename_fail_suffix))) {
        return rename_error;
    }
    return ForwardingFileSystem::rename(from, to);
}

int FaultyFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                    std::size_t& done) {
    if (append_error != 0) return append_error;
    return ForwardingFileSystem::append_at_end(handle, data, size, done);
}

int FaultyFileSystem::truncate(FileHandle handle, std::int64_t size) {
    if (truncate_error != 0) return truncate_error;
    return ForwardingFileSystem::truncate(handle, size);
}

int FaultyFileSystem::change_mode(FileHandle handle, unsigned mode) {
    if (change_mode_error != 0) return change_mode_error;
    return ForwardingFileSystem::change_mode(handle, mode);
}

int FaultyFileSystem::unlink(const std::string& path) {
    if (unlink_error != 0) return unlink_error;
    return ForwardingFileSystem::unlink(path);
}

}  // namespace quendril::testing
