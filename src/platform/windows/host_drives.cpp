/*
 * Turns an uppercase letter into a root such as "C:/" if Windows lists that drive, else "".
 */
#include "platform/host_drives.hpp"

#include "platform/windows/win32.hpp"

namespace quendril {

std::string default_drive_root(char letter, bool) {
    if (letter < 'A' || letter > 'Z') return "";
    const DWORD drives = ::GetLogicalDrives();
    if ((drives & (DWORD{1} << (letter - 'A'))) == 0) return "";
    return std::string(1, letter) + ":/";
}

}  // namespace quendril
