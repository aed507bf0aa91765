#pragma once
// The appending channel: lines added at the end of a log that others append to meanwhile.
// Included by the channel sources of src/files/ alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/channel_output.hpp"
#include "platform/scoped_lease.hpp"

namespace quendril {

// An Append channel. Its lines go where the file's data ends (see open_channel); each write-out
// looks first at what others appended since and keeps their writers out while it writes.
class ChannelAppender {
  public:
    // Opens resolved for appending (made when missing) and finds where the lines go. Raises the
    // open's errors, and with refuse_hidden 75 as open_channel says. With prepared_first, the
    // first write-out is made in steps (prepare_first, append_prepared) and no other.
    ChannelAppender(const ChannelRegistry& registry, const ResolvedName& resolved,
                    bool refuse_hidden, bool prepared_first);

    const std::string& path() const { return path_; }
    const File& file() const { return file_; }
    bool names(const std::string& path, const FileStatus& status, bool exists) const {
        return path == path_ || (exists && identity_.is(status));
    }
    HostFailure& failure() { return failure_; }
    LineOutput& output() { return out_; }

    // The first line goes after what ends the old data's last line.
    int write_line(std::string_view text, std::size_t width);
    int write_bytes(std::string_view bytes) { return put_bytes(*this, bytes); }
    // Writes the waiting bytes where nobody else writes meanwhile; 0 or the host error (EINVAL
    // for the first write-out of a channel that makes it in steps).
    int write_waiting();
    // Whether writing text as write_line does would write out what waits.
    bool line_writes_out(std::string_view text) const;
    // Whether the first write-out is still to be made in steps.
    bool first_unprepared() const { return prepared_first_ && !prepared_; }
    std::size_t waiting() const { return out_.waiting(); }
    // The first write-out's first step: others kept out as for every write-out, and where the
    // lines go looked at; `at` says where they go and what the file holds from there. Nothing of
    // the file changes. 0 or the host error.
    int prepare_first(AppendStart& at);
    // Its second step: with `failed` 0, the waiting lines go where prepare_first looked, and
    // others are let in again; else the write-out fails with that error. 0 or the host error.
    int append_prepared(int failed);
    // What appended_lines gives.
    AppendedLines appended() const;
    // What written_bytes_end gives.
    std::int64_t written_end() const { return at_end_only_ ? -1 : offset_; }
    // Writes out, cuts what the appended lines did not cover of the old line feeds, syncs what
    // changed and closes; the failure, if any.
    HostFailure close();

  private:
    // What keeps others out of the file while the waiting lines go in.
    struct Guard {
        enum class Kind {
            Lease,     // a lease of the writing descriptor: nobody else has the file open
            NoWriter,  // a lease that keeps writers out, given back right before the write
            None,      // no lease here: others may come in at any moment
        };
        Kind kind = Kind::None;
        ScopedLease lease;
    };
    // A write-out's look at the file under its guard: its length then, and the lead that goes
    // first.
    struct Look {
        std::int64_t length = 0;
        std::string lead;
    };
    int write_appended();
    int look_at_the_place(Look& look);
    int write_under_the_guard(Guard& guard, const Look& look);
    int follow_the_end(std::string& lead);
    int append_start_of(std::int64_t length, AppendStart& at) const;
    int append_waiting_at_end(bool leased);
    void go_on_at_the_end_only();
    int write_in_place(bool unleased, std::int64_t length, const std::string& lead);
    int keep_writers_out(Guard& guard);
    int take_guard(Guard& guard);
    int write_after_the_guard(Guard& guard, std::int64_t length);

    std::string path_;
    File file_;
    FileIdentity identity_;
    LineOutput out_;
    // The file offset where the waiting bytes go.
    std::int64_t offset_ = 0;
    Writeback writeback_;
    // What goes before the first line so that the old data ends with a whole line end (nothing,
    // LF, or CR LF); and, when the append starts at the line feeds that ended the old last
    // line, where the old data ended: what the appended bytes do not cover of those line feeds
    // is cut at the close, for it would read as a line of its own.
    std::string_view lead_;
    std::int64_t cut_below_ = 0;
    // The file offset of the first line written, once one is; -1 before.
    std::int64_t first_line_at_ = -1;
    // The file's length as the channel last left it, to see what others appended meanwhile;
    // whether the lead is still in the buffer (nothing written yet); whether others' lines
    // came among the channel's own, whose lines then go to the file's end as it is; and
    // whether the 0x1A rule of refuse_hidden_data holds for where the lines go.
    std::int64_t expected_end_ = 0;
    std::size_t lead_in_buffer_ = 0;
    bool wrote_ = false;
    bool at_end_only_ = false;
    bool refuse_hidden_ = false;
    bool changed_ = false;
    // A descriptor whose writes the file system puts at the end, for lines that go there where
    // no lease keeps the others out.
    File appending_;
    // The first write-out in steps: whether it is made so, whether prepare_first made its
    // first step, and the guard and look it holds until append_prepared.
    bool prepared_first_ = false;
    bool prepared_ = false;
    Guard prepared_guard_;
    Look prepared_look_;
    HostFailure failure_;
};

}  // namespace quendril
