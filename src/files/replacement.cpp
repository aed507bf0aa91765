/*
 * Writes a file's new content under a temporary name in the same directory and swaps it in with
 * one rename, so the target's name holds the old content or the new. begin starts a round, the
 * caller writes through file(), and finish runs the remaining steps. An error before the rename
 * leaves pending_ set, and the destructor or the next begin then removes the temporary file.
 */
#include "files/replacement.hpp"

#include <cerrno>

#include "files/file_rights.hpp"

namespace quendril {

Replacement::~Replacement() {
    roll_back();
}

std::string Replacement::prefix_of(const std::string& target) {
    return "." + target + ".";
}

int Replacement::begin(const Directory& directory, const std::string& target, unsigned mode) {
    // An unfinished earlier round is dropped first. The members are set only once the create
    // succeeds, so a failed begin leaves nothing pending.
    roll_back();
    renamed_ = false;
    std::string temporary;
    File file;
    if (const int error = directory.create_temporary(prefix_of(target), mode, temporary, file);
        error != 0) {
        return error;
    }
    directory_ = &directory;
    target_ = target;
    temporary_ = std::move(temporary);
    file_ = std::move(file);
    pending_ = true;
    return 0;
}

int Replacement::take_target_rights() {
    if (!pending_) return EBADF;
    FileStatus target;
    if (directory_->status(target_, target) != 0) return 0;
    return hand_over(file_, target);
}

int Replacement::make_durable(bool target_rights, Operation& failed) {
    if (target_rights) {
        if (const int error = take_target_rights(); error != 0) {
            failed = Operation::None;
            return error;
        }
    }
    const int error = file_.sync();
    if (error != 0) failed = Operation::Sync;
    return error;
}

int Replacement::close_file() {
    return file_.close();
}

int Replacement::rename_into_place() {
    if (!pending_) return EBADF;
    if (const int error = directory_->rename(temporary_, *directory_, target_); error != 0) {
        return error;
    }
    // Cleared so that roll_back no longer unlinks: the temporary name went with the rename.
    pending_ = false;
    renamed_ = true;
    return 0;
}

int Replacement::sync_directory() {
    if (!renamed_) return EBADF;
    return directory_->sync();
}

int Replacement::finish(bool target_rights, Operation& failed) {
    int error = make_durable(target_rights, failed);
    // An earlier error keeps its code and step over one from the close. A close error on its own
    // counts as a failed write and stops the rename.
    if (const int close_error = close_file(); error == 0 && close_error != 0) {
        error = close_error;
        failed = Operation::Write;
    }
    if (error != 0) return error;
    if ((error = rename_into_place()) != 0) {
        failed = Operation::Rename;
        return error;
    }
    // The rename stands even when this sync fails, so renamed() is true beside a nonzero result.
    if ((error = sync_directory()) != 0) failed = Operation::DirectorySync;
    return error;
}

void Replacement::roll_back() noexcept {
    static_cast<void>(file_.close());
    // If the temporary file cannot go, the next run of the board finds nothing under the
    // target's own name at least, and removes it.
    if (pending_) static_cast<void>(directory_->unlink(temporary_));
    pending_ = false;
}

}  // namespace quendril
