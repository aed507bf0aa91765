#pragma once
// What the Windows sources of the host layer share: the system's headers, texts and paths at the
// system boundary (UTF-8 inside, UTF-16 for the system), and the one table that turns the
// system's error codes into the errno values the host layer's contracts speak in.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace quendril::win32 {

// The UTF-16 form of a UTF-8 text; false when the bytes are no UTF-8.
bool wide_of(std::string_view utf8, std::wstring& wide);

// The UTF-8 form of a UTF-16 text (a lone surrogate becomes U+FFFD).
std::string utf8_of(std::wstring_view wide);

// A host path as the system takes it: forward slashes turned into backslashes, a bare drive
// ("C:") as its root, and a long absolute path with the prefix \\?\ that lifts the limit of
// 260 characters. False when the path is no UTF-8.
bool system_path(std::string_view path, std::wstring& wide);

// A path the system gave back, in the form the program uses: forward slashes, without the
// prefix \\?\ ("\\?\C:\BBS" gives "C:/BBS", "\\?\UNC\host\share" gives "//host/share").
std::string host_path_of(std::wstring_view wide);

// The errno value of the host layer's contracts for a system error code.
int errno_of(DWORD error);

// errno_of(GetLastError()), never 0.
int last_errno();

}  // namespace quendril::win32
