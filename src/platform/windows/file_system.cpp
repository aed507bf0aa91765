#include "platform/file_system.hpp"

#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host_paths.hpp"
#include "platform/temporary_names.hpp"
#include "platform/windows/win32.hpp"

namespace quendril {

namespace {

using win32::last_errno;
using win32::system_path;

// Every open shares reading, writing and deleting with other processes, so that the board's
// nodes can append to a log while the program reads it, and a log can be replaced while
// others hold it open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The one byte the board lock covers: far past any data, so that nobody's reads or writes of the
// lock file's text ever meet it.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

// How long a replacement waits for a log that another process holds open without letting it be
// replaced, and how often it looks again.
constexpr std::int64_t held_open_wait_ms = 3000;
constexpr DWORD held_open_retry_ms = 5;

// Windows keeps no owner in the contract's terms: every file counts as the process's own user.
constexpr unsigned own_user = 1;

// One open file behind a FileHandle: the system's handle and what the contract keeps with it.
struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    FileAccess access = FileAccess::Read;
    std::string directory;   // where the file was opened, for its volume's serial number
    bool appending = false;  // append_at_end was used: every write goes to the end
    bool locked = false;
};

// The FileHandle numbers: indexes into a table of open files, the lowest free one first, as
// descriptors are given out, so that a handle is an int on every host.
class HandleTable {
  public:
    FileHandle add(HANDLE handle, FileAccess access, std::string directory) {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::size_t slot = 0;
        while (slot < files_.size() && files_[slot]) ++slot;
        if (slot == files_.size()) files_.emplace_back();
        files_[slot] = std::make_unique<OpenFile>();
        files_[slot]->handle = handle;
        files_[slot]->access = access;
        files_[slot]->directory = std::move(directory);
        return static_cast<FileHandle>(slot);
    }

    // The open file behind handle, or nullptr when the handle names none.
    OpenFile* find(FileHandle handle) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (handle < 0 || static_cast<std::size_t>(handle) >= files_.size()) return nullptr;
        return files_[static_cast<std::size_t>(handle)].get();
    }

    // Gives the slot back; the system handle it held is the caller's to close.
    HANDLE remove(FileHandle handle) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (handle < 0 || static_cast<std::size_t>(handle) >= files_.size()) {
            return INVALID_HANDLE_VALUE;
        }
        auto& file = files_[static_cast<std::size_t>(handle)];
        if (!file) return INVALID_HANDLE_VALUE;
        const HANDLE system_handle = file->handle;
        file.reset();
        return system_handle;
    }

    // Calls visit on every open file.
    template <class Visit>
    void for_each(Visit visit) {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (auto& file : files_) {
            if (file) visit(*file);
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<OpenFile>> files_;
};

DWORD desired_access(FileAccess access) {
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

// A file without any write bit is made read-only; the system keeps no other bits.
DWORD attributes_of_mode(unsigned mode) {
    return (mode & any_write_bit) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

bool is_link(HANDLE handle, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return false;
    }
    return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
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
        out.owner = out.group = own_user;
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
        FILE_INTERNAL_INFORMATION index{};
        IO_STATUS_BLOCK io{};
        if (::NtQueryInformationFile(handle, &io, &index, sizeof index, file_internal_information) <
            0) {
            return EIO;
        }
        if (opened_on_link && is_link(handle, basic.FileAttributes)) {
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
        out.inode = static_cast<std::uint64_t>(index.IndexNumber.QuadPart);
        if (const int error = volume_serial(handle, directory, out.device); error != 0) {
            return error;
        }
        status = out;
        return 0;
    }

  private:
    // FileInternalInformation: the file's index on its volume.
    static constexpr auto file_internal_information = static_cast<FILE_INFORMATION_CLASS>(6);
    struct FILE_INTERNAL_INFORMATION {
        LARGE_INTEGER IndexNumber;
    };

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

// Opens a file or directory only to look at it: asking for its attributes alone never meets
// another process's sharing.
int open_for_status(const std::string& path, bool follow_links, HANDLE& handle) {
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? last_errno() : 0;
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

// A name in directory of the form temporary_name_of knows: prefix and random letters.
std::string temporary_name(const std::string& directory, const std::string& prefix) {
    using detail::temporary_letters;
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof temporary_letters - 2);
    std::string name = join_path(directory, prefix);
    const std::lock_guard<std::mutex> guard(mutex);
    for (std::size_t i = 0; i < detail::temporary_random_length; ++i) {
        name += temporary_letters[pick(random)];
    }
    return name;
}

// FileRenameInfoEx (not in every SDK's headers).
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The real host file system of a Windows host.
class WindowsFileSystem : public FileSystem {
  public:
    [[nodiscard]] int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    [[nodiscard]] int create_new(const std::string& path, unsigned mode) override;
    [[nodiscard]] int create_temporary(const std::string& directory, const std::string& prefix,
                                       unsigned mode, std::string& path,
                                       FileHandle& handle) override;
    [[nodiscard]] int open_no_follow(const std::string& path, FileAccess access, bool create,
                                     unsigned mode, FileHandle& handle) override;
    [[nodiscard]] int close(FileHandle handle) override;
    [[nodiscard]] int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) override;
    [[nodiscard]] int write_at(FileHandle handle, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) override;
    [[nodiscard]] int append_at_end(FileHandle handle, const char* data, std::size_t size,
                                    std::size_t& done) override;
    [[nodiscard]] int length(FileHandle handle, std::int64_t& size) override;
    [[nodiscard]] int truncate(FileHandle handle, std::int64_t size) override;
    [[nodiscard]] int sync(FileHandle handle) override;
    void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    [[nodiscard]] int sync_directory(const std::string& path) override;
    [[nodiscard]] int status(const std::string& path, bool follow_links,
                             FileStatus& status) override;
    [[nodiscard]] int handle_status(FileHandle handle, FileStatus& status) override;
    [[nodiscard]] int list_directory(const std::string& path,
                                     std::vector<std::string>& names) override;
    [[nodiscard]] int directory_writable(const std::string& path) override;
    [[nodiscard]] int rename(const std::string& from, const std::string& to) override;
    [[nodiscard]] int unlink(const std::string& path) override;
    [[nodiscard]] int change_mode(FileHandle handle, unsigned mode) override;
    [[nodiscard]] int change_owner(FileHandle handle, unsigned owner, unsigned group) override;
    [[nodiscard]] int try_lock(FileHandle handle) override;
    // Windows has no lease: the callers take the way left where none can be had.
    [[nodiscard]] int take_lease(FileHandle, std::chrono::milliseconds) override { return ENOSYS; }
    [[nodiscard]] int lease_waited_on(FileHandle, bool& waited) override {
        waited = false;
        return 0;
    }
    [[nodiscard]] int give_back_lease(FileHandle) override { return 0; }
    unsigned user_id() override;
    std::string process_tag() override;
    [[nodiscard]] int read_link(const std::string& path, std::string& target) override;
    [[nodiscard]] int real_path(const std::string& path, std::string& resolved) override;
    [[nodiscard]] int current_directory(std::string& path) override;

  private:
    int open_file(const std::string& path, FileAccess access, DWORD disposition, DWORD attributes,
                  DWORD flags, FileHandle& handle);
    bool move_past_own_handles(const std::wstring& from, const std::string& to,
                               const FileStatus& old_file, bool& links);
    void reopen(const std::vector<OpenFile*>& files, const std::wstring& path,
                const std::string& directory, const FileStatus& was);
    bool rename_over_held(const std::wstring& from, const std::wstring& to, DWORD& held);
    int replace_held_open(const std::string& from, const std::string& to);

    HandleTable files_;
    StatusReader reader_;
};

int WindowsFileSystem::open_file(const std::string& path, FileAccess access, DWORD disposition,
                                 DWORD attributes, DWORD flags, FileHandle& handle) {
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    const HANDLE opened = ::CreateFileW(wide.c_str(), desired_access(access), share_all, nullptr,
                                        disposition, attributes | flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_errno();
    handle = files_.add(opened, access, parent_of(path));
    return 0;
}

int WindowsFileSystem::open(const std::string& path, FileAccess access, FileHandle& handle) {
    return open_file(path, access, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0, handle);
}

int WindowsFileSystem::open_no_follow(const std::string& path, FileAccess access, bool create,
                                      unsigned mode, FileHandle& handle) {
    FileHandle opened = -1;
    const int error = open_file(path, access, create ? OPEN_ALWAYS : OPEN_EXISTING,
                                attributes_of_mode(mode), FILE_FLAG_OPEN_REPARSE_POINT, opened);
    if (error != 0) return error;
    FileStatus status;
    if (handle_status(opened, status) == 0 && status.kind == FileKind::SymbolicLink) {
        static_cast<void>(close(opened));
        return ELOOP;
    }
    handle = opened;
    return 0;
}

int WindowsFileSystem::create_new(const std::string& path, unsigned mode) {
    FileHandle handle = -1;
    const int error =
        open_file(path, FileAccess::Write, CREATE_NEW, attributes_of_mode(mode), 0, handle);
    if (error != 0) return error;
    return close(handle);
}

int WindowsFileSystem::create_temporary(const std::string& directory, const std::string& prefix,
                                        unsigned mode, std::string& path, FileHandle& handle) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = temporary_name(directory, prefix);
        // CREATE_NEW fails on any entry of that name, a link included.
        error = open_file(candidate, FileAccess::ReadWrite, CREATE_NEW, attributes_of_mode(mode), 0,
                          handle);
        if (error == 0) path = std::move(candidate);
    }
    return error;
}

int WindowsFileSystem::close(FileHandle handle) {
    const HANDLE system_handle = files_.remove(handle);
    if (system_handle == INVALID_HANDLE_VALUE) return EBADF;
    return ::CloseHandle(system_handle) ? 0 : last_errno();
}

int WindowsFileSystem::read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                               std::size_t& done) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    DWORD got = 0;
    const DWORD want = io_size(size);
    OVERLAPPED where = at_offset(offset);
    if (!::ReadFile(file->handle, data, want, &got, &where)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_HANDLE_EOF) return win32::errno_of(error);
        got = 0;
    }
    done = got;
    return 0;
}

int WindowsFileSystem::write_at(FileHandle handle, std::int64_t offset, const char* data,
                                std::size_t size, std::size_t& done) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    DWORD put = 0;
    const DWORD want = io_size(size);
    // Both halves of the offset all ones: the write goes to the end the file has at that moment.
    OVERLAPPED where = file->appending ? at_offset(-1) : at_offset(offset);
    if (!::WriteFile(file->handle, data, want, &put, &where)) return last_errno();
    done = put;
    return 0;
}

int WindowsFileSystem::append_at_end(FileHandle handle, const char* data, std::size_t size,
                                     std::size_t& done) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    file->appending = true;
    return write_at(handle, 0, data, size, done);
}

int WindowsFileSystem::length(FileHandle handle, std::int64_t& size) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(file->handle, &value)) return last_errno();
    size = value.QuadPart;
    return 0;
}

int WindowsFileSystem::truncate(FileHandle handle, std::int64_t size) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(file->handle, FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : last_errno();
}

int WindowsFileSystem::sync(FileHandle handle) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    if (::FlushFileBuffers(file->handle)) return 0;
    const DWORD error = ::GetLastError();
    // A handle open for reading only has nothing of its own to flush, and may not ask to.
    if (error == ERROR_ACCESS_DENIED && file->access == FileAccess::Read) return 0;
    return win32::errno_of(error);
}

void WindowsFileSystem::start_writeback(FileHandle, std::int64_t, std::int64_t) {
    // The system writes behind on its own; there is no hint to give.
}

int WindowsFileSystem::sync_directory(const std::string& path) {
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    HANDLE directory = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory != INVALID_HANDLE_VALUE) {
        // Where a directory cannot be flushed, the renames were written through already.
        static_cast<void>(::FlushFileBuffers(directory));
        ::CloseHandle(directory);
        return 0;
    }
    FileStatus found;
    const int error = status(path, true, found);
    if (error != 0) return error;
    return found.kind == FileKind::Directory ? 0 : ENOTDIR;
}

int WindowsFileSystem::status(const std::string& path, bool follow_links, FileStatus& status) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (const int error = open_for_status(path, follow_links, handle); error != 0) return error;
    const int error = reader_.status_of(handle, !follow_links, parent_of(path), status);
    ::CloseHandle(handle);
    return error;
}

int WindowsFileSystem::handle_status(FileHandle handle, FileStatus& status) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    return reader_.status_of(file->handle, true, file->directory, status);
}

int WindowsFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
    std::wstring pattern;
    if (!system_path(join_path(path, "*"), pattern)) return EILSEQ;
    WIN32_FIND_DATAW entry{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                           FIND_FIRST_EX_LARGE_FETCH);
    names.clear();
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // An empty root has not even "." and "..".
        return error == ERROR_FILE_NOT_FOUND ? 0 : win32::errno_of(error);
    }
    int error = 0;
    do {
        const std::wstring_view name(entry.cFileName);
        if (name != L"." && name != L"..") names.push_back(win32::utf8_of(name));
    } while (::FindNextFileW(search, &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = last_errno();
    ::FindClose(search);
    return error;
}

int WindowsFileSystem::directory_writable(const std::string& path) {
    // The rights themselves, asked of the directory: the system checks them as a creation and
    // a removal would.
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    const HANDLE directory =
        ::CreateFileW(wide.c_str(), FILE_ADD_FILE | FILE_DELETE_CHILD, share_all, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return last_errno();
    ::CloseHandle(directory);
    return 0;
}

// A replacement is one MoveFileExW with write-through, which puts the new file under the name in
// one step, as a POSIX rename does: at every instant the name holds the old file or the new one,
// whatever ends the process. Windows refuses it while anybody holds the old file open. When
// that is the program itself (the carry-over reads what arrives in the old file after the
// rename), the old file is given a second name first and held through that one; when another
// process lets the file be replaced, Windows 10 from 1809 on renames over it as POSIX hosts do;
// a process that does not let it go (a node writing a line, the C library's fopen) is waited
// for, a while. ReplaceFileW is no such step (the name is missing for a moment, and an end of
// the process there loses the log), so it serves only on volumes without hard links.
int WindowsFileSystem::rename(const std::string& from, const std::string& to) {
    std::wstring wide_from, wide_to;
    if (!system_path(from, wide_from) || !system_path(to, wide_to)) return EILSEQ;
    // A link is not followed here (read_link reads no target), so a log that is one would be
    // replaced by a file of its own while the board goes on writing where the link led: refused.
    FileStatus named;
    if (status(to, false, named) == 0 && named.kind == FileKind::SymbolicLink) return EACCES;
    const std::int64_t deadline = static_cast<std::int64_t>(::GetTickCount64()) + held_open_wait_ms;
    for (;;) {
        if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return 0;
        }
        const DWORD error = ::GetLastError();
        FileStatus target;
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            status(to, false, target) != 0 || target.kind != FileKind::Regular) {
            return win32::errno_of(error);
        }
        bool links = true;
        if (move_past_own_handles(wide_from, to, target, links)) return 0;
        DWORD held = ERROR_SUCCESS;
        if (rename_over_held(wide_from, wide_to, held)) return 0;
        if (held == ERROR_SUCCESS && !links) return replace_held_open(from, to);
        if ((held == ERROR_SUCCESS || held == ERROR_SHARING_VIOLATION) &&
            static_cast<std::int64_t>(::GetTickCount64()) < deadline) {
            ::Sleep(held_open_retry_ms);
            continue;
        }
        return win32::errno_of(held == ERROR_SHARING_VIOLATION ? held : error);
    }
}

// When the program's own handles hold the old file: it gets a second name, a temporary one of
// the program's, which the next run removes should this one end before it does; the handles
// let go, the move is made, and the handles go on with the old file through its second name,
// which then goes. True when the move was made; links false when the volume has no hard links.
bool WindowsFileSystem::move_past_own_handles(const std::wstring& from, const std::string& to,
                                              const FileStatus& old_file, bool& links) {
    std::vector<OpenFile*> ours;
    files_.for_each([&](OpenFile& file) {
        FileStatus held;
        if (reader_.status_of(file.handle, false, file.directory, held) == 0 &&
            held.device == old_file.device && held.inode == old_file.inode) {
            ours.push_back(&file);
        }
    });
    if (ours.empty()) return false;
    std::wstring wide_to, second_name;
    static_cast<void>(system_path(to, wide_to));
    static_cast<void>(
        system_path(temporary_name(parent_of(to), "." + base_of(to) + "."), second_name));
    if (!::CreateHardLinkW(second_name.c_str(), wide_to.c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        links = error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED;
        return false;
    }
    for (OpenFile* file : ours) {
        ::CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
    }
    const bool moved = ::MoveFileExW(from.c_str(), wide_to.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    reopen(ours, second_name, parent_of(to), old_file);
    // Its holders keep it until they close it.
    ::DeleteFileW(second_name.c_str());
    return moved;
}

// Opens the files again, on the file at path that must be the one they were on; a handle whose
// file is not there any more stays closed, and its calls fail.
void WindowsFileSystem::reopen(const std::vector<OpenFile*>& files, const std::wstring& path,
                               const std::string& directory, const FileStatus& was) {
    for (OpenFile* file : files) {
        const HANDLE again = ::CreateFileW(path.c_str(), desired_access(file->access), share_all,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        FileStatus reopened;
        if (again != INVALID_HANDLE_VALUE &&
            (reader_.status_of(again, false, directory, reopened) != 0 ||
             reopened.device != was.device || reopened.inode != was.inode)) {
            ::CloseHandle(again);
            continue;
        }
        file->handle = again;
        file->directory = directory;
    }
}

// Windows 10 from 1809 on renames over a file that others hold open, as POSIX hosts do, when
// asked for POSIX semantics; the holders keep the old file. False where the system cannot, or
// when a holder does not let the target go (held: ERROR_SHARING_VIOLATION); held stays
// ERROR_SUCCESS when the holders let it go.
bool WindowsFileSystem::rename_over_held(const std::wstring& from, const std::wstring& to,
                                         DWORD& held) {
    held = ERROR_SUCCESS;
    const HANDLE probe = ::CreateFileW(to.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        held = ::GetLastError();
        return false;
    }
    ::CloseHandle(probe);
    const HANDLE source = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (source == INVALID_HANDLE_VALUE) return false;
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // FILE_RENAME_INFO of FileRenameInfoEx: its first member holds the flags.
    const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, to.data(), name_bytes);
    const bool renamed = ::SetFileInformationByHandle(source, file_rename_info_ex, buffer.data(),
                                                      static_cast<DWORD>(buffer.size())) != 0;
    ::CloseHandle(source);
    // The metadata of the rename made durable, as a write-through move makes it.
    if (renamed) {
        const HANDLE moved = ::CreateFileW(to.c_str(), GENERIC_WRITE, share_all, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (moved != INVALID_HANDLE_VALUE) {
            static_cast<void>(::FlushFileBuffers(moved));
            ::CloseHandle(moved);
        }
    }
    return renamed;
}

// ReplaceFileW, on a volume without hard links: it wants the new file closed, so our handles on
// it are closed for the step and opened again on the file under its new name.
int WindowsFileSystem::replace_held_open(const std::string& from, const std::string& to) {
    FileStatus moving;
    if (const int error = status(from, true, moving); error != 0) return error;
    std::vector<OpenFile*> ours;
    files_.for_each([&](OpenFile& file) {
        FileStatus held;
        if (reader_.status_of(file.handle, false, file.directory, held) == 0 &&
            held.device == moving.device && held.inode == moving.inode) {
            ours.push_back(&file);
        }
    });
    for (OpenFile* file : ours) {
        ::CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
    }
    std::wstring wide_from, wide_to;
    static_cast<void>(system_path(from, wide_from));
    static_cast<void>(system_path(to, wide_to));
    const bool replaced =
        ::ReplaceFileW(wide_to.c_str(), wide_from.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr) != 0;
    const int error = replaced ? 0 : last_errno();
    reopen(ours, replaced ? wide_to : wide_from, replaced ? parent_of(to) : parent_of(from),
           moving);
    return error;
}

int WindowsFileSystem::unlink(const std::string& path) {
    std::wstring wide;
    if (!system_path(path, wide)) return EILSEQ;
    return ::DeleteFileW(wide.c_str()) ? 0 : last_errno();
}

int WindowsFileSystem::change_mode(FileHandle handle, unsigned mode) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file->handle, FileBasicInfo, &basic, sizeof basic)) {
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
    return ::SetFileInformationByHandle(file->handle, FileBasicInfo, &changed, sizeof changed)
               ? 0
               : last_errno();
}

int WindowsFileSystem::change_owner(FileHandle handle, unsigned, unsigned) {
    // Every file is the process's own user's (own_user): there is nobody to hand it to.
    return files_.find(handle) == nullptr ? EBADF : 0;
}

int WindowsFileSystem::try_lock(FileHandle handle) {
    OpenFile* file = files_.find(handle);
    if (file == nullptr) return EBADF;
    if (file->locked) return 0;
    OVERLAPPED where{};
    where.Offset = lock_offset_low;
    where.OffsetHigh = lock_offset_high;
    if (::LockFileEx(file->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &where)) {
        file->locked = true;
        return 0;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                      : win32::errno_of(error);
}

unsigned WindowsFileSystem::user_id() {
    return own_user;
}

std::string WindowsFileSystem::process_tag() {
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(host, &size)) size = 0;
    return std::to_string(::GetCurrentProcessId()) + "@" +
           win32::utf8_of(std::wstring_view(host, size));
}

int WindowsFileSystem::read_link(const std::string& path, std::string&) {
    // A link's target is not read on Windows: opens go through it to the file it names, and a
    // replacement of it is refused (rename).
    FileStatus found;
    if (const int error = status(path, false, found); error != 0) return error;
    return EINVAL;
}

int WindowsFileSystem::real_path(const std::string& path, std::string& resolved) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (const int error = open_for_status(path, true, handle); error != 0) return error;
    std::wstring name(MAX_PATH, L'\0');
    DWORD count = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (count >= name.size()) {
        name.resize(count + 1);
        count = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    const int error = count == 0 || count >= name.size() ? last_errno() : 0;
    ::CloseHandle(handle);
    if (error != 0) return error;
    name.resize(count);
    resolved = win32::host_path_of(name);
    return 0;
}

int WindowsFileSystem::current_directory(std::string& path) {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return last_errno();
    std::wstring name(size, L'\0');
    const DWORD count = ::GetCurrentDirectoryW(size, name.data());
    if (count == 0 || count >= size) return last_errno();
    name.resize(count);
    // Without links and in the case the disk has, as the roots of the drives are compared.
    const std::string given = win32::host_path_of(name);
    if (real_path(given, path) != 0) path = given;
    if (path.size() > 3 && path.back() == '/') path.pop_back();
    return 0;
}

}  // namespace

FileSystem& host_file_system() {
    static WindowsFileSystem file_system;
    return file_system;
}

}  // namespace quendril
