// The replacement and the removal of entries on a Windows host, also while others hold the file
// open: as a POSIX rename and unlink do, the name holds the old file or the new one at every
// instant, and a removed name goes at once.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_file_system.hpp"
#include "platform/host_paths.hpp"
#include "platform/windows/file_system_internal.hpp"

namespace quendril {

using namespace win32;

namespace {

// The classes of the native calls that give an open file a name.
constexpr ULONG file_rename_information = 10;
constexpr ULONG file_link_information = 11;
constexpr ULONG file_rename_information_ex = 65;

// FILE_DISPOSITION_INFORMATION_EX's flags: delete, and take the name away at once (POSIX).
constexpr ULONG disposition_delete = 0x1;
constexpr ULONG disposition_posix = 0x2;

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

// A lease of a moved file that the move let go is had again, once whoever opened the file
// meanwhile let it go: they may have written to it, which the lease then tells (lapsed), and
// nobody else comes in while it is held, as before the move.
void lease_again(const std::vector<OpenEntry*>& moved) {
    for (OpenEntry* file : moved) {
        if (!file->leased || file->lease_base != INVALID_HANDLE_VALUE ||
            file->handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (lease_entry(*file, held_open_wait_ms) == 0) file->lapsed = true;
    }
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

}  // namespace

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
        lease_again(moving);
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

}  // namespace quendril
