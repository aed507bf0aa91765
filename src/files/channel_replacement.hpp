#pragma once
// The replacing channel: a log's new content written beside it and put in its place at the
// close, with what others append to the old file meanwhile carried over into the new one.
// Included by the channel sources of src/files/ alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/channel_output.hpp"
#include "files/replacement.hpp"
#include "platform/scoped_lease.hpp"

namespace quendril {

// What a carry-over takes of the old file, and where it goes.
enum class Carry {
    WholeLines,        // up to its last line feed, after the waiting bytes: others may be writing
    All,               // everything, after the waiting bytes: no writer holds the file
    AppendWholeLines,  // up to its last line feed, at the file's end (in place, others append)
    AppendAll,         // everything, at the file's end
};

// An Output channel with replace_on_close. Until its close the target stays as it was; a
// channel released without its close leaves nothing behind.
class ChannelReplacement {
  public:
    // The same refusals as an ordinary open for writing of resolved, then a temporary file
    // beside the file its links lead to (so that a link survives); nothing appears under the
    // target's name. Raises the open's errors.
    ChannelReplacement(const ChannelRegistry& registry, const ResolvedName& resolved);
    ChannelReplacement(const ChannelReplacement&) = delete;
    ChannelReplacement& operator=(const ChannelReplacement&) = delete;
    // Removes the temporary file of a replacement that never happened.
    ~ChannelReplacement();

    const std::string& path() const { return path_; }
    const File& file() const { return replacement_.file(); }
    bool names(const std::string& path, const FileStatus& status, bool exists) const {
        return path == path_ || (replacement_.pending() && path == target_path_) ||
               (exists && identity_.is(status));
    }
    HostFailure& failure() { return failure_; }
    LineOutput& output() { return out_; }

    int write_line(std::string_view text, std::size_t width) {
        return put_line(*this, {}, text, width, [] {});
    }
    int write_bytes(std::string_view bytes) { return put_bytes(*this, bytes); }
    // The waiting bytes, then bytes, in one write; 0 or the host error.
    int write_whole(std::string_view bytes);
    int write_waiting();

    // Whether it takes a held file's arrivals over already.
    bool carrying() const { return carry_.is_open(); }
    // After the close: the old file it carried over from, once the new one took its place, still
    // open (none otherwise), for a caller that makes its last close elsewhere.
    File take_replaced() { return carrying() && replacement_.renamed() ? std::move(carry_) : File{}; }
    // From now on what held's file holds from held.from on goes into the new file (see
    // carry_into).
    void carry_from(HeldFile held) {
        carry_ = std::move(held.file);
        carry_at_ = held.from;
    }
    // Writes out, makes the new file durable and puts it in the target's place; the failure,
    // if any.
    HostFailure close();

  private:
    int close_plain();
    int close_carrying();
    int make_durable();
    int held_by_writers();
    int carry_arrivals(Carry how, std::int64_t& copied);
    int look_before_rename();
    int look_under_lease(ScopedLease& lease);
    int settle_unleased();
    int look_after_rename(bool new_leased);

    std::string path_;
    // The new file, written instead of target_path (the file a symbolic link points to), in the
    // directory that holds that file.
    Directory directory_;
    Replacement replacement_;
    std::string target_path_;
    // The old target, to tell it under another name.
    FileIdentity identity_;
    LineOutput out_;
    std::int64_t offset_ = 0;
    Writeback writeback_;
    // The carry-over: the old file, still open, and where its next byte to carry is; after the
    // rename, where no lease keeps the others out of the new file, a descriptor whose writes
    // the file system puts at the end, whatever others appended meanwhile.
    File carry_;
    std::int64_t carry_at_ = 0;
    File appending_;
    HostFailure failure_;
};

}  // namespace quendril
