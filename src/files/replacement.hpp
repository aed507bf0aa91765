#pragma once
// A new file that takes another's place in one rename, as git's lock_file does over its
// tempfile: made beside the target, written, given the target's rights, synced, and renamed over
// the target (its directory synced), or else removed. Every replacement of the program's goes
// through it: a log's rewrite at its channel's close, and the recovery record.

#include <string>

#include "errors/run_error.hpp"
#include "platform/file_system.hpp"

namespace quendril {

class Replacement {
  public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    // Rolls back a replacement that was not renamed into place.
    ~Replacement();

    // What the names of target's temporary files start with ("." target "."): a run that was
    // cut short left them, for remove_temporaries to find.
    static std::string prefix_of(const std::string& target);

    // Makes the new file of target, an entry of directory (which must outlive the replacement):
    // a temporary file beside it under a name of its own (see prefix_of), open for reading and
    // writing, with mode (private, for one that takes the target's rights before its rename).
    // 0 or the host error; nothing is made then.
    [[nodiscard]] int begin(const Directory& directory, const std::string& target, unsigned mode);

    // The new file, while it is made and neither renamed nor rolled back.
    bool pending() const { return pending_; }
    bool renamed() const { return renamed_; }
    const File& file() const { return file_; }
    const std::string& target() const { return target_; }
    const std::string& temporary_name() const { return temporary_; }

    // Gives the new file the permission bits, owner and group the target has now, as far as the
    // process may (hand_over); nothing when there is no target. 0, or the host error (EPERM
    // where someone who can write the target could not write the new file).
    [[nodiscard]] int take_target_rights();
    // The target's rights (with target_rights), then the data synced: the rights first, for a
    // rename can reach the disk before a change of mode made after the sync, and a crash would
    // then leave the log with the temporary's bits, which the board's nodes cannot write.
    // 0, or the host error with what the step was doing in `failed` (Operation::None for the
    // rights).
    [[nodiscard]] int make_durable(bool target_rights, Operation& failed);
    [[nodiscard]] int close_file();
    // Puts the new file in the target's place in one rename; from then on there is nothing to
    // roll back, whatever follows. 0 or the host error.
    [[nodiscard]] int rename_into_place();
    // Makes the rename durable.
    [[nodiscard]] int sync_directory();
    // The whole replacement once the new file is written: make_durable, the file closed, the
    // rename and the directory's sync, each step only once the one before it succeeded (the
    // close whatever happened before). 0, or the host error with what the first step that
    // failed was doing in `failed`.
    [[nodiscard]] int finish(bool target_rights, Operation& failed);
    // Closes the new file and removes it, unless it was renamed into place. Never throws.
    void roll_back() noexcept;

  private:
    const Directory* directory_ = nullptr;
    std::string target_;
    std::string temporary_;
    File file_;
    bool pending_ = false;
    bool renamed_ = false;
};

}  // namespace quendril
