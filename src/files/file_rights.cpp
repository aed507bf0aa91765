/*
 * Judges from a file's owner, group, mode and link count whether a run may write it or put a new
 * file in its place. The rule for replacing is writers_kept, used twice: refuse_lost_writers asks
 * it about the owner and group a new file is expected to get, and hand_over asks it again about
 * those the file really got. Where host_keeps_owners is false, both refusals return at once and
 * writers_kept holds.
 */
#include "files/file_rights.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "errors/run_error.hpp"
#include "platform/environment.hpp"

namespace quendril {

namespace {

constexpr unsigned owner_write = 0200;
constexpr unsigned group_write = 0020;
constexpr unsigned others_write = 0002;

// A user without an account counts as outside the group, which leads to a refusal rather than to a
// lost right.
bool user_in_group(unsigned user, unsigned group) {
    Account account;
    if (!account_of(user, account)) return false;
    const std::vector<unsigned> groups = account_groups(account);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// "bbsnode (1002)", or the number alone for an id without an account.
std::string named_user(unsigned user) {
    const std::string name = user_name(user);
    return name.empty() ? std::to_string(user) : name + " (" + std::to_string(user) + ")";
}

std::string named_group(unsigned group) {
    const std::string name = group_name(group);
    return name.empty() ? std::to_string(group) : name + " (" + std::to_string(group) + ")";
}

}  // namespace

void refuse_shared_file(const FileStatus& status, const std::string& path) {
    if (!host_keeps_owners || !started_as_superuser() || status.links <= 1) return;
    raise_error(err::path_file_access_error, 0, path, Operation::Look,
                "it has " + std::to_string(status.links) +
                    " names (hard links): a run started by root writes no file that another "
                    "name may share");
}

// Take old as mode 0664, user 1002, group 50, and a new file of user 0 in group 50: it passes only
// if 1002 belongs to group 50. With mode 0644 it fails, since 1002 wrote through the owner bit
// alone.
bool writers_kept(const FileStatus& old, unsigned owner, unsigned group) {
    if (!host_keeps_owners || (old.mode & others_write) != 0) return true;
    if (owner != old.owner && (old.mode & owner_write) != 0) {
        const bool through_group =
            (old.mode & group_write) != 0 && group == old.group && user_in_group(old.owner, group);
        if (!through_group) return false;
    }
    return group == old.group || (old.mode & group_write) == 0;
}

void refuse_lost_writers(const FileStatus& old, const std::string& path) {
    if (!host_keeps_owners) return;
    const bool any_owner = may_hand_files_over();
    const unsigned owner = any_owner ? old.owner : effective_user();
    const bool group_kept = any_owner || process_in_group(old.group);
    // The value ~0u means "some other group": it only has to differ from old's.
    if (writers_kept(old, owner, group_kept ? old.group : ~0u)) return;
    const std::string me = named_user(effective_user());
    // When an owner who could write is replaced, writers_kept fails only on that owner, so this
    // test picks the matching reason.
    const std::string detail =
        owner != old.owner && (old.mode & owner_write) != 0
            ? "its owner " + named_user(old.owner) +
                  " could not write it once replaced: a run as " + me +
                  " cannot give the new file to another user"
            : "the members of group " + named_group(old.group) +
                  " could not write it once replaced: a run as " + me +
                  " cannot give the new file that group";
    raise_error(err::path_file_access_error, 0, path, Operation::Look, detail);
}

int hand_over(const File& file, const FileStatus& old) {
    // The mode goes first, because an ordinary process cannot change it once the file belongs to
    // another user.
    if (const int error = file.change_mode(old.mode); error != 0) return error;
    FileStatus own;
    if (const int error = file.status(own); error != 0) return error;
    if (own.owner == old.owner && own.group == old.group) return 0;
    // The owner and the group where the process may give both; else the group alone.
    if (file.change_owner(old.owner, old.group) != 0) {
        // The result is dropped because the status read next shows what was really given, and
        // writers_kept decides whether that is enough.
        static_cast<void>(file.change_owner(own.owner, old.group));
    }
    if (const int error = file.status(own); error != 0) return error;
    return writers_kept(old, own.owner, own.group) ? 0 : EPERM;
}

}  // namespace quendril
