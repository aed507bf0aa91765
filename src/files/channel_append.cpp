// An Append's write-out: where its lines go in a file that others may be appending to, and
// what keeps those others out while they go in.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"

namespace quendril {

namespace detail {

namespace {

// The Append's lines go where the file's end is now: others appended to it after the channel
// was opened, and before anything of the channel's was written. The lead for the old end
// leaves the buffer; the one for the new end is written before the buffer.
int follow_the_end(FileChannel& channel, std::string& lead) {
    AppendPlace place;
    try {
        place = place_append(channel.file, channel.path, channel.refuse_hidden);
    } catch (const RunError& error) {
        return error.host_error() != 0 ? error.host_error() : EACCES;
    }
    std::memmove(channel.buffer.data(), channel.buffer.data() + channel.lead_in_buffer,
                 channel.position - channel.lead_in_buffer);
    channel.position -= channel.lead_in_buffer;
    channel.lead_in_buffer = 0;
    lead = place.lead;
    channel.file_offset = place.start;
    if (channel.first_line_at >= 0) {
        channel.first_line_at = place.start + static_cast<std::int64_t>(lead.size());
    }
    channel.cut_below = place.start < place.data_end ? place.data_end : 0;
    return 0;
}

// What the file holds from where the first write-out puts its lines to the end.
int append_start_of(const FileChannel& channel, std::int64_t length, AppendStart& at) {
    at.start = channel.file_offset;
    at.length = std::max(length, channel.file_offset);
    at.tail.resize(static_cast<std::size_t>(at.length - at.start));
    std::size_t done = 0;
    const int error = channel.file.read_fully(at.start, at.tail.data(), at.tail.size(), done);
    at.tail.resize(done);
    return error;
}

// The waiting lines put at the file's end by the system, whatever others appended meanwhile.
int append_waiting_at_end(FileChannel& channel, bool leased) {
    if (const int error = append_to_end(channel, channel.buffer.data(), channel.position, leased);
        error != 0) {
        return error;
    }
    channel.position = 0;
    return 0;
}

// Others' lines came among ours: from now on the lines only go at the end, and where the
// first of them began is not known any more.
void go_on_at_the_end_only(FileChannel& channel) {
    channel.at_end_only = true;
    channel.first_line_at = -1;
    channel.cut_below = 0;
}

// How often a writer that waits on the lease of an append is let in before the look.
constexpr int append_lease_rounds = 3;

// The waiting lines go where the look found the place: unleased, where others may append
// between the look and the write, lines that go at the end anyway are put there by the system,
// whole, whatever came meanwhile. `length` is the file's length at the look, `lead` what ends
// its last line first.
int write_in_place(FileChannel& channel, bool unleased, std::int64_t length,
                   const std::string& lead) {
    channel.changed_file = true;
    channel.wrote = true;
    if (unleased && lead.empty() && channel.file_offset == length && !channel.at_end_only) {
        const std::int64_t waiting = static_cast<std::int64_t>(channel.position);
        if (const int error =
                noted(channel, Operation::Write, append_waiting_at_end(channel, false));
            error != 0) {
            return error;
        }
        if (const int error =
                noted(channel, Operation::Look, channel.file.length(channel.expected_end));
            error != 0) {
            return error;
        }
        if (channel.expected_end == length + waiting) {
            channel.file_offset = channel.expected_end;
        } else {
            go_on_at_the_end_only(channel);  // others' lines came with these
        }
        return 0;
    }
    if (channel.at_end_only) {
        if (const int error =
                noted(channel, Operation::Write, append_waiting_at_end(channel, !unleased));
            error != 0) {
            return error;
        }
        return noted(channel, Operation::Look, channel.file.length(channel.expected_end));
    }
    if (!lead.empty()) {
        if (const int error =
                noted(channel, Operation::Write,
                      channel.file.write_fully(channel.file_offset, lead.data(), lead.size()));
            error != 0) {
            return error;
        }
        channel.file_offset += static_cast<std::int64_t>(lead.size());
    }
    if (const int error = noted(
            channel, Operation::Write,
            channel.file.write_fully(channel.file_offset, channel.buffer.data(), channel.position));
        error != 0) {
        return error;
    }
    channel.file_offset += static_cast<std::int64_t>(channel.position);
    channel.position = 0;
    channel.expected_end = std::max(length, channel.file_offset);
    return 0;
}

// What keeps others out of an Append's file while its waiting lines go in.
enum class AppendGuard {
    Lease,     // a lease of the writing descriptor: nobody else has the file open
    NoWriter,  // a lease that keeps writers out, given back right before the write
    None,      // no lease here: others may come in at any moment
};

// Others have the Append's file open. Readers (a viewer's tail) need not keep the lines out,
// writers must; but the channel's own descriptor may write, and a lease that keeps writers out
// is had only while nobody may: a reading descriptor of the file takes its place for the wait.
// 0 with the guard; EBUSY when a writer kept the file open for the whole wait.
int keep_writers_out(FileChannel& channel, AppendGuard& guard) {
    File reading;
    if (channel.file.open_again(FileAccess::Read, false, reading) != 0) {
        // No second open on this host: the wait is for nobody at all to hold it.
        const int lease = channel.file.take_lease(LeaseKind::Write, holder_wait);
        if (lease == 0) guard = AppendGuard::Lease;
        return lease == EBUSY ? EBUSY : 0;
    }
    // The run's own descriptors that may write go, the appending one too.
    if (const int error = noted(channel, Operation::Write, channel.appending.close()); error != 0) {
        return error;
    }
    if (const int error = noted(channel, Operation::Write, channel.file.close()); error != 0) {
        return error;
    }
    channel.file = std::move(reading);
    const int lease = channel.file.take_lease(LeaseKind::Read, holder_wait);
    if (lease == EBUSY) return EBUSY;
    if (lease == 0) guard = AppendGuard::NoWriter;
    // A writer that waited is let in and out before the look.
    for (int round = 1; guard == AppendGuard::NoWriter && round < append_lease_rounds; ++round) {
        bool waited = false;
        if (channel.file.lease_waited_on(LeaseKind::Read, waited) != 0 || !waited) break;
        static_cast<void>(channel.file.give_back_lease());
        if (channel.file.take_lease(LeaseKind::Read, holder_wait) != 0) return EBUSY;
    }
    if (guard == AppendGuard::NoWriter) return 0;
    // No lease here after all: the writing descriptor comes back at once.
    File writing;
    const int error = channel.file.open_again(FileAccess::ReadWrite, false, writing);
    channel.file = std::move(writing);
    return noted(channel, Operation::Open, error);
}

// Takes the guard of a write-out: a lease where nobody else holds the file, else one that keeps
// the writers out while the place is looked at. 0, or the host error (EBUSY: a writer kept the
// file open for the whole wait, the holders noted).
int guard_append(FileChannel& channel, AppendGuard& guard) {
    guard = AppendGuard::None;
    const int lease = channel.file.take_lease(LeaseKind::Write, no_wait);
    if (lease == 0) guard = AppendGuard::Lease;
    if (lease != EBUSY) return 0;
    const int error = keep_writers_out(channel, guard);
    if (error == EBUSY) {
        channel.failed_operation = Operation::Lease;
        channel.failure_detail = writers_in_words(channel.file);
    }
    return error;
}

// A NoWriter guard ends: the lease goes back and a writing descriptor comes again, at once, so
// that as little as the host allows passes before the lines go in. `length` is the file's
// length at the look; others' lines that came since go before the channel's.
int write_after_the_guard(FileChannel& channel, std::int64_t length) {
    static_cast<void>(channel.file.give_back_lease());
    File writing;
    if (const int error = noted(channel, Operation::Open,
                                channel.file.open_again(FileAccess::ReadWrite, false, writing));
        error != 0) {
        return error;
    }
    channel.file = std::move(writing);
    std::int64_t now = 0;
    if (const int error = noted(channel, Operation::Look, channel.file.length(now)); error != 0) {
        return error;
    }
    if (now != length) go_on_at_the_end_only(channel);
    return 0;
}

}  // namespace

// Writes an Append's waiting bytes where nobody else writes meanwhile: under a lease of the
// file where one can be had (the opens of others wait), after a look at what others appended
// since the channel last wrote. Before the first line goes in, its place follows the end;
// once others' lines have come among the channel's, the rest goes to the end as it is.
int write_appended(FileChannel& channel) {
    AppendGuard guard = AppendGuard::None;
    if (const int error = guard_append(channel, guard); error != 0) return error;
    struct GiveBack {
        const FileChannel& channel;
        bool held;
        ~GiveBack() {
            if (held) static_cast<void>(channel.file.give_back_lease());
        }
    } give_back{channel, guard == AppendGuard::Lease};
    std::int64_t length = 0;
    if (const int error = noted(channel, Operation::Look, channel.file.length(length));
        error != 0) {
        return error;
    }
    std::string lead;
    if (length != channel.expected_end) {
        if (!channel.wrote) {
            if (const int error = follow_the_end(channel, lead); error != 0) return error;
        } else if (!channel.at_end_only) {
            go_on_at_the_end_only(channel);
        }
    }
    if (channel.before_first_write) {
        const std::function<int(const AppendStart&)> before = std::move(channel.before_first_write);
        channel.before_first_write = nullptr;
        AppendStart at;
        if (const int error = noted(channel, Operation::Read, append_start_of(channel, length, at));
            error != 0) {
            return error;
        }
        if (const int error = before(at); error != 0) return error;
    }
    if (guard == AppendGuard::NoWriter) {
        if (const int error = write_after_the_guard(channel, length); error != 0) return error;
    }
    return write_in_place(channel, guard != AppendGuard::Lease, length, lead);
}

}  // namespace detail

}  // namespace quendril
