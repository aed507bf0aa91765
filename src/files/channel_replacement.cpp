// The replacing channel: the new content beside the target, made durable and renamed over it
// at the close; and what others append to the old file while it is replaced, carried into the
// new one before the rename, under a lease right before it, and after it.

#include "files/channel_replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "errors/run_error.hpp"
#include "files/file_rights.hpp"
#include "files/replacement.hpp"

namespace quendril {

using namespace detail;

ChannelReplacement::ChannelReplacement(const ChannelRegistry& registry,
                                       const ResolvedName& resolved)
    : path_(resolved.path) {
    out_.reserve(registry.buffer_size());
    if (resolved.drive_missing) raise_error(err::path_not_found);
    Location at = follow_links(registry, resolved.path);
    if (!at.directory.is_open()) {
        raise_error(err::path_not_found, ENOENT, resolved.path, Operation::Open);
    }
    FileStatus status;
    int error = at.entry_status(status);
    const bool exists = error == 0;
    if (exists) {
        check_existing(status, true, at.path);
        refuse_shared_file(status, at.path);
        refuse_lost_writers(status, at.path);
        File probe;
        error = at.directory.open(at.name, FileAccess::Write, OpenHow::Existing, 0, probe);
        // Another user's log that the run may not write, but replaces with its writers kept.
        if (error == EACCES) error = at.directory.writable();
        if (error != 0) raise_host(error, FileAction::OpenOutput, at.path, Operation::Open);
        identity_ = {status.device, status.inode};
    } else if (error != ENOENT) {
        raise_host(error, FileAction::OpenOutput, at.path, Operation::Look);
    }
    directory_ = std::move(at.directory);
    // Starts private; the close gives it the old file's bits. A new file gets ordinary ones.
    error = replacement_.begin(directory_, at.name, exists ? 0600 : 0666);
    if (error != 0) raise_host(error, FileAction::OpenOutput, at.path, Operation::Open);
    target_path_ = at.path;
}

ChannelReplacement::~ChannelReplacement() {
    replacement_.roll_back();
}

int ChannelReplacement::write_waiting() {
    if (out_.waiting() == 0) return 0;
    if (const int error = replacement_.file().write_fully(offset_, out_.data(), out_.waiting()); error != 0) {
        return error;
    }
    offset_ += static_cast<std::int64_t>(out_.waiting());
    out_.sent();
    writeback_.after(replacement_.file(), offset_);
    return 0;
}

int ChannelReplacement::write_whole(std::string_view bytes) {
    if (const int error = write_waiting(); error != 0) return error;
    if (bytes.empty()) return 0;
    if (const int error = replacement_.file().write_fully(offset_, bytes.data(), bytes.size()); error != 0) {
        return error;
    }
    offset_ += static_cast<std::int64_t>(bytes.size());
    writeback_.after(replacement_.file(), offset_);
    return 0;
}

// The new file given the target's rights, then synced; 0 or the host error, noted.
int ChannelReplacement::make_durable() {
    Operation failed = Operation::None;
    const int error = replacement_.make_durable(true, failed);
    return failure_.noted(failed, error);
}

HostFailure ChannelReplacement::close() {
    const int error = carrying() ? close_carrying() : close_plain();
    failure_.error = error;
    return std::move(failure_);
}

int ChannelReplacement::close_plain() {
    if (const int error = failure_.noted(Operation::Write, write_waiting()); error != 0) {
        return error;
    }
    Operation failed = Operation::None;
    const int error = replacement_.finish(true, failed);
    return failure_.noted(failed, error);
}

namespace {

// How often the last look before a rename looks again while lines keep arriving; what still
// arrives then is carried over after the rename.
constexpr int last_looks = 3;
// How often a look under a lease of the old file lets in a writer that waited on it and looks
// again, before the rename goes ahead (or, after it, the look ends) and leaves such a writer's
// line to the look after it (or to nobody).
constexpr int lease_rounds = 5;
// How many looks in a row must find nothing, further and further apart from the first pause
// on, before a look after a rename that no lease guards ends.
constexpr int quiet_looks = 4;
constexpr std::chrono::milliseconds first_quiet_pause{1};

bool at_the_end(Carry how) {
    return how == Carry::AppendWholeLines || how == Carry::AppendAll;
}

// The part of count bytes of data that a look takes: up to the last line feed for whole lines
// (a line a node is still writing can be seen in part), else all of them.
std::size_t taken_of(const char* data, Carry how, std::size_t count) {
    if (how != Carry::WholeLines && how != Carry::AppendWholeLines) return count;
    for (std::size_t at = count; at > 0; --at) {
        if (data[at - 1] == '\n') return at;
    }
    return 0;
}

}  // namespace

// EBUSY: a writer kept the old file open for the whole wait; what was being done and who
// holds it are noted for the operator.
int ChannelReplacement::held_by_writers() {
    failure_.operation = Operation::Lease;
    failure_.detail = writers_in_words(carry_);
    return EBUSY;
}

// Copies what the old file holds from carry_at on, up to the length it has now, into the new
// file, as `how` says; at the end through a descriptor whose every write the file system puts
// at the end (the file's own, as the host allows, where none can be had). `copied` receives
// the count; 0 or the host error, noted.
int ChannelReplacement::carry_arrivals(Carry how, std::int64_t& copied) {
    copied = 0;
    if (!at_the_end(how)) {
        if (const int error = failure_.noted(Operation::Write, write_waiting()); error != 0) {
            return error;
        }
    }
    // Measured first: a file system that shows others' appends late shows them once asked.
    std::int64_t end = 0;
    if (const int error = failure_.noted(Operation::Look, carry_.length(end)); error != 0) {
        return error;
    }
    char* data = out_.data();
    while (carry_at_ < end) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(end - carry_at_, static_cast<std::int64_t>(out_.size())));
        std::size_t count = 0;
        if (const int error = failure_.noted(Operation::Read,
                                             carry_.read_fully(carry_at_, data, want, count));
            error != 0) {
            return error;
        }
        // Each write to the end holds whole lines, but for the very last bytes: others' appends
        // may come between two of them.
        const bool reaches_end = carry_at_ + static_cast<std::int64_t>(count) >= end;
        if (how == Carry::AppendAll && !reaches_end) {
            const std::size_t whole = taken_of(data, Carry::AppendWholeLines, count);
            if (whole > 0) count = whole;
        } else {
            count = taken_of(data, how, count);
        }
        if (count == 0) return 0;
        int error = 0;
        if (at_the_end(how)) {
            error = append_to_end(replacement_.file(), appending_, data, count, false);
        } else {
            error = replacement_.file().write_fully(offset_, data, count);
            if (error == 0) offset_ += static_cast<std::int64_t>(count);
        }
        if (error != 0) return failure_.noted(Operation::Write, error);
        carry_at_ += static_cast<std::int64_t>(count);
        copied += static_cast<std::int64_t>(count);
    }
    return 0;
}

// The looks before the rename that no lease guards: whole lines, synced, as long as they keep
// finding some (at most last_looks times).
int ChannelReplacement::look_before_rename() {
    int error = 0;
    for (int look = 0; error == 0 && look < last_looks; ++look) {
        std::int64_t copied = 0;
        error = carry_arrivals(Carry::WholeLines, copied);
        if (error == 0 && copied == 0) break;
        if (error == 0) error = failure_.noted(Operation::Sync, replacement_.file().sync());
    }
    return error;
}

// The last look before the rename. Under a lease of the old file that keeps its writers out
// (viewers may read on), no writer can be in the middle of a line: everything is taken, synced
// with the rest. The lease is left held in `lease`, for the rename; without one the looks took
// whole lines only. EBUSY when a writer kept the old file open for the whole wait: it is not
// replaced then.
int ChannelReplacement::look_under_lease(ScopedLease& lease) {
    for (int round = 1;; ++round) {
        lease = ScopedLease(carry_, LeaseKind::Read, holder_wait);
        if (lease.result() == EBUSY) return held_by_writers();
        if (!lease.held()) return 0;  // no lease can be had here
        std::int64_t copied = 0;
        int error = carry_arrivals(Carry::All, copied);
        if (error == 0 && copied > 0) error = failure_.noted(Operation::Sync, replacement_.file().sync());
        bool waited = false;
        if (error == 0) error = lease.waited_on(waited);
        if (error != 0 || !waited || round == lease_rounds) return error;
        // A writer waits: it goes on into the old file, and the look is made again.
        lease.give_back();
    }
}

// The look after the rename where no lease of the old file can be had: nobody can tell
// whether a node that opened the old file before the rename still writes to it, so the looks
// go on until a few in a row found nothing. What they find goes to the new file's end, where
// nodes append too: whole lines while the old file may still grow, and at last the rest.
int ChannelReplacement::settle_unleased() {
    const auto deadline = std::chrono::steady_clock::now() + holder_wait;
    auto pause = first_quiet_pause;
    bool synced = true;
    for (int quiet = 0; quiet < quiet_looks && std::chrono::steady_clock::now() < deadline;) {
        std::int64_t copied = 0;
        if (const int error = carry_arrivals(Carry::AppendWholeLines, copied); error != 0) {
            return error;
        }
        quiet = copied > 0 ? 0 : quiet + 1;
        synced = synced && copied == 0;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    std::int64_t copied = 0;
    if (const int error = carry_arrivals(Carry::AppendAll, copied); error != 0) return error;
    if (synced && copied == 0) return 0;
    return failure_.noted(Operation::Sync, replacement_.file().sync());
}

// After the rename: a writer whose open waited on the old file's lease, or any that opened it
// before the rename, goes on into the old file. Once no writer holds it any more, what arrived
// goes into the new file: after the run's own lines where the new file's lease keeps every
// other open of it waiting, else at its end. A writer that waits meanwhile is let in and
// looked after too. Made whatever lease was had: a lease is a way to find nothing there,
// never a reason not to look.
int ChannelReplacement::look_after_rename(bool new_leased) {
    for (int round = 1;; ++round) {
        ScopedLease lease(carry_, LeaseKind::Read, holder_wait);
        if (lease.result() == EBUSY) {
            // A writer kept the old file: its whole lines that came are carried all the same.
            std::int64_t copied = 0;
            int error = carry_arrivals(Carry::AppendWholeLines, copied);
            if (error == 0 && copied > 0) error = failure_.noted(Operation::Sync, replacement_.file().sync());
            return error != 0 ? error : held_by_writers();
        }
        if (!lease.held()) return settle_unleased();
        std::int64_t copied = 0;
        int error = carry_arrivals(new_leased ? Carry::All : Carry::AppendAll, copied);
        if (error == 0 && copied > 0) error = failure_.noted(Operation::Sync, replacement_.file().sync());
        bool waited = false;
        if (error == 0) error = lease.waited_on(waited);
        lease.give_back();
        if (error != 0 || !waited || round == lease_rounds) return error;
    }
}

// Whether the new file's lease still keeps every other open of it out now that it is in
// place: a node's open that waits on it has written nothing yet, but a lease the host took
// back, or let go as it moved the file (Windows opens the file again after a move, with the
// sharing that lets others write), may have let a node's line in after the run's own.
namespace {

bool still_leased(const ScopedLease& lease) {
    bool waited = false;
    return lease.held() && lease.waited_on(waited) == 0 && !waited;
}

}  // namespace

// The close of a replacement that carries over what arrives in the old file: the arrivals are
// written after the new content and made durable with it, whole lines while others may be
// writing them; the last look comes under a lease of the old file, right before the rename,
// and the look after it puts what came in between into the new file. A failed sync of the
// directory is reported, once the arrivals are safe.
int ChannelReplacement::close_carrying() {
    // Nobody else can have the new file open before its rename: its lease is had at once where
    // leases hold, and keeps every other open of it waiting until the arrivals are in (a node
    // that found the end before them would write over them).
    ScopedLease new_lease(replacement_.file(), LeaseKind::Write, no_wait);
    std::int64_t copied = 0;
    int error = carry_arrivals(Carry::WholeLines, copied);
    if (error == 0) error = make_durable();
    if (error == 0) error = look_before_rename();
    ScopedLease old_lease;
    if (error == 0) error = look_under_lease(old_lease);
    if (error == 0) error = failure_.noted(Operation::Rename, replacement_.rename_into_place());
    old_lease.give_back();
    if (error == 0) error = look_after_rename(still_leased(new_lease));
    new_lease.give_back();
    if (replacement_.renamed()) {
        const int sync_error = failure_.noted(Operation::DirectorySync,
                                              replacement_.sync_directory());
        if (error == 0) error = sync_error;
    }
    const int close_error = failure_.noted(Operation::Write, replacement_.close_file());
    return error == 0 ? close_error : error;
}

}  // namespace quendril
