#pragma once
// The host's own drives: what a drive letter stands for when nobody maps it.

#include <string>

namespace quendril {

// The host directory that drive letter (A..Z) stands for when QUENDRIL_DRIVE_<L> does not map
// it, or empty when the letter is no drive; any_mapped tells whether some letter is mapped.
// On POSIX hosts C: is the host root "/" while no letter is mapped, and no other letter is a
// drive. On Windows each letter is the host's real drive of that letter ("D:/"), when the host
// has one, whatever else is mapped.
std::string default_drive_root(char letter, bool any_mapped);

}  // namespace quendril
