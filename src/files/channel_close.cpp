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
int finish_replacement(FileSystem& fs, FileChannel& channel) {
    FileStatus old_status;
    if (fs.status(channel.target_path, true, old_status) == 0) {
        FileStatus own;
        if (fs.handle_status(channel.handle, own) == 0 &&
            (own.owner != old_status.owner || own.group != old_status.group)) {
            // Only root or a member of the group may hand the file over; otherwise it stays ours.
            if (fs.change_owner(channel.handle, old_status.owner, old_status.group) != 0) {
                static_cast<void>(fs.change_owner(channel.handle, own.owner, old_status.group));
            }
        }
        if (const int error = fs.change_mode(channel.handle, old_status.mode); error != 0) {
            return error;
        }
    }
    return 0;
}

// How often the last look before a rename looks again while lines keep arriving; what still
// arrives then is carried over after the rename.
constexpr int last_looks = 3;

// close_one for a replacement that carries over what arrives in the old file: the arrivals
// are written after the new content and made durable with it; the last look for more comes
// right before the rename, and one more look after it appends what came in between, now that
// others append to the new file.
int close_carrying(FileSystem& fs, FileChannel& channel) {
    std::int64_t copied = 0;
    int error = carry_arrivals(fs, channel, false, copied);
    if (error == 0) error = fs.sync(channel.handle);
    if (error == 0) error = finish_replacement(fs, channel);
    for (int look = 0; error == 0 && look < last_looks; ++look) {
        error = carry_arrivals(fs, channel, false, copied);
        if (error == 0 && copied == 0) break;
        if (error == 0) error = fs.sync(channel.handle);
    }
    if (error == 0) error = fs.rename(channel.temporary_path, channel.target_path);
    if (error == 0) {
        channel.replacing = false;
        static_cast<void>(fs.sync_directory(parent_of(channel.target_path)));
        error = carry_arrivals(fs, channel, true, copied);
        if (error == 0 && copied > 0) error = fs.sync(channel.handle);
    }
    const int close_error = fs.close(channel.handle);
    channel.handle = -1;
    return error == 0 ? close_error : error;
}

// Writes out, syncs and closes one channel, and frees its number whatever fails; the program's
// error number of the first failure, or 0.
int close_one(ChannelRegistry& registry, FileChannel& channel) {
    FileSystem& fs = registry.file_system();
    if (channel.carry_handle >= 0) {
        const int error = close_carrying(fs, channel);
        const int number = error == 0 ? 0 : program_error(error, FileAction::Transfer);
        release(registry, channel);
        return number;
    }
    int error = 0;
    if (writes_lines(channel.mode)) error = write_waiting(fs, channel);
    // Line feeds of the old last line's end that the appended lines did not cover.
    if (error == 0 && channel.changed_file && channel.file_offset < channel.cut_below) {
        error = fs.truncate(channel.handle, channel.file_offset);
    }
    if (error == 0 && channel.changed_file) error = fs.sync(channel.handle);
    if (error == 0 && channel.replacing) error = finish_replacement(fs, channel);
    const int close_error = fs.close(channel.handle);
    channel.handle = -1;
    if (error == 0) error = close_error;
    if (channel.replacing && error == 0) {
        error = fs.rename(channel.temporary_path, channel.target_path);
        if (error == 0) {
            channel.replacing = false;
            // The new file is in place; a directory that cannot be synced changes nothing the
            // caller could act on, so it is not reported.
            static_cast<void>(fs.sync_directory(parent_of(channel.target_path)));
        }
    }
    const int number = error == 0 ? 0 : program_error(error, FileAction::Transfer);
    release(registry, channel);
    return number;
}

}  // namespace

void close_channels(ChannelRegistry& registry, std::initializer_list<int> numbers) {
    const std::vector<int> listed =
        numbers.size() == 0 ? registry.open_numbers() : std::vector<int>(numbers);
    int first_failure = 0;
    for (int number : listed) {
        FileChannel* channel = registry.find(number);
        if (channel == nullptr) continue;
        const int failure = close_one(registry, *channel);
        if (first_failure == 0) first_failure = failure;
    }
    if (first_failure != 0) raise_error(first_failure);
}

}  // namespace quendril
