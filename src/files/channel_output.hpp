#pragma once
// What every writing channel has: the buffer its lines gather in and the line rules of putting
// them there, the hint that starts the disk on what went out; and the simplest writing channel,
// the one that writes a file in place. Included by the channel sources of src/files/ alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "files/channel_internal.hpp"
#include "text/slots.hpp"

namespace quendril {

// The bytes a writing channel gathers before they go out in one write.
class LineOutput {
  public:
    void reserve(std::size_t size) { buffer_.resize(size); }
    std::size_t size() const { return buffer_.size(); }
    std::size_t waiting() const { return waiting_; }
    char* data() { return buffer_.data(); }
    const char* data() const { return buffer_.data(); }
    bool full() const { return waiting_ == buffer_.size(); }
    std::size_t room() const { return buffer_.size() - waiting_; }
    // count more bytes were put right after the waiting ones.
    void added(std::size_t count) { waiting_ += count; }
    // The waiting bytes went out.
    void sent() { waiting_ = 0; }
    // The first count waiting bytes are dropped; the rest move to the front.
    void drop_front(std::size_t count) {
        std::memmove(buffer_.data(), buffer_.data() + count, waiting_ - count);
        waiting_ -= count;
    }

  private:
    ChannelBuffer buffer_;
    std::size_t waiting_ = 0;
};

// The disk starts on what is written while the rest is made, so the sync at the close of a
// large log waits for little.
class Writeback {
  public:
    explicit Writeback(std::int64_t from = 0) : from_(from) {}
    // The channel's written bytes end at `end` in file: past a stride, the disk is asked to
    // start on them.
    void after(const File& file, std::int64_t end) {
        if (end - from_ < stride) return;
        file.start_writeback(from_, end - from_);
        from_ = end;
    }

  private:
    // How much a written channel gathers before the disk is asked to start on it.
    static constexpr std::int64_t stride = 8 << 20;
    std::int64_t from_;
};

// The line rules of writing, for a Writer with output() (its LineOutput) and write_waiting()
// (0 or the host error); each gives 0 or the host error of a write-out it made.

// Puts bytes after the waiting ones, writing the buffer out whenever it is full.
template <class Writer>
int put_bytes(Writer& writer, std::string_view bytes) {
    LineOutput& out = writer.output();
    while (!bytes.empty()) {
        if (out.full()) {
            if (const int error = writer.write_waiting(); error != 0) return error;
        }
        const std::size_t count = std::min(out.room(), bytes.size());
        std::memcpy(out.data() + out.waiting(), bytes.data(), count);
        out.added(count);
        bytes.remove_prefix(count);
    }
    return 0;
}

// count copies of byte, as put_bytes would put them.
template <class Writer>
int put_fill(Writer& writer, char byte, std::size_t count) {
    LineOutput& out = writer.output();
    while (count > 0) {
        if (out.full()) {
            if (const int error = writer.write_waiting(); error != 0) return error;
        }
        const std::size_t room = std::min(out.room(), count);
        std::memset(out.data() + out.waiting(), byte, room);
        out.added(room);
        count -= room;
    }
    return 0;
}

// The text of a line as written: line feeds at its end are left out, for the reader keeps a CR
// that follows an LF in the line, and line feeds at a line's end are only ever its end.
inline std::string_view line_text(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Puts lead, then text filled out with blanks to width, then CR LF; at_text() is called once
// the lead is in, where the text begins. A line that does not fit what is left of the buffer
// starts the next one, so that a log cut short by a crash ends at a line end (unless one line
// outgrows the buffer).
template <class Writer, class AtText>
int put_line(Writer& writer, std::string_view lead, std::string_view text, std::size_t width,
             AtText at_text) {
    const LineOutput& out = writer.output();
    const std::size_t line = lead.size() + std::max(text.size(), width) + 2;
    if (out.waiting() > 0 && out.waiting() + line > out.size()) {
        if (const int error = writer.write_waiting(); error != 0) return error;
    }
    if (const int error = put_bytes(writer, lead); error != 0) return error;
    at_text();
    if (const int error = put_bytes(writer, text); error != 0) return error;
    if (text.size() < width) {
        if (const int error = put_fill(writer, ' ', width - text.size()); error != 0) {
            return error;
        }
    }
    return put_bytes(writer, "\r\n");
}

// The width a line slot's text is filled out to when written.
inline constexpr auto slot_width = static_cast<std::size_t>(line_slot_width);

// An Output channel without replace_on_close: the file itself, cut at the first write-out and
// written from its start.
class InPlaceWriter {
  public:
    // Opens resolved as an Output channel does (made when missing). Raises the open's errors.
    InPlaceWriter(const ChannelRegistry& registry, const ResolvedName& resolved);

    const std::string& path() const { return path_; }
    const File& file() const { return file_; }
    bool names(const std::string& path, const FileStatus& status, bool exists) const {
        return path == path_ || (exists && identity_.is(status));
    }
    HostFailure& failure() { return failure_; }
    LineOutput& output() { return out_; }

    int write_line(std::string_view text, std::size_t width) {
        return put_line(*this, {}, text, width, [] {});
    }
    int write_bytes(std::string_view bytes) { return put_bytes(*this, bytes); }
    // The waiting bytes, then bytes, in one write; 0 or the host error.
    int write_whole(std::string_view bytes);
    // Writes the waiting bytes (after the pending cut); 0 or the host error.
    int write_waiting();
    // Writes out, syncs what changed and closes; the failure, if any.
    HostFailure close();

  private:
    // The cut of the file before the first bytes go out; 0 or the host error.
    int cut_first();

    std::string path_;
    File file_;
    FileIdentity identity_;
    LineOutput out_;
    std::int64_t offset_ = 0;
    bool cut_pending_ = true;
    bool changed_ = false;
    Writeback writeback_;
    HostFailure failure_;
};

}  // namespace quendril
