#pragma once
// File names as the program writes them ("C:\BBS\CALLERS.LST") turned into host paths.

#include <string>
#include <string_view>

#include "files/drives.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// Longest full name, counted over the drive and what the program's own name adds.
inline constexpr int max_full_name_length = 129;

enum class NameUse { Open, Delete };

struct ResolvedName {
    std::string path;            // host path of the file (or of the pattern, for a delete)
    std::string directory;       // host path of the directory that holds it
    std::string last;            // final component as found or resolved; may hold * and ? (Delete)
    bool has_last = true;        // false when the name ends at a directory ("C:\", "BBS\..")
    bool drive_missing = false;  // an absolute name on a drive with no host root
};

// The host path for name: drive, current directory, separators, upper case, "." and "..";
// each component the program adds is found exactly, else ignoring a..z case, else kept as
// resolved. Raises 68 for a device name or a relative name on a missing drive, 64 for a name
// the rules refuse (refused bytes, dots, climbing above the root, over 129 characters, a
// wildcard anywhere but the last component or, for Open, in it).
ResolvedName resolve_name(FileSystem& fs, const DriveTable& drives, std::string_view name,
                          NameUse use);

// Whether a directory entry matches a delete pattern (a..z case ignored): * and ? work within
// the part before the first dot and the part after it, as on the board's own system.
bool matches_pattern(std::string_view pattern, std::string_view entry);

}  // namespace quendril
