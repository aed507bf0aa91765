#pragma once
// The program's error numbers for failures the host reports by its own codes.

namespace quendril {

// What the program was doing when a host call failed; it decides the number of a failure that
// has no number of its own.
enum class FileAction {
    OpenInput,   // any other reason: 53
    OpenOutput,  // any other reason: 67
    OpenAppend,  // any other reason: 75
    OpenRecord,  // any other reason: 75
    Delete,      // any other reason: 53
    Transfer,    // reads, writes, syncs, lengths, renames: 57
};

// The program's error number for a host errno value. ENOENT is 76 when the directory part is
// missing, else 53; another process's lock or a busy file is 70; a read-only medium 70.
int program_error(int host_error, FileAction action, bool directory_missing = false);

}  // namespace quendril
