#include "support/windows/posix_environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/windows/win32.hpp"

int setenv(const char* name, const char* value, int overwrite) {
    std::wstring wide_name, wide_value;
    if (!quendril::win32::wide_of(name, wide_name) ||
        !quendril::win32::wide_of(value, wide_value)) {
        errno = EINVAL;
        return -1;
    }
    if (overwrite == 0 && ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0) != 0) return 0;
    // The C library's copy first: _wputenv_s sets the system's one too, but not to an empty
    // value, which it takes as a removal.
    static_cast<void>(::_wputenv_s(wide_name.c_str(), wide_value.c_str()));
    return ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) ? 0 : -1;
}

int unsetenv(const char* name) {
    std::wstring wide_name;
    if (!quendril::win32::wide_of(name, wide_name)) {
        errno = EINVAL;
        return -1;
    }
    static_cast<void>(::_wputenv_s(wide_name.c_str(), L""));
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    return 0;
}
