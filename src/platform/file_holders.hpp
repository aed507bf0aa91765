#pragma once
// Who holds a file open, for the operator's account of a file that a run waited on in vain.

#include <cstdint>
#include <string>
#include <vector>

namespace quendril {

// A process that holds a file open.
struct FileHolder {
    int pid = 0;
    std::string command;  // its command name, as the host keeps it ("tail"); may be empty
};

// The processes other than this one that hold the file (by device and inode) open for
// writing, as far as this process may look at them; unseen receives whether some processes
// could not be looked at (another user's, for a process that is not the superuser's). Empty,
// and unseen set, where the host tells nothing of the kind.
std::vector<FileHolder> processes_writing(std::uint64_t device, std::uint64_t inode, bool& unseen);

}  // namespace quendril
