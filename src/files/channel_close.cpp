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

// Writes out, syncs and closes one channel, and frees its number whatever fails; the program's
// error number of the first failure, or 0.
int close_one(ChannelRegistry& registry, FileChannel& channel) {
    FileSystem& fs = registry.file_system();
    int error = 0;
    if (writes_lines(channel.mode)) error = write_waiting(fs, channel);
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
