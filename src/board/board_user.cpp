/*
 * Decides which user a run started as root acts as on a board, judged by who besides root can
 * change the directories and files it depends on. Each look gathers parts (a path, its status, its
 * role), rule_identity merges their changers into one ruling, and carry_out switches the process
 * when the ruling names a user. The main directory is looked at first, at step 13; its parts and
 * its named flag stay in the run state's BoardLook, and the data directory's look, reported under
 * step 23, builds on them. A refusal becomes the run's failure, with the file and the reason.
 */
#include "board/board_user.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "board/board_files.hpp"
#include "errors/run_error.hpp"
#include "files/host_errors.hpp"
#include "frame/process.hpp"
#include "frame/run_log.hpp"
#include "platform/host_paths.hpp"
#include "text/text.hpp"

namespace quendril {

namespace {

// Permission bits in the POSIX octal layout. A directory of mode 01777 has all three set, one of
// mode 0775 group_write alone.
constexpr unsigned group_write = 0020;
constexpr unsigned others_write = 0002;
constexpr unsigned sticky = 01000;

// Starts with a semicolon because refused() puts it straight after the reason.
const char* const how_to_name =
    "; name whom a run acts as with --user USER[:GROUP] or QUENDRIL_USER";

std::string host_words(int error) {
    return std::generic_category().message(error);
}

// Gives "staff (50)" for a group with a name and "50" for one without.
std::string group_words(unsigned group) {
    const std::string name = group_name(group);
    return name.empty() ? std::to_string(group) : name + " (" + std::to_string(group) + ")";
}

// Who besides root can change one part, and how, in words for a refusal.
struct Changers {
    // Keyed by user id, so a user who can change several parts counts once.
    std::map<unsigned, std::string> users;  // each user, with how that user can
    std::string everyone;                   // how every user can, "" when not
    std::string not_roots;                  // why the part is not root's alone, "" when it is
};

// Root is left out, since the question is who else can change the board. emplace keeps the first
// reason found for a user, so an owner who is also a member of the writing group is still
// described as the owner.
void add_user(Changers& c, unsigned user, const std::string& how) {
    if (user != 0) c.users.emplace(user, how);
}

// A group without members adds nobody here; changers_of has by then noted the part as not root's
// alone, which is what lets rule_identity refuse such a board.
void add_group(Changers& c, unsigned group, const std::string& path) {
    for (const unsigned member : group_members(group)) {
        add_user(c, member, "a member of group " + group_words(group) + ", which may write " + path);
    }
}

// The changers of one part. A Way directory with the sticky bit keeps the entry taken from it
// from all but that entry's owner and the directory's.
void changers_of(const BoardPart& part, Changers& c) {
    // Expects a fresh Changers for each part: not_roots takes the first reason that applies, in
    // the order owner, hard links, write permission, and the later tests look at whether it is
    // still empty.
    const FileStatus& st = part.status;
    const std::string& path = part.path;
    if (st.owner != 0) c.not_roots = path + " belongs to " + user_words(st.owner);
    add_user(c, st.owner, "the owner of " + path);
    if (st.kind == FileKind::SymbolicLink) return;  // what it leads to is a part of its own
    // Further names mark the file as not root's alone but add no user, as the link count does not
    // tell who has them. A root-owned file with two names and no other changer therefore ends in a
    // refusal, not in a user to act as.
    if (st.kind == FileKind::Regular && st.links > 1 && c.not_roots.empty()) {
        c.not_roots = path + " has " + std::to_string(st.links) + " names (hard links)";
    }
    // With /tmp at mode 1777 on the way to /tmp/board, what counts is the owner of /tmp and the
    // owner of board, not every user. A part with the Board role gets no such exemption, because
    // new names can still be added in it and the run looks names up there.
    const bool kept_by_sticky = part.role == PartRole::Way && (st.mode & sticky) != 0 && part.next;
    if (kept_by_sticky) {
        add_user(c, part.next->owner, "the owner of an entry of " + path);
        return;
    }
    // A part open to both group and others is described by the wider of the two, "every user".
    if ((st.mode & (group_write | others_write)) != 0 && c.not_roots.empty()) {
        c.not_roots = path + " is writable by " +
                      ((st.mode & others_write) != 0 ? std::string("every user")
                                                     : "group " + group_words(st.group));
    }
    if ((st.mode & group_write) != 0) add_group(c, st.group, path);
    if ((st.mode & others_write) != 0 && c.everyone.empty()) {
        c.everyone = path + " is writable by every user" +
                     ((st.mode & sticky) != 0 ? " (the sticky bit keeps nobody from adding names)"
                                              : "");
    }
}

// The operator's way out, naming a user, is added to the reason here, so callers pass the bare
// reason.
IdentityRuling refused(const std::string& file, const std::string& reason) {
    IdentityRuling ruling;
    ruling.kind = IdentityRuling::Kind::Refused;
    ruling.file = file;
    ruling.reason = reason + how_to_name;
    return ruling;
}

// The ruling among the changers of some parts: one user, or a refusal.
IdentityRuling one_user_of(const Changers& c, const std::vector<BoardPart>& parts,
                           std::optional<unsigned> acting_as, const std::string& first_path,
                           const std::string& second_user_path) {
    // Needs acting_as or at least one user in c unless everyone is set; rule_identity sees to
    // that, and others.begin() below relies on it.
    if (!c.everyone.empty()) return refused(first_path, c.everyone);
    std::map<unsigned, std::string> others = c.users;
    if (acting_as) others.erase(*acting_as);
    // A run that already acts as a user tolerates no other changer, while one still free to choose
    // tolerates exactly one. With changers 1000 and 1001 both cases refuse; with 1000 alone, a run
    // acting as 1000 or still undecided goes on as 1000.
    if (acting_as ? !others.empty() : others.size() > 1) {
        std::string who;
        for (const auto& [user, how] : c.users) {
            who += (who.empty() ? "" : "; ") + user_words(user) + ", " + how;
        }
        return refused(second_user_path, "more than one user can change the board: " + who);
    }
    IdentityRuling ruling;
    ruling.kind = IdentityRuling::Kind::User;
    const unsigned user = acting_as ? *acting_as : others.begin()->first;
    ruling.identity.user = user;
    ruling.why = c.users.count(user) != 0 ? c.users.at(user) : "the user the run acts as";
    Account account;
    if (account_of(user, account)) {
        // Checked before the account's groups are adopted: membership of group 0 would leave the
        // run with rights of root's group after it gave up root.
        const std::vector<unsigned> groups = account_groups(account);
        if (std::find(groups.begin(), groups.end(), 0u) != groups.end()) {
            return refused(first_path, "the account of " + user_words(user) +
                                           " is of root's group, which a run never takes");
        }
        ruling.identity.group = account.group;
        ruling.identity.with_account_groups = true;
        return ruling;
    }
    // A user id without an account: the group of the first part of its own.
    const auto own = std::find_if(parts.begin(), parts.end(), [user](const BoardPart& part) {
        // A link is passed over, so the group is taken from a file or directory the user owns.
        return part.status.owner == user && part.status.kind != FileKind::SymbolicLink;
    });
    if (own == parts.end() || own->status.group == 0) {
        return refused(own == parts.end() ? first_path : own->path,
                       "the user id " + std::to_string(user) +
                           " has no account, and its directory's group is root's, which a run "
                           "never takes");
    }
    ruling.identity.group = own->status.group;
    return ruling;
}

// The name of the entry a run would take for name in a directory: itself, else the first in
// name order that is the same but for a..z case.
std::optional<std::string> entry_named(const Directory& directory, const std::string& name) {
    // The exact name wins without listing the directory. Otherwise "SYSPATHS.CFG" can match
    // "syspaths.cfg"; sorting makes the choice the same whatever order the host lists names in, so
    // with "SysPaths.cfg" there too, that one is taken, capitals sorting first.
    FileStatus status;
    if (directory.status(name, status) == 0) return name;
    std::vector<std::string> names;
    if (directory.list(names) != 0) return std::nullopt;
    std::sort(names.begin(), names.end());
    for (const std::string& candidate : names) {
        if (candidate.size() != name.size()) continue;
        if (std::equal(candidate.begin(), candidate.end(), name.begin(),
                       [](char a, char b) { return capital_of(a) == capital_of(b); })) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The entry for name, and for a link, the directory and the file it leads to.
void add_entry(BoardLook& look, const Directory& directory, const std::string& directory_path,
               const std::string& name, PartRole role) {
    // A missing entry adds no part and is no error. For a link up to three parts are added: the
    // link, the directory its target is in, and the target, since a change to any of them changes
    // what the run reads.
    const std::optional<std::string> found = entry_named(directory, name);
    if (!found) return;
    BoardPart part{join_path(directory_path, *found), {}, role, std::nullopt};
    if (directory.status(*found, part.status) != 0) return;
    look.parts.push_back(part);
    if (part.status.kind != FileKind::SymbolicLink) return;
    Location at;
    if (directory.file_system().locate(part.path, true, at) != 0) return;
    // The Board role makes a target directory that every user can write count against the board
    // even with the sticky bit set.
    BoardPart holder{parent_of(at.path), {}, PartRole::Board, std::nullopt};
    if (at.directory.status(this_directory, holder.status) == 0) look.parts.push_back(holder);
    BoardPart target{at.path, {}, role, std::nullopt};
    if (at.directory.status(at.name, target.status) == 0) look.parts.push_back(target);
}

// The ruling carried out: the identity taken where it says so.
IdentityRuling carry_out(IdentityRuling ruling) {
    // Without the right to switch, the ruling is handed back unchanged; this is the case when a
    // run already acting as a user looks at the data directory.
    if (ruling.kind != IdentityRuling::Kind::User || !may_become_another_user()) return ruling;
    if (const int error = become_user(ruling.identity); error != 0) {
        // The failed ruling replaces the one that named a user, so a caller that tests for Refused
        // cannot go on under the old identity.
        IdentityRuling failed;
        failed.kind = IdentityRuling::Kind::Refused;
        failed.reason = "the identity of " + user_words(ruling.identity.user) +
                        " cannot be taken: " + host_words(error);
        return failed;
    }
    return ruling;
}

}  // namespace

std::string user_words(unsigned user) {
    const std::string name = user_name(user);
    return name.empty() ? std::to_string(user) : name + " (" + std::to_string(user) + ")";
}

// Merges all parts before ruling, because two parts may each have a single changer and still have
// different ones. If the first belongs to 1000 and the second to 1001, the board has two and the
// second part's path is reported.
IdentityRuling rule_identity(const std::vector<BoardPart>& parts,
                             std::optional<unsigned> acting_as) {
    Changers board;
    std::string file, why;  // the first part that is not root's alone, and why
    std::string second;     // the first part at which another user could change the board too
    for (const BoardPart& part : parts) {
        Changers own;
        changers_of(part, own);
        // insert leaves users already present alone, so the reason shown is from the first part at
        // which a user turned up.
        board.users.insert(own.users.begin(), own.users.end());
        if (board.everyone.empty()) board.everyone = own.everyone;
        if (why.empty() && !own.not_roots.empty()) {
            file = part.path;
            why = own.not_roots;
        }
        // The user the run acts as is not counted as another, but is subtracted only when present;
        // otherwise the count would be one short.
        const std::size_t others =
            board.users.size() - (acting_as && board.users.count(*acting_as) != 0 ? 1 : 0);
        if (second.empty() && (acting_as ? others > 0 : others > 1)) second = part.path;
    }
    // Nothing but root can change any part, so the default ruling is returned and carry_out leaves
    // the process as it is.
    if (!acting_as && why.empty()) return IdentityRuling{};
    if (acting_as || !board.users.empty() || !board.everyone.empty()) {
        return one_user_of(board, parts, acting_as, file, second);
    }
    // Not root's alone, and no user to act as: a directory of a group without members.
    return refused(file, why + ": a run as root acts as root only on a board that nobody but "
                               "root can change, and no one user can change this one");
}

// Takes USER or USER:GROUP. On false, why holds the reason and identity may be partly filled, so
// it must not be used.
bool named_identity(const std::string& text, Identity& identity, std::string& why) {
    const std::size_t colon = text.find(':');
    const std::string user_part = text.substr(0, colon);
    Account account;
    if (user_part.empty() || !find_account(user_part, account)) {
        why = "'" + user_part + "' names no user";
        return false;
    }
    identity.user = account.user;
    // An account keeps its own groups even when another main group is named after the colon. A
    // bare user id has none to take, which is why it needs the group spelled out.
    identity.with_account_groups = !account.name.empty();
    identity.group = account.group;
    if (colon != std::string::npos) {
        if (!find_group(text.substr(colon + 1), identity.group)) {
            why = "'" + text.substr(colon + 1) + "' names no group";
            return false;
        }
    } else if (account.name.empty()) {
        why = "the user id " + user_part + " has no account: name its group too (" + user_part +
              ":GROUP)";
        return false;
    }
    if (identity.user == 0 || identity.group == 0) {
        why = "a run acts as root only on a board that nobody but root can change, and then "
              "without being asked; name another user and group";
        return false;
    }
    // A process that cannot switch may still name what it already is: its effective user, with a
    // group it is in.
    if (!may_become_another_user() &&
        (identity.user != effective_user() || !process_in_group(identity.group))) {
        why = "only root can act as another user";
        return false;
    }
    return true;
}

// Starts the look afresh, dropping parts of an earlier one. The directory is pinned before
// carry_out on both paths that reach it, so it is opened with the rights the run started with.
IdentityRuling look_at_main_directory(ChannelRegistry& files, const std::string& board_path,
                                      const std::string& named_user, BoardLook& look) {
    look.parts.clear();
    look.named = false;
    if (!may_become_another_user()) return IdentityRuling{};
    FileSystem& fs = files.file_system();
    const std::string here = files.drives().working_directory;
    Directory main_directory, pinned;
    int error = fs.open_directory(look.main_is_working_directory ? this_directory : here,
                                  main_directory);
    // A second handle on the same directory: pin_directory takes this one over, while
    // main_directory is still needed for the status and the entry lookup below.
    if (error == 0) error = main_directory.open_directory(this_directory, pinned);
    if (error != 0) return refused(here, "the main directory cannot be opened: " + host_words(error));
    // A named user replaces the judging of parts altogether, and look.named tells the data
    // directory's look to skip it too.
    if (!named_user.empty()) {
        look.named = true;
        IdentityRuling ruling;
        std::string why;
        if (!named_identity(named_user, ruling.identity, why)) return refused(here, why);
        ruling.kind = IdentityRuling::Kind::User;
        ruling.why = "named by the operator";
        fs.pin_directory(here, std::move(pinned));
        return carry_out(ruling);
    }
    if (!board_path.empty()) {
        Directory walked;
        std::vector<PassedOn> passed;
        FileStatus walked_status, main_status;
        error = fs.open_directory_passing(board_path, walked, passed);
        if (error == 0) error = walked.status(this_directory, walked_status);
        if (error == 0) error = main_directory.status(this_directory, main_status);
        // The path is walked again to record its steps, so it must end at the directory already
        // opened; otherwise the parts judged would belong to a different directory from the one
        // used.
        if (error != 0 || !same_file(walked_status, main_status)) {
            return refused(board_path, "the board's directory changed while it was looked up");
        }
        // Each step carries the status of the one after it, which the sticky rule needs. The last
        // step gets no Way part of its own: for "/", "/srv", "/srv/board" the parts are "/" and
        // "/srv", and the main directory follows below with the Board role. Writing i + 1 < size
        // also copes with an empty list, where size - 1 would wrap.
        for (std::size_t i = 0; i + 1 < passed.size(); ++i) {
            look.parts.push_back({passed[i].path, passed[i].status, PartRole::Way,
                                  passed[i + 1].status});
        }
    }
    // Every later walk below the main directory starts from it as it is now.
    fs.pin_directory(here, std::move(pinned));
    BoardPart main_part{here, {}, PartRole::Board, std::nullopt};
    if ((error = main_directory.status(this_directory, main_part.status)) != 0) {
        return refused(here, "the main directory cannot be looked at: " + host_words(error));
    }
    look.parts.push_back(main_part);
    add_entry(look, main_directory, here, "SYSPATHS.CFG", PartRole::Board);
    return carry_out(rule_identity(look.parts));
}

// The steps join the main directory's parts and the whole is ruled on again, so a data directory
// of a second user is refused even if each directory alone would pass.
IdentityRuling look_at_data_directory(const std::vector<PassedOn>& passed, BoardLook& look) {
    if (!started_as_superuser() || look.named || !host_keeps_owners) return IdentityRuling{};
    for (const PassedOn& step : passed) {
        look.parts.push_back({step.path, step.status, PartRole::Board, std::nullopt});
    }
    std::optional<unsigned> acting_as;
    // Once root has been given up the choice is fixed. If the main directory was root's alone, the
    // run is still root here and may yet become the data directory's user.
    if (!may_become_another_user()) acting_as = effective_user();
    return carry_out(rule_identity(look.parts, acting_as));
}

// Returns 0 when the owner is root or the user the run acts as, EPERM for a third user, or the
// host's error when the status cannot be read.
int check_data_directory_owner(const Directory& data) {
    FileStatus status;
    if (const int error = data.status(this_directory, status); error != 0) return error;
    // A directory of a third user's could be made to lead the run's files anywhere that user
    // likes, with the rights of the run.
    return status.owner != effective_user() && status.owner != 0 ? EPERM : 0;
}

namespace {

// A refusal as the run shows it: the error line, the file and the reason in the run log.
void take_refusal(RunState& s, int step, const IdentityRuling& ruling) {
    take_failure(s, step,
                 FirstFailure{err::path_file_access_error, 0, ruling.file, Operation::None,
                              ruling.reason});
}

}  // namespace

// On false the run has been ended at step 13 and the caller must not go on; on true any switch of
// user has already happened.
bool take_main_directory_owner(Steps& steps) {
    RunState& s = steps.state();
    if (!may_become_another_user() || s.channels == nullptr) return true;
    // The operator's file, opened with the rights the run started with.
    hold_run_log(s);
    if (!s.board_look) s.board_look = std::make_shared<BoardLook>();
    const IdentityRuling ruling =
        look_at_main_directory(*s.channels, s.board_path, s.named_user, *s.board_look);
    if (ruling.kind != IdentityRuling::Kind::Refused) return true;
    take_refusal(s, 13, ruling);
    steps.step(13, [&] { set_colour(s.console, 7, 0); });
    s.figures.end = RunEnd::BoardRefused;
    end_run(s, 13);
    return false;
}

// Unlike the main directory's check, this records the failure but does not end the run; take_board
// does that when it gets false.
bool take_data_directory_owner(Steps& steps, const Directory& data, const std::string& path,
                               const std::vector<PassedOn>& passed) {
    RunState& s = steps.state();
    // Creates an empty look if the main directory's step made none, as for a run not started as
    // root.
    if (!s.board_look) s.board_look = std::make_shared<BoardLook>();
    const IdentityRuling ruling = look_at_data_directory(passed, *s.board_look);
    if (ruling.kind == IdentityRuling::Kind::Refused) {
        take_refusal(s, 23, ruling);
        return false;
    }
    if (const int error = check_data_directory_owner(data); error != 0) {
        FileStatus status;
        // When the owner can be told, the host error is passed as 0 and the sentence about the
        // owner stands in its place; otherwise the error number is passed on without words.
        const bool known = error == EPERM && data.status(this_directory, status) == 0;
        // The program's own finding, in words where the owner can be told.
        take_failure(s, 23,
                     FirstFailure{program_error(error, FileAction::OpenAppend), known ? 0 : error,
                                  path, Operation::Open,
                                  known ? "it belongs to " + user_words(status.owner) +
                                              ", neither " + user_words(effective_user()) +
                                              ", whom the run acts as, nor root"
                                        : std::string()});
        return false;
    }
    return true;
}

}  // namespace quendril
