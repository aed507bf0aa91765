#include "platform/file_holders.hpp"

namespace quendril {

// Windows keeps no list of a file's holders that an ordinary process may read.
std::vector<FileHolder> processes_writing(std::uint64_t, std::uint64_t, bool& unseen) {
    unseen = true;
    return {};
}

}  // namespace quendril
