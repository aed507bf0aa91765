/*
 * Copies a range of a host file into an open output channel, and saves and puts back the part of a
 * file that an append can change. take_snapshot records whether the file exists, its device and
 * inode, its length and the bytes from where an append would start. restore_snapshot takes that
 * record later: it removes a file that was missing then, or cuts and rewrites one that existed. It
 * opens the path anew, so it compares device and inode before it changes anything. Host calls give
 * back error numbers, which are raised with the operation that failed.
 */
#include <algorithm>
#include <cerrno>
#include <string>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

// Reads straight into the free end of the channel's buffer, so raw bytes follow the lines already
// waiting there in order. The range stops before to; a negative to means up to the end of the
// source.
void copy_file_range(ChannelRegistry& registry, int to_channel, const Text& name,
                     std::int64_t offset, std::int64_t to) {
    FileChannel& channel = need_channel(registry, to_channel);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    // Equal offset and to are allowed and copy nothing. Refusing a smaller to keeps to - offset
    // from going negative below, where it becomes an unsigned size.
    if (offset < 0 || (to >= 0 && to < offset)) raise_error(err::illegal_function_call);
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const File source = open_host_file(registry, resolved, ChannelMode::Input);
    int error = 0;
    for (;;) {
        // A full buffer must go out first: with no room left, want would be 0 and the loop would
        // take the copy as done.
        if (channel.position == channel.buffer.size()) {
            error = write_waiting(channel);
            if (error != 0) release_and_raise(registry, channel, error);
        }
        std::size_t want = channel.buffer.size() - channel.position;
        // With offset 90, to 100 and 512 bytes free, want is 10; after a full read offset is 100,
        // want is 0 and the loop ends.
        if (to >= 0)
            want = static_cast<std::size_t>(
                std::min<std::int64_t>(to - offset, static_cast<std::int64_t>(want)));
        if (want == 0) break;
        std::size_t count = 0;
        error = source.read_at(offset, channel.buffer.data() + channel.position, want, count);
        if (error != 0 || count == 0) break;
        channel.position += count;
        offset += static_cast<std::int64_t>(count);
    }
    // Bytes that earlier rounds copied stay in the channel when a later read fails.
    if (error != 0) raise_host(error, FileAction::Transfer, resolved.path, Operation::Read);
}

FileSnapshot take_snapshot(ChannelRegistry& registry, const Text& name) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    FileSnapshot snapshot;
    snapshot.path = resolved.path;
    FileStatus status;
    Location at;
    int error = locate_in(registry, resolved.path, true, at);
    if (error == 0) error = at.directory.status(at.name, status);
    // The path is already set, so restoring knows which file to remove if the append creates it.
    if (error == ENOENT || error == ENOTDIR) return snapshot;
    if (error != 0) raise_host(error, FileAction::OpenAppend, resolved.path, Operation::Look);
    check_existing(status, false, resolved.path);
    const File reader = open_host_file(registry, resolved, ChannelMode::Input);
    const auto raise = [&](int host_error, Operation operation) {
        raise_host(host_error, FileAction::Transfer, snapshot.path, operation);
    };
    snapshot.existed = true;
    // Asked of the open file, not of its name, so that the identity belongs to the same file as
    // the length and tail read below.
    FileStatus identity;
    if (const int status_error = reader.status(identity); status_error != 0) {
        raise(status_error, Operation::Look);
    }
    snapshot.device = identity.device;
    snapshot.inode = identity.inode;
    // For abc and a 0x1A the start is 3 and the length 4, so the tail kept is one byte.
    snapshot.start = place_append(reader, snapshot.path, false).start;
    if (const int length_error = reader.length(snapshot.length); length_error != 0) {
        raise(length_error, Operation::Look);
    }
    snapshot.tail.resize(static_cast<std::size_t>(snapshot.length - snapshot.start));
    std::size_t count = 0;
    if (const int read_error =
            reader.read_fully(snapshot.start, snapshot.tail.data(), snapshot.tail.size(), count);
        read_error != 0) {
        raise(read_error, Operation::Read);
    }
    snapshot.tail.resize(count);
    return snapshot;
}

void restore_snapshot(ChannelRegistry& registry, const FileSnapshot& snapshot) {
    if (!snapshot.existed) {
        Location at;
        int error = locate_in(registry, snapshot.path, false, at);
        if (error == 0) error = at.directory.unlink(at.name);
        if (error == ENOENT) error = 0;
        // The removal is the put-back: it must be on the disk before a recovery record that
        // asks for it goes, or a crash could bring back the calls it took away.
        if (error == 0 && at.directory.is_open()) error = at.directory.sync();
        if (error != 0) {
            raise_host(
                error, FileAction::Delete, snapshot.path,
                at.directory.is_open() && error != ENOENT ? Operation::Remove : Operation::Look);
        }
        return;
    }
    const Location at = follow_links(registry, snapshot.path);
    File file;
    // Existing never creates the file: only the tail was kept, so a file deleted since cannot be
    // rebuilt and raises ENOENT.
    int error = at.directory.is_open()
                    ? at.directory.open(at.name, FileAccess::ReadWrite, OpenHow::Existing, 0, file)
                    : ENOENT;
    if (error != 0) raise_host(error, FileAction::OpenAppend, snapshot.path, Operation::Open);
    // Not the file the snapshot is of: another program put it there since.
    FileStatus identity;
    error = file.status(identity);
    if (error == 0 && (identity.device != snapshot.device || identity.inode != snapshot.inode)) {
        raise_error(err::path_file_access_error, 0, snapshot.path, Operation::Look,
                    "another file put in its place since the run began");
    }
    // Only what differs is written back: on a full disk the bytes an append could not write
    // are still the old ones, and putting them back must not need room.
    Operation operation = Operation::Look;
    // Keeps the first error and the operation it came from. The host call is an argument and runs
    // before step looks at error, so callers test error themselves.
    const auto step = [&](Operation next, int result) {
        if (error == 0) operation = next;
        if (error == 0) error = result;
    };
    std::int64_t length = 0;
    if (error == 0) step(Operation::Look, file.length(length));
    // With start 3 and length 4, a file grown to 10 bytes is cut to 4, and then only byte 3 is
    // compared and perhaps rewritten.
    if (error == 0 && length != snapshot.length) {
        step(Operation::Cut, file.truncate(snapshot.length));
    }
    if (error == 0 && !snapshot.tail.empty()) {
        std::string now(snapshot.tail.size(), '\0');
        std::size_t done = 0;
        step(Operation::Read, file.read_at(snapshot.start, now.data(), now.size(), done));
        if (error == 0 && (done != now.size() || now != snapshot.tail)) {
            step(Operation::Write,
                 file.write_fully(snapshot.start, snapshot.tail.data(), snapshot.tail.size()));
        }
    }
    // Synced even when nothing differed, since matching bytes need not have reached the disk yet.
    if (error == 0) step(Operation::Sync, file.sync());
    // Closes even after a failure; its own error counts only if nothing failed before.
    step(Operation::Write, file.close());
    if (error != 0) raise_host(error, FileAction::Transfer, snapshot.path, operation);
}

}  // namespace quendril
