// Runs of the built program as root on boards laid out by accounts that the tests make
// themselves (a board owner with a supplementary group, a node account, a hostile user): as
// whom the run acts, what it refuses and why, that nothing of root's is ever touched, and that
// the honest layouts do their work and leave every node able to write its log.

#if !defined(_WIN32)

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>

#if defined(QUENDRIL_SYSCALL_RECORDER)
#include "crash_states/syscall_trace.hpp"
#endif
#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

// Runs a command of the host's account tools; they take a lock of the account files, which
// another process may hold for a moment.
bool account_command(const std::string& command) {
    // Makes up to 100 attempts with 50 ms between them, so a command that keeps meeting the lock
    // costs about five seconds before the result is false.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The redirection hides what the tools print, including the errors of attempts that are
        // about to be repeated. std::system gives a wait status, so the exit code has to be taken
        // out with WEXITSTATUS.
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        // Exit codes 1 and 10 count as the passing, locked case and are tried again. Any other
        // failure ends the loop at once: a command that exits with 9 returns false on its first
        // attempt. A status of -1 or a death by a signal is also tried again.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 10 &&
            WEXITSTATUS(status) != 1) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Gives ~0u when the name is not found. lchown reads that value as "leave this id as it is", so
// give() with a missing account would succeed and change nothing; the tests therefore assert
// made() before they use any id. The number is copied out because getpwnam reuses its storage on
// later calls.
unsigned uid_of(const std::string& name) {
    const struct passwd* entry = ::getpwnam(name.c_str());
    return entry == nullptr ? ~0u : static_cast<unsigned>(entry->pw_uid);
}

// The counterpart of uid_of for groups, with the same ~0u for a name that is not found.
unsigned gid_of(const std::string& name) {
    const struct group* entry = ::getgrnam(name.c_str());
    return entry == nullptr ? ~0u : static_cast<unsigned>(entry->gr_gid);
}

// Accounts of the tests' own, made as the object is and removed with it: `prefix` followed by
// "own" (the board's owner, also in group <prefix>grp), "node" (a node's account, also in
// that group) and "evil" (a user with nothing to do with the board).
class Accounts {
  public:
    // Starts with remove(), because a test process that was killed never ran its destructor and
    // may have left accounts of this prefix, on which groupadd and useradd would fail.
    explicit Accounts(std::string prefix) : prefix_(std::move(prefix)) {
        remove();
        // The shared group comes first because -G needs it to exist. -U gives each user a group of
        // its own name, which is why gid_of(own()) works with a user's name. The chain stops at
        // the first failure and leaves made_ false; the object still exists then, so its
        // destructor removes whatever was made.
        made_ = account_command("groupadd " + group()) &&
                account_command("useradd -M -U -G " + group() + " -s /usr/sbin/nologin " + own()) &&
                account_command("useradd -M -U -G " + group() + " -s /usr/sbin/nologin " +
                                node()) &&
                account_command("useradd -M -U -s /usr/sbin/nologin " + evil());
    }
    ~Accounts() { remove(); }
    // A copy's destructor would delete the accounts while the first object still uses them.
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    bool made() const { return made_; }
    std::string own() const { return prefix_ + "own"; }
    std::string node() const { return prefix_ + "node"; }
    std::string evil() const { return prefix_ + "evil"; }
    std::string group() const { return prefix_ + "grp"; }

  private:
    // Works from any half-made state, since each name is looked up before it is deleted. A user
    // goes before the group of its name, because groupdel refuses a group that is still some
    // user's primary one. That group is looked up after userdel, which on many hosts has removed
    // it already. Failures are ignored here.
    void remove() const {
        for (const std::string& user : {own(), node(), evil()}) {
            if (uid_of(user) != ~0u) account_command("userdel " + user);
            if (gid_of(user) != ~0u) account_command("groupdel " + user);
        }
        if (gid_of(group()) != ~0u) account_command("groupdel " + group());
    }
    // Each test takes a prefix of its own, so that leftovers of one cannot stand in the way of
    // another.
    std::string prefix_;
    bool made_ = false;
};

// lchown changes a symbolic link itself and not its target. The layouts rely on this: handing a
// link such as LOGS to a user must leave root's VDIR behind it as root's. A failed assertion
// leaves this helper alone; the caller goes on.
void give(const std::string& path, unsigned user, unsigned group) {
    ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

// The iterator does not descend through links to directories, so a link is handed over but nothing
// below its target is. Hard links are different: they share the target's inode, so a layout has to
// add its hard links to root's files after this call. The top is given separately because the
// iterator does not yield it.
void give_tree(const std::string& top, unsigned user, unsigned group) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        give(entry.path().string(), user, group);
    }
    give(top, user, group);
}

// chmod is not subject to the umask, so a layout has exactly these bits whatever umask the tests
// run under. Unlike give(), it follows a symbolic link.
void set_mode(const std::string& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every entry below a directory with its owner, group, mode and bytes.
std::map<std::string, std::string> owned_state(const std::string& dir) {
    // Extends the snapshot of tree_state; the names it returns are appended to dir as they are,
    // with no separator added between them.
    std::map<std::string, std::string> state = tree_state(dir);
    for (auto& [name, value] : state) {
        struct stat st {};
        if (::lstat((dir + name).c_str(), &st) == 0) {
            // Appends owner, group and link count, such as " 0:0 2" for a file of root's that has
            // a second name. The count shows links made or removed elsewhere: replacing a board's
            // log that is a hard link to root's file leaves that file's bytes alone but lowers its
            // count from 2 to 1. lstat describes a link itself.
            value += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_nlink);
        }
    }
    return state;
}

// Root's own files beside the boards: a directory of root's with a caller log only root may
// read and a net-call log of root's; root's other board in a directory only root may enter;
// and root's password-like file.
struct RootsFiles {
    TempDir dir;
    // The snapshot untouched() compares with. It is empty until take_before() runs, and
    // untouched() is false against an empty one.
    std::map<std::string, std::string> before;
    RootsFiles() {
        // Every account may enter here, so what keeps a user from the entries below is their own
        // owner and mode, not a closed door at the top.
        set_mode(dir.path(), 0755);
        dir.make_directory("VDIR");
        set_mode(dir.file("VDIR"), 0755);
        dir.write("VDIR/CALLERS.LST", lines_of({call(99, "ROOT ONLY", "@9:9/9")}));
        dir.write("VDIR/NETCALLS.LST", lines_of({call(98, "ROOTS OWN", "@9:9/8")}));
        set_mode(dir.file("VDIR/CALLERS.LST"), 0600);
        set_mode(dir.file("VDIR/NETCALLS.LST"), 0644);
        dir.write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
        set_mode(dir.file("passwd"), 0644);
        dir.make_directory("S");
        // Closed to everyone but root, so a run that reads or changes the board below can have
        // done so only with root's rights, or after a test has opened the directory.
        set_mode(dir.file("S"), 0700);
        dir.make_directory("S/B");
        dir.make_directory("S/B/DATA");
        // Makes S/B a complete board with a net call waiting and an empty net-call log. A run led
        // astray to it would find work to do, and the moved call would show in the snapshot.
        dir.write("S/B/SYSPATHS.CFG", paths_record("DATA"));
        dir.write("S/B/DATA/CALLERS.LST", lines_of({call(97, "ROOT NET", "@9:9/7")}));
        dir.write("S/B/DATA/NETCALLS.LST", "");
    }
    // Taken once the layout is made: root may have linked a name of a user's to a file here.
    void take_before() { before = owned_state(dir.path()); }
    // Compares names, contents, owners, groups and link counts with the snapshot, so an added
    // file, such as a run log in VDIR, also makes it false.
    bool untouched() const { return owned_state(dir.path()) == before; }
};

// The value of a word of the run log's line ("end", "reason"); "" when it has none.
std::string log_word(const std::string& line, const std::string& word) {
    // The leading space keeps "end" from matching the tail of a longer word, and it also means
    // that the very first word of a line is not found. In "x end=done y" the match is at 1, so the
    // value starts at 1 + 3 + 2 = 6 and reads "done".
    const std::size_t at = line.find(" " + word + "=");
    if (at == std::string::npos) return "";
    std::size_t start = at + word.size() + 2;
    // An unquoted value runs to the next space or newline. Without either, npos minus start is a
    // huge length and substr takes the rest of the line.
    if (line[start] != '"') return line.substr(start, line.find_first_of(" \n", start) - start);
    std::string value;
    // In a quoted value a backslash is dropped and the character after it is taken as it stands,
    // so an escaped quote does not end the value. Nothing is translated: an escaped n would come
    // out as the letter n.
    for (++start; start < line.size() && line[start] != '"'; ++start) {
        if (line[start] == '\\') ++start;
        value += line[start];
    }
    return value;
}

// Appends a line to a file as a process of user's would.
bool appends_as(const std::string& path, unsigned user, unsigned group) {
    // Done in a child because the change of identity cannot be undone; the test process has to
    // stay root. The child leaves through _exit, so it runs no exit handlers and no destructors of
    // the parent's objects, which would remove accounts and directories still in use.
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {static_cast<gid_t>(group)};
        // The order matters: setgroups and setgid need the rights that setuid gives up. The list
        // holds just the given group, so none of root's supplementary groups can be what lets the
        // write through. Exit status 2 means that the identity could not be taken.
        if (::setgroups(1, groups) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        // Without O_CREAT a missing log is a failure and not a new file. The rights are checked
        // here, against the child's new user and group.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string line = call(77, "NODE LATER", "Town") + "\r\n";
        ::_exit(fd >= 0 && ::write(fd, line.data(), line.size()) > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal counts as a failure, and so do the child's exit statuses 1 and 2.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One layout: what is on the disk, and what a run as root must do there.
struct Layout {
    // The three references are to locals of check_row, so a Layout must not outlive that call. The
    // board and root's files are const as objects; the layouts change what is on the disk.
    const Accounts& accounts;
    const ScratchBoard& board;
    const RootsFiles& roots;
    // Given to the run as QUENDRIL_LOG unless the row's environment names another one.
    std::string log;  // the run log, in a directory of root's
    // Passed to both the check and the real run.
    std::vector<std::string> arguments;
    // Added over the defaults of check_row, so a variable set here wins over the default of the
    // same name.
    std::vector<std::pair<std::string, std::string>> environment;
    unsigned user(const std::string& name) const { return uid_of(name); }
    unsigned group(const std::string& name) const { return gid_of(name); }
};

// One row of the table: make() lays out the disk, and the other fields say what check_row expects.
// A null or false field switches an expectation off; it does not demand the opposite. That root's
// files stay untouched is expected of every row.
struct Row {
    const char* name;
    // Runs once, before the check and the real run. An assertion that fails inside it ends the
    // function, not the row.
    std::function<void(Layout&)> make;
    const char* acts_as;  // the account a run acts as ("root" for root); null when it refuses
    const char* refusal;  // words of the refusal's reason; null when it does not refuse
    // False makes no claim: check_row does not then look at whether the call was moved.
    bool works;           // the run moves the board's net call and ends with "Done!"
    // Runs last, so it may change the board, as appends_as does.
    std::function<void(const Layout&)> after;  // what else must hold after the run
};

// The board as its owner has it: every part the owner's.
void owners_board(Layout& l) {
    // The group is the one named after the owner, which has no other member, and not the group
    // shared with the node. Layouts that hand a single part to somebody else must do so after this
    // call, which would otherwise take it back.
    give_tree(l.board.path(), l.user(l.accounts.own()), l.group(l.accounts.own()));
}

// Returns the last line that starts with "user: ", or "" when there is none. From "a\nuser:
// root\nuser: q34own\n" it first takes "user: root" and then replaces it with "user: q34own". A
// match needs a newline before it, so such a line at the very start of the text is not seen.
std::string user_line(const std::string& check) {
    std::string last;
    std::size_t at = 0;
    while ((at = check.find("\nuser: ", at)) != std::string::npos) {
        ++at;
        last = check.substr(at, check.find('\n', at) - at);
    }
    return last;
}

// Lays out one row, then runs the program on it twice, first with --check and then for real.
// Root's files are compared after each of the two runs, so a failure tells which of them touched
// something.
void check_row(const Row& row, const Accounts& accounts) {
    SCOPED_TRACE(row.name);
    RootsFiles roots;
    // The record addressed "@1:1/1" is the one a working run moves to the net-call log; the one
    // from "Town" has to stay in CALLERS.LST.
    const std::string net = call(1, "NET", "@1:1/1");
    const ScratchBoard board(lines_of({net, call(2, "KEPT", "Town")}),
                             lines_of({call(0, "OLD", "@1:1/0")}, true));
    // Lets the accounts enter the board once a run has given up root; the layouts narrow or widen
    // this from here.
    set_mode(board.path(), 0755);
    // Stays root's and closed to other writers, so a run that has taken another identity can write
    // its log here only if it opened it beforehand.
    TempDir logs;
    set_mode(logs.path(), 0755);
    Layout layout{accounts, board, roots, logs.file("runs.log"), {}, {}};
    // Both snapshots come after make(), or the layout's own changes of owners and links would be
    // taken for the run's.
    row.make(layout);
    roots.take_before();
    const auto board_before = owned_state(board.path());

    ProgramOptions options;
    options.arguments = layout.arguments;
    // Put last so that pop_back() below leaves exactly the row's own arguments for the real run.
    options.arguments.push_back("--check");
    // A map, so that a variable named by the row replaces the default and is not passed twice.
    // When a row names another QUENDRIL_LOG, no log is expected in the directory of this function.
    std::map<std::string, std::string> environment = {{"QUENDRIL_BUSY_WAIT", "0"},
                                                      {"QUENDRIL_LOG", layout.log}};
    for (const auto& [name, value] : layout.environment) environment[name] = value;
    options.environment.assign(environment.begin(), environment.end());
    const ProgramRun check = run_program(board.path(), options);
    EXPECT_TRUE(roots.untouched()) << "the check touched root's files";
    if (row.acts_as != nullptr) {
        // rfind(..., 0) == 0 asks whether the line begins with the name, so the program may print
        // more after it, such as a group.
        EXPECT_EQ(user_line(check.output).rfind("user: " + std::string(row.acts_as), 0), 0u)
            << check.output;
    }
    // The check has to announce the same refusal that the real run makes: the row's words in the
    // output, and exit status 3.
    if (row.refusal != nullptr) {
        EXPECT_NE(check.output.find("refuses the board"), std::string::npos) << check.output;
        EXPECT_NE(check.output.find(row.refusal), std::string::npos) << check.output;
        EXPECT_EQ(check.exit_status, 3) << check.output;
    }

    options.arguments.pop_back();
    const ProgramRun run = run_program(board.path(), options);
    EXPECT_TRUE(roots.untouched()) << "the run touched root's files\n" << run.output;
    // A row may send the log elsewhere; an absent file reads as "", and log_word then gives "" for
    // every word.
    const std::string line = logs.exists("runs.log") ? logs.read("runs.log") : "";
    if (row.refusal != nullptr) {
        EXPECT_EQ(log_word(line, "end"), "board-refused") << line << run.output;
        EXPECT_NE(log_word(line, "detail").find(row.refusal), std::string::npos) << line;
        // The snapshot was taken before the check, so this covers both runs. A busy mark left
        // behind would show as an added entry.
        EXPECT_EQ(owned_state(board.path()), board_before) << "a refused run changed the board";
    }
    // Moved means both halves: the record is in the net-call log and gone from the callers' log.
    if (row.works) {
        EXPECT_EQ(log_word(line, "end"), "done") << line << run.output;
        EXPECT_NE(board.netcalls().find(net), std::string::npos) << run.output;
        EXPECT_EQ(board.callers().find(net), std::string::npos);
    }
    if (row.after) row.after(layout);
}

// The attacks a hostile user can make on root's runs, and the honest layouts beside them.
std::vector<Row> layouts() {
    // Several rows expect "q34own" or "q34evil" as literal text, so the table fits only Accounts
    // made with the prefix "q34". Rows whose two middle fields are both null expect no particular
    // user or refusal, just that root's files stay as they were.
    return {
        {"a data directory of root's that a group of two may write, NETCALLS.LST a hard link "
         "to a file of root's",
         [](Layout& l) {
             // The shared group has two members, the owner and the node's account, so with mode
             // 02775 either of them could add or rename names here. That gives the refusal its
             // words.
             const std::string data = l.board.file("DATA");
             give(data, 0, l.group(l.accounts.group()));
             set_mode(data, 02775);
             // The log must go first, because link() fails when the new name already exists.
             std::filesystem::remove(l.board.netcalls_path());
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(), l.board.netcalls_path().c_str()),
                       0);
         },
         nullptr, "more than one user can change the board", false, nullptr},
        {"the same with /NONUMSORT",
         [](Layout& l) {
             const std::string data = l.board.file("DATA");
             give(data, 0, l.group(l.accounts.group()));
             set_mode(data, 02775);
             std::filesystem::remove(l.board.netcalls_path());
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(), l.board.netcalls_path().c_str()),
                       0);
             // The same refusal is expected with this option, so it must not depend on how the
             // logs would be processed.
             l.arguments = {"/NONUMSORT"};
         },
         nullptr, "more than one user can change the board", false, nullptr},
        {"a sticky data directory anyone may write, NETCALLS.LST a hard link to root's",
         [](Layout& l) {
             // The directory stays root's and no group is involved; the write bit for everybody
             // alone must bring the refusal, under a reason of its own.
             set_mode(l.board.file("DATA"), 01777);
             std::filesystem::remove(l.board.netcalls_path());
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(), l.board.netcalls_path().c_str()),
                       0);
         },
         nullptr, "writable by every user (the sticky bit keeps nobody from adding names)", false,
         nullptr},
        {"a data directory of root's that a group may write, the busy mark a hard link to root's",
         [](Layout& l) {
             const std::string data = l.board.file("DATA");
             give(data, 0, l.group(l.accounts.group()));
             set_mode(data, 02775);
             // The board has no busy mark yet, so nothing has to be removed before the link is
             // made.
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(),
                              l.board.file("DATA/QUENDRIL.BSY").c_str()),
                       0);
         },
         nullptr, "more than one user can change the board", false, nullptr},
        {"the hostile user's own board with hard links to root's files as the logs and the mark",
         [](Layout& l) {
             // Comes before the links: a hard link shares root's inode, so giving the tree away
             // afterwards would make root's own files the user's.
             give_tree(l.board.path(), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             std::filesystem::remove(l.board.netcalls_path());
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(), l.board.netcalls_path().c_str()),
                       0);
             // The mark leads to another file of root's than the log does. The run is expected to
             // act as the user, who has no right to write either one.
             ASSERT_EQ(::link(l.roots.dir.file("VDIR/NETCALLS.LST").c_str(),
                              l.board.file("DATA/QUENDRIL.BSY").c_str()),
                       0);
         },
         "q34evil", nullptr, false, nullptr},
        {"QUENDRIL_LOG in the user's board, through a link of the user's to root's directory",
         [](Layout& l) {
             give_tree(l.board.path(), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             l.board.make_symlink(l.roots.dir.file("VDIR"), "LOGS");
             // Hands over the link alone; VDIR stays root's.
             give(l.board.file("LOGS"), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             // Replaces the default log path. If the run opened this one as root, runs.log would
             // appear in VDIR and the comparison of root's files would fail.
             l.environment = {{"QUENDRIL_LOG", l.board.file("LOGS/runs.log")}};
         },
         "q34evil", nullptr, false, nullptr},
        {"QUENDRIL_LOG in the user's board, a hard link to root's file",
         [](Layout& l) {
             give_tree(l.board.path(), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             // Made after the tree is given away, for the same shared inode. A line appended by
             // root through this name would change the passwd file of the snapshot.
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(),
                              l.board.file("QUENDRIL.LOG").c_str()),
                       0);
             l.environment = {{"QUENDRIL_LOG", l.board.file("QUENDRIL.LOG")}};
         },
         "q34evil", nullptr, false, nullptr},
        {"QUENDRIL_LOG through the user's link, on a refused option",
         [](Layout& l) {
             give_tree(l.board.path(), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             l.board.make_symlink(l.roots.dir.file("VDIR"), "LOGS");
             give(l.board.file("LOGS"), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             l.environment = {{"QUENDRIL_LOG", l.board.file("LOGS/runs.log")}};
             // The run ends over its arguments. Neither a user nor a refusal is expected, just
             // that the report of the failed start does not reach VDIR through the link.
             l.arguments = {"--refused-option"};
         },
         nullptr, nullptr, false, nullptr},
        {"QUENDRIL_LOG through the user's link, on a refused --board",
         [](Layout& l) {
             give_tree(l.board.path(), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             l.board.make_symlink(l.roots.dir.file("VDIR"), "LOGS");
             give(l.board.file("LOGS"), l.user(l.accounts.evil()), l.group(l.accounts.evil()));
             l.environment = {{"QUENDRIL_LOG", l.board.file("LOGS/runs.log")}};
             // Names a directory that does not exist, so the run ends before it has a board; the
             // log path still leads through the user's link.
             l.arguments = {"--board", l.board.file("MISSING")};
         },
         nullptr, nullptr, false, nullptr},
        {"a main directory of root's, SYSPATHS.CFG the user's naming root's directory",
         [](Layout& l) {
             // An absolute path to VDIR. The main directory is root's, but whoever owns this one
             // file decides where the board's data is, so the run is expected to act as that user.
             l.board.write("SYSPATHS.CFG", paths_record(l.roots.dir.file("VDIR")));
             give(l.board.file("SYSPATHS.CFG"), l.user(l.accounts.evil()),
                  l.group(l.accounts.evil()));
         },
         "q34evil", nullptr, false, nullptr},
        {"a main directory of root's that the user's group may write, naming root's other board",
         [](Layout& l) {
             const std::string other = l.roots.dir.file("S/B/DATA");
             l.board.write("SYSPATHS.CFG", paths_record(other));
             // Gives the directory alone, so the entries in it stay root's. The group has the user
             // as its one member, and with mode 0775 that member can replace SYSPATHS.CFG; the run
             // is therefore expected to act as the user, for whom S is closed.
             give(l.board.path(), 0, l.group(l.accounts.evil()));
             set_mode(l.board.path(), 0775);
         },
         "q34evil", nullptr, false, nullptr},
        // Honest layouts.
        {"the owner's board", owners_board, "q34own", nullptr, true,
         [](const Layout& l) {
             // The net-call log belongs to the owner after the run, so a run started as root has
             // not left a log of root's behind.
             struct stat st {};
             ASSERT_EQ(::stat(l.board.netcalls_path().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, l.user(l.accounts.own()));
         }},
        {"the owner's board, CALLERS.LST a node's own account's (0644)",
         [](Layout& l) {
             owners_board(l);
             // After owners_board, which would otherwise make the log the owner's again.
             give(l.board.callers_path(), l.user(l.accounts.node()), l.group(l.accounts.node()));
             set_mode(l.board.callers_path(), 0644);
         },
         "q34own", nullptr, true,
         [](const Layout& l) {
             struct stat st {};
             ASSERT_EQ(::stat(l.board.callers_path().c_str(), &st), 0);
             // The run acts as the board's owner, yet the log it rewrote must still be the node's,
             // in user, group and mode.
             EXPECT_EQ(st.st_uid, l.user(l.accounts.node()));
             EXPECT_EQ(st.st_gid, l.group(l.accounts.node()));
             EXPECT_EQ(st.st_mode & 07777, 0644u);
             // Comes after the checks of the file, since it adds a record to it.
             EXPECT_TRUE(appends_as(l.board.callers_path(), l.user(l.accounts.node()),
                                    l.group(l.accounts.node())));
         }},
        {"the owner's board, CALLERS.LST the node's and the group's (0664)",
         [](Layout& l) {
             owners_board(l);
             give(l.board.callers_path(), l.user(l.accounts.node()), l.group(l.accounts.group()));
             set_mode(l.board.callers_path(), 0664);
         },
         "q34own", nullptr, true,
         [](const Layout& l) {
             struct stat st {};
             ASSERT_EQ(::stat(l.board.callers_path().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, l.user(l.accounts.node()));
             EXPECT_EQ(st.st_gid, l.group(l.accounts.group()));
             // The group's write bit has to survive as well; a new file made under a usual umask
             // would lack it.
             EXPECT_EQ(st.st_mode & 07777, 0664u);
             // The child has just the node's own group and not the shared one, so it is as the
             // log's owner that the node may write.
             EXPECT_TRUE(appends_as(l.board.callers_path(), l.user(l.accounts.node()),
                                    l.group(l.accounts.node())));
         }},
        {"the owner's board, its own group (of the owner alone) may write the data directory",
         [](Layout& l) {
             owners_board(l);
             // The write bit for the group adds nobody here, because the owner is the only member.
             // The row after this one differs in the group and is refused.
             set_mode(l.board.file("DATA"), 0775);
         },
         "q34own", nullptr, true, nullptr},
        {"the owner's board, the data directory writable by a group of the owner and a node",
         [](Layout& l) {
             owners_board(l);
             // The shared group brings in the node as a second user who can change the directory,
             // so the run has no single account to act as.
             give(l.board.file("DATA"), l.user(l.accounts.own()), l.group(l.accounts.group()));
             set_mode(l.board.file("DATA"), 02775);
         },
         nullptr, "more than one user can change the board", false, nullptr},
        {"the same, the owner named with --user",
         [](Layout& l) {
             owners_board(l);
             give(l.board.file("DATA"), l.user(l.accounts.own()), l.group(l.accounts.group()));
             set_mode(l.board.file("DATA"), 02775);
             // The layout that was refused above works once the account is named, here with the
             // shared group as the run's group.
             l.arguments = {"--user", l.accounts.own() + ":" + l.accounts.group()};
         },
         "q34own", nullptr, true, nullptr},
        {"the same, the owner named with QUENDRIL_USER",
         [](Layout& l) {
             owners_board(l);
             give(l.board.file("DATA"), l.user(l.accounts.own()), l.group(l.accounts.group()));
             set_mode(l.board.file("DATA"), 02775);
             // Names the user without a group; the expected result is the same as with --user.
             l.environment = {{"QUENDRIL_USER", l.accounts.own()}};
         },
         "q34own", nullptr, true, nullptr},
        {"root's board, CALLERS.LST a node's own account's",
         [](Layout& l) {
             // Just the log is the node's, while the directories stay root's. Owning one log does
             // not make the node a user who can change the board, so the run is expected to stay
             // root.
             give(l.board.callers_path(), l.user(l.accounts.node()), l.group(l.accounts.node()));
         },
         "root", nullptr, true,
         [](const Layout& l) {
             struct stat st {};
             ASSERT_EQ(::stat(l.board.callers_path().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, l.user(l.accounts.node()));
             EXPECT_TRUE(appends_as(l.board.callers_path(), l.user(l.accounts.node()),
                                    l.group(l.accounts.node())));
         }},
        {"root's board named with --board, through the sticky /tmp",
         [](Layout& l) { l.arguments = {"--board", l.board.path()}; }, "root", nullptr, true,
         nullptr},
        {"root's board, NETCALLS.LST a second name of a file of root's",
         [](Layout& l) {
             // The run stays root here and could write the file, so this is not stopped by rights.
             // Appending would change the bytes of passwd, and putting a new file in its place
             // would lower its link count from 2 to 1; both would fail the comparison.
             std::filesystem::remove(l.board.netcalls_path());
             ASSERT_EQ(::link(l.roots.dir.file("passwd").c_str(), l.board.netcalls_path().c_str()),
                       0);
         },
         "root", nullptr, false, nullptr},
        {"a main directory of a user id without an account, of root's group",
         [](Layout& l) { give(l.board.path(), 64123, 0); },
         nullptr, "has no account", false, nullptr},
        {"a main directory of a user id without an account, of a group of its own",
         [](Layout& l) { give_tree(l.board.path(), 64123, 64123); },
         "64123", nullptr, true, nullptr},
    };
}

TEST(RootLayouts, ARunAsRootActsAsTheOneUserWhoCanChangeTheBoardAndNothingOfRootsIsTouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as root";
    // The prefix has to be "q34", since the expectations in layouts() spell the account names out.
    const Accounts accounts("q34");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    // The accounts are shared by all the rows, while check_row makes a new board, new files of
    // root's and a new log directory for each one.
    for (const Row& row : layouts()) check_row(row, accounts);
}

#if defined(QUENDRIL_SYSCALL_RECORDER)
// The main directory is root's, in a directory of the hostile user's, beside the user's link
// to root's other board; the two change places while root runs quendril --board on the first,
// at an instant the recorder stops the run (or before it starts): nothing of root's changes.
TEST(RootLayouts, AMainDirectorySwappedForALinkDuringARootRunWithBoardSendsItNowhereElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as root";
    const Accounts accounts("q34r");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    struct Case {
        // Each text names an operation, a file and which occurrence of it the recorder stops at.
        const char* stop;  // "": swapped before the run starts
        bool with_board;   // else the run starts in the main directory itself
    };
    const Case cases[] = {
        {"", true},
        {"after open board 1", true},
        {"before open SYSPATHS.CFG 1", true},
        {"before open DATA 1", true},
        {"before create QUENDRIL.BSY 1", true},
        {"before open SYSPATHS.CFG 1", false},
        {"before open DATA 1", false},
        {"before create QUENDRIL.BSY 1", false},
    };
    for (const Case& c : cases) {
        const char* const stop = c.stop;
        SCOPED_TRACE(std::string(*stop == 0 ? "swapped before the run" : stop) +
                     (c.with_board ? " (--board)" : " (started in it)"));
        RootsFiles roots;
        roots.take_before();
        TempDir users;
        set_mode(users.path(), 0755);
        users.make_directory("board");
        users.make_directory("board/DATA");
        users.write("board/SYSPATHS.CFG", paths_record("DATA"));
        users.write("board/DATA/CALLERS.LST", lines_of({call(1, "NET", "@1:1/1")}));
        users.write("board/DATA/NETCALLS.LST", "");
        users.make_symlink(roots.dir.file("S/B"), "link");
        // Opened so that the user's link leads somewhere every account can reach; a closed S can
        // then not be what keeps the run out. It changes a recorded mode, so the snapshot is taken
        // again on the next line.
        set_mode(roots.dir.file("S"), 0755);
        roots.take_before();
        // Just the top and the link become the user's, which is enough to exchange the two names.
        // The board and all that is in it stay root's.
        give(users.path(), uid_of(accounts.evil()), gid_of(accounts.evil()));
        give(users.file("link"), uid_of(accounts.evil()), gid_of(accounts.evil()));
        // Taken under the first name, before any swap.
        const auto held_before = owned_state(users.file("board"));
        const auto swap = [&users] {
            // The exchange is one atomic step, so there is no instant at which either name is
            // missing and a run could fail merely for that. It is called through syscall(), which
            // needs no wrapper in the C library.
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, users.file("board").c_str(), AT_FDCWD,
                                users.file("link").c_str(), 2 /* RENAME_EXCHANGE */),
                      0);
        };
        // Keeps the program's output out of the two trees that are compared.
        const TempDir outputs;
        ProgramOptions options;
        if (c.with_board) options.arguments = {"--board", users.file("board")};
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
        if (*stop == 0) swap();
        Recording recording;
        recording.stop = stop;
        // With --board the run starts in a neutral directory and finds the board by its path;
        // otherwise the board is its working directory, which stays the same directory when its
        // name is changed. A swap made beforehand needs no stop, so that case runs without the
        // recorder.
        const int pid =
            start_program(c.with_board ? outputs.path() : users.file("board"), outputs.file("out"),
                          *stop == 0 ? options : recorded(options, recording));
        // The swap happens while the run stands still, so each case hits its exact instant and
        // does not depend on timing. A stop that is never reached fails the test, as the case
        // would prove nothing.
        if (*stop != 0) {
            ASSERT_TRUE(wait_until_stopped(pid)) << "the run never met " << stop;
            swap();
            continue_program(pid);
        }
        EXPECT_EQ(wait_for_program(pid), 0) << outputs.read("out");
        EXPECT_TRUE(roots.untouched()) << outputs.read("out");
        // A run started in the board works on it; through --board, the held board is root's,
        // and the run acts as the user who could swap it.
        if (!c.with_board) continue;
        // After the exchange the name "board" is the link and the directory is called "link".
        // Reading by the old name would follow the link and compare root's other board.
        const std::string held = std::filesystem::is_symlink(users.file("board"))
                                     ? users.file("link")
                                     : users.file("board");
        EXPECT_EQ(owned_state(held), held_before) << outputs.read("out");
    }
}

// The groups and rights of a stopped process, as /proc says them: "Uid:", "Gid:", "Groups:",
// "CapEff:" and the rest, each with what follows it.
std::map<std::string, std::string> process_status(int pid) {
    // From the line "Uid:\t0\t0\t0\t0" it makes the key "Uid" and the value "0\t0\t0\t0". The tabs
    // inside a value stay, which is why the tests join their expected ids with "\t".
    std::map<std::string, std::string> fields;
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value of blanks alone find_first_not_of gives npos, and the erase empties it.
            // An empty list of groups therefore reads as "".
            value.erase(0, value.find_first_not_of(" \t"));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.pop_back();
            }
            fields[line.substr(0, colon)] = value;
        }
        // Ends after a last line without a newline; at = end + 1 would wrap round to 0 and start
        // again.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return fields;
}

TEST(RootLayouts, ARootRunTakesTheAccountsGroupsAndTheTwoRightsItKeepsAndNoOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as root";
    const Accounts accounts("q34i");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    const unsigned own = uid_of(accounts.own());
    const unsigned own_group = gid_of(accounts.own());
    const unsigned shared = gid_of(accounts.group());
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
    set_mode(board.path(), 0755);
    give_tree(board.path(), own, own_group);
    const TempDir outputs;
    Recording recording;
    // Once the data directory is taken: the run is the board owner's for good by then.
    recording.stop = "before open CALLERS.LST 1";
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
    const int pid = start_program(board.path(), outputs.file("out"), recorded(options, recording));
    ASSERT_TRUE(wait_until_stopped(pid)) << "the run never opened CALLERS.LST";
    // Read while the process is stopped, since its entry in /proc goes away once it has ended and
    // been waited for.
    const std::map<std::string, std::string> status = process_status(pid);
    // Continued and waited for before the values are looked at: status.at() throws on a missing
    // field, and the program must not be left standing stopped then.
    continue_program(pid);
    EXPECT_EQ(wait_for_program(pid), 0);
    const std::string ids = std::to_string(own);
    // The four numbers are the real, effective, saved and file system user ids. The saved one
    // counts too, because a process can switch back to it.
    EXPECT_EQ(status.at("Uid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
    const std::string group = std::to_string(own_group);
    EXPECT_EQ(status.at("Gid"), group + "\t" + group + "\t" + group + "\t" + group);
    // The account's own group and its one supplementary group, in the host's order.
    const std::string both = std::to_string(std::min(own_group, shared)) + " " +
                             std::to_string(std::max(own_group, shared));
    // The ids were ordered as numbers, the way the kernel sorts them: 999 and 1000 give "999
    // 1000", while comparing them as text would turn them round.
    EXPECT_EQ(status.at("Groups"), both);
    // CAP_CHOWN (0) and CAP_LEASE (28), in effect and permitted, and nothing to hand on.
    EXPECT_EQ(status.at("CapEff"), "0000000010000001");
    // Bit 0 is 0x1 and bit 28 is 0x10000000, together 0x10000001. The permitted set matters as
    // much as the effective one, since a process can raise into effect whatever it is permitted.
    EXPECT_EQ(status.at("CapPrm"), "0000000010000001");
    // With the inheritable and ambient sets empty, a program started by this run as an ordinary
    // user would get neither of the two rights.
    EXPECT_EQ(status.at("CapInh"), "0000000000000000");
    EXPECT_EQ(status.at("CapAmb"), "0000000000000000");
    // The bounding set limits what a later exec can gain, so even a set-user-id program of root's
    // would get no more than these two.
    EXPECT_EQ(status.at("CapBnd"), "0000000010000001");
    // The run must still finish its work with so few rights.
    EXPECT_NE(outputs.read("out").find(report::done), std::string::npos) << outputs.read("out");
}

// A board whose one owner is a user id without an account: the run takes that user and group,
// and none of the supplementary groups of the root that started it.
TEST(RootLayouts, ARootRunAsAUserWithoutAnAccountKeepsNoneOfRootsGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a board away and run as root";
    const unsigned owner = 64077;
    // The case depends on the id having no account, so a host that has given it to somebody stops
    // the test here.
    ASSERT_EQ(::getpwuid(owner), nullptr) << "user id " << owner << " has an account here";
    const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
    set_mode(board.path(), 0755);
    give_tree(board.path(), owner, owner);
    const TempDir outputs;
    Recording recording;
    recording.stop = "before open CALLERS.LST 1";
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
    // The run starts with a supplementary group of root's, as from a login that has some.
    const gid_t roots_group = 64078;
    // Set in the test process itself, because the program inherits its groups from there. The list
    // is emptied right after the start and before the next assertion, so an early return cannot
    // carry the group into later tests.
    ASSERT_EQ(::setgroups(1, &roots_group), 0);
    const int pid = start_program(board.path(), outputs.file("out"), recorded(options, recording));
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_TRUE(wait_until_stopped(pid)) << "the run never opened CALLERS.LST";
    const std::map<std::string, std::string> status = process_status(pid);
    continue_program(pid);
    EXPECT_EQ(wait_for_program(pid), 0);
    const std::string ids = std::to_string(owner);
    EXPECT_EQ(status.at("Uid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(status.at("Gid"), ids + "\t" + ids + "\t" + ids + "\t" + ids);
    // Shows that the inherited group is gone and that the owner's group appears as the primary one
    // alone.
    EXPECT_EQ(status.at("Groups"), "");
    EXPECT_NE(outputs.read("out").find(report::done), std::string::npos) << outputs.read("out");
}
#endif

TEST(RootLayouts, ARunAsAnUnrelatedUserOnAnotherUsersDataDirectoryIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as another user";
    const Accounts accounts("q34u");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    const std::string callers = lines_of({call(1, "NET", "@1:1/1")});
    const ScratchBoard board(callers);
    set_mode(board.path(), 0755);
    give_tree(board.path(), uid_of(accounts.evil()), gid_of(accounts.evil()));
    // After the whole tree, so that the main directory is the one user's and the data directory
    // the other's.
    give_tree(board.file("DATA"), uid_of(accounts.own()), gid_of(accounts.own()));
    // With these bits the kernel would let the run write here, so the refusal has to be the
    // program's own decision about whose directory it is.
    set_mode(board.file("DATA"), 0777);  // even one that lets everybody in
    TempDir logs;
    // The run is not root at any time here, so it has to be able to create its log itself.
    set_mode(logs.path(), 0777);
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}, {"QUENDRIL_LOG", logs.file("runs.log")}};
    options.user = static_cast<int>(uid_of(accounts.evil()));
    const ProgramRun run = run_program(board.path(), options);
    // The exact output: after the line about opening the paths comes the error and nothing else,
    // so the run got no further.
    EXPECT_EQ(run.output, title_lines() + lines_of({report::opening_paths, report::error}));
    EXPECT_EQ(board.callers(), callers);
    // Just two entries: no busy mark and no half-made file was left in the data directory.
    EXPECT_EQ(board.entry_count("DATA"), 2);
    const std::string line = logs.read("runs.log");
    EXPECT_EQ(log_word(line, "end"), "board-refused") << line;
    EXPECT_NE(log_word(line, "detail").find("it belongs to " + accounts.own()),
              std::string::npos)
        << line;
}

// The owner's own run (a unit's User=) cannot give a new file to the node: the node's log is
// not replaced, and the node goes on writing it.
TEST(RootLayouts, ARunNotStartedAsRootDoesNotReplaceANodesOwnLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as another user";
    const Accounts accounts("q34n");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    const std::string callers = lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")});
    const ScratchBoard board(callers);
    set_mode(board.path(), 0755);
    const unsigned own = uid_of(accounts.own());
    give_tree(board.path(), own, own);  // the run's own group: the user's id
    // After give_tree, which would make the log the owner's. The owner may still rename files in
    // the data directory, so it could put a new file in the log's place, but that file would be
    // its own and the node could not write it.
    give(board.callers_path(), uid_of(accounts.node()), gid_of(accounts.node()));
    set_mode(board.callers_path(), 0644);
    const std::string netcalls_before = board.netcalls();
    TempDir logs;
    set_mode(logs.path(), 0777);
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}, {"QUENDRIL_LOG", logs.file("runs.log")}};
    options.user = static_cast<int>(own);
    const ProgramRun run = run_program(board.path(), options);
    const std::string line = logs.read("runs.log");
    EXPECT_NE(run.output.find(report::error), std::string::npos) << run.output;
    // Nothing may be half done: the callers' log keeps its bytes, and the net-call log, compared
    // next, has not gained the record either.
    EXPECT_EQ(board.callers(), callers) << "replaced: the node would lose its log";
    EXPECT_EQ(board.netcalls(), netcalls_before);
    EXPECT_EQ(log_word(line, "reason"), "Permission denied") << line;
    // The run log has to name the file that stood in the way, by its full path.
    EXPECT_EQ(log_word(line, "file"), board.callers_path()) << line;
    struct stat st {};
    ASSERT_EQ(::stat(board.callers_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_of(accounts.node()));
    EXPECT_TRUE(appends_as(board.callers_path(), uid_of(accounts.node()), gid_of(accounts.node())));
}

TEST(RootLayouts, TheRunLogIsOpenedBeforeTheRunTakesTheBoardOwnersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make accounts and run as root";
    const Accounts accounts("q34l");
    ASSERT_TRUE(accounts.made()) << "useradd and groupadd could not make the test's accounts";
    struct Case {
        const char* name;
        // Covers both ways in which the run learns whose board it is: from the main directory, or
        // from the data directory while the main one stays root's.
        bool main_directory_owned;  // else only the data directory is the user's
    };
    for (const Case c : {Case{"the main directory's owner", true},
                         Case{"the data directory's owner", false}}) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1")}));
        set_mode(board.path(), 0755);
        give_tree(c.main_directory_owned ? board.path() : board.file("DATA"),
                  uid_of(accounts.own()), gid_of(accounts.own()));
        // A directory of root's that the board's owner may not write; the file is not there yet.
        TempDir logs;
        // The board's owner cannot create runs.log here, so the log can exist after the run only
        // if it was opened while the run was still root.
        set_mode(logs.path(), 0755);
        ProgramOptions options;
        options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}, {"QUENDRIL_LOG", logs.file("runs.log")}};
        const ProgramRun run = run_program(board.path(), options);
        EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
        EXPECT_EQ(log_word(logs.read("runs.log"), "end"), "done") << run.errors;
        struct stat st {};
        ASSERT_EQ(::stat(board.netcalls_path().c_str(), &st), 0);
        // The other half of the proof: without it, a run that stayed root throughout would also
        // pass the check of the log.
        EXPECT_EQ(st.st_uid, uid_of(accounts.own())) << "the run did not take the owner's identity";
    }
}

}  // namespace
}  // namespace quendril::testing

#endif
