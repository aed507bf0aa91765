// The parts of the host file layer that are the same on every host.

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/temporary_names.hpp"

namespace quendril {

bool temporary_name_of(const std::string& name, const std::string& prefix) {
    using detail::temporary_letters;
    if (name.size() != prefix.size() + detail::temporary_random_length) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view letters(temporary_letters, sizeof temporary_letters - 1);
    return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
}

int FileSystem::find_byte(FileHandle handle, std::int64_t from, std::int64_t to, unsigned char byte,
                          std::int64_t& found) {
    found = -1;
    if (from >= to) return 0;
    // As large a piece as the range needs, up to 1 MiB, and not cleared: each byte is read into
    // it before it is looked at.
    const auto piece_size =
        static_cast<std::size_t>(std::min<std::int64_t>(to - from, std::int64_t{1} << 20));
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    while (from < to) {
        std::size_t done = 0;
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(to - from, static_cast<std::int64_t>(piece_size)));
        if (const int error = read_at(handle, from, piece.get(), want, done); error != 0) {
            return error;
        }
        if (done == 0) return 0;
        if (const void* hit = std::memchr(piece.get(), byte, done)) {
            found = from + (static_cast<const char*>(hit) - piece.get());
            return 0;
        }
        from += static_cast<std::int64_t>(done);
    }
    return 0;
}

}  // namespace quendril
