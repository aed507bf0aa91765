#pragma once
// A lease of an open file held for a scope, as std::unique_lock holds a mutex: whatever way the
// scope is left, the lease goes back.

#include <chrono>

#include "platform/file_system.hpp"

namespace quendril {

// A lease of one open file (see LeaseKind), taken when made and given back when destroyed,
// unless given back before. The file must outlive it and stay the same open file meanwhile.
class ScopedLease {
  public:
    // Holds nothing.
    ScopedLease() = default;
    // Takes a lease of kind on file, trying until wait has passed (File::take_lease); result()
    // tells how that went, held() whether it is held.
    ScopedLease(const File& file, LeaseKind kind, std::chrono::milliseconds wait);
    ScopedLease(ScopedLease&& other) noexcept;
    ScopedLease& operator=(ScopedLease&& other) noexcept;
    ScopedLease(const ScopedLease&) = delete;
    ScopedLease& operator=(const ScopedLease&) = delete;
    ~ScopedLease();

    bool held() const { return held_; }
    // What the last take gave: 0 when it was had, EBUSY when the file stayed open elsewhere the
    // whole wait, another error where no lease can be had here.
    int result() const { return result_; }

    // Whether an open of the file by someone else waits on the lease held (or made the host
    // take it back); false when none is held. 0 or the host error.
    [[nodiscard]] int waited_on(bool& waited) const;
    // Gives the lease back now, if held: an open that waited on it goes on. A failure to give it
    // back leaves it to the file's close.
    void give_back() noexcept;
    // Gives the lease back, if held, and takes it again, trying until wait has passed: the same
    // result() as a new take.
    int take_again(std::chrono::milliseconds wait);

  private:
    const File* file_ = nullptr;
    LeaseKind kind_ = LeaseKind::Read;
    int result_ = 0;
    bool held_ = false;
};

}  // namespace quendril
