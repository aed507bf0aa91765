/*
 * Picks the POSIX default root; the match is case-sensitive, so 'c' gives empty.
 */
#include "platform/host_drives.hpp"

namespace quendril {

std::string default_drive_root(char letter, bool any_mapped) {
    return letter == 'C' && !any_mapped ? "/" : "";
}

}  // namespace quendril
