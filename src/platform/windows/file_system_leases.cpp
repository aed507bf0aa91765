// The board's lock and the leases of a Windows host: a byte locked far past the data, and a
// handle whose sharing leaves writing out standing in for a lease.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/host_file_system.hpp"
#include "platform/windows/file_system_internal.hpp"

namespace quendril {

using namespace win32;

namespace {

// The one byte the board lock covers: far past any data, so that nobody's reads or writes of the
// lock file's text ever meet it.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

}  // namespace

int HostFileSystem::try_lock(FileHandle file) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (open->locked) return 0;
    OVERLAPPED where{};
    where.Offset = lock_offset_low;
    where.OffsetHigh = lock_offset_high;
    if (::LockFileEx(open->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &where)) {
        open->locked = true;
        return 0;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                      : win32::errno_of(error);
}

int win32::lease_entry(OpenEntry& open, std::int64_t wait_ms) {
    const HANDLE base = ::ReOpenFile(open.handle, FILE_READ_ATTRIBUTES, share_all, 0);
    if (base == INVALID_HANDLE_VALUE) return ENOSYS;
    if (open.appender != INVALID_HANDLE_VALUE) {
        ::CloseHandle(std::exchange(open.appender, INVALID_HANDLE_VALUE));
    }
    ::CloseHandle(std::exchange(open.handle, INVALID_HANDLE_VALUE));
    const std::int64_t deadline = static_cast<std::int64_t>(::GetTickCount64()) + wait_ms;
    int error = 0;
    for (;;) {
        const HANDLE lease =
            ::ReOpenFile(base, desired_access(open.access), FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
        if (lease != INVALID_HANDLE_VALUE) {
            open.handle = lease;
            open.lease_base = base;
            open.leased = true;
            return 0;
        }
        const DWORD refused = ::GetLastError();
        if (refused != ERROR_SHARING_VIOLATION) {
            error = ENOSYS;
            break;
        }
        if (static_cast<std::int64_t>(::GetTickCount64()) >= deadline) {
            error = EBUSY;
            break;
        }
        ::Sleep(held_open_retry_ms);
    }
    open.handle = ::ReOpenFile(base, desired_access(open.access), share_all, 0);
    ::CloseHandle(base);
    if (open.handle == INVALID_HANDLE_VALUE) return last_errno();
    if (open.appending) {
        open.appender = ::ReOpenFile(open.handle, FILE_APPEND_DATA | SYNCHRONIZE, share_all, 0);
    }
    return error;
}

// Windows has no lease, but a handle whose sharing leaves writing out is one in effect: the
// system grants it only while no other handle may write the file, and while it is held another
// open for writing is refused (where a lease would make it wait). The file's handle is opened
// again that way, its appending handle let go meanwhile (a write to the end through the lease
// is the only write there is); the run's other handles that may write the file would stand in
// the way, so there is no lease then. Refused opens are retried until wait is over: EBUSY.
int HostFileSystem::take_lease(FileHandle file, LeaseKind, std::chrono::milliseconds wait) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (open->leased) return 0;
    FileStatus status;
    if (const int error = reader().status_of(open->handle, false, open->path, status); error != 0) {
        return error;
    }
    for (const OpenEntry* other : own_files_on(status)) {
        if (other != open &&
            (other->access != FileAccess::Read || other->appender != INVALID_HANDLE_VALUE)) {
            return ENOSYS;
        }
    }
    return lease_entry(*open, wait.count());
}

// Nobody waits on a lease there: an open it stood in the way of was refused. But a lease that
// a move past the file let go (it opens the file again with the usual sharing) may have let
// others in meanwhile, as a waiting open would have come in.
int HostFileSystem::lease_waited_on(FileHandle file, LeaseKind, bool& waited) {
    waited = false;
    const OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (!open->leased) return EINVAL;
    waited = open->lease_base == INVALID_HANDLE_VALUE || open->lapsed;
    return 0;
}

// A handle opened again would be one more the table must keep; the appends to the end go
// through the appending handle, which the system puts at the end whole.
int HostFileSystem::open_again(FileHandle file, FileAccess, bool, FileHandle&) {
    return table().find(file, false) == nullptr ? EBADF : ENOSYS;
}

int HostFileSystem::give_back_lease(FileHandle file) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (!open->leased) return EINVAL;
    open->leased = false;
    open->lapsed = false;
    if (open->lease_base == INVALID_HANDLE_VALUE) return 0;  // opened again without the lease
    if (open->handle != INVALID_HANDLE_VALUE) ::CloseHandle(open->handle);
    open->handle = ::ReOpenFile(open->lease_base, desired_access(open->access), share_all, 0);
    ::CloseHandle(std::exchange(open->lease_base, INVALID_HANDLE_VALUE));
    if (open->handle == INVALID_HANDLE_VALUE) return last_errno();
    if (open->appending) {
        open->appender = ::ReOpenFile(open->handle, FILE_APPEND_DATA | SYNCHRONIZE, share_all, 0);
    }
    return 0;
}

}  // namespace quendril
