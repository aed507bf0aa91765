#include "platform/environment.hpp"

#include <cerrno>

#include "platform/windows/win32.hpp"

namespace quendril {

// Read in UTF-16, so that a folder named in any language reaches the program as UTF-8.
std::string environment_value(const char* name) {
    std::wstring wide_name;
    if (!win32::wide_of(name, wide_name)) return std::string();
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::string();
    std::wstring value(size, L'\0');
    const DWORD count = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (count == 0 || count >= size) return std::string();
    value.resize(count);
    return win32::utf8_of(value);
}

int change_directory(const std::string& path) {
    std::wstring wide;
    if (!win32::system_path(path, wide)) return ENOENT;
    return ::SetCurrentDirectoryW(wide.c_str()) ? 0 : win32::last_errno();
}

}  // namespace quendril

namespace quendril {

// Windows keeps no owner in the file layer's terms: every file counts as the process's own
// user's, and this is that user.
unsigned effective_user() {
    return 1;
}

// The account of the process's own user, whom every file counts as belonging to.
std::string user_name(unsigned user) {
    if (user != effective_user()) return std::string();
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!::GetUserNameW(name, &size) || size == 0) return std::string();
    return win32::utf8_of(std::wstring_view(name, size - 1));
}

std::string group_name(unsigned) {
    return std::string();
}

std::string process_tag() {
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(host, &size)) size = 0;
    return std::to_string(::GetCurrentProcessId()) + "@" +
           win32::utf8_of(std::wstring_view(host, size));
}

// A Windows process acts for its own user only.
bool may_become_another_user() {
    return false;
}

bool started_as_superuser() {
    return false;
}

// The user database of a Windows host is not asked: a run acts as its own user.
bool find_account(const std::string&, Account&) {
    return false;
}

bool account_of(unsigned, Account&) {
    return false;
}

bool find_group(const std::string&, unsigned&) {
    return false;
}

std::vector<unsigned> group_members(unsigned) {
    return {};
}

std::vector<unsigned> account_groups(const Account& account) {
    return {account.group};
}

bool process_in_group(unsigned) {
    return true;
}

int become_user(const Identity&) {
    return ENOSYS;
}

bool may_hand_files_over() {
    return false;
}

int usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return 1;
}

}  // namespace quendril
