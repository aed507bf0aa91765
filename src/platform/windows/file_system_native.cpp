// The system's native calls that the Windows host file system is built on: opens relative to a
// held directory, names given to open files, and their statuses turned into errno values.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/file_system_internal.hpp"

namespace quendril::win32 {

namespace {

// The classes of the native calls on open files (not in every SDK's headers, and some past the
// end of its list of them).
constexpr auto file_internal_information = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr ULONG file_disposition_information_ex = 64;

// NtSetInformationFile, taking the class as the number it is.
NTSTATUS set_information(HANDLE handle, void* information, ULONG size, ULONG kind) {
    using Call = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
    static const Call call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
    IO_STATUS_BLOCK io{};
    return call(handle, &io, information, size, kind);
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION: flags (or the one byte ReplaceIfExists),
// the directory the name is in, and the name.
struct NameInformation {
    ULONG flags;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
};

// STATUS_FILE_IS_A_DIRECTORY, which the system reports as a refused access.
constexpr NTSTATUS file_is_a_directory = static_cast<NTSTATUS>(0xC00000BA);

bool same_index(HANDLE a, HANDLE b) {
    std::uint64_t first = 0, second = 0;
    return file_index(a, first) && file_index(b, second) && first == second;
}

}  // namespace

bool is_link_tag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// The errno value of the host layer's contracts for a native status.
int errno_of_status(NTSTATUS status) {
    if (status == file_is_a_directory) return EISDIR;
    const DWORD error = ::RtlNtStatusToDosError(status);
    return error == ERROR_SUCCESS ? EIO : win32::errno_of(error);
}

DWORD error_of_status(NTSTATUS status) {
    return status >= 0 ? ERROR_SUCCESS : ::RtlNtStatusToDosError(status);
}

// NtCreateFile of a name in directory (an empty name is the directory itself).
NTSTATUS open_native(HANDLE directory, const std::wstring& name, ACCESS_MASK access,
                     ULONG attributes, ULONG disposition, ULONG options, HANDLE& opened) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.c_str());
    object_name.Length = object_name.MaximumLength =
        static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK io{};
    return ::NtCreateFile(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes,
                          share_all, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                          0);
}

DWORD reparse_tag(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tag.ReparseTag : 0;
}

bool file_index(HANDLE handle, std::uint64_t& index) {
    LARGE_INTEGER number{};
    IO_STATUS_BLOCK io{};
    if (::NtQueryInformationFile(handle, &io, &number, sizeof number, file_internal_information) <
        0) {
        return false;
    }
    index = static_cast<std::uint64_t>(number.QuadPart);
    return true;
}

// Opens the entry name of directory without going through a link there: a link is refused
// (ELOOP); any other reparse point is opened as the system serves it, and must stay the file
// that was found.
int open_entry(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG attributes,
               ULONG disposition, ULONG options, HANDLE& opened) {
    access |= FILE_READ_ATTRIBUTES;
    HANDLE found = INVALID_HANDLE_VALUE;
    NTSTATUS status = open_native(directory, name, access, attributes, disposition,
                                  options | FILE_OPEN_REPARSE_POINT, found);
    if (status < 0) return errno_of_status(status);
    const DWORD tag = reparse_tag(found);
    if (tag == 0) {
        opened = found;
        return 0;
    }
    if (is_link_tag(tag)) {
        ::CloseHandle(found);
        return ELOOP;
    }
    HANDLE served = INVALID_HANDLE_VALUE;
    status = open_native(directory, name, access, attributes, FILE_OPEN, options, served);
    const bool same = status >= 0 && same_index(found, served);
    ::CloseHandle(found);
    if (status < 0) return errno_of_status(status);
    if (!same) {
        ::CloseHandle(served);
        return ELOOP;
    }
    opened = served;
    return 0;
}

// Opens a device by its own name, as the Windows calls do for a device name in any directory.
int open_device(const std::wstring& device, ACCESS_MASK access, HANDLE& opened) {
    const std::wstring path = L"\\\\.\\" + device;
    opened = ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return opened == INVALID_HANDLE_VALUE ? last_errno() : 0;
}

// Gives the file open on handle another name: a rename (replacing what has that name when
// flags say so) or a hard link; a system error code.
DWORD set_name(HANDLE handle, ULONG kind, ULONG flags, HANDLE directory, const std::wstring& name) {
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(NameInformation, name) + name_bytes +
                                      sizeof(wchar_t));
    auto* information = reinterpret_cast<NameInformation*>(buffer.data());
    information->flags = flags;
    information->root = directory;
    information->length = static_cast<ULONG>(name_bytes);
    std::memcpy(information->name, name.data(), name_bytes);
    return error_of_status(
        set_information(handle, buffer.data(), static_cast<ULONG>(buffer.size()), kind));
}

NTSTATUS set_disposition(HANDLE handle, ULONG flags) {
    return set_information(handle, &flags, sizeof flags, file_disposition_information_ex);
}

// The path the system has for an open file or directory, in the program's form.
int final_path_of(HANDLE handle, std::string& path) {
    std::wstring name(MAX_PATH, L'\0');
    DWORD count = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (count >= name.size()) {
        name.resize(count + 1);
        count = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (count == 0 || count >= name.size()) return last_errno();
    name.resize(count);
    path = win32::host_path_of(name);
    return 0;
}

}  // namespace quendril::win32
