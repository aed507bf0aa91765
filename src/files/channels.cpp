#include "files/channels.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "platform/file_holders.hpp"
#include "text/line_bytes.hpp"

namespace quendril {

using namespace detail;

namespace detail {

[[noreturn]] void raise_host(int host_error, FileAction action, const std::string& path,
                             Operation operation, std::string detail) {
    raise_error(program_error(host_error, action), host_error, path, operation, std::move(detail));
}

int noted(FileChannel& channel, Operation operation, int error) {
    if (error != 0 && channel.failed_operation == Operation::None) {
        channel.failed_operation = operation;
    }
    return error;
}

void release_and_raise(ChannelRegistry& registry, FileChannel& channel, int host_error) {
    const std::string path = channel.path;
    const Operation operation =
        channel.failed_operation != Operation::None ? channel.failed_operation : Operation::Write;
    std::string detail = std::move(channel.failure_detail);
    release(registry, channel);
    raise_host(host_error, FileAction::Transfer, path, operation, std::move(detail));
}

std::string writers_in_words(const File& file) {
    FileStatus status;
    if (file.status(status) != 0) return "held open for writing by another program";
    bool unseen = false;
    const std::vector<FileHolder> holders = processes_writing(status.device, status.inode, unseen);
    std::string words;
    for (const FileHolder& holder : holders) {
        words += words.empty() ? "held open for writing by " : ", ";
        words += "pid " + std::to_string(holder.pid);
        if (!holder.command.empty()) words += " (" + holder.command + ")";
    }
    if (words.empty()) {
        return unseen ? "held open for writing by a process this run may not look at"
                      : "held open for writing by another program";
    }
    return words;
}

FileChannel& need_channel(const ChannelRegistry& registry, int number) {
    FileChannel* channel = registry.find(number);
    if (channel == nullptr) raise_error(err::bad_file_name_or_number);
    return *channel;
}

void release(ChannelRegistry& registry, FileChannel& channel) noexcept {
    static_cast<void>(channel.file.close());
    // The temporary file of a replacement that never happened; if it cannot go, the next run
    // of a board finds nothing under the log's own name at least.
    if (channel.replacing) static_cast<void>(channel.directory.unlink(channel.temporary_name));
    registry.remove(channel.number);
}

namespace {

// The disk starts on what is written while the rest is made, so the sync at the close of a
// large log waits for little. `end` is where the channel's written bytes end in the file.
void start_writeback_to(FileChannel& channel, std::int64_t end) {
    if (end - channel.writeback_from < writeback_stride) return;
    channel.file.start_writeback(channel.writeback_from, end - channel.writeback_from);
    channel.writeback_from = end;
}

// What an Output does before its first bytes go out: the caller's hook, once, and then the cut
// of the file at the channel's offset where one is pending; 0 or the host error.
int first_write_steps(FileChannel& channel) {
    if (channel.before_first_write) {
        const std::function<int(const AppendStart&)> before = std::move(channel.before_first_write);
        channel.before_first_write = nullptr;
        if (const int error = before(AppendStart{}); error != 0) return error;
    }
    if (channel.truncate_pending) {
        channel.truncate_pending = false;
        channel.changed_file = true;
        if (const int error = channel.file.truncate(channel.file_offset); error != 0) {
            return error;
        }
    }
    return 0;
}

}  // namespace

int write_waiting(FileChannel& channel) {
    if (channel.mode == ChannelMode::Append) {
        if (channel.position == 0) return 0;
        const int error = write_appended(channel);
        if (error == 0) start_writeback_to(channel, channel.expected_end);
        return error;
    }
    if (channel.truncate_pending || channel.position > 0) {
        if (const int error = first_write_steps(channel); error != 0) return error;
    }
    if (channel.position == 0) return 0;
    channel.changed_file = true;
    const int error =
        channel.file.write_fully(channel.file_offset, channel.buffer.data(), channel.position);
    if (error != 0) return error;
    channel.file_offset += static_cast<std::int64_t>(channel.position);
    channel.position = 0;
    start_writeback_to(channel, channel.file_offset);
    return 0;
}

}  // namespace detail

namespace {

// A failed write-out loses the waiting bytes and the channel: the file keeps what reached it.
void write_out(ChannelRegistry& registry, FileChannel& channel) {
    const int error = write_waiting(channel);
    if (error != 0) release_and_raise(registry, channel, error);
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

// Where the first line written on an Append channel begins: after the lead, at the offset the
// next byte goes to.
void note_first_line(FileChannel& channel) {
    if (channel.mode == ChannelMode::Append && channel.first_line_at < 0) {
        channel.first_line_at = channel.file_offset + static_cast<std::int64_t>(channel.position);
    }
}

// count copies of byte, as put_bytes would put them.
void put_fill(ChannelRegistry& registry, FileChannel& channel, char byte, std::size_t count) {
    while (count > 0) {
        if (channel.position == channel.buffer.size()) write_out(registry, channel);
        const std::size_t room = std::min(channel.buffer.size() - channel.position, count);
        std::memset(channel.buffer.data() + channel.position, byte, room);
        channel.position += room;
        count -= room;
    }
}

// The buffer index past its last carriage return that another byte follows, or 0: a CR at the
// very end may yet be followed by the line feed of the same line end.
std::size_t past_last_line_end(const FileChannel& channel) {
    for (std::size_t at = channel.fill; at >= 2; --at) {
        if (channel.buffer[at - 2] == '\r') return at - 1;
    }
    return 0;
}

// How often, and how far apart, a reading that can have no lease looks again at a file that
// ends inside a line, for a writer to finish it.
constexpr int unleased_looks = 3;
constexpr std::chrono::milliseconds unleased_pause{1};

// With others_write, the bytes from position to the buffer's end hold no whole line end. True
// when the reading may take them: the file goes on past them, or nobody else holds the file
// (a lease), so no writer is in the middle of the line; where no lease can be had, once a few
// looks saw the file no longer growing. False when others kept it open for the whole wait.
bool line_settled(FileChannel& channel) {
    const std::int64_t buffer_end = channel.file_offset + static_cast<std::int64_t>(channel.fill);
    if (channel.settled_end == buffer_end) return true;
    const auto goes_on = [&] {
        std::int64_t length = 0;
        return channel.file.length(length) == 0 && length > buffer_end;
    };
    if (goes_on()) return true;
    // Readers do not matter: a lease that keeps writers out is had once nobody writes it.
    const int lease = channel.file.take_lease(LeaseKind::Read, holder_wait);
    if (lease == EBUSY) return false;
    if (lease == 0) {
        const bool more = goes_on();
        static_cast<void>(channel.file.give_back_lease());
        if (more) return true;
    } else {
        for (int look = 0; look < unleased_looks; ++look) {
            std::this_thread::sleep_for(unleased_pause);
            if (goes_on()) return true;
        }
    }
    channel.settled_end = buffer_end;
    return true;
}

// Input: makes sure a byte waits at position, reading the next buffer when needed; false when
// the file has no more (has_data is then clear).
bool ensure_byte(FileChannel& channel) {
    if (!channel.has_data) return false;
    if (channel.position < channel.fill) return true;
    const std::int64_t next = channel.file_offset + static_cast<std::int64_t>(channel.fill);
    std::size_t count = 0;
    const int error =
        channel.file.read_at(next, channel.buffer.data(), channel.buffer.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer, channel.path, Operation::Read);
    channel.file_offset = next;
    channel.fill = count;
    channel.position = 0;
    if (channel.others_write) channel.line_ends_below = past_last_line_end(channel);
    if (count == 0) channel.has_data = false;
    return count != 0;
}

// Takes the next byte; 0x1A is put back and ends the data.
bool take_byte(FileChannel& channel, unsigned char& byte) {
    if (!ensure_byte(channel)) return false;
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

void check_line_length(const FileChannel& channel, const std::string& line) {
    if (line.size() >= static_cast<std::size_t>(max_text_length)) {
        raise_error(err::illegal_function_call, 0, channel.path, Operation::Read,
                    "a line of " + std::to_string(max_text_length) + " bytes or more");
    }
}

void read_line_bytes(FileChannel& channel, std::string& line) {
    line.clear();
    unsigned char byte = 0;
    if (!take_byte(channel, byte)) raise_error(err::input_past_end);
    put_back(channel);
    bool after_line_feed = false;
    while (ensure_byte(channel)) {
        const char* data = channel.buffer.data();
        const std::size_t run = skip_ordinary(data, channel.position, channel.fill);
        if (run > channel.position) {
            line.append(data + channel.position, run - channel.position);
            channel.position = run;
            after_line_feed = false;
            check_line_length(channel, line);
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
                check_line_length(channel, line);
                break;
            default:  // carriage return
                ++channel.position;
                if (after_line_feed) {
                    // CR right after LF is part of the line.
                    line.push_back('\r');
                    after_line_feed = false;
                    check_line_length(channel, line);
                    break;
                }
                if (take_byte(channel, byte) && byte != 0x0A) put_back(channel);
                return;
        }
    }
}

}  // namespace

ChannelRegistry::ChannelRegistry(FileSystem& fs, DriveTable drives, std::size_t buffer_size)
    : fs_(fs), drives_(std::move(drives)), buffer_size_(buffer_size) {}

ChannelRegistry::~ChannelRegistry() {
    for (int number : open_numbers()) discard_channel(*this, number);
    // The directories a run pinned are the run's: they go with it.
    fs_.unpin_directories();
}

void ChannelRegistry::hold_directory(const std::string& path, Directory directory) {
    held_path_ = path;
    held_ = std::move(directory);
}

const Directory* ChannelRegistry::held_directory(const std::string& path) const {
    return held_.is_open() && path == held_path_ ? &held_ : nullptr;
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
    const int error = channel.file.read_fully(offset, area.data(), area.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer, channel.path, Operation::Read);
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
    if (!take_byte(channel, byte)) return -1;
    put_back(channel);
    if (channel.others_write && channel.position >= channel.line_ends_below &&
        !line_settled(channel)) {
        // The line stays unread, for what carries the rest of the file over.
        channel.has_data = false;
        return -1;
    }
    return 0;
}

void read_line_into(ChannelRegistry& registry, int number, std::string& line) {
    FileChannel& channel = need_line_reader(registry, number);
    const std::int64_t line_start =
        channel.file_offset + static_cast<std::int64_t>(channel.position);
    try {
        read_line_bytes(channel, line);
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

void write_line(ChannelRegistry& registry, int number, std::string_view text) {
    FileChannel& channel = need_channel(registry, number);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    // The reader keeps a CR that follows an LF in the line: a line end written right after an
    // LF would not end the line. Line feeds at a line's end are only ever its end.
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::string_view lead = std::exchange(channel.append_lead, std::string_view());
    if (!channel.wrote && channel.position == 0) channel.lead_in_buffer = lead.size();
    // A line that does not fit what is left of the buffer starts the next one, so that a log
    // cut short by a crash ends at a line end (unless one line outgrows the buffer).
    if (channel.position > 0 &&
        channel.position + lead.size() + text.size() + 2 > channel.buffer.size()) {
        write_out(registry, channel);
    }
    put_bytes(registry, channel, lead);
    note_first_line(channel);
    put_bytes(registry, channel, text);
    put_bytes(registry, channel, "\r\n");
}

void write_bytes(ChannelRegistry& registry, int number, std::string_view bytes) {
    FileChannel& channel = need_channel(registry, number);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    put_bytes(registry, channel, bytes);
}

void write_slot_line(ChannelRegistry& registry, int number, std::string_view text) {
    constexpr auto width = static_cast<std::size_t>(line_slot_width);
    // A longer line comes back whole, as write_line writes it; a shorter one ends in its fill.
    if (text.size() >= width) {
        write_line(registry, number, text);
        return;
    }
    FileChannel& channel = need_channel(registry, number);
    if (!writes_lines(channel.mode)) raise_error(err::bad_file_mode);
    const std::string_view lead = std::exchange(channel.append_lead, std::string_view());
    if (!channel.wrote && channel.position == 0) channel.lead_in_buffer = lead.size();
    if (channel.position > 0 &&
        channel.position + lead.size() + width + 2 > channel.buffer.size()) {
        write_out(registry, channel);
    }
    put_bytes(registry, channel, lead);
    note_first_line(channel);
    put_bytes(registry, channel, text);
    put_fill(registry, channel, ' ', width - text.size());
    put_bytes(registry, channel, "\r\n");
}

namespace {

// An Output's first write-out steps and then bytes from elsewhere than its buffer, as
// write_waiting writes the buffer; 0 or the host error.
int write_output_bytes(FileChannel& channel, std::string_view bytes) {
    if (const int error = first_write_steps(channel); error != 0) return error;
    channel.changed_file = true;
    if (const int error = channel.file.write_fully(channel.file_offset, bytes.data(), bytes.size());
        error != 0) {
        return error;
    }
    channel.file_offset += static_cast<std::int64_t>(bytes.size());
    start_writeback_to(channel, channel.file_offset);
    return 0;
}

}  // namespace

void write_whole_lines(ChannelRegistry& registry, int number, std::string_view bytes) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Output) raise_error(err::bad_file_mode);
    write_out(registry, channel);
    if (bytes.empty()) return;
    const int error = write_output_bytes(channel, bytes);
    if (error != 0) release_and_raise(registry, channel, error);
}

std::size_t read_input_at(const ChannelRegistry& registry, int number, std::int64_t offset,
                          char* data, std::size_t size) {
    const FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Input) raise_error(err::bad_file_mode);
    std::size_t count = 0;
    if (const int error = channel.file.read_at(offset, data, size, count); error != 0) {
        raise_host(error, FileAction::Transfer, channel.path, Operation::Read);
    }
    return count;
}

std::int32_t file_length(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (writes_lines(channel.mode)) write_out(registry, channel);
    std::int64_t length = 0;
    if (const int error = channel.file.length(length); error != 0) {
        raise_host(error, FileAction::Transfer, channel.path, Operation::Look);
    }
    // A log past 2 GiB is still not empty.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
}

bool channel_open(const ChannelRegistry& registry, int number) {
    return registry.find(number) != nullptr;
}

std::int64_t input_offset(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Input) raise_error(err::bad_file_mode);
    return channel.file_offset + static_cast<std::int64_t>(channel.position);
}

void skip_input_to(ChannelRegistry& registry, int number, std::int64_t offset) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Input) raise_error(err::bad_file_mode);
    if (offset < 0) raise_error(err::illegal_function_call);
    channel.file_offset = offset;
    channel.fill = 0;
    channel.position = 0;
    channel.has_data = true;
}

AppendedLines appended_lines(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Append) raise_error(err::bad_file_mode);
    AppendedLines lines;
    if (channel.first_line_at < 0) return lines;
    lines.first_line = channel.first_line_at;
    lines.end = channel.file_offset + static_cast<std::int64_t>(channel.position);
    return lines;
}

std::int64_t written_bytes_end(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Append) raise_error(err::bad_file_mode);
    return channel.at_end_only ? -1 : channel.file_offset;
}

void write_out_waiting(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (channel.mode != ChannelMode::Append) raise_error(err::bad_file_mode);
    write_out(registry, channel);
}

FileStatus channel_status(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    FileStatus status;
    if (const int error = channel.file.status(status); error != 0) {
        raise_host(error, FileAction::Transfer, channel.path, Operation::Look);
    }
    return status;
}

bool channel_made_file(const ChannelRegistry& registry, int number) {
    return need_channel(registry, number).made;
}

std::string channel_head(const ChannelRegistry& registry, int number, std::size_t count) {
    const FileChannel& channel = need_channel(registry, number);
    std::string head(count, '\0');
    std::size_t done = 0;
    if (channel.file.read_at(0, head.data(), count, done) != 0) done = 0;
    head.resize(done);
    return head;
}

void discard_channel(ChannelRegistry& registry, int number) noexcept {
    FileChannel* channel = registry.find(number);
    if (channel != nullptr) release(registry, *channel);
}

}  // namespace quendril
