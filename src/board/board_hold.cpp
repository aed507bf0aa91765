#include "board/board_hold.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "platform/environment.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

namespace {

// How long a waiting run sleeps between two tries of the lock.
constexpr std::chrono::milliseconds retry_pause{50};

bool same_file(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

// The directory that holds CALLERS.LST, when the name resolves and the directory is there.
std::optional<std::string> data_directory(RunState& s) {
    try {
        FileSystem& fs = s.channels->file_system();
        const ResolvedName name =
            resolve_name(fs, s.channels->drives(), s.callers_name.view(), NameUse::Open);
        FileStatus status;
        if (name.drive_missing || fs.status(name.directory, true, status) != 0 ||
            status.kind != FileKind::Directory) {
            return std::nullopt;
        }
        return name.directory;
    } catch (const RunError&) {
        return std::nullopt;  // a refused name: the opens refuse it as they always did
    }
}

enum class Locking { Held, Busy, Refused };

// Opens the lock file, making it when missing; where it may not be written (a superuser's file
// left by a crash), reading is enough to lock it.
int open_lock_file(FileSystem& fs, const std::string& path, FileHandle& handle) {
    int error = fs.open_no_follow(path, FileAccess::ReadWrite, true, 0644, handle);
    if (error == EACCES || error == EPERM || error == EROFS) {
        const int making = error;
        error = fs.open_no_follow(path, FileAccess::Read, false, 0, handle);
        // No lock file to read: the reason is why none could be made.
        if (error == ENOENT) error = making;
    }
    if (error != 0) return error;
    FileStatus status;
    error = fs.handle_status(handle, status);
    if (error == 0 && status.kind != FileKind::Regular) error = EISDIR;
    if (error != 0) static_cast<void>(fs.close(handle));
    return error;
}

// Tries the lock until it is held or `wait` has passed. A run that lets the board go removes
// the lock file first, so a lock taken on a file that no longer has the name is taken again on
// the one that has it now.
Locking lock_board(FileSystem& fs, const std::string& path, std::chrono::seconds wait,
                   BoardHold& hold, int& error) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    FileHandle handle = -1;
    for (int reopened = 0;;) {
        if (handle < 0) {
            error = open_lock_file(fs, path, handle);
            if (error != 0) return Locking::Refused;
        }
        error = fs.try_lock(handle);
        if (error == 0) {
            FileStatus mine, named;
            if (fs.handle_status(handle, mine) == 0 && fs.status(path, false, named) == 0 &&
                named.kind == FileKind::Regular && same_file(mine, named)) {
                hold.lock = handle;
                hold.locked = mine;
                return Locking::Held;
            }
            static_cast<void>(fs.close(handle));
            handle = -1;
            // The holder has just let go: the board is free, whatever the wait.
            if (++reopened < 100) continue;
        } else if (error != EWOULDBLOCK) {
            static_cast<void>(fs.close(handle));
            return Locking::Refused;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (handle >= 0) static_cast<void>(fs.close(handle));
            return Locking::Busy;
        }
        if (handle >= 0)
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(retry_pause, deadline - now));
    }
}

// Says who holds the board, for an operator who looks; a lock file that cannot say it still
// locks.
void write_holder(FileSystem& fs, FileHandle handle) {
    const std::string tag = fs.process_tag() + "\n";
    if (fs.truncate(handle, 0) != 0) return;
    std::size_t done = 0;
    static_cast<void>(fs.write_at(handle, 0, tag.data(), tag.size(), done));
}

// Whether what stands under the lock file's name cannot be one of ours (a link, a directory,
// a device), as against a lock file that the host would not let the run make or open.
bool not_a_lock_file(FileSystem& fs, const std::string& path) {
    FileStatus status;
    return fs.status(path, false, status) == 0 && status.kind != FileKind::Regular;
}

// The busy end and the refused end: as "Nothing to do!" ends, with nothing touched.
void end_untouched(Steps& steps, RunEnd end) {
    RunState& s = steps.state();
    steps.step(23, [&] { set_colour(s.console, 7, 0); });
    s.figures.end = end;
    end_run(s, 23);
}

}  // namespace

BoardHold::~BoardHold() {
    release_board(*this);
}

int busy_wait_seconds() {
    return busy_wait_setting(environment_value("QUENDRIL_BUSY_WAIT"))
        .value_or(default_busy_wait_seconds);
}

BoardTaken take_board(Steps& steps, BoardHold& hold) {
    RunState& s = steps.state();
    const std::optional<std::string> directory = data_directory(s);
    if (!directory) return BoardTaken::NoDataDirectory;
    hold.state = &s;
    hold.fs = &s.channels->file_system();
    hold.directory = *directory;
    hold.lock_path = join_path(hold.directory, lock_file_name);

    // Taking the board belongs to step 23, the first step of the split; so does a failure.
    int error = 0;
    Locking locking = lock_board(*hold.fs, hold.lock_path, std::chrono::seconds(0), hold, error);
    if (locking == Locking::Busy && busy_wait_seconds() > 0) {
        // What the report holds so far is on the screen while the run waits for the board.
        if (s.device) s.device->flush(s.console);
        locking = lock_board(*hold.fs, hold.lock_path, std::chrono::seconds(busy_wait_seconds()),
                             hold, error);
    }
    if (locking == Locking::Busy) {
        steps.step(23, [&] { print_line(s.console, "Another run is busy with this board."); });
        end_untouched(steps, RunEnd::BoardBusy);
        return BoardTaken::RunEnded;
    }
    if (locking == Locking::Refused) {
        take_failure(s, 23, program_error(error, FileAction::OpenAppend), error, hold.lock_path);
        end_untouched(steps, not_a_lock_file(*hold.fs, hold.lock_path) ? RunEnd::BoardRefused
                                                                       : RunEnd::BoardUnusable);
        return BoardTaken::RunEnded;
    }
    s.board_release = [&hold] { release_board(hold); };
    write_holder(*hold.fs, hold.lock);
    if (!settle_board(steps, hold)) {
        end_untouched(steps,
                      s.figures.end == RunEnd::Running ? RunEnd::BoardRefused : s.figures.end);
        return BoardTaken::RunEnded;
    }
    return BoardTaken::Held;
}

void release_board(BoardHold& hold) noexcept {
    if (hold.state != nullptr) hold.state->board_release = nullptr;
    if (hold.lock < 0) return;
    FileSystem& fs = *hold.fs;
    FileStatus named;
    if (fs.status(hold.lock_path, false, named) == 0 && same_file(named, hold.locked)) {
        static_cast<void>(fs.unlink(hold.lock_path));
    }
    static_cast<void>(fs.close(hold.lock));
    hold.lock = -1;
}

}  // namespace quendril
