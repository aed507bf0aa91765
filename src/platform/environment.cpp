#include "platform/environment.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quendril {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

unsigned effective_user() {
    return static_cast<unsigned>(::geteuid());
}

std::string user_name(unsigned user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* account = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &account) !=
            0 ||
        account == nullptr) {
        return std::string();
    }
    return account->pw_name;
}

std::string group_name(unsigned group) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) !=
            0 ||
        found == nullptr) {
        return std::string();
    }
    return found->gr_name;
}

std::string process_tag() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::to_string(::getpid()) + "@" + host;
}

bool may_become_another_user() {
    return ::geteuid() == 0;
}

int become_user(unsigned user, unsigned group) {
    const auto uid = static_cast<uid_t>(user);
    auto gid = static_cast<gid_t>(group);
    // The groups first, while the rights to set them are still there.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* account = nullptr;
    const int looked_up = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &account);
    if (looked_up == 0 && account != nullptr) {
        gid = account->pw_gid;
        if (::initgroups(account->pw_name, gid) != 0) return errno;
    } else if (::setgroups(0, nullptr) != 0) {
        return errno;
    }
    if (::setgid(gid) != 0) return errno;
    if (::setuid(uid) != 0) return errno;
    // Real, effective and saved ids are all the user's now: the way back is closed.
    if (::setuid(0) == 0 || ::geteuid() != uid || ::getegid() != gid) return EPERM;
    return 0;
}

int change_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0 ? 0 : errno;
}

int usable_processors() {
#if defined(__linux__)
    // A run started under taskset or a cgroup's cpuset sees only the processors it may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace quendril
