// The appending channel: where its lines go in a file that others may be appending to, and
// what keeps those others out while they go in.

#include "files/channel_appender.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "errors/run_error.hpp"
#include "platform/scoped_lease.hpp"

namespace quendril {

using namespace detail;

ChannelAppender::ChannelAppender(const ChannelRegistry& registry, const ResolvedName& resolved,
                                 bool refuse_hidden, bool prepared_first)
    : path_(resolved.path), refuse_hidden_(refuse_hidden), prepared_first_(prepared_first) {
    FileStatus opened;
    file_ = open_host_file(registry, resolved, ChannelMode::Append, true, &opened);
    identity_ = FileIdentity::of(opened);
    out_.reserve(registry.buffer_size());
    const AppendPlace place = place_append(file_, path_, refuse_hidden);
    offset_ = place.start;
    writeback_ = Writeback(place.start);  // the disk is asked only for what it writes
    lead_ = place.lead;
    if (place.start < place.data_end) cut_below_ = place.data_end;
    if (const int error = file_.length(expected_end_); error != 0) {
        raise_host(error, FileAction::Transfer, path_, Operation::Look);
    }
}

int ChannelAppender::write_line(std::string_view text, std::size_t width) {
    const std::string_view lead = std::exchange(lead_, std::string_view());
    if (!wrote_ && out_.waiting() == 0) lead_in_buffer_ = lead.size();
    return put_line(*this, lead, text, width, [&] {
        if (first_line_at_ < 0) {
            first_line_at_ = offset_ + static_cast<std::int64_t>(out_.waiting());
        }
    });
}

AppendedLines ChannelAppender::appended() const {
    AppendedLines lines;
    if (first_line_at_ < 0) return lines;
    lines.first_line = first_line_at_;
    lines.end = offset_ + static_cast<std::int64_t>(out_.waiting());
    return lines;
}

int ChannelAppender::write_waiting() {
    if (out_.waiting() == 0) return 0;
    // No byte goes in before what the first write-out's steps come around.
    if (first_unprepared() || prepared_) return EINVAL;
    const int error = write_appended();
    if (error == 0) writeback_.after(file_, expected_end_);
    return error;
}

bool ChannelAppender::line_writes_out(std::string_view text) const {
    const std::size_t line = lead_.size() + line_text(text).size() + 2;
    return out_.waiting() + line > out_.size();
}

int ChannelAppender::prepare_first(AppendStart& at) {
    if (!first_unprepared()) return EINVAL;
    prepared_guard_ = Guard{};
    int error = take_guard(prepared_guard_);
    if (error == 0) error = look_at_the_place(prepared_look_);
    if (error == 0)
        error = failure_.noted(Operation::Read, append_start_of(prepared_look_.length, at));
    if (error != 0) {
        prepared_guard_.lease.give_back();
        return error;
    }
    prepared_ = true;
    return 0;
}

int ChannelAppender::append_prepared(int failed) {
    if (!prepared_) return EINVAL;
    prepared_first_ = false;
    prepared_ = false;
    int error = failed;
    if (error == 0 && out_.waiting() > 0) {
        error = write_under_the_guard(prepared_guard_, prepared_look_);
    }
    prepared_guard_.lease.give_back();
    if (error == 0) writeback_.after(file_, expected_end_);
    return error;
}

HostFailure ChannelAppender::close() {
    int error = failure_.noted(Operation::Write, write_waiting());
    // Line feeds of the old last line's end that the appended lines did not cover.
    if (error == 0 && changed_ && offset_ < cut_below_) {
        error = failure_.noted(Operation::Cut, file_.truncate(offset_));
    }
    if (error == 0 && changed_) error = failure_.noted(Operation::Sync, file_.sync());
    const int close_error = failure_.noted(Operation::Write, file_.close());
    failure_.error = error != 0 ? error : close_error;
    return std::move(failure_);
}

// The lines go where the file's end is now: others appended to it after the channel was
// opened, and before anything of the channel's was written. The lead for the old end leaves
// the buffer; the one for the new end is written before the buffer.
int ChannelAppender::follow_the_end(std::string& lead) {
    AppendPlace place;
    try {
        place = place_append(file_, path_, refuse_hidden_);
    } catch (const RunError& error) {
        return error.host_error() != 0 ? error.host_error() : EACCES;
    }
    out_.drop_front(lead_in_buffer_);
    lead_in_buffer_ = 0;
    lead = place.lead;
    offset_ = place.start;
    if (first_line_at_ >= 0) first_line_at_ = place.start + static_cast<std::int64_t>(lead.size());
    cut_below_ = place.start < place.data_end ? place.data_end : 0;
    return 0;
}

// What the file holds from where the first write-out puts its lines to the end.
int ChannelAppender::append_start_of(std::int64_t length, AppendStart& at) const {
    at.start = offset_;
    at.length = std::max(length, offset_);
    at.tail.resize(static_cast<std::size_t>(at.length - at.start));
    std::size_t done = 0;
    const int error = file_.read_fully(at.start, at.tail.data(), at.tail.size(), done);
    at.tail.resize(done);
    return error;
}

// The waiting lines put at the file's end by the system, whatever others appended meanwhile.
int ChannelAppender::append_waiting_at_end(bool leased) {
    if (const int error = append_to_end(file_, appending_, out_.data(), out_.waiting(), leased);
        error != 0) {
        return error;
    }
    out_.sent();
    return 0;
}

// Others' lines came among ours: from now on the lines only go at the end, and where the
// first of them began is not known any more.
void ChannelAppender::go_on_at_the_end_only() {
    at_end_only_ = true;
    first_line_at_ = -1;
    cut_below_ = 0;
}

namespace {

// How often a writer that waits on the lease of an append is let in before the look.
constexpr int append_lease_rounds = 3;

}  // namespace

// The waiting lines go where the look found the place: unleased, where others may append
// between the look and the write, lines that go at the end anyway are put there by the system,
// whole, whatever came meanwhile. `length` is the file's length at the look, `lead` what ends
// its last line first.
int ChannelAppender::write_in_place(bool unleased, std::int64_t length, const std::string& lead) {
    changed_ = true;
    wrote_ = true;
    if (unleased && lead.empty() && offset_ == length && !at_end_only_) {
        const auto waiting = static_cast<std::int64_t>(out_.waiting());
        if (const int error = failure_.noted(Operation::Write, append_waiting_at_end(false));
            error != 0) {
            return error;
        }
        if (const int error = failure_.noted(Operation::Look, file_.length(expected_end_));
            error != 0) {
            return error;
        }
        if (expected_end_ == length + waiting) {
            offset_ = expected_end_;
        } else {
            go_on_at_the_end_only();  // others' lines came with these
        }
        return 0;
    }
    if (at_end_only_) {
        if (const int error = failure_.noted(Operation::Write, append_waiting_at_end(!unleased));
            error != 0) {
            return error;
        }
        return failure_.noted(Operation::Look, file_.length(expected_end_));
    }
    if (!lead.empty()) {
        if (const int error = failure_.noted(Operation::Write,
                                             file_.write_fully(offset_, lead.data(), lead.size()));
            error != 0) {
            return error;
        }
        offset_ += static_cast<std::int64_t>(lead.size());
    }
    if (const int error = failure_.noted(
            Operation::Write, file_.write_fully(offset_, out_.data(), out_.waiting()));
        error != 0) {
        return error;
    }
    offset_ += static_cast<std::int64_t>(out_.waiting());
    out_.sent();
    expected_end_ = std::max(length, offset_);
    return 0;
}

// Others have the file open. Readers (a viewer's tail) need not keep the lines out, writers
// must; but the channel's own descriptor may write, and a lease that keeps writers out is had
// only while nobody may: a reading descriptor of the file takes its place for the wait. 0 with
// the guard; EBUSY when a writer kept the file open for the whole wait.
int ChannelAppender::keep_writers_out(Guard& guard) {
    File reading;
    if (file_.open_again(FileAccess::Read, false, reading) != 0) {
        // No second open on this host: the wait is for nobody at all to hold it.
        guard.lease = ScopedLease(file_, LeaseKind::Write, holder_wait);
        if (guard.lease.held()) guard.kind = Guard::Kind::Lease;
        return guard.lease.result() == EBUSY ? EBUSY : 0;
    }
    // The run's own descriptors that may write go, the appending one too.
    if (const int error = failure_.noted(Operation::Write, appending_.close()); error != 0) {
        return error;
    }
    if (const int error = failure_.noted(Operation::Write, file_.close()); error != 0) {
        return error;
    }
    file_ = std::move(reading);
    guard.lease = ScopedLease(file_, LeaseKind::Read, holder_wait);
    if (guard.lease.result() == EBUSY) return EBUSY;
    if (guard.lease.held()) guard.kind = Guard::Kind::NoWriter;
    // A writer that waited is let in and out before the look.
    for (int round = 1; guard.kind == Guard::Kind::NoWriter && round < append_lease_rounds;
         ++round) {
        bool waited = false;
        if (guard.lease.waited_on(waited) != 0 || !waited) break;
        if (guard.lease.take_again(holder_wait) != 0) return EBUSY;
    }
    if (guard.kind == Guard::Kind::NoWriter) return 0;
    // No lease here after all: the writing descriptor comes back at once.
    File writing;
    const int error = file_.open_again(FileAccess::ReadWrite, false, writing);
    file_ = std::move(writing);
    return failure_.noted(Operation::Open, error);
}

// Takes the guard of a write-out: a lease where nobody else holds the file, else one that keeps
// the writers out while the place is looked at. 0, or the host error (EBUSY: a writer kept the
// file open for the whole wait, the holders noted).
int ChannelAppender::take_guard(Guard& guard) {
    guard.lease = ScopedLease(file_, LeaseKind::Write, no_wait);
    if (guard.lease.held()) guard.kind = Guard::Kind::Lease;
    if (guard.lease.result() != EBUSY) return 0;
    const int error = keep_writers_out(guard);
    if (error == EBUSY) {
        failure_.operation = Operation::Lease;
        failure_.detail = writers_in_words(file_);
    }
    return error;
}

// A NoWriter guard ends: the lease goes back and a writing descriptor comes again, at once, so
// that as little as the host allows passes before the lines go in. `length` is the file's
// length at the look; others' lines that came since go before the channel's.
int ChannelAppender::write_after_the_guard(Guard& guard, std::int64_t length) {
    guard.lease.give_back();
    File writing;
    if (const int error = failure_.noted(Operation::Open,
                                         file_.open_again(FileAccess::ReadWrite, false, writing));
        error != 0) {
        return error;
    }
    file_ = std::move(writing);
    std::int64_t now = 0;
    if (const int error = failure_.noted(Operation::Look, file_.length(now)); error != 0) {
        return error;
    }
    if (now != length) go_on_at_the_end_only();
    return 0;
}

// The waiting bytes go where nobody else writes meanwhile: under a lease of the file where one
// can be had (the opens of others wait), after a look at what others appended since the channel
// last wrote. Before the first line goes in, its place follows the end; once others' lines have
// come among the channel's, the rest goes to the end as it is. The lease, whichever kind was
// had, goes back however the write-out ends.
int ChannelAppender::write_appended() {
    Guard guard;
    if (const int error = take_guard(guard); error != 0) return error;
    Look look;
    if (const int error = look_at_the_place(look); error != 0) return error;
    return write_under_the_guard(guard, look);
}

// The file's length under the guard, and where the lines go: the end if others appended since
// and nothing of the channel's is written yet.
int ChannelAppender::look_at_the_place(Look& look) {
    look.lead.clear();
    if (const int error = failure_.noted(Operation::Look, file_.length(look.length)); error != 0) {
        return error;
    }
    if (look.length != expected_end_) {
        if (!wrote_) {
            if (const int error = follow_the_end(look.lead); error != 0) return error;
        } else if (!at_end_only_) {
            go_on_at_the_end_only();
        }
    }
    return 0;
}

// The waiting lines go in under the guard taken for the look.
int ChannelAppender::write_under_the_guard(Guard& guard, const Look& look) {
    if (guard.kind == Guard::Kind::NoWriter) {
        if (const int error = write_after_the_guard(guard, look.length); error != 0) return error;
    }
    return write_in_place(guard.kind != Guard::Kind::Lease, look.length, look.lead);
}

}  // namespace quendril
