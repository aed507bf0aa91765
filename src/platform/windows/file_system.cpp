// The host file system of a Windows host: directories held open and every entry named relative
// to one (the system's native calls take an open directory as the root of a name, as openat
// does), never through a link at the entry itself.

#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/environment.hpp"
#include "platform/host_file_system.hpp"
#include "platform/host_paths.hpp"
#include "platform/windows/win32.hpp"

namespace quendril {

namespace {

using win32::last_errno;
using win32::system_path;

// Every open shares reading, writing and deleting with other processes, so that the board's
// nodes can append to a log while the program reads it, and a log can be replaced while
// others hold it open.
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a directory is held with: enough to name its entries and to tell what it is.
constexpr ACCESS_MASK directory_access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// The one byte the board lock covers: far past any data, so that nobody's reads or writes of the
// lock file's text ever meet it.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

// How long a replacement waits for a log that another process holds open without letting it be
// replaced, and how often it looks again.
constexpr std::int64_t held_open_wait_ms = 3000;
constexpr DWORD held_open_retry_ms = 5;

// The classes of the native calls on open files (not in every SDK's headers, and some past the
// end of its list of them).
constexpr auto file_internal_information = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr ULONG file_rename_information = 10;
constexpr ULONG file_link_information = 11;
constexpr ULONG file_disposition_information_ex = 64;
constexpr ULONG file_rename_information_ex = 65;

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

// FILE_DISPOSITION_INFORMATION_EX's flags: delete, and take the name away at once (POSIX).
constexpr ULONG disposition_delete = 0x1;
constexpr ULONG disposition_posix = 0x2;

// The kinds of reparse points that are links; any other kind (a file of a cloud drive, a
// deduplicated file) is the file itself as the system serves it.
bool is_link_tag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// STATUS_FILE_IS_A_DIRECTORY, which the system reports as a refused access.
constexpr NTSTATUS file_is_a_directory = static_cast<NTSTATUS>(0xC00000BA);

// The errno value of the host layer's contracts for a native status.
int errno_of_status(NTSTATUS status) {
    if (status == file_is_a_directory) return EISDIR;
    const DWORD error = ::RtlNtStatusToDosError(status);
    return error == ERROR_SUCCESS ? EIO : win32::errno_of(error);
}

DWORD error_of_status(NTSTATUS status) {
    return status >= 0 ? ERROR_SUCCESS : ::RtlNtStatusToDosError(status);
}

// One open file or directory behind a FileHandle: the system's handle and what the contract
// keeps with it.
struct OpenEntry {
    bool is_directory = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    FileAccess access = FileAccess::Read;
    // A directory's own path; a file's directory's, for its volume's serial number.
    std::string path;
    bool appending = false;  // append_at_end was used: every write goes to the end
    // A second handle that may only append, taken at the first append: the system puts each of
    // its writes at the end whole, also while others append (a write to the end through the
    // first handle finds the end and then writes there, and could land over theirs).
    HANDLE appender = INVALID_HANDLE_VALUE;
    bool locked = false;
    // While the handle is a lease (one that lets nobody else write the file): a handle that
    // only names the file, to open it again with the usual sharing when the lease goes back
    // (none once the handle was opened again without the lease, as a move past it does).
    bool leased = false;
    HANDLE lease_base = INVALID_HANDLE_VALUE;
};

// The FileHandle numbers: indexes into a table of open files and directories, the lowest free
// one first, as descriptors are given out, so that a handle is an int on every host.
class HandleTable {
  public:
    FileHandle add(bool is_directory, HANDLE handle, FileAccess access, std::string path) {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::size_t slot = 0;
        while (slot < entries_.size() && entries_[slot]) ++slot;
        if (slot == entries_.size()) entries_.emplace_back();
        entries_[slot] = std::make_unique<OpenEntry>();
        entries_[slot]->is_directory = is_directory;
        entries_[slot]->handle = handle;
        entries_[slot]->access = access;
        entries_[slot]->path = std::move(path);
        return static_cast<FileHandle>(slot);
    }

    // The open file (or directory) behind handle, or nullptr when the handle names none.
    OpenEntry* find(FileHandle handle, bool directory) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (handle < 0 || static_cast<std::size_t>(handle) >= entries_.size()) return nullptr;
        OpenEntry* entry = entries_[static_cast<std::size_t>(handle)].get();
        return entry != nullptr && entry->is_directory == directory ? entry : nullptr;
    }

    // Gives the slot back; the system handle it held is the caller's to close.
    HANDLE remove(FileHandle handle, bool directory) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (handle < 0 || static_cast<std::size_t>(handle) >= entries_.size()) {
            return INVALID_HANDLE_VALUE;
        }
        auto& entry = entries_[static_cast<std::size_t>(handle)];
        if (!entry || entry->is_directory != directory) return INVALID_HANDLE_VALUE;
        const HANDLE system_handle = entry->handle;
        entry.reset();
        return system_handle;
    }

    // Calls visit on every open file.
    template <class Visit>
    void for_each_file(Visit visit) {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (auto& entry : entries_) {
            if (entry && !entry->is_directory) visit(*entry);
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<OpenEntry>> entries_;
};

ACCESS_MASK desired_access(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return GENERIC_READ;
        case FileAccess::Write:
            return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        case FileAccess::ReadWrite:
            break;
    }
    return GENERIC_READ | GENERIC_WRITE;
}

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

// ---- Names

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// An entry's name as the system's native calls take it, after what the Windows calls do to a
// name: trailing dots and blanks are dropped ("CALLERS." is CALLERS), and "." is the directory
// itself (an empty name). A host path given with backslashes ("C:\\BBS", as Windows users
// write them) reaches the resolver as one name: its parts are walked by the system, which
// follows a link among them as the Windows calls do; the last part is the entry.
int entry_name(const std::string& name, std::wstring& wide) {
    std::wstring given;
    if (!win32::wide_of(name, given)) return EILSEQ;
    std::vector<std::wstring> parts;
    for (std::size_t start = 0; start <= given.size();) {
        std::size_t end = start;
        while (end < given.size() && !is_separator(given[end])) ++end;
        std::wstring part = given.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (parts.empty()) return EINVAL;  // above the directory: not one of its entries
            parts.pop_back();
            continue;
        }
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
        if (part.empty()) return ENOENT;
        parts.push_back(std::move(part));
    }
    wide.clear();
    for (const std::wstring& part : parts) {
        if (!wide.empty()) wide += L'\\';
        wide += part;
    }
    // The system counts a name's bytes in 16 bits.
    return wide.size() * sizeof(wchar_t) > 0xFFFE ? ENAMETOOLONG : 0;
}

// The last part of an entry's name, and what comes before it (with its separator).
std::wstring last_part_of(const std::wstring& name) {
    return name.substr(name.find_last_of(L'\\') + 1);
}

std::wstring parts_before_last_of(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L'\\');
    return separator == std::wstring::npos ? std::wstring() : name.substr(0, separator + 1);
}

bool is_digit_one_to_nine(wchar_t c) {
    return c >= L'1' && c <= L'9';
}

// The device a name stands for in every directory, as the Windows calls read it ("NUL",
// "nul.txt", "COM1"): the device's own name, or empty for an ordinary name.
std::wstring device_of(const std::wstring& name) {
    const std::wstring last = last_part_of(name);
    std::wstring base = last.substr(0, last.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return base;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) &&
        is_digit_one_to_nine(base[3])) {
        return base;
    }
    return std::wstring();
}

// A second name for the entry name, of the form the leftovers of a replacement have ("." +
// name + "." and 8 letters), which the next run removes should this one end before it does.
std::wstring second_name_of(const std::wstring& name) {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::wstring second = parts_before_last_of(name) + L"." + last_part_of(name) + L".";
    const std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < 8; ++i) {
        const int k = pick(random);
        second += static_cast<wchar_t>(k < 26   ? L'A' + k
                                       : k < 52 ? L'a' + (k - 26)
                                                : L'0' + (k - 52));
    }
    return second;
}

// ---- Native opens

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

bool same_index(HANDLE a, HANDLE b) {
    std::uint64_t first = 0, second = 0;
    return file_index(a, first) && file_index(b, second) && first == second;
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

// The status of open files, asked of the system in the calls it answers quickly. The volume's
// serial number, which Wine works out anew at every call (hundreds of microseconds), is kept
// per directory: a file's volume is its directory's.
class StatusReader {
  public:
    // Links count as links only when the handle was opened on the link itself.
    int status_of(HANDLE handle, bool opened_on_link, const std::string& directory,
                  FileStatus& status) {
        FileStatus out;
        out.owner = out.group = effective_user();
        const DWORD type = ::GetFileType(handle);
        if (type != FILE_TYPE_DISK) {
            out.kind = type == FILE_TYPE_CHAR ? FileKind::CharacterDevice : FileKind::Other;
            out.mode = 0666;
            status = out;
            return 0;
        }
        FILE_BASIC_INFO basic{};
        FILE_STANDARD_INFO standard{};
        if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
            !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
            return last_errno();
        }
        std::uint64_t index = 0;
        if (!file_index(handle, index)) return EIO;
        if (opened_on_link && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            is_link_tag(reparse_tag(handle))) {
            out.kind = FileKind::SymbolicLink;
            out.mode = 0777;
        } else if (standard.Directory) {
            out.kind = FileKind::Directory;
            out.mode = 0777;
        } else {
            out.kind = FileKind::Regular;
            out.mode = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
        }
        out.size = standard.EndOfFile.QuadPart;
        out.inode = index;
        out.links = standard.NumberOfLinks;
        if (const int error = volume_serial(handle, directory, out.device); error != 0) {
            return error;
        }
        status = out;
        return 0;
    }

  private:
    int volume_serial(HANDLE handle, const std::string& directory, std::uint64_t& serial) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (const auto found = serials_.find(directory); found != serials_.end()) {
                serial = found->second;
                return 0;
            }
        }
        DWORD number = 0;
        if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, &number, nullptr, nullptr, nullptr,
                                             0)) {
            return last_errno();
        }
        serial = number;
        if (!directory.empty()) {
            const std::lock_guard<std::mutex> guard(mutex_);
            serials_[directory] = number;
        }
        return 0;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> serials_;
};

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

// The entry's directory and its name, for the calls that act on entries.
struct Entry {
    OpenEntry* directory = nullptr;
    std::wstring name;
    std::wstring device;  // the device the name stands for, or empty
};

HandleTable& table() {
    static HandleTable handles;
    return handles;
}

StatusReader& reader() {
    static StatusReader status_reader;
    return status_reader;
}

int entry_of(FileHandle directory, const std::string& name, Entry& entry) {
    entry.directory = table().find(directory, true);
    if (entry.directory == nullptr) return EBADF;
    if (const int error = entry_name(name, entry.name); error != 0) return error;
    entry.device = device_of(entry.name);
    return 0;
}

// The path of the directory that holds the entry, for its volume's serial number.
std::string directory_path_of(const Entry& entry) {
    std::wstring before = parts_before_last_of(entry.name);
    if (before.empty()) return entry.directory->path;
    before.pop_back();
    return join_path(entry.directory->path, win32::host_path_of(before));
}

std::string path_of(const Entry& entry) {
    return entry.name.empty() ? entry.directory->path
                              : join_path(entry.directory->path, win32::host_path_of(entry.name));
}

// ---- Replacing a file that others hold open

// The program's own open files on the file that status describes.
std::vector<OpenEntry*> own_files_on(const FileStatus& file) {
    std::vector<OpenEntry*> ours;
    table().for_each_file([&](OpenEntry& open) {
        FileStatus held;
        if (reader().status_of(open.handle, false, open.path, held) == 0 && same_file(held, file)) {
            ours.push_back(&open);
        }
    });
    return ours;
}

// Closes every handle the entries have on their file, so that nothing of ours holds it open.
void let_go(const std::vector<OpenEntry*>& files) {
    for (OpenEntry* file : files) {
        for (HANDLE* handle : {&file->handle, &file->appender, &file->lease_base}) {
            if (*handle != INVALID_HANDLE_VALUE)
                ::CloseHandle(std::exchange(*handle, INVALID_HANDLE_VALUE));
        }
    }
}

// Opens the files again, on the entry that must be the file they were on; a handle whose file
// is not there any more stays closed, and its calls fail.
void reopen(const std::vector<OpenEntry*>& files, const Entry& at, const FileStatus& was) {
    for (OpenEntry* file : files) {
        HANDLE again = INVALID_HANDLE_VALUE;
        if (open_entry(at.directory->handle, at.name, desired_access(file->access),
                       FILE_ATTRIBUTE_NORMAL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, again) != 0) {
            continue;
        }
        FileStatus reopened;
        if (reader().status_of(again, false, directory_path_of(at), reopened) != 0 ||
            !same_file(reopened, was)) {
            ::CloseHandle(again);
            continue;
        }
        file->handle = again;
        file->path = directory_path_of(at);
        if (file->appending) {
            file->appender = ::ReOpenFile(again, FILE_APPEND_DATA | SYNCHRONIZE, share_all, 0);
        }
    }
}

// The program's own handles on a file just moved to the entry to. Where the host keeps the
// name a handle was opened with and finds the file by it when the handle is opened again, as
// Wine does, that name is gone now and a lease could not be had through them: those handles
// are opened again under the new name.
void follow_the_move(const std::vector<OpenEntry*>& moved, const Entry& to, const FileStatus& was) {
    std::vector<OpenEntry*> lost_their_name;
    for (OpenEntry* file : moved) {
        if (file->handle == INVALID_HANDLE_VALUE) continue;
        const HANDLE probe = ::ReOpenFile(file->handle, FILE_READ_ATTRIBUTES, share_all, 0);
        if (probe != INVALID_HANDLE_VALUE) {
            ::CloseHandle(probe);
            continue;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            lost_their_name.push_back(file);
        }
    }
    let_go(lost_their_name);
    reopen(lost_their_name, to, was);
}

// Puts the entry from under the name of to in one step, replacing what has that name, written
// through to the disk before it returns as a write-through move is; a system error code. With
// posix, the holders of the file replaced keep it (Windows 10 from 1809 on).
DWORD move_entry(const Entry& from, const Entry& to, bool posix) {
    HANDLE source = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        open_native(from.directory->handle, from.name, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                    FILE_OPEN_REPARSE_POINT | FILE_WRITE_THROUGH, source);
    if (status < 0) return error_of_status(status);
    const DWORD error =
        posix ? set_name(source, file_rename_information_ex,
                         FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS,
                         to.directory->handle, to.name)
              : set_name(source, file_rename_information, TRUE, to.directory->handle, to.name);
    ::CloseHandle(source);
    return error;
}

// Marks the entry's file to go once its holders close it; false while somebody holds it and
// does not let it be deleted (a node writing a line, the C library's fopen).
bool remove_second_name(const Entry& second) {
    HANDLE doomed = INVALID_HANDLE_VALUE;
    if (open_native(second.directory->handle, second.name, DELETE, 0, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE,
                    doomed) < 0) {
        return false;
    }
    ::CloseHandle(doomed);
    return true;
}

// When the program's own handles hold the old file: it gets a second name, which the next run
// removes should this one end before it does; the handles let go, the move is made, and the
// handles go on with the old file through its second name, which then goes. A second name that
// cannot go yet (another process opened the file meanwhile, and the move failed or it holds the
// old file still) is added to stale, for the rename to remove once that process let go. True
// when the move was made; links false when the volume has no hard links.
bool move_past_own_handles(const Entry& from, const Entry& to, const FileStatus& old_file,
                           bool& links, std::vector<Entry>& stale) {
    const std::vector<OpenEntry*> ours = own_files_on(old_file);
    if (ours.empty()) return false;
    Entry second = to;
    second.name = second_name_of(to.name);
    HANDLE target = INVALID_HANDLE_VALUE;
    if (open_entry(to.directory->handle, to.name, FILE_WRITE_ATTRIBUTES, 0, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, target) != 0) {
        return false;
    }
    const DWORD linked =
        set_name(target, file_link_information, FALSE, to.directory->handle, second.name);
    ::CloseHandle(target);
    if (linked != ERROR_SUCCESS) {
        links = linked != ERROR_INVALID_FUNCTION && linked != ERROR_NOT_SUPPORTED;
        return false;
    }
    let_go(ours);
    const bool moved = move_entry(from, to, false) == ERROR_SUCCESS;
    reopen(ours, second, old_file);
    // Its holders keep it until they close it.
    if (!remove_second_name(second)) stale.push_back(second);
    return moved;
}

// The rename of POSIX hosts, over a file that others hold open and let go. False where the
// system cannot, or when a holder does not let the target go (held: ERROR_SHARING_VIOLATION);
// held stays ERROR_SUCCESS when the holders let it go.
bool rename_over_held(const Entry& from, const Entry& to, DWORD& held) {
    held = ERROR_SUCCESS;
    HANDLE probe = INVALID_HANDLE_VALUE;
    const NTSTATUS status = open_native(to.directory->handle, to.name, DELETE, 0, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT, probe);
    if (status < 0) {
        held = error_of_status(status);
        return false;
    }
    ::CloseHandle(probe);
    return move_entry(from, to, true) == ERROR_SUCCESS;
}

// ReplaceFileW, on a volume without hard links: it wants the new file closed, so our handles on
// it are closed for the step and opened again on the file under its new name.
int replace_held_open(const Entry& from, const Entry& to) {
    HANDLE source = INVALID_HANDLE_VALUE;
    if (const int error = open_entry(from.directory->handle, from.name, 0, 0, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE, source);
        error != 0) {
        return error;
    }
    FileStatus moving;
    const int error = reader().status_of(source, false, directory_path_of(from), moving);
    ::CloseHandle(source);
    if (error != 0) return error;
    const std::vector<OpenEntry*> ours = own_files_on(moving);
    let_go(ours);
    std::wstring wide_from, wide_to;
    static_cast<void>(system_path(path_of(from), wide_from));
    static_cast<void>(system_path(path_of(to), wide_to));
    const bool replaced =
        ::ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr) != 0;
    const int result = replaced ? 0 : last_errno();
    reopen(ours, replaced ? to : from, moving);
    return result;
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

// After a file the run itself holds (to carry over what arrives in it) has been moved over:
// other processes that held it may still write there, where no name reaches. They cannot be
// made to wait as a lease would make them, but none can open it again either, so the rename
// returns once none of them holds it for writing (or the wait is over): what they wrote is
// then all in the file for the run's look after the rename.
void wait_for_other_writers(const std::vector<OpenEntry*>& ours) {
    for (OpenEntry* file : ours) {
        if (file->handle == INVALID_HANDLE_VALUE) continue;
        const std::int64_t deadline =
            static_cast<std::int64_t>(::GetTickCount64()) + held_open_wait_ms;
        for (;;) {
            // Write sharing refused: granted only while no handle may write the file.
            const HANDLE probe =
                ::ReOpenFile(file->handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
            if (probe != INVALID_HANDLE_VALUE) {
                ::CloseHandle(probe);
                return;
            }
            if (::GetLastError() != ERROR_SHARING_VIOLATION ||
                static_cast<std::int64_t>(::GetTickCount64()) >= deadline) {
                return;
            }
            ::Sleep(held_open_retry_ms);
        }
    }
}

// A replacement is one write-through rename, which puts the new file under the name in one
// step, as a POSIX rename does: at every instant the name holds the old file or the new one,
// whatever ends the process. Windows refuses it while anybody holds the old file open. When
// that is the program itself (the carry-over reads what arrives in the old file after the
// rename), the old file is given a second name first and held through that one; when another
// process lets the file be replaced, Windows 10 from 1809 on renames over it as POSIX hosts do;
// a process that does not let it go (a node writing a line, the C library's fopen) is waited
// for, a while. ReplaceFileW is no such step (the name is missing for a moment, and an end of
// the process there loses the log), so it serves only on volumes without hard links.
int HostFileSystem::rename_at(FileHandle from_directory, const std::string& from,
                              FileHandle to_directory, const std::string& to) {
    Entry source, target;
    if (const int error = entry_of(from_directory, from, source); error != 0) return error;
    if (const int error = entry_of(to_directory, to, target); error != 0) return error;
    if (source.name.empty() || target.name.empty()) return EINVAL;  // a directory itself
    if (!source.device.empty() || !target.device.empty()) return EACCES;
    // A link is not followed here (read_link reads no target), so a log that is one would be
    // replaced by a file of its own while the board goes on writing where the link led: refused.
    FileStatus named;
    if (status_at(to_directory, to, named) == 0 && named.kind == FileKind::SymbolicLink) {
        return EACCES;
    }
    // The run's own handles on the file replaced: what others write into it after the move is
    // theirs to carry over.
    std::vector<OpenEntry*> ours;
    FileStatus replaced;
    if (status_at(to_directory, to, replaced) == 0 && replaced.kind == FileKind::Regular) {
        ours = own_files_on(replaced);
    }
    // And on the file moved, which the move gives a new name.
    std::vector<OpenEntry*> moving;
    FileStatus moved_file;
    if (status_at(from_directory, from, moved_file) == 0 && moved_file.kind == FileKind::Regular) {
        moving = own_files_on(moved_file);
    }
    std::vector<Entry> stale;
    const auto remove_stale = [&] {
        std::erase_if(stale, [](const Entry& second) { return remove_second_name(second); });
    };
    const auto moved = [&] {
        follow_the_move(moving, target, moved_file);
        wait_for_other_writers(ours);
        remove_stale();
        return 0;
    };
    const std::int64_t deadline = static_cast<std::int64_t>(::GetTickCount64()) + held_open_wait_ms;
    for (;;) {
        const DWORD error = move_entry(source, target, false);
        if (error == ERROR_SUCCESS) return moved();
        FileStatus old_file;
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            status_at(to_directory, to, old_file) != 0 || old_file.kind != FileKind::Regular) {
            return win32::errno_of(error);
        }
        bool links = true;
        if (move_past_own_handles(source, target, old_file, links, stale)) return moved();
        DWORD held = ERROR_SUCCESS;
        if (rename_over_held(source, target, held)) return moved();
        if (held == ERROR_SUCCESS && !links) return replace_held_open(source, target);
        if ((held == ERROR_SUCCESS || held == ERROR_SHARING_VIOLATION) &&
            static_cast<std::int64_t>(::GetTickCount64()) < deadline) {
            ::Sleep(held_open_retry_ms);
            remove_stale();
            continue;
        }
        remove_stale();
        return win32::errno_of(held == ERROR_SHARING_VIOLATION ? held : error);
    }
}

// The name goes at once, as on POSIX hosts, also while others hold the file: where the system
// can, by POSIX semantics (Windows 10 from 1709 on); elsewhere the file is marked for deletion
// and moved to a second name, which its holders keep until they close it. Deleted on the close
// of a plain mark alone, the name would stay "delete pending" for as long as anybody holds the
// file, and every open of it would be refused meanwhile: a run waiting for the board's lock
// file would give up instead of taking the board.
int HostFileSystem::unlink_at(FileHandle directory, const std::string& name) {
    Entry at;
    if (const int error = entry_of(directory, name, at); error != 0) return error;
    if (at.name.empty()) return EISDIR;
    if (!at.device.empty()) return EACCES;
    HANDLE doomed = INVALID_HANDLE_VALUE;
    NTSTATUS status =
        open_native(at.directory->handle, at.name, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, doomed);
    if (status < 0) return errno_of_status(status);
    status = set_disposition(doomed, disposition_delete | disposition_posix);
    ::CloseHandle(doomed);
    if (status >= 0) return 0;
    // Marked when opened, so that the file goes whatever ends the process after this.
    status = open_native(at.directory->handle, at.name, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE,
                         doomed);
    if (status < 0) return errno_of_status(status);
    // Where no second name can be had, the name stays until the holders close the file.
    static_cast<void>(set_name(doomed, file_rename_information, FALSE, at.directory->handle,
                               second_name_of(at.name)));
    ::CloseHandle(doomed);
    return 0;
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

// Windows has no lease, but a handle whose sharing leaves writing out is one in effect: the
// system grants it only while no other handle may write the file, and while it is held another
// open for writing is refused (where a lease would make it wait). The file's handle is opened
// again that way, its appending handle let go meanwhile (a write to the end through the lease
// is the only write there is); the run's other handles that may write the file would stand in
// the way, so there is no lease then. Refused opens are retried until wait is over: EBUSY.
int HostFileSystem::take_lease(FileHandle file, std::chrono::milliseconds wait) {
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
    const HANDLE base = ::ReOpenFile(open->handle, FILE_READ_ATTRIBUTES, share_all, 0);
    if (base == INVALID_HANDLE_VALUE) return ENOSYS;
    if (open->appender != INVALID_HANDLE_VALUE) {
        ::CloseHandle(std::exchange(open->appender, INVALID_HANDLE_VALUE));
    }
    ::CloseHandle(std::exchange(open->handle, INVALID_HANDLE_VALUE));
    const std::int64_t deadline = static_cast<std::int64_t>(::GetTickCount64()) + wait.count();
    int error = 0;
    for (;;) {
        const HANDLE lease = ::ReOpenFile(base, desired_access(open->access),
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
        if (lease != INVALID_HANDLE_VALUE) {
            open->handle = lease;
            open->lease_base = base;
            open->leased = true;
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
    open->handle = ::ReOpenFile(base, desired_access(open->access), share_all, 0);
    ::CloseHandle(base);
    if (open->handle == INVALID_HANDLE_VALUE) return last_errno();
    if (open->appending) {
        open->appender = ::ReOpenFile(open->handle, FILE_APPEND_DATA | SYNCHRONIZE, share_all, 0);
    }
    return error;
}

// Nobody waits on a lease there: an open it stood in the way of was refused. But a lease that
// a move past the file let go (it opens the file again with the usual sharing) may have let
// others in meanwhile, as a waiting open would have come in.
int HostFileSystem::lease_waited_on(FileHandle file, bool& waited) {
    waited = false;
    const OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (!open->leased) return EINVAL;
    waited = open->lease_base == INVALID_HANDLE_VALUE;
    return 0;
}

int HostFileSystem::give_back_lease(FileHandle file) {
    OpenEntry* open = table().find(file, false);
    if (open == nullptr) return EBADF;
    if (!open->leased) return EINVAL;
    open->leased = false;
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

FileSystem& host_file_system() {
    static HostFileSystem file_system;
    return file_system;
}

}  // namespace quendril
