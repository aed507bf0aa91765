#pragma once
// The process: its environment variables, its working directory, and who it is.

#include <string>
#include <vector>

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

// Whether the process was started by the superuser, also once it has taken another identity.
bool started_as_superuser();

// A user as the host's user database knows it, or a bare user id without an account.
struct Account {
    unsigned user = 0;
    unsigned group = 0;  // the account's own group; for a bare id, 0
    std::string name;    // empty for a bare id
};

// The account a user name or a user id names; a number without an account gives that bare
// id. False when neither names a user.
bool find_account(const std::string& name_or_id, Account& account);

// The account of a user id; false when it has none.
bool account_of(unsigned user, Account& account);

// The group a group name or a group id names; false when neither does.
bool find_group(const std::string& name_or_id, unsigned& group);

// The users of a group: those whose own group it is and those its entry lists, ascending.
std::vector<unsigned> group_members(unsigned group);

// The groups of an account: its own group first, then its supplementary groups.
std::vector<unsigned> account_groups(const Account& account);

// Whether the process's own or supplementary groups hold group.
bool process_in_group(unsigned group);

// Whom a run acts as: a user, its group, and whether the account's supplementary groups come
// with it (else the group alone).
struct Identity {
    unsigned user = 0;
    unsigned group = 0;
    bool with_account_groups = false;
};

// Takes the identity for good: the process cannot take back its former rights. A process of
// the superuser's keeps exactly two rights, for the rest of its life: to give the files it
// makes to another owner and group (CAP_CHOWN) and to take leases of files it does not own
// (CAP_LEASE), where the host has them. 0 or the host's errno value.
int become_user(const Identity& identity);

// Whether the process may give a file to any owner and group (the superuser, or a process that
// kept that right when it took another identity).
bool may_hand_files_over();

// Makes path the process's working directory, as a shell's cd does. 0 or the host's errno value.
int change_directory(const std::string& path);

// How many processors this process may run on now (those its affinity allows, where the host
// has one); at least 1.
int usable_processors();

}  // namespace quendril
