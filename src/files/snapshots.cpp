#include <cerrno>
#include <string>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

void copy_file_tail(ChannelRegistry& registry, int to_channel, const Text& name,
                    std::int64_t offset) {
    FileChannel& channel = need_channel(registry, to_channel);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    if (offset < 0) raise_error(err::illegal_function_call);
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const FileHandle source = open_host_file(fs, resolved, ChannelMode::Input);
    int error = 0;
    for (;;) {
        if (channel.position == channel.buffer.size()) {
            error = write_waiting(fs, channel);
            if (error != 0) {
                close_quietly(fs, source);
                release(registry, channel);
                raise_host(error, FileAction::Transfer);
            }
        }
        std::size_t count = 0;
        error = fs.read_at(source, offset, channel.buffer.data() + channel.position,
                           channel.buffer.size() - channel.position, count);
        if (error != 0 || count == 0) break;
        channel.position += count;
        offset += static_cast<std::int64_t>(count);
    }
    close_quietly(fs, source);
    if (error != 0) raise_host(error, FileAction::Transfer);
}

FileSnapshot take_snapshot(ChannelRegistry& registry, const Text& name) {
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    FileSnapshot snapshot;
    snapshot.path = resolved.path;
    FileStatus status;
    const int error = fs.status(resolved.path, true, status);
    if (error == ENOENT || error == ENOTDIR) return snapshot;
    if (error != 0) raise_host(error, FileAction::OpenAppend);
    check_existing(status, false);
    const FileHandle reader = open_host_file(fs, resolved, ChannelMode::Input);
    try {
        snapshot.existed = true;
        FileStatus identity;
        if (const int status_error = fs.handle_status(reader, identity); status_error) {
            raise_host(status_error, FileAction::Transfer);
        }
        snapshot.device = identity.device;
        snapshot.inode = identity.inode;
        snapshot.start = place_append(fs, reader, false).start;
        if (const int length_error = fs.length(reader, snapshot.length); length_error) {
            raise_host(length_error, FileAction::Transfer);
        }
        snapshot.tail.resize(static_cast<std::size_t>(snapshot.length - snapshot.start));
        std::size_t count = 0;
        const int read_error = read_fully(fs, reader, snapshot.start, snapshot.tail.data(),
                                          snapshot.tail.size(), count);
        if (read_error != 0) raise_host(read_error, FileAction::Transfer);
        snapshot.tail.resize(count);
    } catch (...) {
        close_quietly(fs, reader);
        throw;
    }
    close_quietly(fs, reader);
    return snapshot;
}

void restore_snapshot(ChannelRegistry& registry, const FileSnapshot& snapshot) {
    FileSystem& fs = registry.file_system();
    if (!snapshot.existed) {
        int error = fs.unlink(snapshot.path);
        if (error == ENOENT) error = 0;
        // The removal is the put-back: it must be on the disk before a recovery record that
        // asks for it goes, or a crash could bring back the calls it took away.
        if (error == 0) error = fs.sync_directory(parent_of(snapshot.path));
        if (error != 0) raise_host(error, FileAction::Delete);
        return;
    }
    FileHandle handle = -1;
    int error = fs.open(follow_links(fs, snapshot.path), FileAccess::ReadWrite, handle);
    if (error != 0) raise_host(error, FileAction::OpenAppend);
    // Not the file the snapshot is of: another program put it there since.
    FileStatus identity;
    error = fs.handle_status(handle, identity);
    if (error == 0 && (identity.device != snapshot.device || identity.inode != snapshot.inode)) {
        close_quietly(fs, handle);
        raise_error(err::path_file_access_error);
    }
    // Only what differs is written back: on a full disk the bytes an append could not write
    // are still the old ones, and putting them back must not need room.
    std::int64_t length = 0;
    if (error == 0) error = fs.length(handle, length);
    if (error == 0 && length != snapshot.length) error = fs.truncate(handle, snapshot.length);
    if (error == 0 && !snapshot.tail.empty()) {
        std::string now(snapshot.tail.size(), '\0');
        std::size_t done = 0;
        error = fs.read_at(handle, snapshot.start, now.data(), now.size(), done);
        if (error == 0 && (done != now.size() || now != snapshot.tail)) {
            error =
                write_fully(fs, handle, snapshot.start, snapshot.tail.data(), snapshot.tail.size());
        }
    }
    if (error == 0) error = fs.sync(handle);
    const int close_error = fs.close(handle);
    if (error == 0) error = close_error;
    if (error != 0) raise_host(error, FileAction::Transfer);
}

}  // namespace quendril
