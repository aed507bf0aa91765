/*
 * Turns an errno value into the program's error number in two steps. Codes with a meaning of their
 * own are settled by the first switch, whatever the action; the others fall through to the second,
 * which goes by what the program was doing. The directory_missing flag matters for ENOENT alone.
 */
#include "files/host_errors.hpp"

#include <cerrno>

#include "errors/run_error.hpp"

namespace quendril {

int program_error(int host_error, FileAction action, bool directory_missing) {
    switch (host_error) {
        case ENOENT:
            return directory_missing ? err::path_not_found : err::file_not_found;
        case ENOTDIR:
        case ELOOP:
            return err::path_not_found;
        case EACCES:
        case EPERM:
        case EISDIR:
            return err::path_file_access_error;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Two case labels of equal value do not compile, so this one stands only where the host
        // tells the codes apart.
        case EWOULDBLOCK:
#endif
        case ETXTBSY:
        case EBUSY:
        case EROFS:
            return err::permission_denied;
        case ENOSPC:
        case EFBIG:
#if defined(EDQUOT)  // not on Windows, where a full quota is a full disk already
        case EDQUOT:
#endif
            return err::disk_full;
        case EIO:
            return err::device_io_error;
        case EMFILE:
        case ENFILE:
            return err::too_many_files;
        case ENAMETOOLONG:
            return err::bad_file_name;
        case ENXIO:
        case ENODEV:
            return err::device_unavailable;
        default:
            break;
    }
    // EINVAL, for one, arrives here: it becomes 53 for OpenInput but 67 for OpenOutput. Transfer
    // breaks out to the return at the end.
    switch (action) {
        case FileAction::OpenInput:
        case FileAction::Delete:
            return err::file_not_found;
        case FileAction::OpenOutput:
            return err::too_many_files;
        case FileAction::OpenAppend:
        case FileAction::OpenRecord:
            return err::path_file_access_error;
        case FileAction::Transfer:
            break;
    }
    return err::device_io_error;
}

}  // namespace quendril
