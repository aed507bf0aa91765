#pragma once
// The reading channels: a file read in lines (Input), and one read in fixed records (Record).
// Included by the channel sources of src/files/ alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "files/channel_internal.hpp"

namespace quendril {

// An Input channel: the file read through its buffer in lines, by the reader's line rules.
class ChannelReader {
  public:
    // Opens resolved for reading. With others_write, a line the file's end cuts short is
    // handed out only once no writer can be in the middle of it. Raises the open's errors.
    ChannelReader(const ChannelRegistry& registry, const ResolvedName& resolved, bool others_write);

    const std::string& path() const { return path_; }
    const File& file() const { return file_; }
    bool names(const std::string& path, const FileStatus& status, bool exists) const {
        return path == path_ || (exists && identity_.is(status));
    }

    // Whether no byte is left to hand out, as at_end_of_file tells it.
    bool at_end();
    // The next line into line (see read_line_into). Raises 62, 5, 57.
    void read_line(std::string& line);
    // The file offset of the next byte not yet handed out.
    std::int64_t offset() const { return offset_ + static_cast<std::int64_t>(position_); }
    // The next byte handed out is the one at offset; the line rules start afresh there.
    void skip_to(std::int64_t offset);
    // What read_input_at gives.
    std::size_t read_at(std::int64_t offset, char* data, std::size_t size) const;
    // The file, kept open, with where what it holds is carried from. Raises 57 when Arrivals
    // must measure the file.
    HeldFile hold(CarryFrom from);
    // Closes the file; the failure, if any.
    HostFailure close();

  private:
    bool ensure_byte();
    bool take_byte(unsigned char& byte);
    void put_back() { --position_; }
    std::size_t past_last_line_end() const;
    bool line_settled();
    void read_line_bytes(std::string& line);
    void check_line_length(const std::string& line) const;
    bool ended_at_mark() const;

    std::string path_;
    File file_;
    FileIdentity identity_;
    ChannelBuffer buffer_;
    std::size_t fill_ = 0;      // valid bytes in the buffer
    std::size_t position_ = 0;  // the next byte to hand out
    std::int64_t offset_ = 0;   // the file offset of buffer_[0]
    bool has_data_ = true;
    // With others_write: the buffer index past its last carriage return that another byte
    // follows (what lies beyond may be a line still being written), and the file end at which
    // the file was last seen with nobody writing it.
    bool others_write_ = false;
    std::size_t line_ends_below_ = 0;
    std::int64_t settled_end_ = -1;
};

// A Record channel: the file read in records of a fixed length, one after the other.
class RecordReader {
  public:
    // Opens resolved for reading records of record_length bytes. Raises the open's errors.
    RecordReader(const ChannelRegistry& registry, const ResolvedName& resolved, int record_length);

    const std::string& path() const { return path_; }
    const File& file() const { return file_; }
    bool names(const std::string& path, const FileStatus& status, bool exists) const {
        return path == path_ || (exists && identity_.is(status));
    }

    bool at_end() const { return !has_data_; }
    // Whether the open made the file: it was missing.
    bool made() const { return made_; }
    // Fills area with the next record (see read_record).
    void read(std::span<char> area);
    HostFailure close();

  private:
    std::string path_;
    File file_;
    FileIdentity identity_;
    int record_length_ = 128;
    std::uint32_t record_index_ = 0;
    bool has_data_ = true;
    bool made_ = false;
};

}  // namespace quendril
