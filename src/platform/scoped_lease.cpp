/*
 * Ties a file's lease to an object's lifetime. The constructor and take_again record the outcome
 * in result_ and held_; held_ alone decides whether a lease is owed back, so moving, giving back
 * early and destroying return it once.
 */
#include "platform/scoped_lease.hpp"

#include <cerrno>
#include <utility>

namespace quendril {

ScopedLease::ScopedLease(const File& file, LeaseKind kind, std::chrono::milliseconds wait)
    : file_(&file), kind_(kind) {
    result_ = file.take_lease(kind, wait);
    held_ = result_ == 0;
}

ScopedLease::ScopedLease(ScopedLease&& other) noexcept
    : file_(other.file_),
      kind_(other.kind_),
      result_(other.result_),
      held_(std::exchange(other.held_, false)) {}

ScopedLease& ScopedLease::operator=(ScopedLease&& other) noexcept {
    if (this != &other) {
        give_back();
        file_ = other.file_;
        kind_ = other.kind_;
        result_ = other.result_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

ScopedLease::~ScopedLease() {
    give_back();
}

int ScopedLease::waited_on(bool& waited) const {
    waited = false;
    if (!held_) return 0;
    return file_->lease_waited_on(kind_, waited);
}

void ScopedLease::give_back() noexcept {
    if (!held_) return;
    // Cleared before the call, so a failed return is not tried again by the destructor.
    held_ = false;
    static_cast<void>(file_->give_back_lease());
}

int ScopedLease::take_again(std::chrono::milliseconds wait) {
    give_back();
    // A default-made lease has no file to take from; EBADF is stored as its result.
    if (file_ == nullptr) return result_ = EBADF;
    result_ = file_->take_lease(kind_, wait);
    held_ = result_ == 0;
    return result_;
}

}  // namespace quendril
