// What others append to a log while it is being replaced: the old file stays open, and what
// arrives in it goes into the new one. Also what a replacement leaves when a run ends early.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/environment.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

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
    std::int64_t offset = channel.file_offset + static_cast<std::int64_t>(channel.position);
    if (from == CarryFrom::Arrivals && ended_at_mark(channel)) {
        if (const int error = channel.file.length(offset); error != 0) {
            raise_host(error, FileAction::Transfer, channel.path, Operation::Look);
        }
    }
    HeldFile held{std::move(channel.file), offset};
    release(registry, channel);
    return held;
}

void carry_into(ChannelRegistry& registry, int number, HeldFile held) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Output || !channel.replacing || channel.carry.is_open()) {
        raise_error(err::bad_file_mode);
    }
    channel.carry_from = held.from;
    channel.carry = std::move(held.file);
}

namespace detail {

namespace {

// The part of count bytes read that a look takes: up to the last line feed for whole lines
// (a line a node is still writing can be seen in part), else all of them.
std::size_t taken_of(const FileChannel& channel, Carry how, std::size_t count) {
    if (how != Carry::WholeLines && how != Carry::AppendWholeLines) return count;
    const char* data = channel.buffer.data();
    for (std::size_t at = count; at > 0; --at) {
        if (data[at - 1] == '\n') return at;
    }
    return 0;
}

bool at_the_end(Carry how) {
    return how == Carry::AppendWholeLines || how == Carry::AppendAll;
}

}  // namespace

// How much one write to the end holds at most, ending at a line end where it can: a file
// system that hands a write on in pieces (FUSE, at least 4 KiB at a time) may put others'
// appends between the pieces, and a line cut there would be two broken lines.
constexpr std::size_t whole_append = 4096;

// The length of the next write to the end of what is left: whole lines of at most
// whole_append bytes, or one longer line whole.
std::size_t next_piece(const char* data, std::size_t left) {
    if (left <= whole_append) return left;
    for (std::size_t at = whole_append; at > 0; --at) {
        if (data[at - 1] == '\n') return at;
    }
    const void* line_end = std::memchr(data + whole_append, '\n', left - whole_append);
    return line_end == nullptr
               ? left
               : static_cast<std::size_t>(static_cast<const char*>(line_end) - data) + 1;
}

int append_to_end(FileChannel& channel, const char* data, std::size_t count, bool leased) {
    // Another open of a leased file would wait on the run's own lease.
    if (!leased && !channel.appending.is_open()) {
        static_cast<void>(channel.file.open_again(FileAccess::Write, true, channel.appending));
    }
    const File& to = !leased && channel.appending.is_open() ? channel.appending : channel.file;
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = next_piece(data + done, count - done);
        for (std::size_t written = 0; written < piece;) {
            std::size_t part = 0;
            const int error = to.append_at_end(data + done + written, piece - written, part);
            if (error != 0) return error;
            if (part == 0) return ENOSPC;
            written += part;
        }
        done += piece;
    }
    return 0;
}

int carry_arrivals(FileChannel& channel, Carry how, std::int64_t& copied) {
    copied = 0;
    if (!at_the_end(how)) {
        if (const int error = noted(channel, Operation::Write, write_waiting(channel));
            error != 0) {
            return error;
        }
    }
    // Measured first: a file system that shows others' appends late shows them once asked.
    std::int64_t end = 0;
    if (const int error = noted(channel, Operation::Look, channel.carry.length(end)); error != 0) {
        return error;
    }
    while (channel.carry_from < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
            end - channel.carry_from, static_cast<std::int64_t>(channel.buffer.size())));
        std::size_t count = 0;
        if (const int error = noted(
                channel, Operation::Read,
                channel.carry.read_at(channel.carry_from, channel.buffer.data(), want, count));
            error != 0) {
            return error;
        }
        count = taken_of(channel, how, count);
        if (count == 0) return 0;
        int error = 0;
        if (at_the_end(how)) {
            error = append_to_end(channel, channel.buffer.data(), count, false);
        } else {
            error = channel.file.write_fully(channel.file_offset, channel.buffer.data(), count);
            if (error == 0) channel.file_offset += static_cast<std::int64_t>(count);
        }
        if (error != 0) return noted(channel, Operation::Write, error);
        channel.changed_file = true;
        channel.carry_from += static_cast<std::int64_t>(count);
        copied += static_cast<std::int64_t>(count);
    }
    return 0;
}

}  // namespace detail

void remove_temporaries(const Directory& directory, const std::string& prefix,
                        unsigned also_owner) noexcept {
    try {
        std::vector<std::string> names;
        if (directory.list(names) != 0) return;
        const unsigned user = effective_user();
        for (const std::string& name : names) {
            if (!temporary_name_of(name, prefix)) continue;
            FileStatus status;
            if (directory.status(name, status) != 0 || status.kind != FileKind::Regular) continue;
            if (status.owner != user && status.owner != also_owner) continue;
            static_cast<void>(directory.unlink(name));
        }
    } catch (...) {
        // Out of memory while listing: the leftovers wait for the next run.
    }
}

void remove_replacement_leftovers(ChannelRegistry& registry, const Text& name) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    Location at;
    try {
        at = follow_links(registry, resolved.path);
    } catch (const RunError& error) {
        // A link the program does not follow never had a replacement beside its target.
        if (error.number() == err::path_file_access_error) return;
        throw;
    }
    if (!at.directory.is_open()) return;
    unsigned also_owner = effective_user();
    FileStatus status;
    // A replacement gives its file to the log's owner where it may (root, or a run that kept
    // that right), before the rename.
    if ((also_owner == 0 || may_hand_files_over()) && at.directory.status(at.name, status) == 0) {
        also_owner = status.owner;
    }
    remove_temporaries(at.directory, "." + at.name + ".", also_owner);
}

}  // namespace quendril
