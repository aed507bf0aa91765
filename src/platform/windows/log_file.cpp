#include "platform/log_file.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/host_paths.hpp"
#include "platform/windows/win32.hpp"

namespace quendril {
namespace {

// 0 for an open file that is a plain file on a disk, itself and no link; else why not.
int plain_file_error(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return win32::last_errno();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
    if (::GetFileType(file) != FILE_TYPE_DISK) return ENXIO;
    return 0;
}

}  // namespace

int append_to_log_file(const std::string& path, std::string_view bytes) {
    std::wstring wide;
    if (!win32::system_path(path, wide)) return EILSEQ;
    // Appending only: every write of this handle lands at the end of the file, whole, also when
    // another run on another board appends to the same file at the same moment. A link as the
    // last component is opened as itself and refused.
    const HANDLE file =
        ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return win32::last_errno();
    int result = plain_file_error(file);
    if (result == 0 && bytes.size() > MAXDWORD) result = EFBIG;
    if (result == 0) {
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            result = win32::last_errno();
        } else if (written != bytes.size()) {
            result = ENOSPC;
        }
    }
    if (!::CloseHandle(file) && result == 0) result = win32::last_errno();
    return result;
}

int log_file_writable(const std::string& path) {
    std::wstring wide;
    if (!win32::system_path(path, wide)) return EILSEQ;
    const HANDLE file =
        ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const int error = win32::last_errno();
        if (error != ENOENT) return error;
        // A missing file is made in its folder, which must be there.
        std::wstring folder;
        if (!win32::system_path(parent_of(path), folder)) return EILSEQ;
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return win32::last_errno();
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
    }
    int result = plain_file_error(file);
    if (!::CloseHandle(file) && result == 0) result = win32::last_errno();
    return result;
}

// A Windows process keeps its rights for the whole run: nothing needs to be opened early.
int hold_log_file(const std::string&) {
    return 0;
}

std::string local_timestamp() {
    // The C library of Windows writes a zone's name for %z; the offset is worked out here.
    const std::time_t now = std::time(nullptr);
    ::_tzset();
    std::tm local{}, utc{};
    if (::localtime_s(&local, &now) != 0 || ::gmtime_s(&utc, &now) != 0) {
        return "0000-00-00T00:00:00+0000";
    }
    int day_difference = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year) day_difference = local.tm_year > utc.tm_year ? 1 : -1;
    const int minutes =
        day_difference * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char text[32];
    std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const int magnitude = minutes < 0 ? -minutes : minutes;
    size += static_cast<std::size_t>(std::snprintf(text + size, sizeof text - size, "%c%02d%02d",
                                                   minutes < 0 ? '-' : '+', magnitude / 60,
                                                   magnitude % 60));
    return std::string(text, size);
}

}  // namespace quendril
