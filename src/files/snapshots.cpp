#include <algorithm>
#include <cerrno>
#include <string>
#include <type_traits>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channel_table.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

// Appends the bytes of source from offset to `to` (-1: its end) to writer's buffer, writing it
// out whenever it is full. 0 or the host error of a write-out; a failed read ends the copy with
// read_error set.
template <class Writer>
int copy_into(Writer& writer, const File& source, std::int64_t offset, std::int64_t to,
              int& read_error) {
    LineOutput& out = writer.output();
    for (;;) {
        if (out.full()) {
            if (const int error = writer.write_waiting(); error != 0) return error;
        }
        std::size_t want = out.room();
        if (to >= 0) {
            want = static_cast<std::size_t>(
                std::min<std::int64_t>(to - offset, static_cast<std::int64_t>(want)));
        }
        if (want == 0) return 0;
        std::size_t count = 0;
        read_error = source.read_at(offset, out.data() + out.waiting(), want, count);
        if (read_error != 0 || count == 0) return 0;
        out.added(count);
        offset += static_cast<std::int64_t>(count);
    }
}

}  // namespace

void copy_file_range(ChannelRegistry& registry, int to_channel, const Text& name,
                     std::int64_t offset, std::int64_t to) {
    FileChannel& channel = need_channel(registry, to_channel);
    if (channel.as<ChannelReader>() != nullptr || channel.as<RecordReader>() != nullptr) {
        raise_error(err::bad_file_mode);
    }
    if (offset < 0 || (to >= 0 && to < offset)) raise_error(err::illegal_function_call);
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const File source = open_host_file(registry, resolved, ChannelMode::Input);
    int read_error = 0;
    std::visit(
        [&](auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (!std::is_same_v<Kind, ChannelReader> &&
                          !std::is_same_v<Kind, RecordReader>) {
                if (const int error = copy_into(kind, source, offset, to, read_error);
                    error != 0) {
                    release_and_raise(registry, channel, kind.failure(), error);
                }
            }
        },
        channel.use);
    if (read_error != 0) {
        raise_host(read_error, FileAction::Transfer, resolved.path, Operation::Read);
    }
}

FileSnapshot take_snapshot(ChannelRegistry& registry, const Text& name) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    FileSnapshot snapshot;
    snapshot.path = resolved.path;
    FileStatus status;
    Location at;
    int error = locate_in(registry, resolved.path, true, at);
    if (error == 0) error = at.entry_status(status);
    if (error == ENOENT || error == ENOTDIR) return snapshot;
    if (error != 0) raise_host(error, FileAction::OpenAppend, resolved.path, Operation::Look);
    check_existing(status, false, resolved.path);
    const File reader = open_host_file(registry, resolved, ChannelMode::Input);
    const auto raise = [&](int host_error, Operation operation) {
        raise_host(host_error, FileAction::Transfer, snapshot.path, operation);
    };
    snapshot.existed = true;
    FileStatus identity;
    if (const int status_error = reader.status(identity); status_error != 0) {
        raise(status_error, Operation::Look);
    }
    snapshot.device = identity.device;
    snapshot.inode = identity.inode;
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
    const auto step = [&](Operation next, int result) {
        if (error == 0) operation = next;
        if (error == 0) error = result;
    };
    std::int64_t length = 0;
    if (error == 0) step(Operation::Look, file.length(length));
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
    if (error == 0) step(Operation::Sync, file.sync());
    step(Operation::Write, file.close());
    if (error != 0) raise_host(error, FileAction::Transfer, snapshot.path, operation);
}

}  // namespace quendril
