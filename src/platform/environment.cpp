/*
 * Answers questions about the process, its user and groups and the host's accounts, and carries
 * out the one-way change from the superuser to another user. Lookups by name or number use the
 * reentrant calls with a local buffer that the found entry points into, so results are copied out
 * before it goes. The change of user has a fixed order: groups, preparation of the rights on
 * Linux, group id, user id, reduction of the rights, and a last check that there is no way back.
 * On Linux the process may keep the right to change owners, so whether it can hand files over is
 * not a matter of its user id alone.
 */
#include "platform/environment.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quendril {

// An unset variable and an empty one give the same result. The value is copied because a later
// change of the environment may invalidate getenv's pointer.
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
    // The call returns 0 with a null result when no account matches, so both are tested. An entry
    // too large for the buffer also gives an empty name.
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
    // The last byte is kept from the call, so the zero-filled array stays terminated even if a
    // long name is cut. On failure the tag ends at the "@".
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::to_string(::getpid()) + "@" + host;
}

// Asks about the present user, so the answer turns false once become_user has succeeded.
bool may_become_another_user() {
    return ::geteuid() == 0;
}

namespace {

// Whether the process was the superuser's as it started, before any identity was taken.
const bool superuser_at_start = ::getuid() == 0;

// Nine digits stay below 1,000,000,000, so the later conversion can neither throw nor overflow.
// Empty text needs its own test, as the search finds no wrong character in it.
bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

bool account_from(const struct passwd* entry, Account& account) {
    if (entry == nullptr) return false;
    account.user = static_cast<unsigned>(entry->pw_uid);
    account.group = static_cast<unsigned>(entry->pw_gid);
    account.name = entry->pw_name;
    return true;
}

#if defined(__linux__)
// The two rights a superuser's run keeps once it is another user's.
constexpr unsigned kept_rights = (1u << CAP_CHOWN) | (1u << CAP_LEASE);

// Sets the process's rights, in effect and permitted alike, to `rights` (the first 32); none
// can be passed on. 0 or the host's errno value.
int set_rights(unsigned rights) {
    // This version of the call takes two blocks of 32 rights. The second stays zero, which clears
    // the rights from 32 up; the 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = rights;
    data[0].permitted = rights;
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

// Before the user ids change: the rights in the permitted set survive the change, and none but
// the kept ones can ever come back.
void prepare_to_keep_rights() {
    ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    // Only bits below 32 can be kept, and that test comes first because shifting a 32-bit value by
    // 32 or more is undefined. CAP_CHOWN is 0 and CAP_LEASE is 28, so those two are skipped.
    for (int right = 0; right < 64; ++right) {
        if ((right < 32 && ((kept_rights >> right) & 1u) != 0)) continue;
        ::prctl(PR_CAPBSET_DROP, right, 0, 0, 0);  // EINVAL past the host's last right
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

// After the change: only the kept rights, in effect; where that cannot be had, none at all.
int keep_only_the_kept_rights() {
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // The change of user empties the set in effect even when the permitted rights survive, so they
    // must be raised again here.
    if (set_rights(kept_rights) == 0) return 0;
    return set_rights(0) == 0 ? 0 : EPERM;
}
#endif

}  // namespace

// Rests on the real user id read at startup, so it stays true after become_user.
bool started_as_superuser() {
    return superuser_at_start;
}

// A name goes before a number: an account named "1000" is found before user id 1000 is tried.
bool find_account(const std::string& name_or_id, Account& account) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name_or_id.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        account_from(found, account)) {
        return true;
    }
    if (!all_digits(name_or_id)) return false;
    const auto user = static_cast<unsigned>(std::stoul(name_or_id));
    if (account_of(user, account)) return true;
    // A number without an account still succeeds, and the empty name is how callers tell.
    account = Account{user, 0, {}};
    return true;
}

bool account_of(unsigned user, Account& account) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    return ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) ==
               0 &&
           account_from(found, account);
}

bool find_group(const std::string& name_or_id, unsigned& group) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(name_or_id.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        group = static_cast<unsigned>(found->gr_gid);
        return true;
    }
    if (!all_digits(name_or_id)) return false;
    group = static_cast<unsigned>(std::stoul(name_or_id));
    return true;
}

// Joins the two ways to belong to a group: as an account's primary group, and by name in the
// group's own list.
std::vector<unsigned> group_members(unsigned group) {
    std::vector<unsigned> members;
    ::setpwent();
    // The walk's position is shared by the whole process, so no other thread may walk the accounts
    // meanwhile.
    while (const struct passwd* entry = ::getpwent()) {
        if (static_cast<unsigned>(entry->pw_gid) == group) {
            members.push_back(static_cast<unsigned>(entry->pw_uid));
        }
    }
    ::endpwent();
    std::vector<char> buffer(65536);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) ==
            0 &&
        found != nullptr) {
        for (char** name = found->gr_mem; name != nullptr && *name != nullptr; ++name) {
            Account account;
            // find_account takes bare numbers too, so a listed member without an account is
            // dropped by its empty name.
            if (find_account(*name, account) && !account.name.empty()) {
                members.push_back(account.user);
            }
        }
    }
    // An account can be found both ways; sorting puts equal ids side by side for unique.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    return members;
}

std::vector<unsigned> account_groups(const Account& account) {
    std::vector<unsigned> groups{account.group};
    if (account.name.empty()) return groups;
    int count = 64;
    std::vector<gid_t> found(static_cast<std::size_t>(count));
    // count goes in as the room and comes out as the number of groups. With 100 groups the first
    // call fails and leaves 100, and the second has room; if that fails too, only the primary
    // group is returned.
    if (::getgrouplist(account.name.c_str(), static_cast<gid_t>(account.group), found.data(),
                       &count) < 0) {
        found.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(account.name.c_str(), static_cast<gid_t>(account.group), found.data(),
                           &count) < 0) {
            return groups;
        }
    }
    for (int i = 0; i < count; ++i) {
        const auto group = static_cast<unsigned>(found[static_cast<std::size_t>(i)]);
        if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
    return groups;
}

bool process_in_group(unsigned group) {
    // Asked separately, because POSIX leaves open whether getgroups includes the effective group.
    if (static_cast<unsigned>(::getegid()) == group) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (static_cast<unsigned>(groups[static_cast<std::size_t>(i)]) == group) return true;
    }
    return false;
}

// An error leaves the steps before it done, so a caller must not assume that the old identity is
// intact.
int become_user(const Identity& identity) {
    const auto uid = static_cast<uid_t>(identity.user);
    const auto gid = static_cast<gid_t>(identity.group);
    // The groups first, while the rights to set them are still there.
    if (identity.with_account_groups) {
        Account account;
        // The account's groups are looked up by name, so a user id without an account is refused
        // here.
        if (!account_of(identity.user, account)) return ENOENT;
        if (::initgroups(account.name.c_str(), gid) != 0) return errno;
    } else if (::setgroups(0, nullptr) != 0) {
        return errno;
    }
#if defined(__linux__)
    // Noted before the ids change, since the effective id is no longer 0 afterwards.
    const bool keeps_rights = ::geteuid() == 0;
    if (keeps_rights) prepare_to_keep_rights();
#endif
    // The group id goes before the user id, because setuid takes away the right to change groups.
    if (::setgid(gid) != 0) return errno;
    if (::setuid(uid) != 0) return errno;
#if defined(__linux__)
    if (keeps_rights) {
        if (const int error = keep_only_the_kept_rights(); error != 0) return error;
    }
#endif
    // Real, effective and saved ids are all the user's now: the way back is closed.
    if (::setuid(0) == 0 || ::geteuid() != uid || ::getegid() != gid) return EPERM;
    return 0;
}

bool may_hand_files_over() {
    if (::geteuid() == 0) return true;
#if defined(__linux__)
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_CHOWN lies below 32, so the first block holds it.
    return (data[0].effective & (1u << CAP_CHOWN)) != 0;
#else
    return false;
#endif
}

int change_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0 ? 0 : errno;
}

int usable_processors() {
#if defined(__linux__)
    // A run started under taskset or a cgroup's cpuset sees only the processors it may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The call can fail where the host has more processors than the set has room for; the count
    // below then serves.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    // The library may answer 0 for unknown, so the result is at least 1.
    return count == 0 ? 1 : static_cast<int>(count);
}

}  // namespace quendril
