#include "platform/forwarding_file_system.hpp"

namespace quendril {

int ForwardingFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    return target_.open(path, access, handle);
}
int ForwardingFileSystem::create_new(const std::string& path, unsigned mode) {
    return target_.create_new(path, mode);
}
int ForwardingFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                           unsigned mode, std::string& path, FileHandle& handle) {
    return target_.create_temporary(directory, prefix, mode, path, handle);
}
int ForwardingFileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                                         unsigned mode, FileHandle& handle) {
    return target_.open_no_follow(path, access, create, mode, handle);
}
int ForwardingFileSystem::close(FileHandle handle) {
    return target_.close(handle);
}
int ForwardingFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data,
                                  std::size_t size, std::size_t& done) {
    return target_.read_at(handle, offset, data, size, done);
}
int ForwardingFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                                   std::size_t size, std::size_t& done) {
    return target_.write_at(handle, offset, data, size, done);
}
int ForwardingFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                        std::size_t& done) {
    return target_.append_at_end(handle, data, size, done);
}
int ForwardingFileSystem::length(FileHandle handle, std::int64_t& size) {
    return target_.length(handle, size);
}
int ForwardingFileSystem::truncate(FileHandle handle, std::int64_t size) {
    return target_.truncate(handle, size);
}
int ForwardingFileSystem::sync(FileHandle handle) {
    return target_.sync(handle);
}
void ForwardingFileSystem::start_writeback(FileHandle handle, std::int64_t offset,
                                           std::int64_t length) {
    target_.start_writeback(handle, offset, length);
}
int ForwardingFileSystem::sync_directory(const std::string& path) {
    return target_.sync_directory(path);
}
int ForwardingFileSystem::status(const std::string& path, bool follow_links, FileStatus& status) {
    return target_.status(path, follow_links, status);
}
int ForwardingFileSystem::handle_status(FileHandle handle, FileStatus& status) {
    return target_.handle_status(handle, status);
}
int ForwardingFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
    return target_.list_directory(path, names);
}
int ForwardingFileSystem::directory_writable(const std::string& path) {
    return target_.directory_writable(path);
}
int ForwardingFileSystem::rename(const std::string& from, const std::string& to) {
    return target_.rename(from, to);
}
int ForwardingFileSystem::unlink(const std::string& path) {
    return target_.unlink(path);
}
int ForwardingFileSystem::change_mode(FileHandle handle, unsigned mode) {
    return target_.change_mode(handle, mode);
}
int ForwardingFileSystem::change_owner(FileHandle handle, unsigned owner, unsigned group) {
    return target_.change_owner(handle, owner, group);
}
int ForwardingFileSystem::try_lock(FileHandle handle) {
    return target_.try_lock(handle);
}
unsigned ForwardingFileSystem::user_id() {
    return target_.user_id();
}
std::string ForwardingFileSystem::process_tag() {
    return target_.process_tag();
}
int ForwardingFileSystem::read_link(const std::string& path, std::string& target) {
    return target_.read_link(path, target);
}
int ForwardingFileSystem::real_path(const std::string& path, std::string& resolved) {
    return target_.real_path(path, resolved);
}
int ForwardingFileSystem::current_directory(std::string& path) {
    return target_.current_directory(path);
}

}  // namespace quendril
