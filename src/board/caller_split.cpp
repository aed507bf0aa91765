#include "board/caller_split.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board_files.hpp"
#include "board/caller_scan.hpp"
#include "board/log_failures.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"

namespace quendril {

namespace {

static_assert(kept_call_cap == SlotTable::split_slots);

enum class CallerLog { Scanned, Replaced, Unknown };

// Whether CALLERS.LST is still the file the scan read: a close that failed after its rename
// has replaced it all the same.
CallerLog caller_log_now(ChannelRegistry& files, const Text& name, const FileStatus& scanned) {
    try {
        FileStatus now;
        if (!name_status(files, name, now)) return CallerLog::Replaced;
        return now.device == scanned.device && now.inode == scanned.inode ? CallerLog::Scanned
                                                                          : CallerLog::Replaced;
    } catch (const RunError&) {
        return CallerLog::Unknown;
    }
}

}  // namespace

namespace {

// What the phases of the split hand on to each other.
struct Split {
    Split(Steps& steps_of, BoardHold* hold_of)
        : steps(steps_of), s(steps_of.state()), files(*s.channels), hold(hold_of) {}

    Steps& steps;
    RunState& s;
    ChannelRegistry& files;
    BoardHold* hold;
    // NETCALLS.LST as it was before the appends, to put it back whenever the calls cannot also
    // leave CALLERS.LST; and the caller log the scan reads.
    // The record of the append, as the first write-out found NETCALLS.LST (made whether or not
    // the board is held, for putting NETCALLS.LST back); none until the log is open.
    std::optional<RecoveryRecord> record;
    // Where the run's own appended bytes end in NETCALLS.LST, when they stand together; -1 else.
    std::int64_t appended_end = -1;
    FileStatus scanned;
    CallerScan scan;
    HeldFile scanned_log;
};

// Step::MakeCallers: CALLERS.LST opened as an Append opens it, which makes it when missing. A log
// that the run's user may not write but may replace (a node's own account's, in the board owner's
// directory: the run only reads it, and its replacement goes back to the node) needs no
// more; true when the channel is open.
bool make_caller_log(ChannelRegistry& files, const Text& name) {
    try {
        open_channel(files, name, callers_channel, ChannelMode::Append);
        return true;
    } catch (const RunError& e) {
        FileStatus status;
        if (e.host_error() != EACCES || !name_status(files, name, status)) throw;
        try {
            check_replaceable(files, name, false, false);
        } catch (const RunError& refusal) {
            // The host's reason, with the words of whose right a replacement would take.
            throw RunError(e.number(), e.host_error(), e.file(), Operation::Open,
                           refusal.detail());
        }
        return false;
    }
}

// From Step::OpeningCallers to Step::NothingToDoEnd: CALLERS.LST made if missing and measured;
// false when it is empty and the run has ended.
bool open_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    steps.step(Step::OpeningCallers, [&] {
        print_line(s.console, join_text(join_text("Opening ", s.callers_name), "...").view());
    });
    bool opened = false;
    steps.step(Step::MakeCallers, [&] {
        opened = about_log(split.files, s.callers_name, Operation::Open,
                           [&] { return make_caller_log(split.files, s.callers_name); });
    });
    steps.step(Step::CloseMadeCallers, [&] {
        if (opened) close_channels(split.files, {callers_channel});
    });
    steps.step(Step::OpenCallers, [&] {
        // Other nodes log their callers meanwhile: the scan takes whole lines only.
        OpenOptions options;
        options.others_write = true;
        about_log(split.files, s.callers_name, Operation::Open, [&] {
            open_channel(split.files, s.callers_name, callers_channel, ChannelMode::Input, -1,
                         options);
        });
    });
    if (steps.test(Step::TestCallersEmpty,
                   [&] { return file_length(split.files, callers_channel) == 0; })) {
        steps.step(Step::NothingToDoLine, [&] { print_line(s.console, "Nothing to do!"); });
        steps.step(Step::NothingToDoColour, [&] { set_colour(s.console, 7, 0); });
        end_run(s, RunEnd::NothingToDo, Step::NothingToDoEnd);
        return false;
    }
    return true;
}

// Step::OpeningNetCalls and Step::OpenNetCallsAppend: NETCALLS.LST opened for the appends,
// what they may change kept first. Its first write-out is the split's own (first_calls_out).
void open_net_call_log(Split& split) {
    RunState& s = split.s;
    ChannelRegistry& files = split.files;
    split.steps.step(Step::OpeningNetCalls, [&] {
        print_line(s.console, join_text(join_text("Opening ", s.netcalls_name), "...").view());
    });
    split.steps.step(Step::OpenNetCallsAppend, [&] {
        FileSnapshot before = about_log(files, s.netcalls_name, Operation::Look,
                                        [&] { return take_snapshot(files, s.netcalls_name); });
        split.scanned = channel_status(files, callers_channel);
        OpenOptions options;
        options.refuse_hidden_data = true;
        options.prepared_first_write = true;
        about_log(files, s.netcalls_name, Operation::Open, [&] {
            open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Append, -1,
                         options);
        });
        try {
            split.record =
                make_record(before, channel_status(files, netcalls_channel), split.scanned,
                            channel_head(files, callers_channel, record_head_bytes));
            split.scan.record = &*split.record;
            split.scan.hold = split.hold;
        } catch (...) {
            discard_channel(files, netcalls_channel);
            throw;
        }
    });
}

// From Step::FirstSlot to Step::TestErrorFlag: every line of CALLERS.LST moved, dropped or kept,
// up to the cap, an error or the end; a large log's lines found in pieces first, as far as they
// go.
void scan_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    split.scan.next_slot = 1;  // Step::FirstSlot
    steps.step(Step::SearchingLine,
               [&] { print_line(s.console, "Searching CALLERS.LST for @..."); });
    if (scan_in_pieces(steps, split.scan)) return;
    std::string line;
    for (;;) {
        if (steps.end_test(Step::TestCallersEnd,
                           [&] { return at_end_of_file(split.files, callers_channel) != 0; })) {
            break;
        }
        // A failed read ends the scan: going on would handle the previous line twice.
        if (!steps.step(Step::ReadCaller, [&] {
                about_log(split.files, s.callers_name, Operation::Read,
                          [&] { read_line_into(split.files, callers_channel, line); });
            })) {
            break;
        }
        take_caller_line(steps, split.scan, line);
        if (split.scan.next_slot > kept_call_cap) {  // Step::TestCap
            // The lines after the cap are not read; they go back into CALLERS.LST as they are.
            steps.step(Step::CapLine,
                       [&] { print_line(s.console, "500 call maximum met or exceeded!"); });
            break;
        }
        if (s.error_flag > 0) break;  // Step::TestErrorFlag
    }
}

// Step::UndoAppends with the error flag set: nothing is rewritten, and the moved lines of this run
// leave NETCALLS.LST again, so that each call is in exactly one log.
void undo_the_appends(Split& split) {
    split.steps.step(Step::UndoAppends, [&] {
        // What is written of the run's lines ends where the channel's written bytes end.
        std::int64_t written_end = -1;
        try {
            const AppendedLines lines = appended_lines(split.files, netcalls_channel);
            if (lines.first_line >= 0)
                written_end = written_bytes_end(split.files, netcalls_channel);
        } catch (const RunError&) {
            written_end = -1;
        }
        discard_channel(split.files, netcalls_channel);
        if (split.record && split.scan.moved_any) {
            put_back_net_calls(split.files, split.s.callers_name, split.s.netcalls_name,
                               *split.record, written_end);
        }
        if (split.hold != nullptr) remove_record(*split.hold);
    });
    split.s.figures.end = RunEnd::StoppedBeforeRewrite;
}

// From Step::HoldScannedCallers to Step::WriteKept: the new CALLERS.LST written beside the old one,
// which stays open so that what the board appends to it from now on goes into the new one, after
// the kept lines, with every byte the scan did not read (past the cap or a 0x1A). True when it is
// complete.
bool write_new_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    ChannelRegistry& files = split.files;
    steps.step(Step::HoldScannedCallers, [&] {
        split.scanned_log = close_holding(files, callers_channel, CarryFrom::Unread);
    });
    steps.step(Step::WritingCallersLine,
               [&] { print_line(s.console, "Writing new CALLERS.LST..."); });
    // The old log is not deleted: the new one replaces it once it is complete on disk.
    bool complete =
        steps.step(Step::CheckCallersDeletable, [&] { check_deletable(files, s.callers_name); });
    bool carrying = false;
    complete &= steps.step(Step::OpenNewCallers, [&] {
        OpenOptions options;
        options.replace_on_close = true;
        about_log(files, s.callers_name, Operation::Open, [&] {
            open_channel(files, s.callers_name, callers_channel, ChannelMode::Output, -1, options);
        });
        carry_into(files, callers_channel, std::move(split.scanned_log));
        carrying = true;
    });
    // Without the carry-over, what the board logs meanwhile would be lost with the old file.
    complete &= carrying;
    const int kept = split.scan.next_slot - 1;  // Step::CountKept
    std::string out;
    for (int i = 1; i <= kept; ++i) {
        complete &= steps.step(Step::WriteKept, [&] {
            slot_line(s.slots, i, out);
            write_line(files, callers_channel, out);
        });
    }
    return complete;
}

// The old CALLERS.LST, replaced, goes on another thread while the run goes on: its last close
// lets go of its cached pages, which takes the host a while.
void close_in_background(RunState& s, std::vector<File> files) {
    if (files.empty()) return;
    auto closing = std::make_shared<std::vector<File>>(std::move(files));
    try {
        s.background.push_back(std::make_unique<BackgroundWork>([closing] {
            for (File& file : *closing) static_cast<void>(file.close());
        }));
    } catch (const std::bad_alloc&) {
        // The files close here, with the last of closing.
    }
}

// Before the close of NETCALLS.LST: what the ordering may take as known of it, where the moved
// lines are all of it from its first byte, none of anyone else's among them, and each as the
// ordering would leave it.
RunState::KnownNetCalls known_net_calls(const Split& split, const AppendedLines& appended) {
    RunState::KnownNetCalls known;
    if (!split.scan.moved_in_order || split.scan.moved_lines == 0 || appended.first_line != 0 ||
        split.s.error_flag > 0) {
        return known;
    }
    try {
        // Others' lines among the run's own: not the run's lines alone.
        if (written_bytes_end(split.files, netcalls_channel) < 0) return known;
        const FileStatus status = channel_status(split.files, netcalls_channel);
        known.device = status.device;
        known.inode = status.inode;
    } catch (const RunError&) {
        return known;
    }
    known.end = appended.end;
    known.lines = split.scan.moved_lines;
    return known;
}

// Step::CloseAppendedNetCalls, then Step::CloseNewCallers: the moved lines made safe in
// NETCALLS.LST, then CALLERS.LST replaced; what CALLERS.LST is afterwards.
CallerLog close_the_logs(Split& split, bool complete) {
    Steps& steps = split.steps;
    ChannelRegistry& files = split.files;
    // The moved lines must be safe in NETCALLS.LST before CALLERS.LST loses them. Where they
    // stand is known once they are written: others' lines may come among them.
    RunState::KnownNetCalls known;
    split.appended_end = -1;
    const bool moved_safe = steps.step(Step::CloseAppendedNetCalls, [&] {
        if (channel_open(files, netcalls_channel)) {
            if (first_write_out_due(files, netcalls_channel, {}, true)) {
                first_calls_out(files, split.scan);
            }
            write_out_waiting(files, netcalls_channel);
            const AppendedLines appended = appended_lines(files, netcalls_channel);
            split.appended_end = appended.end;
            known = known_net_calls(split, appended);
        }
        close_channels(files, {netcalls_channel});
    });
    // A close that failed may have written any part of the lines, or none (a writer kept the
    // log open): the put-back tells the run's own lines by what they hold.
    if (!moved_safe) split.appended_end = -1;
    if (!complete || !moved_safe) {
        steps.step(Step::CloseNewCallers, [&] { discard_channel(files, callers_channel); });
        return CallerLog::Scanned;
    }
    if (steps.step(Step::CloseNewCallers, [&] { close_channels(files, {callers_channel}); })) {
        close_in_background(split.s, files.take_replaced_files());
        split.s.known_net_calls = known;
        return CallerLog::Replaced;
    }
    return caller_log_now(files, split.s.callers_name, split.scanned);
}

// After the logs are closed: the record goes once CALLERS.LST is replaced or NETCALLS.LST is
// put back. A record that cannot go yet must find NETCALLS.LST as this run left it, for the
// next run to settle: the ordering would replace the file it speaks of. False when the run
// must go to the closing line for that.
bool settle_the_record(Split& split, CallerLog after) {
    Steps& steps = split.steps;
    BoardHold* hold = split.hold;
    bool record_stays = false;
    if (after == CallerLog::Replaced) {
        if (hold != nullptr) steps.step(Step::CloseNewCallers, [&] { remove_record(*hold); });
    } else if (after == CallerLog::Scanned) {
        if (split.scan.moved_any && split.record) {
            record_stays = !steps.step(Step::CloseAppendedNetCalls, [&] {
                put_back_net_calls(split.files, split.s.callers_name, split.s.netcalls_name,
                                   *split.record, split.appended_end);
                if (hold != nullptr) remove_record(*hold);
            });
        }
    } else {
        record_stays = true;
    }
    return !(record_stays && hold != nullptr && hold->record_written);
}

}  // namespace

SplitOutcome split_caller_log(Steps& steps, BoardHold* hold) {
    Split split(steps, hold);
    if (!open_caller_log(split)) return SplitOutcome::RunEnded;
    open_net_call_log(split);
    scan_caller_log(split);
    if (split.s.error_flag > 0) {  // Step::UndoAppends
        undo_the_appends(split);
        return SplitOutcome::ToClosing;
    }
    const bool complete = write_new_caller_log(split);
    const CallerLog after = close_the_logs(split, complete);
    if (!settle_the_record(split, after)) {
        split.s.figures.end = RunEnd::StoppedBeforeRewrite;
        return SplitOutcome::ToClosing;
    }
    return SplitOutcome::Continue;
}

}  // namespace quendril
