// The host file system of a Windows host: directories held open and every entry named relative
// to one (the system's native calls take an open directory as the root of a name, as openat
// does), never through a link at the entry itself. Here the calls on directories and files;
// the renames, the removals, the lock and the leases stand beside it, and
// file_system_internal.hpp lists what they all share.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_file_system.hpp"
#include "platform/host_paths.hpp"
#include "platform/windows/file_system_internal.hpp"

namespace quendril {

using namespace win32;

namespace {

// What a directory is held with: enough to name its entries and to tell what it is.
constexpr ACCESS_MASK directory_access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

ULONG disposition_of(OpenHow how) {
    switch (how) {
        case OpenHow::Existing:
            break;
        case OpenHow::Create:
            return FILE_OPEN_IF;
        case OpenHow::CreateNew:
            return FILE_CREATE;
    }
    return FILE_OPEN;
}

// A file without any write bit is made read-only; the system keeps no other bits.
ULONG attributes_of_mode(unsigned mode) {
    return (mode & any_write_bit) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// One call moves at most 1 GiB, well inside the 32 bits the system counts in.
DWORD io_size(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
}

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED where{};
    const auto value = static_cast<std::uint64_t>(offset);
    where.Offset = static_cast<DWORD>(value & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(value >> 32);
    return where;
}

}  // namespace

// ---- Directories

int HostFileSystem::current_directory(std::string& path) {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return last_errno();
    std::wstring name(size, L'\0');
    const DWORD count = ::GetCurrentDirectoryW(size, name.data());
    if (count == 0 || count >= size) return last_errno();
    name.resize(count);
    // Without links and in the case the disk has, as the roots of the drives are compared.
    path = win32::host_path_of(name);
    const HANDLE here = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (here != INVALID_HANDLE_VALUE) {
        std::string final_path;
        if (final_path_of(here, final_path) == 0) path = final_path;
        ::CloseHandle(here);
    }
    if (path.size() > 3 && path.back() == '/') path.pop_back();
    return 0;
}

int HostFileSystem::open_root(const std::string& path, FileHandle& directory) {
    std::string own_path = path;
    if (path == this_directory && current_directory(own_path) != 0) own_path = path;
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    const HANDLE opened = ::CreateFileW(wide.c_str(), directory_access, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_errno();
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(opened, FileStandardInfo, &standard, sizeof standard) ||
        !standard.Directory) {
        ::CloseHandle(opened);
        return ENOTDIR;
    }
    directory = table().add(true, opened, FileAccess::Read, own_path);
    return 0;
}

int HostFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                      FileHandle& opened) {
    Entry at;
    if (const int error = entry_of(directory, name, at); error != 0) return error;
    if (!at.device.empty()) return ENOTDIR;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (const int error = open_entry(at.directory->handle, at.name, directory_access, 0, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, handle);
        error != 0) {
        return error;
    }
    const std::string path = path_of(at);
    opened = table().add(true, handle, FileAccess::Read, path);
    return 0;
}

int HostFileSystem::open_at(FileHandle directory, const std::string& name, FileAccess access,
                            OpenHow how, unsigned mode, FileHandle& file) {
    Entry at;
    if (const int error = entry_of(directory, name, at); error != 0) return error;
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = 0;
    if (!at.device.empty()) {
        // A device is always there; a new file cannot have its name.
        error = how == OpenHow::CreateNew ? EEXIST
                                          : open_device(at.device, desired_access(access), handle);
    } else {
        error = open_entry(at.directory->handle, at.name, desired_access(access),
                           attributes_of_mode(mode), disposition_of(how), FILE_NON_DIRECTORY_FILE,
                           handle);
    }
    if (error != 0) return error;
    file = table().add(false, handle, access, directory_path_of(at));
    return 0;
}

int HostFileSystem::status_at(FileHandle directory, const std::string& name, FileStatus& status) {
    Entry at;
    if (const int error = entry_of(directory, name, at); error != 0) return error;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!at.device.empty()) {
        if (const int error = open_device(at.device, FILE_READ_ATTRIBUTES, handle); error != 0) {
            return error;
        }
    } else {
        // Asking for attributes alone never meets another process's sharing.
        const NTSTATUS opened =
            open_native(at.directory->handle, at.name, FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, handle);
        if (opened < 0) return errno_of_status(opened);
    }
    const int error = reader().status_of(handle, !at.name.empty(), directory_path_of(at), status);
    ::CloseHandle(handle);
    return error;
}

int HostFileSystem::read_link_at(FileHandle directory, const std::string& name, std::string&) {
    // A link's target is not read on Windows: what goes through a link is refused.
    FileStatus found;
    if (const int error = status_at(directory, name, found); error != 0) return error;
    return EINVAL;
}

int HostFileSystem::list_at(FileHandle directory, std::vector<std::string>& names) {
    OpenEntry* open = table().find(directory, true);
    if (open == nullptr) return EBADF;
    HANDLE listing = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        open_native(open->handle, std::wstring(), FILE_LIST_DIRECTORY, 0, FILE_OPEN,
                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, listing);
    if (status < 0) return errno_of_status(status);
    names.clear();
    std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned as the entries need
    int error = 0;
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;;
         kind = FileFullDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(listing, kind, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
            const DWORD code = ::GetLastError();
            // An empty root has not even "." and "..".
            if (code != ERROR_NO_MORE_FILES && code != ERROR_FILE_NOT_FOUND) {
                error = win32::errno_of(code);
            }
            break;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(win32::utf8_of(name));
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    ::CloseHandle(listing);
    return error;
}

int HostFileSystem::sync_directory_at(FileHandle directory) {
    OpenEntry* open = table().find(directory, true);
    if (open == nullptr) return EBADF;
    HANDLE writable = INVALID_HANDLE_VALUE;
    if (open_native(open->handle, std::wstring(), GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN,
                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, writable) >= 0) {
        // Where a directory cannot be flushed, the renames were written through already.
        static_cast<void>(::FlushFileBuffers(writable));
        ::CloseHandle(writable);
    }
    return 0;
}

int HostFileSystem::writable_at(FileHandle directory) {
    OpenEntry* open = table().find(directory, true);
    if (open == nullptr) return EBADF;
    // The rights themselves, asked of the directory: the system checks them as a creation and a
    // removal would.
    HANDLE rights = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        open_native(open->handle, std::wstring(), FILE_ADD_FILE | FILE_DELETE_CHILD, 0, FILE_OPEN,
                    FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, rights);
    if (status < 0) return errno_of_status(status);
    ::CloseHandle(rights);
    return 0;
}

void HostFileSystem::close_directory(FileHandle directory) {
    const HANDLE handle = table().remove(directory, true);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

// ---- Files

int HostFileSystem::read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                            std::size_t& done) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    DWORD got = 0;
    OVERLAPPED where = at_offset(offset);
    if (!::ReadFile(open->handle, data, io_size(size), &got, &where)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_HANDLE_EOF) return win32::errno_of(error);
        got = 0;
    }
    done = got;
    return 0;
}

int HostFileSystem::write_at(FileHandle file, std::int64_t offset, const char* data,
                             std::size_t size, std::size_t& done) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    DWORD put = 0;
    if (open->appending && open->appender != INVALID_HANDLE_VALUE) {
        if (!::WriteFile(open->appender, data, io_size(size), &put, nullptr)) return last_errno();
        done = put;
        return 0;
    }
    // Both halves of the offset all ones: the write goes to the end the file has at that moment.
    OVERLAPPED where = open->appending ? at_offset(-1) : at_offset(offset);
    if (!::WriteFile(open->handle, data, io_size(size), &put, &where)) return last_errno();
    done = put;
    return 0;
}

int HostFileSystem::append_at_end(FileHandle file, const char* data, std::size_t size,
                                  std::size_t& done) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (!open->appending) {
        open->appending = true;
        open->appender = ::ReOpenFile(open->handle, FILE_APPEND_DATA | SYNCHRONIZE, share_all, 0);
    }
    return write_at(file, 0, data, size, done);
}

int HostFileSystem::truncate(FileHandle file, std::int64_t size) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(open->handle, FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : last_errno();
}

int HostFileSystem::sync(FileHandle file) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (::FlushFileBuffers(open->handle)) return 0;
    const DWORD error = ::GetLastError();
    // A handle open for reading only has nothing of its own to flush, and may not ask to.
    if (error == ERROR_ACCESS_DENIED && open->access == FileAccess::Read) return 0;
    return win32::errno_of(error);
}

void HostFileSystem::start_writeback(FileHandle, std::int64_t, std::int64_t) {
    // The system writes behind on its own; there is no hint to give.
}

int HostFileSystem::file_status(FileHandle file, FileStatus& status) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    return reader().status_of(open->handle, true, open->path, status);
}

int HostFileSystem::change_mode(FileHandle file, unsigned mode) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(open->handle, FileBasicInfo, &basic, sizeof basic)) {
        return last_errno();
    }
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if ((mode & any_write_bit) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    } else {
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    if (attributes == basic.FileAttributes) return 0;
    FILE_BASIC_INFO changed{};  // times of zero stay as they are
    changed.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(open->handle, FileBasicInfo, &changed, sizeof changed)
               ? 0
               : last_errno();
}

int HostFileSystem::change_owner(FileHandle file, unsigned, unsigned) {
    // Every file is the process's own user's (effective_user): there is nobody to hand it to.
    return table().find(file, false) == nullptr ? EBADF : 0;
}

int HostFileSystem::close(FileHandle file) {
    if (OpenEntry* open = table().find(file, false);
        open != nullptr && open->appender != INVALID_HANDLE_VALUE) {
        ::CloseHandle(std::exchange(open->appender, INVALID_HANDLE_VALUE));
    }
    if (OpenEntry* open = table().find(file, false);
        open != nullptr && open->lease_base != INVALID_HANDLE_VALUE) {
        ::CloseHandle(std::exchange(open->lease_base, INVALID_HANDLE_VALUE));
    }
    const HANDLE handle = table().remove(file, false);
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    return ::CloseHandle(handle) ? 0 : last_errno();
}

FileSystem& host_file_system() {
    static HostFileSystem file_system;
    return file_system;
}

}  // namespace quendril
