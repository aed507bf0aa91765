#pragma once
// Whose rights a run uses: never more than whoever can change the board. A run as root stays
// root only on a board that nobody but root can change; elsewhere it takes the identity of the
// one user who can, and where several can, it does not guess: it refuses, says which file and
// why, and the operator names whom it acts as (--user, QUENDRIL_USER). The rule is decided in
// one place (rule_identity) for the run, the dry run and the setup check alike.

#include <optional>
#include <string>
#include <vector>

#include "files/channels.hpp"
#include "frame/steps.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// What a part of the board is to the rule.
enum class PartRole {
    Board,  // the main directory, SYSPATHS.CFG, a directory of the data path, the data directory
    Way,    // a directory on the way to the main directory that --board names
};

// One part of the board as the host has it now.
struct BoardPart {
    std::string path;
    FileStatus status;
    PartRole role = PartRole::Board;
    // For a Way directory: the entry taken from it on the way, which its sticky bit may keep.
    std::optional<FileStatus> next;
};

// What the rule says a run as root does.
struct IdentityRuling {
    enum class Kind { Root, User, Refused };
    Kind kind = Kind::Root;
    Identity identity;   // User: whom it acts as
    std::string why;     // User: why that user ("the owner of /srv/bbs/DATA")
    std::string file;    // Refused: the file that makes the board unsafe
    std::string reason;  // Refused: what makes it unsafe, and how to name the user instead
};

// The rule, for a run that is root (acting_as empty) or that has already taken the identity
// of acting_as: root only where every part is root's and writable by nobody else (no group
// or other write bit, a sticky bit or not, and one name for SYSPATHS.CFG); else the one user
// who can change a part; refused where more than one can, where every user can, or where no
// one user can be told. A user of an account takes its group and supplementary groups, a user
// id without one the group of its directory; never group 0. (The logs in a data directory that
// only root can change may be others' own: they can change a log's bytes, never where the
// run's writes go, and the run writes no file of more than one name.)
IdentityRuling rule_identity(const std::vector<BoardPart>& parts,
                             std::optional<unsigned> acting_as = std::nullopt);

// What a run has seen of its board's parts so far, for the next look.
struct BoardLook {
    std::vector<BoardPart> parts;
    bool named = false;  // the operator named the identity: no rule is applied
    // The main directory is the process's working directory (a process started in it, or made
    // to by --board), rather than a directory a caller's drive table names alone.
    bool main_is_working_directory = false;
};

// The identity QUENDRIL_USER or --user names ("USER", "USER:GROUP", ids or names): the user's
// account with its groups, or the group named with the account's supplementary groups; a user
// id without an account needs its group. False, with why, for a user or group that does not
// exist, for root's user or group, and for another user than the process's own where it cannot
// become another.
bool named_identity(const std::string& text, Identity& identity, std::string& why);

// The first look, before SYSPATHS.CFG is read: the main directory (the working directory) is
// opened once and every later walk below it starts there; the directories on the way to it
// when --board named it (board_path, absolute), the main directory and SYSPATHS.CFG go into the
// look, and the rule is applied and carried out (the process takes the identity for good). A
// named identity (named_user, checked by named_identity) is taken instead. Refused, with the
// reason, when the identity cannot be taken.
IdentityRuling look_at_main_directory(ChannelRegistry& files, const std::string& board_path,
                                      const std::string& named_user, BoardLook& look);

// The second look, once the data directory is open, by a walk that passed `passed`: the directories the data path passes through and the data
// directory join the look, and the rule is applied again and carried out. Nothing for a run
// not started by root, or one whose identity was named.
IdentityRuling look_at_data_directory(const std::vector<PassedOn>& passed, BoardLook& look);

// The owner rule for the data directory: 0 when it is the run's user's own or root's; EPERM
// for any other (that user could make it lead the run's files anywhere), or the host's errno
// value when its owner cannot be told.
int check_data_directory_owner(const Directory& data);

// "q34own (1001)", or the number alone for an id without an account.
std::string user_words(unsigned user);

// Before SYSPATHS.CFG is read: the run log is opened, then the first look. A refusal gives an
// error line (the reason in the run log) and the end that "Nothing to do!" has, at step 13;
// false says the run has ended.
bool take_main_directory_owner(Steps& steps);

// Once the data directory is open, before anything in it is: the second look, then the owner
// rule; a refusal gives an error line (the reason in the run log). False says the data
// directory may not be used.
bool take_data_directory_owner(Steps& steps, const Directory& data, const std::string& path,
                               const std::vector<PassedOn>& passed);

}  // namespace quendril
