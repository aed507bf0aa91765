/*
 * Converts text and paths between UTF-8 with forward slashes, as the program keeps them, and the
 * UTF-16 with backslashes handed to system calls, and turns system error codes into errno values.
 * system_path goes out through wide_of and reports failure as false; host_path_of comes back
 * through utf8_of, where a failure shows only as an empty string. last_errno passes the calling
 * thread's last error to errno_of. No function here keeps state between calls.
 */
#include "platform/windows/win32.hpp"

#include <cerrno>
#include <climits>

namespace quendril::win32 {

// The first conversion call only measures, the second fills. Empty input returns early because
// MultiByteToWideChar fails on a length of zero. Malformed UTF-8 gives false instead of
// replacement characters.
bool wide_of(std::string_view utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty()) return true;
    if (utf8.size() > INT_MAX) return false;
    const int size = static_cast<int>(utf8.size());
    const int count =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (count <= 0) return false;
    wide.resize(static_cast<std::size_t>(count));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(),
                                 count) == count;
}

std::string utf8_of(std::wstring_view wide) {
    std::string utf8;
    // One UTF-16 unit takes at most three bytes of UTF-8, so this limit keeps the byte count
    // within an int.
    if (wide.empty() || wide.size() > INT_MAX / 4) return utf8;
    const int size = static_cast<int>(wide.size());
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (count <= 0) return utf8;
    utf8.resize(static_cast<std::size_t>(count));
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), count, nullptr, nullptr);
    return utf8;
}

namespace {

// Below this length the system takes a path as it is; from it on only with the \\?\ prefix.
constexpr std::size_t longest_plain_path = MAX_PATH - 12;

bool is_drive_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace

bool system_path(std::string_view path, std::wstring& wide) {
    if (!wide_of(path, wide)) return false;
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    const bool drive = wide.size() >= 2 && is_drive_letter(wide[0]) && wide[1] == L':';
    // "C:" alone means the current directory on that drive, while "C:\" is its root.
    if (drive && wide.size() == 2) wide += L'\\';
    // From 248 characters on, "C:\a" becomes "\\?\C:\a" and "\\server\share" becomes
    // "\\?\UNC\server\share". A path that already has the prefix, or a relative one, stays as it
    // is.
    if (wide.size() >= longest_plain_path && wide.rfind(L"\\\\?\\", 0) != 0) {
        if (drive && wide[2] == L'\\') {
            wide.insert(0, L"\\\\?\\");
        } else if (wide.rfind(L"\\\\", 0) == 0) {
            wide.replace(0, 2, L"\\\\?\\UNC\\");
        }
    }
    return true;
}

std::string host_path_of(std::wstring_view wide) {
    std::wstring path(wide);
    // The longer prefix is tried first: the shorter one matches it too and would leave
    // "UNC\server\share".
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        path.replace(0, 8, L"\\\\");
    } else if (path.rfind(L"\\\\?\\", 0) == 0) {
        path.erase(0, 4);
    }
    for (wchar_t& c : path) {
        if (c == L'\\') c = L'/';
    }
    return utf8_of(path);
}

// A user's quota on the volume used up (not in every SDK's headers).
constexpr DWORD disk_quota_exceeded = 1295;

// Several codes share one number, so the exact cause is lost here. log_file_writable depends on
// the ENOENT group: only that result makes it go on to check the folder.
int errno_of(DWORD error) {
    // Codes that are not here are reasons without a number of their own (EINVAL): the program
    // then judges by what it was doing, as it does for any other reason.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DELETE_PENDING:
            return ENOENT;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case ERROR_ACCESS_DENIED:
        case ERROR_FILE_READ_ONLY:
            return EACCES;
        case ERROR_PRIVILEGE_NOT_HELD:
            return EPERM;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return EBUSY;
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case disk_quota_exceeded:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_NOT_READY:
        case ERROR_CRC:
        case ERROR_SEEK:
        case ERROR_SECTOR_NOT_FOUND:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR:
            return EIO;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_CANNOT_MAKE:  // a directory with no room for another entry
            return ENFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return ENAMETOOLONG;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_OPERATION_ABORTED:
            return EINTR;
        default:
            return EINVAL;
    }
}

// Must run straight after the failed call, before another system call can replace the error. The
// result is never 0, which append_to_log_file returns for success; a failure that left no code
// becomes EIO.
int last_errno() {
    const DWORD error = ::GetLastError();
    return error == ERROR_SUCCESS ? EIO : errno_of(error);
}

}  // namespace quendril::win32
