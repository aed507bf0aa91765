#include "board/caller_split.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "board/board_files.hpp"
#include "board/log_failures.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "frame/process.hpp"

namespace quendril {

namespace {

constexpr int kept_call_cap = SlotTable::split_slots;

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

std::string_view echo_field(std::string_view line) {
    if (line.size() < 29) return {};
    std::string_view field = line.substr(28, 27);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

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
    // the board is held, for putting NETCALLS.LST back); null until the log is open.
    std::shared_ptr<RecoveryRecord> record;
    // Where the run's own appended bytes end in NETCALLS.LST, when they stand together; -1 else.
    std::int64_t appended_end = -1;
    FileStatus scanned;
    int next_slot = 1;
    bool moved_any = false;
    HeldFile scanned_log;
};

// Step 24: CALLERS.LST opened as an Append opens it, which makes it when missing. A log that
// the run's user may not write but may replace (a node's own account's, in the board owner's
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

// Steps 23 to 30: CALLERS.LST made if missing and measured; false when it is empty and the run
// has ended.
bool open_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    steps.step(23, [&] {
        print_line(s.console, join_text(join_text("Opening ", s.callers_name), "...").view());
    });
    bool opened = false;
    steps.step(24, [&] {
        opened = about_log(split.files, s.callers_name, Operation::Open,
                           [&] { return make_caller_log(split.files, s.callers_name); });
    });
    steps.step(25, [&] {
        if (opened) close_channels(split.files, {callers_channel});
    });
    steps.step(26, [&] {
        // Other nodes log their callers meanwhile: the scan takes whole lines only.
        OpenOptions options;
        options.others_write = true;
        about_log(split.files, s.callers_name, Operation::Open, [&] {
            open_channel(split.files, s.callers_name, callers_channel, ChannelMode::Input, -1,
                         options);
        });
    });
    if (steps.test(27, [&] { return file_length(split.files, callers_channel) == 0; })) {
        steps.step(28, [&] { print_line(s.console, "Nothing to do!"); });
        steps.step(29, [&] { set_colour(s.console, 7, 0); });
        end_run(s, 30);
        return false;
    }
    return true;
}

// Steps 31 and 32: NETCALLS.LST opened for the appends. What the appends may change is kept
// first; with the board held, a recovery record of it reaches the disk before the first
// appended byte, for a crash to be undone.
void open_net_call_log(Split& split) {
    RunState& s = split.s;
    ChannelRegistry& files = split.files;
    split.steps.step(31, [&] {
        print_line(s.console, join_text(join_text("Opening ", s.netcalls_name), "...").view());
    });
    split.steps.step(32, [&] {
        FileSnapshot before = about_log(files, s.netcalls_name, Operation::Look,
                                        [&] { return take_snapshot(files, s.netcalls_name); });
        split.scanned = channel_status(files, callers_channel);
        auto record = std::make_shared<RecoveryRecord>();
        OpenOptions options;
        options.refuse_hidden_data = true;
        // Where the lines go and what they cut are known for sure only at the first write-out,
        // under the lease that keeps other writers out: the record says them as they are then.
        BoardHold* hold = split.hold;
        options.before_first_write = [hold, record](const AppendStart& at) {
            record->netcalls_existed = record->netcalls_existed || at.length > 0;
            record->netcalls_length = at.length;
            record->append_start = at.start;
            record->old_tail = at.tail;
            return hold != nullptr ? write_record(*hold, *record) : 0;
        };
        about_log(files, s.netcalls_name, Operation::Open, [&] {
            open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Append, -1,
                         options);
        });
        try {
            *record = make_record(before, channel_status(files, netcalls_channel), split.scanned,
                                  channel_head(files, callers_channel, record_head_bytes));
        } catch (...) {
            discard_channel(files, netcalls_channel);
            throw;
        }
        split.record = std::move(record);
    });
}

// Steps 37 to 42 for a line holding "@": reported and appended to NETCALLS.LST. The ordering
// reads the moved calls back with the rest of the log: spread over the processors, that costs
// less than keeping each one in memory here as it goes out.
void move_call(Split& split, const std::string& line) {
    Steps& steps = split.steps;
    ConsoleState& con = split.s.console;
    steps.step(38, [&] { print_text(con, "  Moving   "); });
    steps.step(39, [&] { set_colour(con, 11, 0); });
    steps.step(40, [&] { print_line(con, echo_field(line)); });
    steps.step(41, [&] { set_colour(con, 15, 0); });
    split.moved_any = true;
    ++split.s.figures.calls_moved;
    steps.step(42, [&] { write_line(split.files, netcalls_channel, line); });
}

// Steps 43 to 51 for any other line: an empty one dropped, the rest kept in the next slot.
void keep_or_drop(Split& split, const std::string& line) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    if (steps.test(43, [&] { return line.empty(); })) {
        ++s.figures.blank_lines;
        steps.step(44, [&] { print_line(s.console, "  Skipping Blank Line"); });
        steps.step(45, [&] { set_colour(s.console, 15, 0); });
        return;
    }
    steps.step(46, [&] { print_text(s.console, "  Skipping "); });
    steps.step(47, [&] { set_colour(s.console, 14, 0); });
    steps.step(48, [&] { print_line(s.console, echo_field(line)); });
    steps.step(49, [&] { set_colour(s.console, 15, 0); });
    steps.step(50, [&] { store_line(s.slots, split.next_slot, line); });
    ++split.next_slot;  // step 51
    ++s.figures.lines_kept;
}

// Steps 33 to 54: every line of CALLERS.LST moved, dropped or kept, up to the cap, an error
// or the end.
void scan_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    split.next_slot = 1;  // step 33
    steps.step(34, [&] { print_line(s.console, "Searching CALLERS.LST for @..."); });
    std::string line;
    for (;;) {
        if (steps.end_test(35, [&] { return at_end_of_file(split.files, callers_channel) != 0; })) {
            break;
        }
        // A failed read ends the scan: going on would handle the previous line twice.
        if (!steps.step(36, [&] {
                about_log(split.files, s.callers_name, Operation::Read,
                          [&] { read_line_into(split.files, callers_channel, line); });
            })) {
            break;
        }
        if (steps.test(37, [&] { return std::memchr(line.data(), '@', line.size()) != nullptr; })) {
            move_call(split, line);
        } else {
            keep_or_drop(split, line);
        }
        if (split.next_slot > kept_call_cap) {  // step 52
            // The lines after the cap are not read; they go back into CALLERS.LST as they are.
            steps.step(53, [&] { print_line(s.console, "500 call maximum met or exceeded!"); });
            break;
        }
        if (s.error_flag > 0) break;  // step 54
    }
}

// Step 55 with the error flag set: nothing is rewritten, and the moved lines of this run leave
// NETCALLS.LST again, so that each call is in exactly one log.
void undo_the_appends(Split& split) {
    split.steps.step(55, [&] {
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
        if (split.record && split.moved_any) {
            put_back_net_calls(split.files, split.s.callers_name, split.s.netcalls_name,
                               *split.record, written_end);
        }
        if (split.hold != nullptr) remove_record(*split.hold);
    });
    split.s.figures.end = RunEnd::StoppedBeforeRewrite;
}

// Steps 56 to 61: the new CALLERS.LST written beside the old one, which stays open so that
// what the board appends to it from now on goes into the new one, after the kept lines, with
// every byte the scan did not read (past the cap or a 0x1A). True when it is complete.
bool write_new_caller_log(Split& split) {
    Steps& steps = split.steps;
    RunState& s = split.s;
    ChannelRegistry& files = split.files;
    steps.step(
        56, [&] { split.scanned_log = close_holding(files, callers_channel, CarryFrom::Unread); });
    steps.step(57, [&] { print_line(s.console, "Writing new CALLERS.LST..."); });
    // The old log is not deleted: the new one replaces it once it is complete on disk.
    bool complete = steps.step(58, [&] { check_deletable(files, s.callers_name); });
    bool carrying = false;
    complete &= steps.step(59, [&] {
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
    const int kept = split.next_slot - 1;  // step 60
    std::string out;
    for (int i = 1; i <= kept; ++i) {
        complete &= steps.step(61, [&] {
            slot_line(s.slots, i, out);
            write_line(files, callers_channel, out);
        });
    }
    return complete;
}

// Steps 62 and 63: the moved lines made safe in NETCALLS.LST, then CALLERS.LST replaced;
// what CALLERS.LST is afterwards.
CallerLog close_the_logs(Split& split, bool complete) {
    Steps& steps = split.steps;
    ChannelRegistry& files = split.files;
    // The moved lines must be safe in NETCALLS.LST before CALLERS.LST loses them. Where they
    // stand is known once they are written: others' lines may come among them.
    split.appended_end = -1;
    const bool moved_safe = steps.step(63, [&] {
        if (channel_open(files, netcalls_channel)) {
            write_out_waiting(files, netcalls_channel);
            split.appended_end = appended_lines(files, netcalls_channel).end;
        }
        close_channels(files, {netcalls_channel});
    });
    // A close that failed may have written any part of the lines, or none (a writer kept the
    // log open): the put-back tells the run's own lines by what they hold.
    if (!moved_safe) split.appended_end = -1;
    if (!complete || !moved_safe) {
        steps.step(62, [&] { discard_channel(files, callers_channel); });
        return CallerLog::Scanned;
    }
    if (steps.step(62, [&] { close_channels(files, {callers_channel}); })) {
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
        if (hold != nullptr) steps.step(62, [&] { remove_record(*hold); });
    } else if (after == CallerLog::Scanned) {
        if (split.moved_any && split.record) {
            record_stays = !steps.step(63, [&] {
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
    if (split.s.error_flag > 0) {  // step 55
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
