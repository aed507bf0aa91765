// Whole files through a file system of the program's, alike on every host.

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace quendril::testing {

std::string read_through(FileSystem& fs, const std::string& path) {
    File file;
    std::string bytes;
    // A file that cannot be opened gives the same empty string as an empty one.
    if (fs.open(path, FileAccess::Read, file) != 0) return bytes;
    char piece[1 << 16];
    std::size_t done = 0;
    // The offset is the number of bytes gathered so far, so a short read just continues; an error
    // ends the loop and keeps what was read.
    while (file.read_at(static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) == 0 &&
           done > 0) {
        bytes.append(piece, done);
    }
    return bytes;
}

void write_through(FileSystem& fs, const std::string& path, const std::string& bytes) {
    // An old file is removed first, so that none of its bytes remain beyond the new end; there may
    // be none, hence the ignored result.
    static_cast<void>(fs.unlink(path));
    File file;
    if (fs.open_no_follow(path, FileAccess::Write, true, 0644, file) != 0 ||
        file.write_fully(0, bytes.data(), bytes.size()) != 0 || file.close() != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace quendril::testing
