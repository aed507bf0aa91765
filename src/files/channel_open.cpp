#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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
        if (error != 0) raise_host(error, FileAction::OpenOutput);
        close_quietly(fs, probe);
        channel.device = status.device;
        channel.inode = status.inode;
    } else if (error == ENOENT || error == ENOTDIR) {
        if (!directory_exists(fs, directory)) raise_error(err::path_not_found);
    } else {
        raise_host(error, FileAction::OpenOutput);
    }
    // Starts private; the close gives it the old file's bits. A new file gets ordinary ones.
    std::string temporary;
    error = fs.create_temporary(directory, "." + base_of(target) + ".", exists ? 0600 : 0666,
                                temporary, channel.handle);
    if (error != 0) raise_host(error, FileAction::OpenOutput);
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
    for (int hop = 0; hop < 40; ++hop) {
        FileStatus status;
        if (fs.status(current, false, status) != 0 || status.kind != FileKind::SymbolicLink) {
            return current;
        }
        std::string target;
        if (fs.read_link(current, target) != 0 || target.empty()) return current;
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

    FileStatus status;
    if (fs.status(name.path, true, status) == 0) check_existing(status, for_writing);

    FileHandle handle = -1;
    int error = fs.open(name.path, access, handle);
    if (error == ENOENT) {
        if (!directory_exists(fs, name.directory)) raise_error(err::path_not_found);
        if (mode == ChannelMode::Input) raise_error(err::file_not_found);
        const int created = fs.create_new(name.path, 0666);
        if (created != 0 && created != EEXIST) {
            raise_error(program_error(created, action, !directory_exists(fs, name.directory)));
        }
        // The new file stays even when it cannot be opened again.
        if (fs.status(name.path, true, status) == 0) check_existing(status, for_writing);
        error = fs.open(name.path, access, handle);
    }
    if (error != 0) raise_host(error, action);

    // The name may have changed between the test and the open.
    error = fs.handle_status(handle, status);
    try {
        if (error != 0) raise_host(error, action);
        check_existing(status, false);
    } catch (...) {
        close_quietly(fs, handle);
        throw;
    }
    return handle;
}

std::int64_t append_start(FileSystem& fs, FileChannel& channel, bool refuse_hidden) {
    std::int64_t length = 0;
    if (const int error = fs.length(channel.handle, length); error != 0) {
        raise_host(error, FileAction::Transfer);
    }
    if (length == 0) return 0;
    const std::int64_t from = std::max<std::int64_t>(length - append_window, 0);
    char window[append_window];
    std::size_t count = 0;
    if (const int error = read_fully(fs, channel.handle, from, window,
                                     static_cast<std::size_t>(length - from), count);
        error != 0) {
        raise_host(error, FileAction::Transfer);
    }
    std::int64_t start = from + static_cast<std::int64_t>(count);
    if (const void* mark = std::memchr(window, end_of_data, count)) {
        start = from + (static_cast<const char*>(mark) - window);
    }
    if (refuse_hidden) {
        std::int64_t hidden = -1;
        if (const int error = fs.find_byte(channel.handle, 0, from, end_of_data, hidden);
            error != 0) {
            raise_host(error, FileAction::Transfer);
        }
        if (hidden >= 0) raise_error(err::path_file_access_error);
    }
    return start;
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
        channel->buffer.resize(channel_buffer_size);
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
                channel->file_offset = append_start(fs, *channel, options.refuse_hidden_data);
            } catch (...) {
                close_quietly(fs, channel->handle);
                throw;
            }
        }
    }
    registry.add(std::move(channel));
}

}  // namespace quendril
