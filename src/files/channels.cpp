#include "files/channels.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "errors/run_error.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"

namespace quendril {

namespace {

constexpr unsigned char end_of_data = 0x1A;
// How much a written channel gathers before the disk is asked to start on it.
constexpr std::int64_t writeback_stride = 8 << 20;
constexpr std::int64_t append_window = 128;
constexpr int highest_channel = 255;
constexpr int max_record_length = 32767;

// ---------------------------------------------------------------------------------------------
// Host paths

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool directory_exists(FileSystem& fs, const std::string& path) {
    FileStatus status;
    return fs.status(path, true, status) == 0 && status.kind == FileKind::Directory;
}

// The file a chain of symbolic links ends at (which need not exist yet).
std::string follow_links(FileSystem& fs, const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        FileStatus status;
        if (fs.status(current, false, status) != 0 || status.kind != FileKind::SymbolicLink) {
            return current;
        }
        std::string target;
        if (fs.read_link(current, target) != 0 || target.empty()) return current;
        current = target[0] == '/' ? target : parent_of(current) + "/" + target;
    }
    raise_error(err::path_not_found);
}

// The refusals that depend on what the name is on the host: a directory is no file (75), a
// device or pipe is not available as one (68), and a file with no write bit is read-only for
// every user, root included (75).
void check_existing(const FileStatus& status, bool for_writing) {
    if (status.kind == FileKind::Directory) raise_error(err::path_file_access_error);
    if (status.kind != FileKind::Regular) raise_error(err::device_unavailable);
    if (for_writing && (status.mode & any_write_bit) == 0) raise_error(err::path_file_access_error);
}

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

bool writes_lines(ChannelMode mode) {
    return mode == ChannelMode::Output || mode == ChannelMode::Append;
}

// Whether a file is open on any channel, by name or as the same file under another name.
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

// Reads until size bytes came or the file ended; done receives the count.
int read_fully(FileSystem& fs, FileHandle handle, std::int64_t offset, char* data, std::size_t size,
               std::size_t& done) {
    done = 0;
    while (done < size) {
        std::size_t count = 0;
        const int error = fs.read_at(handle, offset + static_cast<std::int64_t>(done), data + done,
                                     size - done, count);
        if (error != 0) return error;
        if (count == 0) break;
        done += count;
    }
    return 0;
}

// Writes all of size bytes; a write that makes no progress counts as a full disk.
int write_fully(FileSystem& fs, FileHandle handle, std::int64_t offset, const char* data,
                std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t count = 0;
        const int error = fs.write_at(handle, offset + static_cast<std::int64_t>(done), data + done,
                                      size - done, count);
        if (error != 0) return error;
        if (count == 0) return ENOSPC;
        done += count;
    }
    return 0;
}

[[noreturn]] void raise_host(int host_error, FileAction action) {
    raise_error(program_error(host_error, action));
}

// ---------------------------------------------------------------------------------------------
// Channels

FileChannel& need_channel(const ChannelRegistry& registry, int number) {
    FileChannel* channel = registry.find(number);
    if (channel == nullptr) raise_error(err::bad_file_name_or_number);
    return *channel;
}

// Closes the handle and frees the number; a replacement that never happened leaves nothing.
void release(ChannelRegistry& registry, FileChannel& channel) noexcept {
    FileSystem& fs = registry.file_system();
    if (channel.handle >= 0) fs.close(channel.handle);
    if (channel.replacing) fs.unlink(channel.temporary_path);
    registry.remove(channel.number);
}

// Writes the waiting bytes (after the pending cut of an Output channel); 0 or the host error.
int write_waiting(FileSystem& fs, FileChannel& channel) {
    if (channel.truncate_pending) {
        channel.truncate_pending = false;
        channel.changed_file = true;
        if (const int error = fs.truncate(channel.handle, channel.file_offset); error != 0) {
            return error;
        }
    }
    if (channel.position == 0) return 0;
    channel.changed_file = true;
    const int error = write_fully(fs, channel.handle, channel.file_offset, channel.buffer.data(),
                                  channel.position);
    if (error != 0) return error;
    channel.file_offset += static_cast<std::int64_t>(channel.position);
    channel.position = 0;
    // The disk starts on what is written while the rest is made, so the sync at the close of a
    // large log waits for little.
    if (channel.file_offset - channel.writeback_from >= writeback_stride) {
        fs.start_writeback(channel.handle, channel.writeback_from,
                           channel.file_offset - channel.writeback_from);
        channel.writeback_from = channel.file_offset;
    }
    return 0;
}

// A failed write-out loses the waiting bytes and the channel: the file keeps what reached it.
void write_out(ChannelRegistry& registry, FileChannel& channel) {
    const int error = write_waiting(registry.file_system(), channel);
    if (error == 0) return;
    release(registry, channel);
    raise_host(error, FileAction::Transfer);
}

void put_bytes(ChannelRegistry& registry, FileChannel& channel, std::string_view bytes) {
    while (!bytes.empty()) {
        if (channel.position == channel.buffer.size()) write_out(registry, channel);
        const std::size_t room = channel.buffer.size() - channel.position;
        const std::size_t count = std::min(room, bytes.size());
        std::memcpy(channel.buffer.data() + channel.position, bytes.data(), count);
        channel.position += count;
        bytes.remove_prefix(count);
    }
}

// Input: makes sure a byte waits at position, reading the next buffer when needed; false when
// the file has no more (has_data is then clear).
bool ensure_byte(FileSystem& fs, FileChannel& channel) {
    if (!channel.has_data) return false;
    if (channel.position < channel.fill) return true;
    const std::int64_t next = channel.file_offset + static_cast<std::int64_t>(channel.fill);
    std::size_t count = 0;
    const int error =
        fs.read_at(channel.handle, next, channel.buffer.data(), channel.buffer.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer);
    channel.file_offset = next;
    channel.fill = count;
    channel.position = 0;
    if (count == 0) channel.has_data = false;
    return count != 0;
}

// Takes the next byte; 0x1A is put back and ends the data.
bool take_byte(FileSystem& fs, FileChannel& channel, unsigned char& byte) {
    if (!ensure_byte(fs, channel)) return false;
    byte = static_cast<unsigned char>(channel.buffer[channel.position]);
    if (byte == end_of_data) {
        channel.has_data = false;
        return false;
    }
    ++channel.position;
    return true;
}

void put_back(FileChannel& channel) {
    --channel.position;
}

FileChannel& need_line_reader(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (writes_lines(channel.mode)) raise_error(err::input_past_end);
    if (channel.mode == ChannelMode::Record) raise_error(err::bad_file_mode);
    return channel;
}

// Bytes that end a run of ordinary line bytes.
constexpr bool is_line_special(unsigned char c) {
    return c == 0x0D || c == 0x0A || c == 0x00 || c == end_of_data;
}

// The first byte at or after `from` that is CR, LF, NUL or 0x1A; eight bytes at a time where
// none of them is.
std::size_t skip_ordinary(const char* data, std::size_t from, std::size_t end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto any_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (from + 8 <= end) {
        std::uint64_t word;
        std::memcpy(&word, data + from, sizeof word);
        if ((any_zero(word ^ (ones * 0x0D)) | any_zero(word ^ (ones * 0x0A)) | any_zero(word) |
             any_zero(word ^ (ones * end_of_data))) != 0) {
            break;
        }
        from += 8;
    }
    while (from < end && !is_line_special(static_cast<unsigned char>(data[from]))) ++from;
    return from;
}

void check_line_length(const std::string& line) {
    if (line.size() >= static_cast<std::size_t>(max_text_length)) {
        raise_error(err::illegal_function_call);
    }
}

void read_line_bytes(FileSystem& fs, FileChannel& channel, std::string& line) {
    line.clear();
    unsigned char byte = 0;
    if (!take_byte(fs, channel, byte)) raise_error(err::input_past_end);
    put_back(channel);
    bool after_line_feed = false;
    while (ensure_byte(fs, channel)) {
        const char* data = channel.buffer.data();
        const std::size_t run = skip_ordinary(data, channel.position, channel.fill);
        if (run > channel.position) {
            line.append(data + channel.position, run - channel.position);
            channel.position = run;
            after_line_feed = false;
            check_line_length(line);
            if (run == channel.fill) continue;
        }
        switch (static_cast<unsigned char>(data[channel.position])) {
            case end_of_data:
                channel.has_data = false;
                return;
            case 0x00:
                ++channel.position;
                break;
            case 0x0A:
                line.push_back('\n');
                ++channel.position;
                after_line_feed = true;
                check_line_length(line);
                break;
            default:  // carriage return
                ++channel.position;
                if (after_line_feed) {
                    // CR right after LF is part of the line.
                    line.push_back('\r');
                    after_line_feed = false;
                    check_line_length(line);
                    break;
                }
                if (take_byte(fs, channel, byte) && byte != 0x0A) put_back(channel);
                return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Opening

// Opens an existing or new file for mode as an ordinary channel does.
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
        fs.close(handle);
        throw;
    }
    return handle;
}

// The start of an Append: the first 0x1A among the last 128 bytes, else the end. With
// refuse_hidden, 75 when a 0x1A lies before that window (its data would stay unseen).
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
        fs.close(probe);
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

// ---------------------------------------------------------------------------------------------
// Closing

// Gives the temporary file the target's permission bits and, where the process may, its owner
// and group; then it replaces the target. 0 or the host error of the step that failed.
int finish_replacement(FileSystem& fs, FileChannel& channel) {
    FileStatus old_status;
    if (fs.status(channel.target_path, true, old_status) == 0) {
        FileStatus own;
        if (fs.handle_status(channel.handle, own) == 0 &&
            (own.owner != old_status.owner || own.group != old_status.group)) {
            // Only root or a member of the group may hand the file over; otherwise it stays ours.
            if (fs.change_owner(channel.handle, old_status.owner, old_status.group) != 0) {
                fs.change_owner(channel.handle, own.owner, old_status.group);
            }
        }
        if (const int error = fs.change_mode(channel.handle, old_status.mode); error != 0) {
            return error;
        }
    }
    return 0;
}

// Writes out, syncs and closes one channel, and frees its number whatever fails; the program's
// error number of the first failure, or 0.
int close_one(ChannelRegistry& registry, FileChannel& channel) {
    FileSystem& fs = registry.file_system();
    int error = 0;
    if (writes_lines(channel.mode)) error = write_waiting(fs, channel);
    if (error == 0 && channel.changed_file) error = fs.sync(channel.handle);
    if (error == 0 && channel.replacing) error = finish_replacement(fs, channel);
    const int close_error = fs.close(channel.handle);
    channel.handle = -1;
    if (error == 0) error = close_error;
    if (channel.replacing && error == 0) {
        error = fs.rename(channel.temporary_path, channel.target_path);
        if (error == 0) {
            channel.replacing = false;
            // The new file is in place; a directory that cannot be synced changes nothing the
            // caller could act on, so it is not reported.
            fs.sync_directory(parent_of(channel.target_path));
        }
    }
    const int number = error == 0 ? 0 : program_error(error, FileAction::Transfer);
    release(registry, channel);
    return number;
}

// ---------------------------------------------------------------------------------------------
// Deleting

struct DeleteMatches {
    std::string directory;
    std::vector<std::string> names;
};

bool is_hidden(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

DeleteMatches find_matches(ChannelRegistry& registry, const Text& name) {
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_name(fs, registry.drives(), name.view(), NameUse::Delete);
    if (resolved.drive_missing) raise_error(err::path_not_found);
    DeleteMatches matches;
    matches.directory = resolved.directory;
    if (!resolved.has_last) raise_error(err::file_not_found);
    std::vector<std::string> entries;
    if (const int error = fs.list_directory(resolved.directory, entries); error != 0) {
        raise_error(program_error(error, FileAction::Delete, error == ENOENT));
    }
    const bool pattern = resolved.last.find_first_of("*?") != std::string::npos;
    for (const std::string& entry : entries) {
        if (is_hidden(entry)) continue;
        if (pattern ? !matches_pattern(resolved.last, entry) : entry != resolved.last) continue;
        FileStatus status;
        const std::string path =
            resolved.directory == "/" ? "/" + entry : resolved.directory + "/" + entry;
        if (fs.status(path, true, status) != 0 || status.kind != FileKind::Regular) continue;
        matches.names.push_back(entry);
    }
    if (matches.names.empty()) raise_error(err::file_not_found);
    return matches;
}

std::string path_in(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

void check_match(ChannelRegistry& registry, const std::string& path) {
    if (open_on_channel(registry, path)) raise_error(err::file_already_open);
    FileStatus status;
    if (registry.file_system().status(path, true, status) != 0) raise_error(err::file_not_found);
    if ((status.mode & any_write_bit) == 0) raise_error(err::path_file_access_error);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

ChannelRegistry::ChannelRegistry(FileSystem& fs, DriveTable drives)
    : fs_(fs), drives_(std::move(drives)) {}

ChannelRegistry::~ChannelRegistry() {
    for (int number : open_numbers()) discard_channel(*this, number);
}

FileChannel* ChannelRegistry::find(int number) const {
    if (number < 1 || number > highest_channel) return nullptr;
    return channels_[static_cast<std::size_t>(number)].get();
}

FileChannel& ChannelRegistry::add(std::unique_ptr<FileChannel> channel) {
    auto& slot = channels_[static_cast<std::size_t>(channel->number)];
    slot = std::move(channel);
    return *slot;
}

void ChannelRegistry::remove(int number) {
    if (number >= 1 && number <= highest_channel)
        channels_[static_cast<std::size_t>(number)].reset();
}

std::vector<int> ChannelRegistry::open_numbers() const {
    std::vector<int> numbers;
    for (int number = 1; number <= highest_channel; ++number) {
        if (channels_[static_cast<std::size_t>(number)]) numbers.push_back(number);
    }
    return numbers;
}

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
                fs.close(channel->handle);
                throw;
            }
        }
    }
    registry.add(std::move(channel));
}

void read_record(ChannelRegistry& registry, int number, std::span<char> area) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Record) raise_error(err::bad_file_mode);
    if (area.size() > static_cast<std::size_t>(channel.record_length)) {
        raise_error(err::bad_record_length);
    }
    const std::int64_t offset =
        static_cast<std::int64_t>(channel.record_index) * channel.record_length;
    if (offset > std::numeric_limits<std::int32_t>::max()) raise_error(err::bad_record_number);
    std::size_t count = 0;
    const int error =
        read_fully(registry.file_system(), channel.handle, offset, area.data(), area.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer);
    ++channel.record_index;
    channel.has_data = count == area.size();
    std::fill(area.begin() + static_cast<std::ptrdiff_t>(count), area.end(), '\0');
}

int at_end_of_file(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    if (!channel.has_data) return -1;
    if (channel.mode == ChannelMode::Record) return 0;
    unsigned char byte = 0;
    if (!take_byte(registry.file_system(), channel, byte)) return -1;
    put_back(channel);
    return 0;
}

void read_line_into(ChannelRegistry& registry, int number, std::string& line) {
    FileChannel& channel = need_line_reader(registry, number);
    FileSystem& fs = registry.file_system();
    const std::int64_t line_start =
        channel.file_offset + static_cast<std::int64_t>(channel.position);
    try {
        read_line_bytes(fs, channel, line);
    } catch (const RunError& error) {
        if (error.number() != err::input_past_end) {
            // The channel goes back to where the line began, as if nothing was read.
            channel.file_offset = line_start;
            channel.fill = 0;
            channel.position = 0;
            channel.has_data = true;
        }
        line.clear();
        throw;
    }
}

Text read_line(ChannelRegistry& registry, int number) {
    std::string line;
    read_line_into(registry, number, line);
    return Text(line);
}

void read_line(ChannelRegistry& registry, int number, LineSlot& slot) {
    std::string line;
    read_line_into(registry, number, line);
    store_fixed(fixed_view(slot), line);
}

void write_line(ChannelRegistry& registry, int number, std::string_view text) {
    FileChannel& channel = need_channel(registry, number);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    // A line that does not fit what is left of the buffer starts the next one, so that a log
    // cut short by a crash ends at a line end (unless one line outgrows the buffer).
    if (channel.position > 0 && channel.position + text.size() + 2 > channel.buffer.size()) {
        write_out(registry, channel);
    }
    put_bytes(registry, channel, text);
    put_bytes(registry, channel, "\r\n");
}

std::int32_t file_length(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (writes_lines(channel.mode)) write_out(registry, channel);
    std::int64_t length = 0;
    if (const int error = registry.file_system().length(channel.handle, length); error != 0) {
        raise_host(error, FileAction::Transfer);
    }
    // A log past 2 GiB is still not empty.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
}

void delete_files(ChannelRegistry& registry, const Text& name) {
    const DeleteMatches matches = find_matches(registry, name);
    for (const std::string& entry : matches.names) {
        const std::string path = path_in(matches.directory, entry);
        check_match(registry, path);
        const int error = registry.file_system().unlink(path);
        if (error != 0) raise_error(program_error(error, FileAction::Delete));
    }
}

void check_deletable(ChannelRegistry& registry, const Text& name) {
    const DeleteMatches matches = find_matches(registry, name);
    for (const std::string& entry : matches.names) {
        check_match(registry, path_in(matches.directory, entry));
        const int error = registry.file_system().directory_writable(matches.directory);
        if (error != 0) raise_error(program_error(error, FileAction::Delete));
    }
}

void close_channels(ChannelRegistry& registry, std::initializer_list<int> numbers) {
    const std::vector<int> listed =
        numbers.size() == 0 ? registry.open_numbers() : std::vector<int>(numbers);
    int first_failure = 0;
    for (int number : listed) {
        FileChannel* channel = registry.find(number);
        if (channel == nullptr) continue;
        const int failure = close_one(registry, *channel);
        if (first_failure == 0) first_failure = failure;
    }
    if (first_failure != 0) raise_error(first_failure);
}

bool channel_open(const ChannelRegistry& registry, int number) {
    return registry.find(number) != nullptr;
}

std::int64_t input_offset(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Input) raise_error(err::bad_file_mode);
    return channel.file_offset + static_cast<std::int64_t>(channel.position);
}

void copy_file_tail(ChannelRegistry& registry, int to_channel, const Text& name,
                    std::int64_t offset) {
    FileChannel& channel = need_channel(registry, to_channel);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    if (offset < 0) raise_error(err::illegal_function_call);
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_name(fs, registry.drives(), name.view(), NameUse::Open);
    const FileHandle source = open_host_file(fs, resolved, ChannelMode::Input);
    int error = 0;
    for (;;) {
        if (channel.position == channel.buffer.size()) {
            error = write_waiting(fs, channel);
            if (error != 0) {
                fs.close(source);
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
    fs.close(source);
    if (error != 0) raise_host(error, FileAction::Transfer);
}

FileSnapshot take_snapshot(ChannelRegistry& registry, const Text& name) {
    FileSystem& fs = registry.file_system();
    const ResolvedName resolved = resolve_name(fs, registry.drives(), name.view(), NameUse::Open);
    if (resolved.drive_missing) raise_error(err::path_not_found);
    FileSnapshot snapshot;
    snapshot.path = resolved.path;
    FileStatus status;
    const int error = fs.status(resolved.path, true, status);
    if (error == ENOENT || error == ENOTDIR) return snapshot;
    if (error != 0) raise_host(error, FileAction::OpenAppend);
    check_existing(status, false);
    FileChannel reader;
    reader.handle = open_host_file(fs, resolved, ChannelMode::Input);
    try {
        snapshot.existed = true;
        snapshot.start = append_start(fs, reader, false);
        if (const int length_error = fs.length(reader.handle, snapshot.length); length_error) {
            raise_host(length_error, FileAction::Transfer);
        }
        snapshot.tail.resize(static_cast<std::size_t>(snapshot.length - snapshot.start));
        std::size_t count = 0;
        const int read_error = read_fully(fs, reader.handle, snapshot.start, snapshot.tail.data(),
                                          snapshot.tail.size(), count);
        if (read_error != 0) raise_host(read_error, FileAction::Transfer);
        snapshot.tail.resize(count);
    } catch (...) {
        fs.close(reader.handle);
        throw;
    }
    fs.close(reader.handle);
    return snapshot;
}

void restore_snapshot(ChannelRegistry& registry, const FileSnapshot& snapshot) {
    FileSystem& fs = registry.file_system();
    if (!snapshot.existed) {
        const int error = fs.unlink(snapshot.path);
        if (error != 0 && error != ENOENT) raise_host(error, FileAction::Delete);
        return;
    }
    FileHandle handle = -1;
    int error = fs.open(snapshot.path, FileAccess::ReadWrite, handle);
    if (error != 0) raise_host(error, FileAction::OpenAppend);
    // Only what differs is written back: on a full disk the bytes an append could not write
    // are still the old ones, and putting them back must not need room.
    std::int64_t length = 0;
    error = fs.length(handle, length);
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

void discard_channel(ChannelRegistry& registry, int number) noexcept {
    FileChannel* channel = registry.find(number);
    if (channel != nullptr) release(registry, *channel);
}

}  // namespace quendril
