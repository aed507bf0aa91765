#pragma once
// DOS drive letters and the host directories they stand for.

#include <array>
#include <string>
#include <vector>

namespace quendril {

// Drive letters and the host directories they stand for.
struct DriveTable {
    std::array<std::string, 26> roots;  // host root of A..Z; empty: the drive does not exist
    char current_drive = 'C';
    // Components of the current directory below the current drive's root, as the host has them.
    std::vector<std::string> current_directory;
    // Set when no mapped root holds the working directory: relative names then resolve against
    // the working directory as it is.
    bool relative_to_working_directory = false;
    std::string working_directory;

    const std::string& root(char drive) const {
        return roots[static_cast<std::size_t>(drive - 'A')];
    }
};

// The table for the given roots (A..Z, empty for none) and working directory: the current
// drive is the one whose root holds the working directory (the longest root wins).
DriveTable make_drive_table(const std::array<std::string, 26>& roots,
                            const std::string& working_directory);

// The table from QUENDRIL_DRIVE_<L> and the working directory; a letter that is not mapped is
// the host's own drive of that letter (default_drive_root): on POSIX hosts, without any
// mapping, C: is "/".
DriveTable drive_table_from_environment();

}  // namespace quendril
