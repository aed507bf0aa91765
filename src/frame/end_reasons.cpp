/*
 * Puts into words, for standard error, why a run ended and what it is waiting for. While the run
 * goes on, tell_board_busy stores the board, its holder and the wait in the run's account, and
 * tell_while_running either writes a line at once or adds it to after_report. At the end
 * reason_lines starts from that held-back text and picks the reason from the end kind, the
 * recorded failures and the account. The busy line therefore depends on tell_board_busy having
 * been called first.
 */
#include "frame/end_reasons.hpp"

#include "frame/options.hpp"
#include "frame/process.hpp"
#include "frame/run_ends.hpp"
#include "frame/run_log.hpp"
#include "platform/host_paths.hpp"
#include "platform/terminal.hpp"

namespace quendril {

namespace {

// What was being done to the file, as the words before its name.
std::string_view doing(Operation operation) {
    // There is no default case, so a compiler that checks switches can point out an Operation that
    // was added without words.
    switch (operation) {
        case Operation::Open:
            return "opening";
        case Operation::Read:
            return "reading";
        case Operation::Write:
            return "writing";
        case Operation::Sync:
            return "syncing";
        case Operation::Rename:
            return "renaming";
        case Operation::DirectorySync:
            return "syncing the directory of";
        case Operation::Lease:
            return "taking a lease on";
        case Operation::Lock:
            return "locking";
        case Operation::Remove:
            return "removing";
        case Operation::Cut:
            return "cutting";
        case Operation::Look:
            return "looking at";
        // Leaves the switch for the bare "on", so the line still joins the reason to the file
        // name.
        case Operation::None:
            break;
    }
    return "on";
}

// A host path for a line on standard error: as the host's users write it, and unable to work
// the terminal.
std::string shown(std::string_view path) {
    return printable(shown_path(path));
}

std::string head_of(const EndKind& kind) {
    return "quendril: " + std::string(kind.summary) + " (end=" + std::string(kind.word) + ")";
}

// The parts come as head, reason, operation with file, then detail. A cut that failed on NET with
// a detail ends in "cutting NET: " and the detail; without a file the operation is left out too.
std::string failure_line(const EndKind& kind, const FirstFailure& failure) {
    std::string line = head_of(kind) + ": " + printable(failure_reason(failure));
    if (!failure.file.empty()) {
        line += " " + std::string(doing(failure.operation)) + " " + shown(failure.file);
    }
    if (!failure.detail.empty()) line += ": " + printable(failure.detail);
    return line + "\n";
}

// Only 1 takes the singular: 1 gives "1 second", 0 and 30 give "0 seconds" and "30 seconds".
std::string seconds(int count) {
    return grouped_figure(count) + (count == 1 ? " second" : " seconds");
}

std::string busy_line(const EndKind& kind, const RunAccount& account) {
    std::string line = head_of(kind) + ": " + shown(account.busy_board) + " is held by another run";
    if (!account.board_holder.empty()) line += " (" + printable(account.board_holder) + ")";
    if (account.busy_wait > 0) {
        line += "; the run waited " + seconds(account.busy_wait) + " for it (QUENDRIL_BUSY_WAIT)";
    } else {
        line += "; the run did not wait for it (QUENDRIL_BUSY_WAIT=0)";
    }
    return line + "\n";
}

std::string invalid_path_line(const EndKind& kind, const RunAccount& account, bool dry_run,
                              std::string_view main_directory) {
    const std::string where = "SYSPATHS.CFG in " + shown(main_directory);
    const std::string what =
        "put the board's data path (C:\\BBS\\DATA, or DATA for the folder beside it) in bytes 80 "
        "to 119 of its first 360-byte record, or run quendril in the board's main directory";
    // In a dry run this flag stands for a file that a real run would make, hence "makes" instead
    // of "made". Without the flag, the file was there but named no data path.
    if (account.paths_record_made) {
        return head_of(kind) + ": there was no " + where +
               (dry_run ? ": a run makes it, empty; " : ": the run made it, empty; ") + what + "\n";
    }
    return head_of(kind) + ": " + where + " holds no data path in bytes 80 to 119; " + what + "\n";
}

}  // namespace

std::string reason_lines(const RunFigures& figures, const RunAccount& account, bool dry_run,
                         std::string_view main_directory) {
    const EndKind& kind = end_kind(figures);
    // Decides two things: the held-back text is dropped here, and the busy line below goes before
    // any recorded failure.
    const bool busy = kind.strict_status == status_board_busy;
    // The end's own line says all the wait's line said.
    std::string lines = busy ? "" : account.after_report;
    if (ended_well(kind)) return lines;
    if (busy) {
        lines += busy_line(kind, account);
    } else if (figures.first_failure.number != 0) {
        // A first failure and two later ones give three lines, in that order, each with the same
        // head. Having any failure recorded also keeps the SYSPATHS.CFG advice from being told.
        lines += failure_line(kind, figures.first_failure);
        for (const FirstFailure& failure : figures.later_failures) {
            lines += failure_line(kind, failure);
        }
    } else if (kind.strict_status == status_invalid_path) {
        lines += invalid_path_line(kind, account, dry_run, main_directory);
    } else if (figures.fatal_error != 0) {
        // Only an error number is known here, so the failure is made with nothing else filled in
        // and the line ends after the reason.
        lines += failure_line(kind, FirstFailure{figures.fatal_error});
    } else {
        // A bad end with nothing recorded still gets its summary and end= word, so it is never
        // silent.
        lines += head_of(kind) + "\n";
    }
    return lines +
           "quendril: to see more, run: " + command_in(shown(main_directory), "quendril --check") +
           "\n";
}

std::string reason_lines(const RunState& state) {
    // A run that ended well asks the host nothing more.
    if (ended_well(end_kind(state.figures))) return state.account.after_report;
    return reason_lines(state.figures, state.account, state.dry_run, working_directory());
}

void tell_while_running(RunState& state, const std::string& line) {
    // 1 and 2 are standard output and standard error. If standard error goes elsewhere, such as to
    // a file, the line cannot spoil the painted report and is written at once.
    if (state.console.target == OutputTarget::Display && same_terminal(1, 2)) {
        state.account.after_report += line;
    } else {
        write_all(2, line);
    }
}

void tell_board_busy(RunState& state, const std::string& board, const std::string& holder,
                     int wait_seconds) {
    // Stored before the return below, because a run that does not wait tells nothing now but still
    // needs these for its busy line at the end.
    RunAccount& account = state.account;
    account.busy_board = board;
    account.board_holder = holder;
    account.busy_wait = wait_seconds;
    if (wait_seconds <= 0) return;
    // With a wait of 30 and no holder known, the line says that the board is busy with another run
    // and that this one is waiting up to 30 seconds, with no brackets.
    std::string line = "quendril: " + shown(board) + " is busy with another run";
    if (!holder.empty()) line += " (" + printable(holder) + ")";
    tell_while_running(state, line + ": waiting up to " + seconds(wait_seconds) +
                                  " for it (QUENDRIL_BUSY_WAIT)\n");
}

}  // namespace quendril
