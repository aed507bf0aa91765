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
    if (error != 0) return error;
    channel.replacing = false;
    // The new file is in place; a directory that cannot be synced changes nothing the caller
    // could act on, so it is not reported.
    static_cast<void>(channel.directory.sync());
    return 0;
}

// How often the last look before a rename looks again while lines keep arriving; what still
// arrives then is carried over after the rename.
constexpr int last_looks = 3;

// close_one for a replacement that carries over what arrives in the old file: the arrivals
// are written after the new content and made durable with it; the last look for more comes
// right before the rename, and one more look after it appends what came in between, now that
// others append to the new file.
int close_carrying(FileChannel& channel) {
    std::int64_t copied = 0;
    int error = carry_arrivals(channel, false, copied);
    if (error == 0) error = channel.file.sync();
    if (error == 0) error = finish_replacement(channel);
    for (int look = 0; error == 0 && look < last_looks; ++look) {
        error = carry_arrivals(channel, false, copied);
        if (error == 0 && copied == 0) break;
        if (error == 0) error = channel.file.sync();
    }
    if (error == 0) error = rename_into_place(channel);
    if (error == 0) {
        error = carry_arrivals(channel, true, copied);
        if (error == 0 && copied > 0) error = channel.file.sync();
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
        if (channel.replacing && error == 0) error = rename_into_place(channel);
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
