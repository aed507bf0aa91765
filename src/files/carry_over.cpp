// What others append to a log while it is being replaced: the old file stays open, and what
// arrives in it goes into the new one. Also what a replacement leaves when a run ends early.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fs_(other.fs_), handle_(std::exchange(other.handle_, -1)), from_(other.from_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) close_quietly(*fs_, handle_);
        fs_ = other.fs_;
        handle_ = std::exchange(other.handle_, -1);
        from_ = other.from_;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (handle_ >= 0) close_quietly(*fs_, handle_);
}

FileHandle HeldFile::take() noexcept {
    return std::exchange(handle_, -1);
}

namespace {

// Whether the reading of an Input channel ended at a 0x1A byte rather than the file's end.
bool ended_at_mark(const FileChannel& channel) {
    return !channel.has_data && channel.position < channel.fill &&
           static_cast<unsigned char>(channel.buffer[channel.position]) == end_of_data;
}

}  // namespace

HeldFile close_holding(ChannelRegistry& registry, int number, CarryFrom from) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Input) raise_error(err::bad_file_mode);
    FileSystem& fs = registry.file_system();
    std::int64_t offset = channel.file_offset + static_cast<std::int64_t>(channel.position);
    if (from == CarryFrom::Arrivals && ended_at_mark(channel)) {
        if (const int error = fs.length(channel.handle, offset); error != 0) {
            raise_host(error, FileAction::Transfer);
        }
    }
    HeldFile held(fs, std::exchange(channel.handle, -1), offset);
    release(registry, channel);
    return held;
}

void carry_into(ChannelRegistry& registry, int number, HeldFile held) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Output || !channel.replacing || channel.carry_handle >= 0) {
        raise_error(err::bad_file_mode);
    }
    channel.carry_from = held.from();
    channel.carry_handle = held.take();
}

namespace detail {

int carry_arrivals(FileSystem& fs, FileChannel& channel, bool append, std::int64_t& copied) {
    copied = 0;
    if (!append) {
        if (const int error = write_waiting(fs, channel); error != 0) return error;
    }
    for (;;) {
        std::size_t count = 0;
        int error = fs.read_at(channel.carry_handle, channel.carry_from, channel.buffer.data(),
                               channel.buffer.size(), count);
        if (error != 0) return error;
        if (count == 0) return 0;
        if (append) {
            std::size_t done = 0;
            while (done < count && error == 0) {
                std::size_t part = 0;
                error = fs.append_at_end(channel.handle, channel.buffer.data() + done, count - done,
                                         part);
                if (error == 0 && part == 0) error = ENOSPC;
                done += part;
            }
        } else {
            error =
                write_fully(fs, channel.handle, channel.file_offset, channel.buffer.data(), count);
            if (error == 0) channel.file_offset += static_cast<std::int64_t>(count);
        }
        if (error != 0) return error;
        channel.changed_file = true;
        channel.carry_from += static_cast<std::int64_t>(count);
        copied += static_cast<std::int64_t>(count);
    }
}

}  // namespace detail

bool name_status(ChannelRegistry& registry, const Text& name, FileStatus& status) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const int error = registry.file_system().status(resolved.path, true, status);
    if (error == ENOENT || error == ENOTDIR) return false;
    if (error != 0) raise_host(error, FileAction::Transfer);
    return true;
}

std::string read_head(ChannelRegistry& registry, const Text& name, std::size_t count) {
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const FileHandle handle = open_host_file(fs, resolved, ChannelMode::Input);
    std::string head(count, '\0');
    std::size_t done = 0;
    const int error = read_fully(fs, handle, 0, head.data(), count, done);
    close_quietly(fs, handle);
    if (error != 0) raise_host(error, FileAction::Transfer);
    head.resize(done);
    return head;
}

void remove_temporaries(FileSystem& fs, const std::string& directory, const std::string& prefix,
                        unsigned also_owner) noexcept {
    try {
        std::vector<std::string> names;
        if (fs.list_directory(directory, names) != 0) return;
        const unsigned user = fs.user_id();
        for (const std::string& name : names) {
            if (!temporary_name_of(name, prefix)) continue;
            const std::string path = join_path(directory, name);
            FileStatus status;
            if (fs.status(path, false, status) != 0 || status.kind != FileKind::Regular) continue;
            if (status.owner != user && status.owner != also_owner) continue;
            static_cast<void>(fs.unlink(path));
        }
    } catch (...) {
        // Out of memory while listing: the leftovers wait for the next run.
    }
}

void remove_replacement_leftovers(ChannelRegistry& registry, const Text& name) {
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    std::string target;
    try {
        target = follow_links(fs, resolved.path);
    } catch (const RunError& error) {
        // A link the program does not follow never had a replacement beside its target.
        if (error.number() == err::path_file_access_error) return;
        throw;
    }
    unsigned also_owner = fs.user_id();
    FileStatus status;
    if (also_owner == 0 && fs.status(target, true, status) == 0) also_owner = status.owner;
    remove_temporaries(fs, parent_of(target), "." + base_of(target) + ".", also_owner);
}

}  // namespace quendril
