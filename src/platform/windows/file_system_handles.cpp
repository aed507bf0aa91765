// The open files and directories of the Windows host file system: the table behind the
// FileHandle numbers, and the status of what a handle has open.

#include <cerrno>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/windows/file_system_internal.hpp"

namespace quendril::win32 {

// Turns an open handle into a FileStatus and finds which of the program's own open files are the
// same file. status_of queries the system and gets the volume's serial number through
// volume_serial, which remembers it per directory. own_files_on repeats that query for the files
// in the table and compares the results. The table and the reader are single shared objects, each
// with its own mutex.
int StatusReader::status_of(HANDLE handle, bool opened_on_link, const std::string& directory,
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
    // Tested before Directory, because a link to a directory can carry the directory flag as well.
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
    out.links = standard.NumberOfLinks;
    out.inode = index;
    if (const int error = volume_serial(handle, directory, out.device); error != 0) {
        return error;
    }
    // Assigned only once every query has succeeded, so a failure leaves the caller's status
    // untouched.
    status = out;
    return 0;
}

int StatusReader::volume_serial(HANDLE handle, const std::string& directory,
                                std::uint64_t& serial) {
    {
        // The lock is dropped before the slow system query; two threads that both miss just store
        // the same number.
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
    // Without a directory path there is no key to tell volumes apart, so the number is not kept.
    if (!directory.empty()) {
        const std::lock_guard<std::mutex> guard(mutex_);
        serials_[directory] = number;
    }
    return 0;
}

HandleTable& table() {
    static HandleTable handles;
    return handles;
}

StatusReader& reader() {
    static StatusReader status_reader;
    return status_reader;
}

ACCESS_MASK desired_access(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return GENERIC_READ;
        case FileAccess::Write:
            // GENERIC_WRITE does not include reading attributes, which status_of needs on a
            // write-only handle.
            return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        case FileAccess::ReadWrite:
            break;
    }
    return GENERIC_READ | GENERIC_WRITE;
}

// The program's own open files on the file that status describes.
std::vector<OpenEntry*> own_files_on(const FileStatus& file) {
    std::vector<OpenEntry*> ours;
    // The table's mutex is held during each visit, so the visitor must not call the table again.
    // The returned pointers stay owned by the table and die when their entry is removed.
    table().for_each_file([&](OpenEntry& open) {
        FileStatus held;
        if (reader().status_of(open.handle, false, open.path, held) == 0 && same_file(held, file)) {
            ours.push_back(&open);
        }
    });
    return ours;
}

}  // namespace quendril::win32
