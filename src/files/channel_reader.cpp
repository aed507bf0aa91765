// The reading channels: lines through a buffer, with the reader's rules of where a line ends,
// and a last line that a writer may be in the middle of held back; and fixed records.

#include "files/channel_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "errors/run_error.hpp"
#include "platform/scoped_lease.hpp"
#include "text/line_bytes.hpp"

namespace quendril {

using namespace detail;

ChannelReader::ChannelReader(const ChannelRegistry& registry, const ResolvedName& resolved,
                             bool others_write)
    : path_(resolved.path), others_write_(others_write) {
    FileStatus opened;
    file_ = open_host_file(registry, resolved, ChannelMode::Input, true, &opened);
    identity_ = FileIdentity::of(opened);
    buffer_.resize(registry.buffer_size());
}

namespace {

// How often, and how far apart, a reading that can have no lease looks again at a file that
// ends inside a line, for a writer to finish it.
constexpr int unleased_looks = 3;
constexpr std::chrono::milliseconds unleased_pause{1};

}  // namespace

// The buffer index past its last carriage return that another byte follows, or 0: a CR at the
// very end may yet be followed by the line feed of the same line end.
std::size_t ChannelReader::past_last_line_end() const {
    for (std::size_t at = fill_; at >= 2; --at) {
        if (buffer_[at - 2] == '\r') return at - 1;
    }
    return 0;
}

// With others_write, the bytes from position to the buffer's end hold no whole line end. True
// when the reading may take them: the file goes on past them, or nobody else holds the file
// (a lease), so no writer is in the middle of the line; where no lease can be had, once a few
// looks saw the file no longer growing. False when others kept it open for the whole wait.
bool ChannelReader::line_settled() {
    const std::int64_t buffer_end = offset_ + static_cast<std::int64_t>(fill_);
    if (settled_end_ == buffer_end) return true;
    const auto goes_on = [&] {
        std::int64_t length = 0;
        return file_.length(length) == 0 && length > buffer_end;
    };
    if (goes_on()) return true;
    // Readers do not matter: a lease that keeps writers out is had once nobody writes it.
    ScopedLease lease(file_, LeaseKind::Read, holder_wait);
    if (lease.result() == EBUSY) return false;
    if (lease.held()) {
        const bool more = goes_on();
        lease.give_back();
        if (more) return true;
    } else {
        for (int look = 0; look < unleased_looks; ++look) {
            std::this_thread::sleep_for(unleased_pause);
            if (goes_on()) return true;
        }
    }
    settled_end_ = buffer_end;
    return true;
}

// Makes sure a byte waits at position, reading the next buffer when needed; false when the file
// has no more (has_data is then clear).
bool ChannelReader::ensure_byte() {
    if (!has_data_) return false;
    if (position_ < fill_) return true;
    const std::int64_t next = offset_ + static_cast<std::int64_t>(fill_);
    std::size_t count = 0;
    const int error = file_.read_at(next, buffer_.data(), buffer_.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer, path_, Operation::Read);
    offset_ = next;
    fill_ = count;
    position_ = 0;
    if (others_write_) line_ends_below_ = past_last_line_end();
    if (count == 0) has_data_ = false;
    return count != 0;
}

// Takes the next byte; 0x1A is put back and ends the data.
bool ChannelReader::take_byte(unsigned char& byte) {
    if (!ensure_byte()) return false;
    byte = static_cast<unsigned char>(buffer_[position_]);
    if (byte == end_of_data) {
        has_data_ = false;
        return false;
    }
    ++position_;
    return true;
}

bool ChannelReader::at_end() {
    if (!has_data_) return true;
    unsigned char byte = 0;
    if (!take_byte(byte)) return true;
    put_back();
    if (others_write_ && position_ >= line_ends_below_ && !line_settled()) {
        // The line stays unread, for what carries the rest of the file over.
        has_data_ = false;
        return true;
    }
    return false;
}

void ChannelReader::check_line_length(const std::string& line) const {
    if (line.size() >= static_cast<std::size_t>(max_text_length)) {
        raise_error(err::illegal_function_call, 0, path_, Operation::Read,
                    "a line of " + std::to_string(max_text_length) + " bytes or more");
    }
}

void ChannelReader::read_line_bytes(std::string& line) {
    line.clear();
    unsigned char byte = 0;
    if (!take_byte(byte)) raise_error(err::input_past_end);
    put_back();
    bool after_line_feed = false;
    while (ensure_byte()) {
        const char* data = buffer_.data();
        const std::size_t run = skip_ordinary(data, position_, fill_);
        if (run > position_) {
            line.append(data + position_, run - position_);
            position_ = run;
            after_line_feed = false;
            check_line_length(line);
            if (run == fill_) continue;
        }
        switch (static_cast<unsigned char>(data[position_])) {
            case end_of_data:
                has_data_ = false;
                return;
            case 0x00:
                ++position_;
                break;
            case 0x0A:
                line.push_back('\n');
                ++position_;
                after_line_feed = true;
                check_line_length(line);
                break;
            default:  // carriage return
                ++position_;
                if (after_line_feed) {
                    // CR right after LF is part of the line.
                    line.push_back('\r');
                    after_line_feed = false;
                    check_line_length(line);
                    break;
                }
                if (take_byte(byte) && byte != 0x0A) put_back();
                return;
        }
    }
}

void ChannelReader::read_line(std::string& line) {
    const std::int64_t line_start = offset();
    try {
        read_line_bytes(line);
    } catch (const RunError& error) {
        if (error.number() != err::input_past_end) skip_to(line_start);
        line.clear();
        throw;
    }
}

void ChannelReader::skip_to(std::int64_t offset) {
    offset_ = offset;
    fill_ = 0;
    position_ = 0;
    has_data_ = true;
}

std::size_t ChannelReader::read_at(std::int64_t offset, char* data, std::size_t size) const {
    std::size_t count = 0;
    if (const int error = file_.read_at(offset, data, size, count); error != 0) {
        raise_host(error, FileAction::Transfer, path_, Operation::Read);
    }
    return count;
}

// Whether the reading ended at a 0x1A byte rather than the file's end.
bool ChannelReader::ended_at_mark() const {
    return !has_data_ && position_ < fill_ &&
           static_cast<unsigned char>(buffer_[position_]) == end_of_data;
}

HeldFile ChannelReader::hold(CarryFrom from) {
    std::int64_t from_offset = offset();
    if (from == CarryFrom::Arrivals && ended_at_mark()) {
        if (const int error = file_.length(from_offset); error != 0) {
            raise_host(error, FileAction::Transfer, path_, Operation::Look);
        }
    }
    return HeldFile{std::move(file_), from_offset};
}

HostFailure ChannelReader::close() {
    HostFailure failure;
    failure.error = failure.noted(Operation::Write, file_.close());
    return failure;
}

RecordReader::RecordReader(const ChannelRegistry& registry, const ResolvedName& resolved,
                           int record_length)
    : path_(resolved.path), record_length_(record_length == -1 ? 128 : record_length) {
    FileStatus opened;
    file_ = open_host_file(registry, resolved, ChannelMode::Record, true, &opened, &made_);
    identity_ = FileIdentity::of(opened);
}

void RecordReader::read(std::span<char> area) {
    if (area.size() > static_cast<std::size_t>(record_length_)) {
        raise_error(err::bad_record_length);
    }
    const std::int64_t offset = static_cast<std::int64_t>(record_index_) * record_length_;
    if (offset > std::numeric_limits<std::int32_t>::max()) raise_error(err::bad_record_number);
    std::size_t count = 0;
    const int error = file_.read_fully(offset, area.data(), area.size(), count);
    if (error != 0) raise_host(error, FileAction::Transfer, path_, Operation::Read);
    ++record_index_;
    has_data_ = count == area.size();
    std::fill(area.begin() + static_cast<std::ptrdiff_t>(count), area.end(), '\0');
}

HostFailure RecordReader::close() {
    HostFailure failure;
    failure.error = failure.noted(Operation::Write, file_.close());
    return failure;
}

}  // namespace quendril
