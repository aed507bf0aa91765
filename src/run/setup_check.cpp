/*
 * Looks at a board much as a run would take it and gathers lines, each a plain fact or a finding
 * with a status and a reason. One Check passes through the looks in order: main directory, run
 * log, user, SYSPATHS.CFG, data directory, busy mark, crash record, both logs and last the
 * report's output. A look that leaves the later ones nothing to work on ends the board part, yet
 * the output is still told. The looks at identity may change the process's user, so what follows
 * is judged as that user. The verdict comes from the first finding.
 */
#include "run/setup_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "board/board_files.hpp"
#include "board/board_hold.hpp"
#include "board/board_user.hpp"
#include "board/log_failures.hpp"
#include "board/paths_record.hpp"
#include "board/recovery.hpp"
#include "console/devices.hpp"
#include "errors/run_error.hpp"
#include "files/host_errors.hpp"
#include "files/long_lines.hpp"
#include "files/names.hpp"
#include "frame/options.hpp"
#include "frame/process.hpp"
#include "frame/run_log.hpp"
#include "platform/environment.hpp"
#include "platform/host_paths.hpp"
#include "platform/log_file.hpp"
#include "platform/terminal.hpp"

namespace quendril {

namespace {

// The long lines of a log that the check names one by one; the others it counts.
constexpr std::size_t long_lines_named = 10;

// Lines stay in the order they were told, which check_verdict relies on. Status 0 is what marks a
// fact, so a finding needs another status or the verdict would pass over it. The registry is only
// referred to and must outlive the Check.
struct Check {
    ChannelRegistry& files;
    std::vector<CheckLine> lines;

    void fact(std::string text) { lines.push_back(CheckLine{std::move(text), 0, {}}); }
    void finding(std::string text, int status, std::string reason) {
        lines.push_back(CheckLine{std::move(text), status, std::move(reason)});
    }
};

// The program's own error number is 0 here because only the host's error is known.
std::string host_words(int host_error) {
    return failure_reason(FirstFailure{0, host_error});
}

// The program's own refusal in its words where it has them, else the error's text.
std::string words_of(const RunError& e) {
    // A detail is used only when no host error came with it; otherwise the number, the host error
    // and the file go together into the reason.
    if (!e.detail().empty() && e.host_error() == 0) return e.detail();
    return failure_reason(FirstFailure{e.number(), e.host_error(), e.file()});
}

// "bbs (1000)", or the number alone for an id without an account.
std::string named(const std::string& name, unsigned id) {
    return name.empty() ? std::to_string(id) : printable(name) + " (" + std::to_string(id) + ")";
}

// The user the process acts for now.
std::string the_user() {
    // Where the host keeps no owners the id tells nothing, so it is left out and a missing name
    // gets a general phrase.
    if (!host_keeps_owners) {
        const std::string name = user_name(effective_user());
        return name.empty() ? "the user running it" : printable(name);
    }
    // The user is asked for at the moment of the call, so the same words can name another user
    // once an identity has been taken.
    return named(user_name(effective_user()), effective_user());
}

std::string owner_and_mode(const FileStatus& status) {
    // Read-only means that none of the write bits is set; one bit for any class of user is enough
    // to make it "not read-only".
    const bool read_only = (status.mode & any_write_bit) == 0;
    if (!host_keeps_owners) {
        return std::string(read_only ? "read-only" : "not read-only") +
               " (this host keeps no owner, group or mode)";
    }
    char mode[16];
    // The mask keeps the twelve permission bits and drops whatever lies above them, so the mode is
    // at most four octal digits, such as 0644, and fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", status.mode & 07777u);
    return "owner " + named(user_name(status.owner), status.owner) + ", group " +
           named(group_name(status.group), status.group) + ", mode " + mode +
           (read_only ? " (read-only)" : "");
}

void check_main_directory(Check& c) {
    std::string here;
    // When the host cannot tell the directory the line is left out, and the verdict is not
    // touched.
    if (c.files.file_system().current_directory(here) == 0) {
        c.fact("main directory: " + printable(shown_path(here)));
    }
}

// A run opens its log with the rights it starts with, before it takes the board's owner's.
void check_run_log(Check& c) {
    const std::string path = environment_value("QUENDRIL_LOG");
    if (path.empty()) {
        c.fact("run log: not set");
        return;
    }
    // An unwritable run log is told as a fact, not a finding, because a run goes on without it and
    // the verdict must not change.
    const int error = log_file_writable(path);
    c.fact("run log: " + printable(path) +
           (error == 0 ? " can be written"
                       : " cannot be written: " + host_words(error) +
                             " (a run goes on without its line)"));
}

// What the rule says of whom a run acts as, one line: a fact, or the refusal a run meets.
bool tell_identity(Check& c, const IdentityRuling& ruling, unsigned before) {
    // The caller reads the user before making the look, since the look itself may switch it;
    // comparing the two here is how the switch shows. An unchanged user adds no line, which leaves
    // the wording to the caller. False means refused, with the finding already written.
    if (ruling.kind == IdentityRuling::Kind::Refused) {
        c.finding("user: " + the_user() + ", who refuses the board: " +
                      (ruling.file.empty() ? "" : printable(ruling.file) + ": ") +
                      printable(ruling.reason),
                  status_board_held,
                  "a run as " + the_user() + " refuses the board (" + printable(ruling.reason) +
                      ")");
        return false;
    }
    if (effective_user() != before) {
        c.fact("user: " + the_user() + ", " + printable(ruling.why) +
               ": a run as root takes that user's identity");
    }
    return true;
}

// Before SYSPATHS.CFG: the run's first look at whom the board belongs to.
bool take_main_directory_identity(Check& c, const std::string& board_path,
                                  const std::string& named_user, BoardLook& look) {
    const unsigned before = effective_user();
    const IdentityRuling ruling = look_at_main_directory(c.files, board_path, named_user, look);
    if (!tell_identity(c, ruling, before)) return false;
    // If the user did change, tell_identity has already written the user line, and a second one
    // would repeat it. The longer note is for root that stayed root on a host that keeps owners.
    if (effective_user() == before) {
        c.fact("user: " + the_user() +
               (before == 0 && host_keeps_owners
                    ? ", so far (nobody but root can change the main directory and SYSPATHS.CFG)"
                    : ""));
    }
    return true;
}

// The trimmed data path serves for showing only. The two full log names are what the later looks
// resolve and open.
struct LogNames {
    Text data_path;  // as SYSPATHS.CFG holds it, without its trailing blanks
    Text callers;
    Text netcalls;
};

// Steps 13 to 22 as a run takes them, but a missing SYSPATHS.CFG is not made.
std::optional<LogNames> read_paths(Check& c) {
    const Text name = "SYSPATHS.CFG";
    const std::string invalid = " (a run ends with \"Invalid pathspec!\")";
    try {
        FileStatus status;
        // Asking for the status first keeps a missing file apart from one that cannot be read, and
        // lets the check report it without creating anything.
        if (!name_status(c.files, name, status)) {
            c.finding("SYSPATHS.CFG: missing" + invalid, status_invalid_path,
                      "SYSPATHS.CFG is missing");
            return std::nullopt;
        }
        PathsRecord record;
        const File file = open_for_reading(c.files, name);
        std::size_t done = 0;
        if (const int error = file.read_fully(0, record.bytes.data(), record.bytes.size(), done);
            error != 0) {
            // A failed read is raised as a RunError so that the handler below words it the same
            // way as a failed open or a refused name.
            raise_error(program_error(error, FileAction::Transfer), error,
                        log_host_path(c.files, name), Operation::Read);
        }
        const Text data_path = fetch_fixed(record.data_path());
        // A path whose first character code is 0 counts as no path at all, and no log names are
        // built from it.
        if (first_code(data_path) == 0) {
            c.finding("SYSPATHS.CFG: no data path in bytes 80 to 119" + invalid,
                      status_invalid_path, "SYSPATHS.CFG holds no data path");
            return std::nullopt;
        }
        // The log names are built from the path as it was fetched; only the copy for showing is
        // trimmed.
        return LogNames{trim_right(data_path), log_name(data_path, "\\CALLERS.LST"),
                        log_name(data_path, "\\NETCALLS.LST")};
    } catch (const RunError& e) {
        c.finding("SYSPATHS.CFG: cannot be read: " + words_of(e) + invalid, status_invalid_path,
                  "SYSPATHS.CFG cannot be read");
        return std::nullopt;
    }
}

// Which host directory the name's drive stands for.
std::string drive_note(const DriveTable& drives, std::string_view name) {
    // The length test comes first so that a one-character name is not read past its end. "C:\BBS"
    // gives drive C and a rooted rest, "\BBS" is rooted on the current drive, and "BBS" is
    // neither.
    const bool has_drive = name.size() >= 2 && name[1] == ':';
    const std::string_view rest = name.substr(has_drive ? 2 : 0);
    const bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    // Only a name with neither drive nor leading slash can fall below the working directory, and
    // only when the table says so; otherwise the current drive's letter is used.
    if (!has_drive && !rooted && drives.relative_to_working_directory) {
        return "below the working directory, which no drive holds";
    }
    const char letter = has_drive ? capital_of(name[0]) : drives.current_drive;
    // The letter is checked before it is used to look up a root, so a name such as "1:X" stops
    // here.
    if (letter < 'A' || letter > 'Z') return "no drive";
    const std::string& root = drives.root(letter);
    // A letter that is its own drive, as on Windows, needs no word.
    const std::string own = std::string(1, letter) + ":";
    if (root == own || root == own + "/") return "";
    return std::string("drive ") + letter + ": is " +
           (root.empty() ? std::string("not mapped") : printable(shown_path(root)));
}

// The note in brackets after a data path, when there is one to give.
std::string bracketed(const std::string& note) {
    return note.empty() ? "" : " (" + note + ")";
}

std::optional<ResolvedName> resolve_data_path(Check& c, const LogNames& names) {
    const std::string shown = "data path: " + printable(names.data_path.view());
    const std::string note = drive_note(c.files.drives(), names.callers.view());
    try {
        // CALLERS.LST stands for both logs: the two names differ only after the shared data path,
        // so one resolved directory serves them both.
        ResolvedName resolved = resolve_name(c.files.file_system(), c.files.drives(),
                                             names.callers.view(), NameUse::Open);
        if (!resolved.drive_missing) {
            c.fact(shown + " -> " + printable(shown_path(resolved.directory)) + bracketed(note));
            return resolved;
        }
        c.finding(shown + bracketed(note) + ": a run meets errors and has nothing to do",
                  status_errors, "the data path's drive is not mapped");
    } catch (const RunError& e) {
        // A name the resolver refuses arrives as an exception. Like an unmapped drive it ends in
        // an empty result, and check_board then goes no further, as there is no directory to open.
        c.finding(shown + bracketed(note) + ": the logs' names are refused: " + words_of(e),
                  status_errors, "the data path gives the logs names a run refuses");
    }
    return std::nullopt;
}

// The data directory as a run takes it: opened once, the second look at whom the board
// belongs to, then the owner rule; the logs are looked up in it from then on.
bool check_data_directory(Check& c, const ResolvedName& name, Directory& data, BoardLook& look) {
    std::vector<PassedOn> passed;
    // Opening also fills the list of what was passed on the way, which the second look at the
    // identity needs, so that look cannot come earlier.
    if (const int error = c.files.file_system().open_directory_passing(name.directory, data, passed);
        error != 0) {
        c.finding("data directory: cannot be opened: " + host_words(error) +
                      " (a run meets errors and has nothing to do)",
                  status_errors, "the data directory cannot be opened");
        return false;
    }
    FileStatus status;
    if (data.status(this_directory, status) == 0) {
        c.fact("data directory: " + owner_and_mode(status));
    }
    // Both values must be read before the look, which may take another user's identity and give up
    // the right to do so again.
    const unsigned before = effective_user();
    const bool root_before = may_become_another_user();
    const IdentityRuling ruling = look_at_data_directory(passed, look);
    // A refused user still returns true, because the directory is open and the busy mark, the
    // record and the logs can be reported on. False is kept for a directory that could not be
    // opened.
    if (!tell_identity(c, ruling, before)) return true;
    if (root_before && may_become_another_user() && host_keeps_owners) {
        c.fact("user: " + the_user() + ", who stays root: nobody but root can change the board");
    }
    // This comes after the identity look because the owner is compared with the user now in force.
    // EPERM means the owner is the wrong one; any other error means that the owner could not be
    // found out. Neither stops the later looks.
    if (const int error = check_data_directory_owner(data); error == EPERM) {
        c.finding(
            "data directory: belongs to neither " + the_user() + " nor root: a run refuses it",
            status_board_held, "the data directory belongs to neither " + the_user() + " nor root");
    } else if (error != 0) {
        c.finding("data directory: its owner cannot be told: " + host_words(error),
                  status_board_held, "the data directory's owner cannot be told");
    }
    // The registry gets a handle of its own by move, while the caller keeps the first one for the
    // busy mark and the record.
    Directory logs;
    if (data.open_directory(this_directory, logs) == 0) {
        c.files.hold_directory(name.directory, std::move(logs));
    }
    return true;
}

// The busy mark as a run would try it, but looked at only: a lock taken is let go at once,
// and a missing mark is not made.
void check_busy_mark(Check& c, const Directory& data) {
    const std::string mark = std::string("the busy mark ") + lock_file_name;
    File lock;
    int error = data.open(lock_file_name, FileAccess::Read, OpenHow::Existing, 0, lock);
    // A missing mark is the normal state of an idle board. A run would then make it, so what
    // counts is whether the directory can be written.
    if (error == ENOENT) {
        error = data.writable();
        if (error == 0) {
            c.fact("board: free");
        } else {
            c.finding("board: " + mark + " cannot be made: " + host_words(error), status_board_held,
                      mark + " cannot be made");
        }
        return;
    }
    FileStatus status;
    // The tests form a chain in which each step runs only while no error has come up. A mark that
    // is not a regular file is given EISDIR, so it shares the refusal for links and is never
    // locked.
    if (error == 0) error = lock.status(status);
    if (error == 0 && status.kind != FileKind::Regular) error = EISDIR;
    if (error == ELOOP || error == EISDIR) {
        c.finding("board: " + std::string(lock_file_name) +
                      " is a link or not a regular file: a run refuses the board",
                  status_board_held, std::string(lock_file_name) + " is no busy mark of a run's");
        return;
    }
    if (error == 0) error = lock.try_lock();
    if (error == 0) {
        c.fact("board: free");
    } else if (error == EWOULDBLOCK) {
        // The holder is read through the handle already open. If it is empty, the brackets are
        // left out. A busy board has a status of its own, apart from the one for a mark that
        // cannot be used.
        const std::string holder = printable(busy_mark_holder(lock));
        c.finding("board: busy with another run" + (holder.empty() ? "" : " (" + holder + ")") +
                      "; a run waits up to " + std::to_string(busy_wait_seconds()) +
                      " seconds for it",
                  status_board_busy, "the board is busy with another run");
    } else {
        c.finding("board: " + mark + " cannot be opened or locked: " + host_words(error),
                  status_board_held, mark + " cannot be opened or locked");
    }
}

void check_record(Check& c, const Directory& data) {
    const std::string head = "record left by a crashed run: ";
    const std::string record(record_file_name);
    std::string bytes;
    int error = 0;
    // Two cases break out to the finding at the end: bytes that were read but do not decode, and
    // an entry that is not a record and not a directory. The others return with their own line.
    switch (read_record_file(data, bytes, error)) {
        case RecordFound::None:
            c.fact(head + "none");
            return;
        case RecordFound::Found:
            if (decode_record(bytes)) {
                c.fact(head + "yes (the next run settles it before anything else)");
                return;
            }
            break;
        case RecordFound::Unreadable:
            c.finding(head + record + " cannot be read: " + host_words(error), status_board_held,
                      record + " cannot be read");
            return;
        case RecordFound::NotOurs:
            // A directory is told apart because it keeps blocking every run, while another foreign
            // entry is removed by the next one. If the status cannot be had, the general finding
            // is used.
            if (FileStatus status;
                data.status(record_file_name, status) == 0 && status.kind == FileKind::Directory) {
                c.finding(head + record + " is a directory: every run refuses the board until it " +
                              "is taken away",
                          status_board_held, record + " is a directory");
                return;
            }
            break;
    }
    c.finding(head + record + " is no record of this program's: the next run removes it and " +
                  "ends, touching nothing else",
              status_board_held, record + " is no record of this program's");
}

// The lines of a log that no run can read, each named, up to a few.
void check_long_lines(Check& c, const Text& name, const std::string& log, bool read_by_run) {
    try {
        // The limit caps how many lines are kept by number: with 13 long lines, ten are named and
        // the summary below speaks of 3 more.
        const LineLengths found = find_long_lines(c.files, name, long_lines_named);
        const std::string limit =
            "more than a run can read (at most " + std::to_string(longest_line_read) + ")";
        // The effect depends on who reads the log: the split reads CALLERS.LST on every run, but
        // NETCALLS.LST is loaded only for the sorting.
        const std::string effect = log == "CALLERS.LST" ? ": the split stops there on every run"
                                   : read_by_run        ? ": the sorting stops there on every run"
                                                        : " (this command line does not sort)";
        for (const LongLine& line : found.long_lines()) {
            const std::string text = log + " line " + std::to_string(line.number) + ": " +
                                     std::to_string(line.length) + " characters, " + limit + effect;
            // A long line in a log that this command line does not read is told as a fact, so it
            // leaves the verdict alone.
            if (read_by_run) {
                c.finding(text, status_errors,
                          log + " line " + std::to_string(line.number) +
                              " is longer than a run can read");
            } else {
                c.fact(text);
            }
        }
        if (found.more_long_lines() > 0) {
            const std::string text =
                log + ": " + std::to_string(found.more_long_lines()) + " more lines " + limit;
            if (read_by_run) {
                c.finding(text, status_errors, log + " holds lines longer than a run can read");
            } else {
                c.fact(text);
            }
        }
    } catch (const RunError& e) {
        c.finding(log + ": cannot be read: " + words_of(e), status_errors, log + " cannot be read");
    }
}

// A log as the split and the sorting take it: appended to, read, and replaced.
void check_log(Check& c, const Text& name, const std::string& log, bool read_by_run,
               const Directory& data) {
    const bool callers = log == "CALLERS.LST";
    FileStatus status;
    bool exists = false;
    try {
        exists = name_status(c.files, name, status);
    } catch (const RunError& e) {
        c.finding(log + ": cannot be looked at: " + words_of(e), status_errors,
                  log + " cannot be looked at");
        return;
    }
    if (!exists) {
        // A missing log is no finding in itself, since a run makes it; it becomes one only when
        // the directory cannot be written.
        if (const int error = data.writable(); error != 0) {
            c.finding(
                log + ": missing, and " + the_user() + " cannot make it: " + host_words(error),
                status_errors, log + " is missing and cannot be made");
        } else {
            c.fact(log + (callers ? ": missing (a run makes it empty, and has nothing to do)"
                                  : ": missing (a run makes it)"));
        }
        return;
    }
    c.fact(log + ": " + owner_and_mode(status) + ", " + std::to_string(status.size) + " bytes");
    try {
        // Both checks report failure by raising, so the line after them is reached only when they
        // pass. CALLERS.LST has to be deletable as well as replaceable.
        check_replaceable(c.files, name, false, !callers);
        if (callers) check_deletable(c.files, name);
        c.fact(log + ": replaceable by " + the_user());
    } catch (const RunError& e) {
        c.finding(log + ": not replaceable by " + the_user() + ": " + words_of(e), status_errors,
                  log + " cannot be replaced by " + the_user());
        // The long lines are looked for here too, so that one report shows both troubles instead
        // of hiding the second behind the first.
        check_long_lines(c, name, log, read_by_run);
        return;
    }
    if (!callers) {
        try {
            // The plain check has passed by now, so a failure here comes from the stricter demand
            // made of a log that calls are appended to. The finding therefore gives that reason
            // itself and not the error's words.
            check_replaceable(c.files, name, true);
        } catch (const RunError&) {
            c.finding(log +
                          ": its data ends at a 0x1A byte before its last 128 bytes, or its last "
                          "line would have to be ended there: a run moves no call",
                      status_errors, "no call can be appended to " + log);
        }
    }
    check_long_lines(c, name, log, read_by_run);
}

void check_board(Check& c, const std::string& command_line, BoardLook& look) {
    const std::optional<LogNames> names = read_paths(c);
    if (!names) return;
    const std::optional<ResolvedName> resolved = resolve_data_path(c, *names);
    if (!resolved) return;
    Directory data;
    if (!check_data_directory(c, *resolved, data, look)) return;
    check_busy_mark(c, data);
    check_record(c, data);
    // A result of 0 means that the option was not found, so the net calls would be sorted. With
    // /NONUMSORT on the command line this is false, and long lines in NETCALLS.LST stay facts.
    const bool sorted = find_text(command_tail(command_line), "/NONUMSORT") == 0;
    check_log(c, names->callers, "CALLERS.LST", true, data);
    check_log(c, names->netcalls, "NETCALLS.LST", sorted, data);
}

const char* charset_name(Charset charset) {
    // Ascii leaves the switch for the common return, so a value outside the list also gets a name.
    // With no default label, a compiler can still point out a newly added charset.
    switch (charset) {
        case Charset::Utf8:
            return "utf8";
        case Charset::Cp437:
            return "cp437";
        case Charset::Ascii:
            break;
    }
    return "ascii";
}

// The report's charset and size, for a run started with the same standard output.
void check_report_output(Check& c) {
    if (!is_terminal(1)) {
        // On a pipe or a file the charset matters only if the variable names a known one;
        // otherwise the bytes go out unchanged.
        if (const auto asked = charset_named(environment_value("QUENDRIL_CHARSET"))) {
            c.fact(std::string("charset: ") + charset_name(*asked) +
                   " (QUENDRIL_CHARSET): standard output is not a terminal, the report's "
                   "glyphs go out in it");
        } else {
            c.fact(
                "charset: none: standard output is not a terminal, the report's bytes go out "
                "as they are");
        }
        c.fact("terminal: none");
        return;
    }
    c.fact(std::string("charset: ") + charset_name(terminal_options_from_environment().charset));
    // Standard output has already been found to be a terminal, so a no at this point is put down
    // to TERM and not to a redirection.
    if (!output_is_terminal(1)) {
        c.fact("terminal: TERM=dumb: the report's lines one below the other");
        return;
    }
    const TerminalSize size = terminal_size(1);
    c.fact("terminal: " + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
           (shows_painted_screen(size)
                ? ""
                : " (too small for the screen: the report's lines one below the other)"));
}

}  // namespace

// The first finding gives both the reason and the status, even if a later one has another status.
// With three findings the line ends in "(and 2 more findings above)"; with none the status is 0.
CheckVerdict check_verdict(const std::vector<CheckLine>& lines) {
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const CheckLine& line) { return line.status != 0; });
    if (first == lines.end()) return CheckVerdict{"a run could go ahead", 0};
    // Counting may start one past the first finding because the empty case has already returned.
    const auto more = std::count_if(first + 1, lines.end(),
                                    [](const CheckLine& line) { return line.status != 0; });
    std::string line = "a run could not go ahead: " + first->reason;
    if (more > 0) {
        line += " (and " + std::to_string(more) + (more == 1 ? " more finding" : " more findings") +
                " above)";
    }
    return CheckVerdict{line, first->status};
}

std::vector<CheckLine> check_setup(ChannelRegistry& files, const std::string& command_line,
                                   const std::string& board_path, const std::string& named_user,
                                   bool main_is_working_directory) {
    Check c{files, {}};
    check_main_directory(c);
    check_run_log(c);
    // One BoardLook goes through both looks at the owner, so what the first learns at the main
    // directory is there for the second at the data directory. It must not be made anew between
    // them.
    BoardLook look;
    look.main_is_working_directory = main_is_working_directory;
    if (take_main_directory_identity(c, board_path, named_user, look)) {
        check_board(c, command_line, look);
    }
    check_report_output(c);
    // The lines are a member of a local object, which a plain return would copy; the move hands
    // them over instead.
    return std::move(c.lines);
}

// The verdict is worked out again from the same lines and always comes last, so an empty list
// still gives one line of text.
std::string check_text(const std::vector<CheckLine>& lines) {
    std::string text;
    for (const CheckLine& line : lines) text += line.text + "\n";
    return text + check_verdict(lines).line + "\n";
}

}  // namespace quendril
