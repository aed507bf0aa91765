#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

// Gives the temporary file the target's permission bits and, where the process may, its owner
// and group; then it replaces the target. 0 or the host error of the step that failed.
int finish_replacement(FileChannel& channel) {
    FileStatus old_status;
    if (channel.directory.status(channel.target_name, old_status) == 0) {
        FileStatus own;
        if (channel.file.status(own) == 0 &&
            (own.owner != old_status.owner || own.group != old_status.group)) {
            // Only root or a member of the group may hand the file over; otherwise it stays ours.
            if (channel.file.change_owner(old_status.owner, old_status.group) != 0) {
                static_cast<void>(channel.file.change_owner(own.owner, old_status.group));
            }
        }
        if (const int error = channel.file.change_mode(old_status.mode); error != 0) {
            return error;
        }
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
// How often a look under the lease lets in an open that waited on it and looks again, before
// the rename goes ahead and leaves such an open to the look after it.
constexpr int lease_rounds = 5;

// The last look before the rename. Under a lease of the old file nobody else holds it, so no
// writer can be in the middle of a line: everything is taken, synced with the rest. leased
// tells whether the lease is still held; without one the looks took whole lines only. EBUSY
// when others kept the old file open for the whole wait: it is not replaced then.
int look_under_lease(FileChannel& channel, bool& leased) {
    leased = false;
    for (int round = 1;; ++round) {
        int error = channel.carry.take_lease(holder_wait);
        if (error == EBUSY) return error;
        if (error != 0) return 0;  // no lease can be had here
        leased = true;
        std::int64_t copied = 0;
        error = carry_arrivals(channel, Carry::All, copied);
        if (error == 0 && copied > 0) error = channel.file.sync();
        bool waited = false;
        if (error == 0) error = channel.carry.lease_waited_on(waited);
        if (error != 0 || !waited || round == lease_rounds) return error;
        // An open waits: it goes on into the old file, and the look is made again.
        static_cast<void>(channel.carry.give_back_lease());
        leased = false;
    }
}

// Appends what arrived in the old file to the new one, now in place, under a lease of the new
// file: a node that found its end before the append would write over what was appended.
int append_late_arrivals(FileChannel& channel) {
    std::int64_t arrived = 0;
    if (const int error = channel.carry.length(arrived); error != 0) return error;
    if (arrived <= channel.carry_from) return 0;
    const int lease_error = channel.file.take_lease(holder_wait);
    std::int64_t copied = 0;
    int error = carry_arrivals(channel, Carry::AppendAll, copied);
    if (lease_error == 0) static_cast<void>(channel.file.give_back_lease());
    if (error == 0 && copied > 0) error = channel.file.sync();
    // Appended all the same where a node kept the new file open: nothing waits in the old one.
    return error != 0 ? error : lease_error == EBUSY ? lease_error : 0;
}

// After the rename: an open that waited on the lease, or any that came before the rename
// where no lease was had, goes on into the old file. Once nobody holds it any more, what
// arrived goes into the new file; an open that waits meanwhile is let in and looked after too.
int look_after_rename(FileChannel& channel) {
    for (int round = 1;; ++round) {
        const int lease_error = channel.carry.take_lease(holder_wait);
        int error = append_late_arrivals(channel);
        bool waited = false;
        if (error == 0 && lease_error == 0) error = channel.carry.lease_waited_on(waited);
        if (lease_error == 0) static_cast<void>(channel.carry.give_back_lease());
        if (error != 0) return error;
        if (lease_error == EBUSY) return lease_error;  // kept open: what came is carried
        if (!waited || round == lease_rounds) return 0;
    }
}

// close_one for a replacement that carries over what arrives in the old file: the arrivals
// are written after the new content and made durable with it, whole lines while others may
// be writing them; the last look comes under a lease of the old file, right before the
// rename, and one more look after it appends what came in between to the new file. A failed
// sync of the directory is reported, once the arrivals are safe.
int close_carrying(FileChannel& channel) {
    std::int64_t copied = 0;
    int error = carry_arrivals(channel, Carry::WholeLines, copied);
    if (error == 0) error = channel.file.sync();
    if (error == 0) error = finish_replacement(channel);
    for (int look = 0; error == 0 && look < last_looks; ++look) {
        error = carry_arrivals(channel, Carry::WholeLines, copied);
        if (error == 0 && copied == 0) break;
        if (error == 0) error = channel.file.sync();
    }
    bool leased = false;
    if (error == 0) error = look_under_lease(channel, leased);
    if (error == 0) error = rename_into_place(channel);
    bool waited = !leased;
    if (leased) {
        if (error == 0) static_cast<void>(channel.carry.lease_waited_on(waited));
        static_cast<void>(channel.carry.give_back_lease());
    }
    if (error == 0 && waited) error = look_after_rename(channel);
    if (!channel.replacing) {
        const int sync_error = channel.directory.sync();
        if (error == 0) error = sync_error;
    }
    const int close_error = channel.file.close();
    return error == 0 ? close_error : error;
}

// A close that failed: the program's number, the host's error and the file.
struct CloseFailure {
    int number = 0;
    int host_error = 0;
    std::string path;
};

// Writes out, syncs and closes one channel, and frees its number whatever fails; the first
// failure, or number 0.
CloseFailure close_one(ChannelRegistry& registry, FileChannel& channel) {
    int error = 0;
    if (channel.carry.is_open()) {
        error = close_carrying(channel);
    } else {
        if (writes_lines(channel.mode)) error = write_waiting(channel);
        // Line feeds of the old last line's end that the appended lines did not cover.
        if (error == 0 && channel.changed_file && channel.file_offset < channel.cut_below) {
            error = channel.file.truncate(channel.file_offset);
        }
        if (error == 0 && channel.changed_file) error = channel.file.sync();
        if (error == 0 && channel.replacing) error = finish_replacement(channel);
        const int close_error = channel.file.close();
        if (error == 0) error = close_error;
        if (channel.replacing && error == 0) {
            error = rename_into_place(channel);
            if (error == 0) error = channel.directory.sync();
        }
    }
    // The old file of a replacement that took its place, for the caller to close.
    if (channel.carry.is_open() && !channel.replacing && registry.keeps_replaced_files()) {
        registry.keep_replaced(std::move(channel.carry));
    }
    CloseFailure failure;
    if (error != 0) failure = {program_error(error, FileAction::Transfer), error, channel.path};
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
    if (first.number != 0) raise_error(first.number, first.host_error, first.path);
}

}  // namespace quendril
