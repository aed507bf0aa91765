#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

FileAction open_action(ChannelMode mode) {
    switch (mode) {
        case ChannelMode::Input:
            return FileAction::OpenInput;
        case ChannelMode::Output:
            return FileAction::OpenOutput;
        case ChannelMode::Append:
            return FileAction::OpenAppend;
        case ChannelMode::Record:
            break;
    }
    return FileAction::OpenRecord;
}

FileAccess open_access(ChannelMode mode) {
    switch (mode) {
        case ChannelMode::Input:
        case ChannelMode::Record:
            return FileAccess::Read;
        case ChannelMode::Output:
            return FileAccess::Write;
        case ChannelMode::Append:
            break;
    }
    return FileAccess::ReadWrite;
}

// Where the line reader stands after some bytes of a file.
enum class ReaderAt {
    LineStart,      // nothing read of a line yet
    AfterLoneCr,    // a CR ended the line; an LF next would go with it
    InLine,         // inside a line, which a CR would end
    AfterLineFeed,  // inside a line after an LF (NULs aside): a CR would be part of the line
};

struct ReaderState {
    ReaderAt at = ReaderAt::LineStart;
    std::int64_t line_feeds_from = 0;  // AfterLineFeed: the first of the line feeds
};

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;

// The bytes whose effect on the reader depends on what came before them.
constexpr bool reader_special(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// The reader's state after the byte at offset. A NUL is dropped from a line but starts one.
void advance(ReaderState& state, unsigned char byte, std::int64_t offset) {
    if (state.at == ReaderAt::AfterLineFeed) {
        if (byte != line_feed && byte != 0x00) state.at = ReaderAt::InLine;
        return;
    }
    if (state.at == ReaderAt::AfterLoneCr && byte == line_feed) {
        state.at = ReaderAt::LineStart;
    } else if (byte == line_feed) {
        state.at = ReaderAt::AfterLineFeed;
        state.line_feeds_from = offset;
    } else if (byte == carriage_return) {
        state.at = ReaderAt::AfterLoneCr;
    } else {
        state.at = ReaderAt::InLine;
    }
}

// How the reader stands at end, worked out from the last byte before it that is neither CR,
// LF nor NUL (past which it is inside a line, whatever came before), or from the file's start.
// window holds the bytes from window_from to end; anything earlier is read only when needed.
ReaderState reader_state_at(FileSystem& fs, FileHandle handle, const char* window,
                            std::int64_t window_from, std::int64_t end) {
    std::int64_t anchor = -1;
    for (std::int64_t at = end; at > window_from && anchor < 0; --at) {
        if (!reader_special(window[at - 1 - window_from])) anchor = at - 1;
    }
    char piece[4096];
    const auto read_piece = [&](std::int64_t at, std::size_t size) {
        std::size_t got = 0;
        if (const int error = read_fully(fs, handle, at, piece, size, got); error != 0) {
            raise_host(error, FileAction::Transfer);
        }
        // Shorter than its length said: cut by another program meanwhile.
        if (got != size) raise_host(EIO, FileAction::Transfer);
    };
    for (std::int64_t to = window_from; anchor < 0 && to > 0;) {
        const std::int64_t at = std::max<std::int64_t>(to - std::int64_t{sizeof piece}, 0);
        read_piece(at, static_cast<std::size_t>(to - at));
        for (std::int64_t i = to - at; i > 0 && anchor < 0; --i) {
            if (!reader_special(piece[i - 1])) anchor = at + i - 1;
        }
        to = at;
    }
    ReaderState state;
    if (anchor >= 0) state.at = ReaderAt::InLine;
    for (std::int64_t at = anchor + 1; at < end;) {
        const char* bytes = nullptr;
        std::int64_t size = 0;
        if (at >= window_from) {
            bytes = window + (at - window_from);
            size = end - at;
        } else {
            size = std::min<std::int64_t>(window_from - at, std::int64_t{sizeof piece});
            read_piece(at, static_cast<std::size_t>(size));
            bytes = piece;
        }
        for (std::int64_t i = 0; i < size; ++i) {
            advance(state, static_cast<unsigned char>(bytes[i]), at + i);
        }
        at += size;
    }
    return state;
}

// Output with replace_on_close: the same refusals as an ordinary open for writing, then a
// temporary file beside the real target; nothing appears under the target's name.
void open_replacement(FileSystem& fs, const ResolvedName& name, FileChannel& channel) {
    if (name.drive_missing) raise_error(err::path_not_found);
    const std::string target = follow_links(fs, name.path);
    const std::string directory = parent_of(target);
    FileStatus status;
    int error = fs.status(target, true, status);
    const bool exists = error == 0;
    if (exists) {
        check_existing(status, true);
        FileHandle probe = -1;
        error = fs.open(target, FileAccess::Write, probe);
        if (error != 0) raise_host(error, FileAction::OpenOutput, target);
        close_quietly(fs, probe);
        channel.device = status.device;
        channel.inode = status.inode;
    } else if (error == ENOENT || error == ENOTDIR) {
        if (!directory_exists(fs, directory)) raise_error(err::path_not_found);
    } else {
        raise_host(error, FileAction::OpenOutput, target);
    }
    // Starts private; the close gives it the old file's bits. A new file gets ordinary ones.
    std::string temporary;
    error = fs.create_temporary(directory, "." + base_of(target) + ".", exists ? 0600 : 0666,
                                temporary, channel.handle);
    if (error != 0) raise_host(error, FileAction::OpenOutput, target);
    channel.replacing = true;
    channel.temporary_path = temporary;
    channel.target_path = target;
    channel.changed_file = true;
}

}  // namespace

namespace detail {

bool directory_exists(FileSystem& fs, const std::string& path) {
    FileStatus status;
    return fs.status(path, true, status) == 0 && status.kind == FileKind::Directory;
}

std::string follow_links(FileSystem& fs, const std::string& path) {
    std::string current = path;
    std::vector<unsigned> link_owners;
    // The rule of protected_symlinks: a link of root's, or of the owner of the file it leads
    // to, cannot take the program anywhere its owner could not write anyway.
    for (int hop = 0; hop < 40; ++hop) {
        FileStatus status;
        const bool known = fs.status(current, false, status) == 0;
        if (!known || status.kind != FileKind::SymbolicLink) {
            for (const unsigned owner : link_owners) {
                if (owner != 0 && (!known || owner != status.owner)) {
                    raise_error(err::path_file_access_error);
                }
            }
            return current;
        }
        link_owners.push_back(status.owner);
        std::string target;
        // Where it leads cannot be known, nor who owns that.
        if (fs.read_link(current, target) != 0 || target.empty()) {
            raise_error(err::path_file_access_error);
        }
        current = target[0] == '/' ? target : join_path(parent_of(current), target);
    }
    raise_error(err::path_not_found);
}

void check_existing(const FileStatus& status, bool for_writing) {
    if (status.kind == FileKind::Directory) raise_error(err::path_file_access_error);
    if (status.kind != FileKind::Regular) raise_error(err::device_unavailable);
    if (for_writing && (status.mode & any_write_bit) == 0) raise_error(err::path_file_access_error);
}

bool open_on_channel(const ChannelRegistry& registry, const std::string& path) {
    FileStatus status;
    const bool exists = registry.file_system().status(path, true, status) == 0;
    for (int number : registry.open_numbers()) {
        const FileChannel& channel = *registry.find(number);
        if (channel.path == path || (channel.replacing && channel.target_path == path)) return true;
        if (exists && channel.inode != 0 && channel.device == status.device &&
            channel.inode == status.inode) {
            return true;
        }
    }
    return false;
}

ResolvedName resolve_on_drive(const ChannelRegistry& registry, const Text& name, NameUse use) {
    ResolvedName resolved =
        resolve_name(registry.file_system(), registry.drives(), name.view(), use);
    if (resolved.drive_missing) raise_error(err::path_not_found);
    return resolved;
}

FileHandle open_host_file(FileSystem& fs, const ResolvedName& name, ChannelMode mode) {
    const FileAction action = open_action(mode);
    const FileAccess access = open_access(mode);
    const bool for_writing = access != FileAccess::Read;
    if (name.drive_missing) raise_error(err::path_not_found);
    const std::string target = follow_links(fs, name.path);

    FileStatus status;
    if (fs.status(name.path, true, status) == 0) check_existing(status, for_writing);

    FileHandle handle = -1;
    int error = fs.open(name.path, access, handle);
    if (error == ENOENT) {
        if (!directory_exists(fs, name.directory)) raise_error(err::path_not_found);
        if (mode == ChannelMode::Input) raise_error(err::file_not_found);
        const int created = fs.create_new(name.path, 0666);
        if (created != 0 && created != EEXIST) {
            throw RunError(program_error(created, action, !directory_exists(fs, name.directory)),
                           created, name.path);
        }
        // The new file stays even when it cannot be opened again.
        if (fs.status(name.path, true, status) == 0) check_existing(status, for_writing);
        error = fs.open(name.path, access, handle);
    }
    if (error != 0) raise_host(error, action, name.path);

    // The name may have changed between the test and the open: a link put in its place, or
    // in place of the file a link leads to, is refused as the test would have refused it.
    error = fs.handle_status(handle, status);
    try {
        if (error != 0) raise_host(error, action, name.path);
        check_existing(status, false);
        FileStatus at_target;
        if (fs.status(target, false, at_target) != 0 || at_target.device != status.device ||
            at_target.inode != status.inode) {
            raise_error(err::path_file_access_error);
        }
    } catch (...) {
        close_quietly(fs, handle);
        throw;
    }
    return handle;
}

AppendPlace place_append(FileSystem& fs, FileHandle handle, bool refuse_hidden) {
    std::int64_t length = 0;
    if (const int error = fs.length(handle, length); error != 0) {
        raise_host(error, FileAction::Transfer);
    }
    AppendPlace place;
    if (length == 0) return place;
    const std::int64_t from = std::max<std::int64_t>(length - append_window, 0);
    char window[append_window];
    std::size_t count = 0;
    if (const int error =
            read_fully(fs, handle, from, window, static_cast<std::size_t>(length - from), count);
        error != 0) {
        raise_host(error, FileAction::Transfer);
    }
    std::int64_t end = from + static_cast<std::int64_t>(count);
    if (const void* mark = std::memchr(window, end_of_data, count)) {
        end = from + (static_cast<const char*>(mark) - window);
    }
    if (refuse_hidden) {
        std::int64_t hidden = -1;
        if (const int error = fs.find_byte(handle, 0, from, end_of_data, hidden); error != 0) {
            raise_host(error, FileAction::Transfer);
        }
        if (hidden >= 0) raise_error(err::path_file_access_error);
    }
    place.start = end;
    place.data_end = end;
    const ReaderState state = reader_state_at(fs, handle, window, from, end);
    switch (state.at) {
        case ReaderAt::LineStart:
            break;
        case ReaderAt::AfterLoneCr:
            place.lead = "\n";
            break;
        case ReaderAt::InLine:
            place.lead = "\r\n";
            break;
        case ReaderAt::AfterLineFeed:
            place.lead = "\r\n";
            place.start = state.line_feeds_from;
            break;
    }
    if (refuse_hidden && length - place.start > append_window) {
        raise_error(err::path_file_access_error);
    }
    return place;
}

}  // namespace detail

void open_channel(ChannelRegistry& registry, const Text& name, int number, ChannelMode mode,
                  int record_length, OpenOptions options) {
    FileSystem& fs = registry.file_system();
    if (name.empty()) raise_error(err::bad_file_name_or_number);
    const ResolvedName resolved = resolve_name(fs, registry.drives(), name.view(), NameUse::Open);
    if (number < 1 || number > highest_channel) raise_error(err::bad_file_name_or_number);
    if (registry.find(number) != nullptr) raise_error(err::file_already_open);
    if (record_length != -1 && (record_length <= 0 || record_length > max_record_length)) {
        raise_error(err::illegal_function_call);
    }
    if (writes_lines(mode) && open_on_channel(registry, resolved.path)) {
        raise_error(err::file_already_open);
    }

    auto channel = std::make_unique<FileChannel>();
    channel->number = number;
    channel->mode = mode;
    channel->path = resolved.path;
    if (writes_lines(mode)) channel->before_first_write = std::move(options.before_first_write);
    if (mode == ChannelMode::Record) {
        channel->record_length = record_length == -1 ? 128 : record_length;
    } else {
        channel->buffer.resize(registry.buffer_size());
    }

    if (mode == ChannelMode::Output && options.replace_on_close) {
        open_replacement(fs, resolved, *channel);
    } else {
        channel->handle = open_host_file(fs, resolved, mode);
        FileStatus status;
        if (fs.handle_status(channel->handle, status) == 0) {
            channel->device = status.device;
            channel->inode = status.inode;
        }
        channel->truncate_pending = mode == ChannelMode::Output;
        if (mode == ChannelMode::Append) {
            try {
                const AppendPlace place =
                    place_append(fs, channel->handle, options.refuse_hidden_data);
                channel->file_offset = place.start;
                channel->append_lead = place.lead;
                if (place.start < place.data_end) channel->cut_below = place.data_end;
            } catch (...) {
                close_quietly(fs, channel->handle);
                throw;
            }
        }
    }
    registry.add(std::move(channel));
}

}  // namespace quendril
