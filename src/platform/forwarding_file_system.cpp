/*
 * Passes file system calls through to the object behind target_, with the arguments in the same
 * order and the int result returned untouched. Out parameters go on by reference, so the target
 * fills the caller's variables directly and nothing is copied or checked on the way. Handles are
 * handed over as they are: one that the target gave out must come back to that same target. The
 * layer keeps no state of its own besides the reference.
 */
#include "platform/forwarding_file_system.hpp"

namespace quendril {

int ForwardingFileSystem::current_directory(std::string& path) {
    return target_.current_directory(path);
}
// The handle written here is the target's own. A derived class that hands out handles of its own
// must translate them back in each call that takes one, not just in this one.
int ForwardingFileSystem::open_root(const std::string& path, FileHandle& directory) {
    return target_.open_root(path, directory);
}
int ForwardingFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                            FileHandle& opened) {
    return target_.open_directory_at(directory, name, opened);
}
// No existence check is made first: creation stays a single call in the target, so
// OpenHow::CreateNew on an existing name is still the target's EEXIST to report.
int ForwardingFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                                  OpenHow how, unsigned mode, FileHandle& file) {
    return target_.open_at(directory, name, access, how, mode, file);
}
int ForwardingFileSystem::status_at(FileHandle directory, const std::string& name,
                                    FileStatus& status) {
    return target_.status_at(directory, name, status);
}
int ForwardingFileSystem::read_link_at(FileHandle directory, const std::string& name,
                                       std::string& target) {
    return target_.read_link_at(directory, name, target);
}
int ForwardingFileSystem::list_at(FileHandle directory, std::vector<std::string>& names) {
    return target_.list_at(directory, names);
}
// Both handles go to one target, so a rename cannot span two file systems. They may be the same
// handle, for a rename within one directory.
int ForwardingFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                                    FileHandle to_directory, const std::string& to) {
    return target_.rename_at(from_directory, from, to_directory, to);
}
int ForwardingFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    return target_.unlink_at(directory, name);
}
int ForwardingFileSystem::sync_directory_at(FileHandle directory) {
    return target_.sync_directory_at(directory);
}
int ForwardingFileSystem::writable_at(FileHandle directory) {
    return target_.writable_at(directory);
}
void ForwardingFileSystem::close_directory(FileHandle directory) {
    target_.close_directory(directory);
}
// A return of 0 does not mean size bytes arrived: done holds the count. An 8-byte read at offset 2
// of a 6-byte file ends with done at 4.
int ForwardingFileSystem::read_at(FileHandle file, std::int64_t offset, char* data,
                                  std::size_t size, std::size_t& done) {
    return target_.read_at(file, offset, data, size, done);
}
int ForwardingFileSystem::write_at(FileHandle file, std::int64_t offset, const char* data,
                                   std::size_t size, std::size_t& done) {
    return target_.write_at(file, offset, data, size, done);
}
int ForwardingFileSystem::append_at_end(FileHandle file, const char* data, std::size_t size,
                                        std::size_t& done) {
    return target_.append_at_end(file, data, size, done);
}
int ForwardingFileSystem::truncate(FileHandle file, std::int64_t size) {
    return target_.truncate(file, size);
}
int ForwardingFileSystem::sync(FileHandle file) {
    return target_.sync(file);
}
// With no return value, a failure cannot be told from here; sync is the call that reports an
// error.
void ForwardingFileSystem::start_writeback(FileHandle file, std::int64_t offset,
                                           std::int64_t length) {
    target_.start_writeback(file, offset, length);
}
int ForwardingFileSystem::file_status(FileHandle file, FileStatus& status) {
    return target_.file_status(file, status);
}
int ForwardingFileSystem::change_mode(FileHandle file, unsigned mode) {
    return target_.change_mode(file, mode);
}
int ForwardingFileSystem::change_owner(FileHandle file, unsigned owner, unsigned group) {
    return target_.change_owner(file, owner, group);
}
int ForwardingFileSystem::try_lock(FileHandle file) {
    return target_.try_lock(file);
}
// The full wait goes to the target in one call; no retry here lengthens it.
int ForwardingFileSystem::take_lease(FileHandle file, LeaseKind kind,
                                     std::chrono::milliseconds wait) {
    return target_.take_lease(file, kind, wait);
}
int ForwardingFileSystem::lease_waited_on(FileHandle file, LeaseKind kind, bool& waited) {
    return target_.lease_waited_on(file, kind, waited);
}
int ForwardingFileSystem::open_again(FileHandle file, FileAccess access, bool appending,
                                     FileHandle& opened) {
    return target_.open_again(file, access, appending, opened);
}
int ForwardingFileSystem::give_back_lease(FileHandle file) {
    return target_.give_back_lease(file);
}
// The handle comes by value, so the caller's copy is not cleared.
int ForwardingFileSystem::close(FileHandle file) {
    return target_.close(file);
}

}  // namespace quendril
