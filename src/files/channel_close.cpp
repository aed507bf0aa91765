#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "files/file_rights.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

// Gives the temporary file the target's permission bits and its owner and group where the
// process may (hand_over); then it replaces the target. 0 or the host error of the step that
// failed.
int finish_replacement(FileChannel& channel) {
    FileStatus old_status;
    if (channel.directory.status(channel.target_name, old_status) == 0) {
        return hand_over(channel.file, old_status);
    }
    return 0;
}

// Puts the temporary file in the target's place; 0 or the host error.
int rename_into_place(FileChannel& channel) {
    const int error =
        channel.directory.rename(channel.temporary_name, channel.directory, channel.target_name);
    if (error == 0) channel.replacing = false;
    return error;
}

// How often the last look before a rename looks again while lines keep arriving; what still
// arrives then is carried over after the rename.
constexpr int last_looks = 3;
// How often a look under a lease of the old file lets in a writer that waited on it and looks
// again, before the rename goes ahead (or, after it, the look ends) and leaves such a writer's
// line to the look after it (or to nobody).
constexpr int lease_rounds = 5;

// EBUSY: a writer kept the old file open for the whole wait; what was being done and who
// holds it are noted for the operator.
int held_by_writers(FileChannel& channel) {
    channel.failed_operation = Operation::Lease;
    channel.failure_detail = writers_in_words(channel.carry);
    return EBUSY;
}

// The last look before the rename. Under a lease of the old file that keeps its writers out
// (viewers may read on), no writer can be in the middle of a line: everything is taken, synced
// with the rest. leased tells whether the lease is still held; without one the looks took
// whole lines only. EBUSY when a writer kept the old file open for the whole wait: it is not
// replaced then.
int look_under_lease(FileChannel& channel, bool& leased) {
    leased = false;
    for (int round = 1;; ++round) {
        int error = channel.carry.take_lease(LeaseKind::Read, holder_wait);
        if (error == EBUSY) return held_by_writers(channel);
        if (error != 0) return 0;  // no lease can be had here
        leased = true;
        std::int64_t copied = 0;
        error = carry_arrivals(channel, Carry::All, copied);
        if (error == 0 && copied > 0) error = noted(channel, Operation::Sync, channel.file.sync());
        bool waited = false;
        if (error == 0) error = channel.carry.lease_waited_on(LeaseKind::Read, waited);
        if (error != 0 || !waited || round == lease_rounds) return error;
        // A writer waits: it goes on into the old file, and the look is made again.
        static_cast<void>(channel.carry.give_back_lease());
        leased = false;
    }
}

// How many looks in a row must find nothing, further and further apart from the first pause
// on, before a look after a rename that no lease guards ends.
constexpr int quiet_looks = 4;
constexpr std::chrono::milliseconds first_quiet_pause{1};

// The look after the rename where no lease of the old file can be had: nobody can tell
// whether a node that opened the old file before the rename still writes to it, so the looks
// go on until a few in a row found nothing. What they find goes to the new file's end, where
// nodes append too: whole lines while the old file may still grow, and at last the rest.
int settle_unleased(FileChannel& channel) {
    const auto deadline = std::chrono::steady_clock::now() + holder_wait;
    auto pause = first_quiet_pause;
    bool synced = true;
    for (int quiet = 0; quiet < quiet_looks && std::chrono::steady_clock::now() < deadline;) {
        std::int64_t copied = 0;
        if (const int error = carry_arrivals(channel, Carry::AppendWholeLines, copied);
            error != 0) {
            return error;
        }
        quiet = copied > 0 ? 0 : quiet + 1;
        synced = synced && copied == 0;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    std::int64_t copied = 0;
    if (const int error = carry_arrivals(channel, Carry::AppendAll, copied); error != 0) {
        return error;
    }
    if (synced && copied == 0) return 0;
    return noted(channel, Operation::Sync, channel.file.sync());
}

// After the rename: a writer whose open waited on the old file's lease, or any that opened it
// before the rename, goes on into the old file. Once no writer holds it any more, what arrived
// goes into the new file: after the run's own lines where the new file's lease keeps every
// other open of it waiting, else at its end. A writer that waits meanwhile is let in and
// looked after too. Made whatever lease was had: a lease is a way to find nothing there,
// never a reason not to look.
int look_after_rename(FileChannel& channel, bool new_leased) {
    for (int round = 1;; ++round) {
        const int lease = channel.carry.take_lease(LeaseKind::Read, holder_wait);
        if (lease == EBUSY) {
            // A writer kept the old file: its whole lines that came are carried all the same.
            std::int64_t copied = 0;
            int error = carry_arrivals(channel, Carry::AppendWholeLines, copied);
            if (error == 0 && copied > 0) {
                error = noted(channel, Operation::Sync, channel.file.sync());
            }
            return error != 0 ? error : held_by_writers(channel);
        }
        if (lease != 0) return settle_unleased(channel);
        std::int64_t copied = 0;
        int error = carry_arrivals(channel, new_leased ? Carry::All : Carry::AppendAll, copied);
        if (error == 0 && copied > 0) error = noted(channel, Operation::Sync, channel.file.sync());
        bool waited = false;
        if (error == 0) error = channel.carry.lease_waited_on(LeaseKind::Read, waited);
        static_cast<void>(channel.carry.give_back_lease());
        if (error != 0 || !waited || round == lease_rounds) return error;
    }
}

// The looks before the rename that no lease guards: whole lines, synced, as long as they keep
// finding some (at most last_looks times).
int look_before_rename(FileChannel& channel) {
    int error = 0;
    for (int look = 0; error == 0 && look < last_looks; ++look) {
        std::int64_t copied = 0;
        error = carry_arrivals(channel, Carry::WholeLines, copied);
        if (error == 0 && copied == 0) break;
        if (error == 0) error = noted(channel, Operation::Sync, channel.file.sync());
    }
    return error;
}

// Whether the new file's lease still keeps every other open of it out now that it is in
// place: a node's open that waits on it has written nothing yet, but a lease the host took
// back, or let go as it moved the file (Windows opens the file again after a move, with the
// sharing that lets others write), may have let a node's line in after the run's own.
bool still_leased(const File& file) {
    bool waited = false;
    return file.lease_waited_on(LeaseKind::Write, waited) == 0 && !waited;
}

// close_one for a replacement that carries over what arrives in the old file: the arrivals
// are written after the new content and made durable with it, whole lines while others may
// be writing them; the last look comes under a lease of the old file, right before the
// rename, and the look after it puts what came in between into the new file. A failed sync
// of the directory is reported, once the arrivals are safe.
int close_carrying(FileChannel& channel) {
    // Nobody else can have the new file open before its rename: its lease is had at once where
    // leases hold, and keeps every other open of it waiting until the arrivals are in (a node
    // that found the end before them would write over them).
    const bool new_leased = channel.file.take_lease(LeaseKind::Write, no_wait) == 0;
    std::int64_t copied = 0;
    int error = carry_arrivals(channel, Carry::WholeLines, copied);
    if (error == 0) error = noted(channel, Operation::Sync, channel.file.sync());
    if (error == 0) error = finish_replacement(channel);
    if (error == 0) error = look_before_rename(channel);
    bool leased = false;
    if (error == 0) error = look_under_lease(channel, leased);
    if (error == 0) error = noted(channel, Operation::Rename, rename_into_place(channel));
    if (leased) static_cast<void>(channel.carry.give_back_lease());
    if (error == 0) error = look_after_rename(channel, new_leased && still_leased(channel.file));
    if (new_leased) static_cast<void>(channel.file.give_back_lease());
    if (!channel.replacing) {
        const int sync_error = noted(channel, Operation::DirectorySync, channel.directory.sync());
        if (error == 0) error = sync_error;
    }
    const int close_error = noted(channel, Operation::Write, channel.file.close());
    return error == 0 ? close_error : error;
}

// A close that failed: the program's number, the host's error, the file, what was being done
// and more words for the operator.
struct CloseFailure {
    int number = 0;
    int host_error = 0;
    std::string path;
    Operation operation = Operation::None;
    std::string detail;
};

// Writes out, syncs and closes one channel, and frees its number whatever fails; the first
// failure, or number 0.
CloseFailure close_one(ChannelRegistry& registry, FileChannel& channel) {
    int error = 0;
    if (channel.carry.is_open()) {
        error = close_carrying(channel);
    } else {
        if (writes_lines(channel.mode)) {
            error = noted(channel, Operation::Write, write_waiting(channel));
        }
        // Line feeds of the old last line's end that the appended lines did not cover.
        if (error == 0 && channel.changed_file && channel.file_offset < channel.cut_below) {
            error = noted(channel, Operation::Cut, channel.file.truncate(channel.file_offset));
        }
        if (error == 0 && channel.changed_file) {
            error = noted(channel, Operation::Sync, channel.file.sync());
        }
        if (error == 0 && channel.replacing) error = finish_replacement(channel);
        const int close_error = noted(channel, Operation::Write, channel.file.close());
        if (error == 0) error = close_error;
        if (channel.replacing && error == 0) {
            error = noted(channel, Operation::Rename, rename_into_place(channel));
            if (error == 0) {
                error = noted(channel, Operation::DirectorySync, channel.directory.sync());
            }
        }
    }
    // The old file of a replacement that took its place, for the caller to close.
    if (channel.carry.is_open() && !channel.replacing && registry.keeps_replaced_files()) {
        registry.keep_replaced(std::move(channel.carry));
    }
    CloseFailure failure;
    if (error != 0) {
        failure = {program_error(error, FileAction::Transfer), error, channel.path,
                   channel.failed_operation, std::move(channel.failure_detail)};
    }
    release(registry, channel);
    return failure;
}

}  // namespace

void close_channels(ChannelRegistry& registry, std::initializer_list<int> numbers) {
    const std::vector<int> listed =
        numbers.size() == 0 ? registry.open_numbers() : std::vector<int>(numbers);
    CloseFailure first;
    for (int number : listed) {
        FileChannel* channel = registry.find(number);
        if (channel == nullptr) continue;
        CloseFailure failure = close_one(registry, *channel);
        if (first.number == 0) first = std::move(failure);
    }
    if (first.number != 0) {
        raise_error(first.number, first.host_error, first.path, first.operation,
                    std::move(first.detail));
    }
}

}  // namespace quendril
