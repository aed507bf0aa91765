#pragma once
// What the sources of the Windows host file system share (file_system.cpp for the calls on
// directories and files, file_system_native.cpp for the system's native calls,
// file_system_names.cpp for entry names, file_system_handles.cpp for the table of open handles
// and their status, file_system_rename.cpp for replacing and removing entries that others hold
// open, file_system_leases.cpp for the lock and the leases); included by nothing else.

#include <winternl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/windows/win32.hpp"

namespace quendril::win32 {

// Every open shares reading, writing and deleting with other processes, so that the board's
// nodes can append to a log while the program reads it, and a log can be replaced while
// others hold it open.
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replacement waits for a log that another process holds open without letting it be
// replaced, and how often it (and a lease refused meanwhile) looks again.
constexpr std::int64_t held_open_wait_ms = 3000;
constexpr DWORD held_open_retry_ms = 5;

// ---- The system's native calls (file_system_native.cpp)

// Whether a reparse point's tag is that of a link; any other kind (a file of a cloud drive, a
// deduplicated file) is the file itself as the system serves it.
bool is_link_tag(DWORD tag);

// The errno value of the host layer's contracts for a native status.
int errno_of_status(NTSTATUS status);

// The system error code of a native status (ERROR_SUCCESS for a success).
DWORD error_of_status(NTSTATUS status);

// NtCreateFile of a name in directory (an empty name is the directory itself).
NTSTATUS open_native(HANDLE directory, const std::wstring& name, ACCESS_MASK access,
                     ULONG attributes, ULONG disposition, ULONG options, HANDLE& opened);

// The reparse tag of the file open on handle, or 0 when it is no reparse point.
DWORD reparse_tag(HANDLE handle);

// The file's number on its volume; false when the system does not say.
bool file_index(HANDLE handle, std::uint64_t& index);

// Opens the entry name of directory without going through a link there: a link is refused
// (ELOOP); any other reparse point is opened as the system serves it, and must stay the file
// that was found.
int open_entry(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG attributes,
               ULONG disposition, ULONG options, HANDLE& opened);

// Opens a device by its own name, as the Windows calls do for a device name in any directory.
int open_device(const std::wstring& device, ACCESS_MASK access, HANDLE& opened);

// Gives the file open on handle another name: a rename (replacing what has that name when
// flags say so) or a hard link; a system error code.
DWORD set_name(HANDLE handle, ULONG kind, ULONG flags, HANDLE directory, const std::wstring& name);

// Sets the file's disposition (FILE_DISPOSITION_INFORMATION_EX's flags).
NTSTATUS set_disposition(HANDLE handle, ULONG flags);

// The path the system has for an open file or directory, in the program's form.
int final_path_of(HANDLE handle, std::string& path);

// ---- Open files and directories (file_system_handles.cpp)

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
    // The lease was let go for a while (a move past the file opens it again with the usual
    // sharing) and had again: others may have written the file meanwhile.
    bool lapsed = false;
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

// The status of open files, asked of the system in the calls it answers quickly. The volume's
// serial number, which Wine works out anew at every call (hundreds of microseconds), is kept
// per directory: a file's volume is its directory's.
class StatusReader {
  public:
    // Links count as links only when the handle was opened on the link itself.
    int status_of(HANDLE handle, bool opened_on_link, const std::string& directory,
                  FileStatus& status);

  private:
    int volume_serial(HANDLE handle, const std::string& directory, std::uint64_t& serial);

    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> serials_;
};

// The process's one table of open files and directories.
HandleTable& table();

// The process's one status reader.
StatusReader& reader();

// What a file is opened with for the access the contract asks.
ACCESS_MASK desired_access(FileAccess access);

// The program's own open files on the file that status describes.
std::vector<OpenEntry*> own_files_on(const FileStatus& file);

// ---- Leases (file_system_leases.cpp)

// Opens the file's handle again as a lease, retrying while others may write it until wait_ms
// is over: 0, EBUSY when the wait ran out, ENOSYS where no lease can be had, or the host error
// of a handle that could not be opened again with the usual sharing.
int lease_entry(OpenEntry& open, std::int64_t wait_ms);

// ---- Entries and their names (file_system_names.cpp)

// The entry's directory and its name, for the calls that act on entries.
struct Entry {
    OpenEntry* directory = nullptr;
    std::wstring name;
    std::wstring device;  // the device the name stands for, or empty
};

// The entry name of the open directory, as the system's native calls take its name.
int entry_of(FileHandle directory, const std::string& name, Entry& entry);

// The path of the directory that holds the entry, for its volume's serial number.
std::string directory_path_of(const Entry& entry);

// The entry's own path.
std::string path_of(const Entry& entry);

// A second name for the entry name, of the form the leftovers of a replacement have ("." +
// name + "." and 8 letters), which the next run removes should this one end before it does.
std::wstring second_name_of(const std::wstring& name);

}  // namespace quendril::win32
