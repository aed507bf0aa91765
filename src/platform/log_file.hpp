#pragma once
// An operator's own log file, to which a run adds one line, and the local time for that line.

#include <string>
#include <string_view>

namespace quendril {

// Adds bytes at the end of the file at path as it is given (created when missing, mode 0666
// less the umask): opened, written with one call, closed. A symbolic link as the last
// component, a FIFO without a reader and every other failure leave it undone. A process of
// the superuser's walks the path one name at a time, follows a link on the way only when it is
// root's or its target's owner's (ELOOP), appends only to a regular file (EINVAL) of one name
// (EMLINK), makes it only in a directory that nobody but root can change, and in a directory
// that another user can change writes only to that user's own file (EACCES). Gives 0 or the
// host's errno value; never throws.
int append_to_log_file(const std::string& path, std::string_view bytes);

// Opens the log file at path now, as append_to_log_file would, and keeps it open for the
// process's later appends to that path: a process about to give up its rights writes its line
// where it could at the start. 0 or the host's errno value (a later append then tries again).
int hold_log_file(const std::string& path);

// Whether append_to_log_file could add a line to the file at path now, adding none and making
// nothing: an existing file is opened as it would be and closed again; for a missing one, its
// directory must let the process make it. 0 or the host's errno value.
int log_file_writable(const std::string& path);

// The local time now as 2026-12-31T09:44:20+0100 (the offset from UTC at the end).
std::string local_timestamp();

}  // namespace quendril
