#pragma once
// The process: its environment variables, its working directory, and who it is.

#include <string>

namespace quendril {

// The value of an environment variable; empty when it is not set.
std::string environment_value(const char* name);

// The user the process acts for, as FileStatus::owner gives owners; 0 is the superuser.
unsigned effective_user();

// Whether the host keeps an owner, a group and permission bits for each file (POSIX hosts);
// where it does not, FileStatus gives every file to the process's own user.
#if defined(_WIN32)
inline constexpr bool host_keeps_owners = false;
#else
inline constexpr bool host_keeps_owners = true;
#endif

// The account name of a user id, or of a group id, as the host's user database has it; empty
// when it has none.
std::string user_name(unsigned user);
std::string group_name(unsigned group);

// This process as "pid@host": what a lock file says about the one holding it.
std::string process_tag();

// Whether the process may take another user's identity (the superuser on a POSIX host).
bool may_become_another_user();

// Takes the identity of `user` for good, with the groups of its account (its group and its
// supplementary groups) or, for a user without an account, `group` alone; the process cannot
// take back its former rights afterwards. 0 or the host's errno value.
int become_user(unsigned user, unsigned group);

// Makes path the process's working directory, as a shell's cd does. 0 or the host's errno value.
int change_directory(const std::string& path);

// How many processors this process may run on now (those its affinity allows, where the host
// has one); at least 1.
int usable_processors();

}  // namespace quendril
