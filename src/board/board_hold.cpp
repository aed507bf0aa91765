#include "board/board_hold.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "board/board_files.hpp"
#include "board/board_user.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"
#include "frame/end_reasons.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "platform/environment.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

namespace {

// How long a waiting run sleeps between two tries of the lock.
constexpr std::chrono::milliseconds retry_pause{50};

// The directory that holds CALLERS.LST, opened, when the name resolves and the directory is
// there.
bool open_data_directory(RunState& s, BoardHold& hold) {
    try {
        FileSystem& fs = s.channels->file_system();
        const ResolvedName name =
            resolve_name(fs, s.channels->drives(), s.callers_name.view(), NameUse::Open);
        if (name.drive_missing ||
            fs.open_directory_passing(name.directory, hold.data, hold.passed) != 0) {
            return false;
        }
        hold.directory = name.directory;
        return true;
    } catch (const RunError&) {
        return false;  // a refused name: the opens refuse it as they always did
    }
}

// Refused: the lock file could not be made or opened; LockFailed: nor locked, for another
// reason than a holder.
enum class Locking { Held, Busy, Refused, LockFailed };

// Opens the lock file, making it when missing; where it may not be written (a superuser's file
// left by a crash), reading is enough to lock it.
int open_lock_file(const Directory& data, File& file) {
    int error = data.open(lock_file_name, FileAccess::ReadWrite, OpenHow::Create, 0644, file);
    if (error == EACCES || error == EPERM || error == EROFS) {
        const int making = error;
        error = data.open(lock_file_name, FileAccess::Read, OpenHow::Existing, 0, file);
        // No lock file to read: the reason is why none could be made.
        if (error == ENOENT) error = making;
    }
    if (error != 0) return error;
    FileStatus status;
    error = file.status(status);
    if (error == 0 && status.kind != FileKind::Regular) error = EISDIR;
    // Another name of the file may be one a user made for a file of root's.
    if (error == 0 && status.links > 1 && started_as_superuser()) error = EMLINK;
    if (error != 0) static_cast<void>(file.close());
    return error;
}

// Tries the lock until it is held or `wait` has passed. A run that lets the board go removes
// the lock file first, so a lock taken on a file that no longer has the name is taken again on
// the one that has it now.
Locking lock_board(std::chrono::seconds wait, BoardHold& hold, int& error) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    File file;
    for (int reopened = 0;;) {
        if (!file.is_open()) {
            error = open_lock_file(hold.data, file);
            if (error != 0) return Locking::Refused;
        }
        error = file.try_lock();
        if (error == 0) {
            FileStatus mine, named;
            if (file.status(mine) == 0 && hold.data.status(lock_file_name, named) == 0 &&
                named.kind == FileKind::Regular && same_file(mine, named)) {
                hold.lock = std::move(file);
                hold.locked = mine;
                return Locking::Held;
            }
            static_cast<void>(file.close());
            // The holder has just let go: the board is free, whatever the wait.
            if (++reopened < 100) continue;
        } else if (error != EWOULDBLOCK) {
            return Locking::LockFailed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Locking::Busy;
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(retry_pause, deadline - now));
    }
}

// Says who holds the board, for an operator who looks; a lock file that cannot say it still
// locks.
void write_holder(const File& lock) {
    const std::string tag = process_tag() + "\n";
    // A mark of one name alone is cut and written: never a file that a name another user made
    // leads to.
    FileStatus status;
    if (lock.status(status) != 0 || status.links != 1) return;
    if (lock.truncate(0) != 0) return;
    std::size_t done = 0;
    static_cast<void>(lock.write_at(0, tag.data(), tag.size(), done));
}

// Whether what stands under the lock file's name cannot be one of ours (a link, a directory,
// a device), as against a lock file that the host would not let the run make or open.
bool not_a_lock_file(const Directory& data) {
    FileStatus status;
    return data.status(lock_file_name, status) == 0 &&
           (status.kind != FileKind::Regular || (status.links > 1 && started_as_superuser()));
}

// The busy end and the refused end: as "Nothing to do!" ends, with nothing touched.
void end_untouched(Steps& steps, RunEnd end) {
    RunState& s = steps.state();
    steps.step(23, [&] { set_colour(s.console, 7, 0); });
    s.figures.end = end;
    end_run(s, 23);
}

}  // namespace

std::string busy_mark_holder(const File& lock) {
    char tag[64];
    std::size_t done = 0;
    if (lock.read_fully(0, tag, sizeof tag, done) != 0) return "";
    std::string_view said(tag, done);
    return std::string(said.substr(0, said.find('\n')));
}

std::string busy_mark_holder(const Directory& data) {
    File lock;
    if (data.open(lock_file_name, FileAccess::Read, OpenHow::Existing, 0, lock) != 0) return "";
    return busy_mark_holder(lock);
}

BoardHold::~BoardHold() {
    release_board(*this);
}

int busy_wait_seconds() {
    return busy_wait_setting(environment_value("QUENDRIL_BUSY_WAIT"))
        .value_or(default_busy_wait_seconds);
}

BoardTaken take_board(Steps& steps, BoardHold& hold) {
    RunState& s = steps.state();
    if (!open_data_directory(s, hold)) return BoardTaken::NoDataDirectory;
    hold.state = &s;
    hold.fs = &s.channels->file_system();
    if (!take_data_directory_owner(steps, hold.data, hold.directory, hold.passed)) {
        end_untouched(steps, RunEnd::BoardRefused);
        return BoardTaken::RunEnded;
    }
    // The logs are looked up in the directory as it is now, whatever is put in its place.
    Directory logs;
    if (hold.data.open_directory(this_directory, logs) == 0) {
        s.channels->hold_directory(hold.directory, std::move(logs));
    }

    // Taking the board belongs to step 23, the first step of the split; so does a failure.
    int error = 0;
    Locking locking = lock_board(std::chrono::seconds(0), hold, error);
    if (locking == Locking::Busy) {
        const int wait = busy_wait_seconds();
        tell_board_busy(s, hold.directory, busy_mark_holder(hold.data), wait);
        if (wait > 0) {
            // What the report holds so far is on the screen while the run waits for the board.
            if (s.device) s.device->flush(s.console);
            locking = lock_board(std::chrono::seconds(wait), hold, error);
        }
    }
    if (locking == Locking::Busy) {
        steps.step(23, [&] { print_line(s.console, "Another run is busy with this board."); });
        end_untouched(steps, RunEnd::BoardBusy);
        return BoardTaken::RunEnded;
    }
    if (locking == Locking::Refused || locking == Locking::LockFailed) {
        take_failure(
            s, 23,
            FirstFailure(program_error(error, FileAction::OpenAppend), error,
                         join_path(hold.directory, lock_file_name),
                         locking == Locking::LockFailed ? Operation::Lock : Operation::Open));
        end_untouched(steps,
                      not_a_lock_file(hold.data) ? RunEnd::BoardRefused : RunEnd::BoardUnusable);
        return BoardTaken::RunEnded;
    }
    s.board_release = [&hold] { release_board(hold); };
    write_holder(hold.lock);
    if (!settle_board(steps, hold)) {
        end_untouched(steps,
                      s.figures.end == RunEnd::Running ? RunEnd::BoardRefused : s.figures.end);
        return BoardTaken::RunEnded;
    }
    return BoardTaken::Held;
}

void release_board(BoardHold& hold) noexcept {
    if (hold.state != nullptr) hold.state->board_release = nullptr;
    if (!hold.lock.is_open()) return;
    FileStatus named;
    if (hold.data.status(lock_file_name, named) == 0 && same_file(named, hold.locked)) {
        static_cast<void>(hold.data.unlink(lock_file_name));
    }
    static_cast<void>(hold.lock.close());
}

}  // namespace quendril
