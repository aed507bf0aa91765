#include "board/caller_split.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "board/board_files.hpp"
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

SplitOutcome split_caller_log(Steps& steps, BoardHold* hold) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    ConsoleState& con = s.console;

    steps.step(23, [&] {
        print_line(con, join_text(join_text("Opening ", s.callers_name), "...").view());
    });
    steps.step(24,
               [&] { open_channel(files, s.callers_name, callers_channel, ChannelMode::Append); });
    steps.step(25, [&] { close_channels(files, {callers_channel}); });
    steps.step(26,
               [&] { open_channel(files, s.callers_name, callers_channel, ChannelMode::Input); });
    if (steps.test(27, [&] { return file_length(files, callers_channel) == 0; })) {
        steps.step(28, [&] { print_line(con, "Nothing to do!"); });
        steps.step(29, [&] { set_colour(con, 7, 0); });
        end_run(s, 30);
        return SplitOutcome::RunEnded;
    }

    steps.step(31, [&] {
        print_line(con, join_text(join_text("Opening ", s.netcalls_name), "...").view());
    });
    // What the appends may change is kept first, so that NETCALLS.LST can be put back as it was
    // whenever the calls cannot also leave CALLERS.LST; with the board held, a recovery record
    // of it reaches the disk before the first appended byte, for a crash to be undone.
    std::optional<FileSnapshot> netcalls_before;
    FileStatus scanned;
    steps.step(32, [&] {
        FileSnapshot before = take_snapshot(files, s.netcalls_name);
        scanned = channel_status(files, callers_channel);
        auto record = std::make_shared<RecoveryRecord>();
        OpenOptions options;
        options.refuse_hidden_data = true;
        if (hold != nullptr) {
            options.before_first_write = [hold, record] { return write_record(*hold, *record); };
        }
        open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Append, -1, options);
        try {
            *record = make_record(before, channel_status(files, netcalls_channel), scanned,
                                  channel_head(files, callers_channel, record_head_bytes));
        } catch (...) {
            discard_channel(files, netcalls_channel);
            throw;
        }
        netcalls_before = std::move(before);
    });
    int next_slot = 1;  // step 33
    steps.step(34, [&] { print_line(con, "Searching CALLERS.LST for @..."); });

    std::string line;
    bool moved_any = false;
    // The ordering will load NETCALLS.LST: the moved calls are kept as they go out, so that it
    // need not read them back. A call holding a line feed is read back without the ones it ends
    // in; the ordering then reads them all, as it always may.
    MovedCalls& kept_calls = s.moved_calls;
    bool keeping = find_text(command_tail(s.command_line), "/NONUMSORT") == 0;
    const auto stop_keeping = [&] {
        keeping = false;
        kept_calls.lines = std::make_unique<LineStore>();
    };
    for (;;) {
        if (steps.end_test(35, [&] { return at_end_of_file(files, callers_channel) != 0; })) break;
        // A failed read ends the scan: going on would handle the previous line twice.
        if (!steps.step(36, [&] { read_line_into(files, callers_channel, line); })) break;
        if (steps.test(37, [&] { return std::memchr(line.data(), '@', line.size()) != nullptr; })) {
            steps.step(38, [&] { print_text(con, "  Moving   "); });
            steps.step(39, [&] { set_colour(con, 11, 0); });
            steps.step(40, [&] { print_line(con, echo_field(line)); });
            steps.step(41, [&] { set_colour(con, 15, 0); });
            moved_any = true;
            ++s.figures.calls_moved;
            const bool moved = steps.step(42, [&] { write_line(files, netcalls_channel, line); });
            if (moved && keeping) {
                if (std::memchr(line.data(), '\n', line.size()) != nullptr) {
                    stop_keeping();
                } else {
                    try {
                        kept_calls.lines->add(line);
                    } catch (const RunError&) {
                        stop_keeping();  // no room to keep them: they are read back instead
                    }
                }
            }
        } else if (steps.test(43, [&] { return line.empty(); })) {
            ++s.figures.blank_lines;
            steps.step(44, [&] { print_line(con, "  Skipping Blank Line"); });
            steps.step(45, [&] { set_colour(con, 15, 0); });
        } else {
            steps.step(46, [&] { print_text(con, "  Skipping "); });
            steps.step(47, [&] { set_colour(con, 14, 0); });
            steps.step(48, [&] { print_line(con, echo_field(line)); });
            steps.step(49, [&] { set_colour(con, 15, 0); });
            steps.step(50, [&] { store_line(s.slots, next_slot, line); });
            ++next_slot;  // step 51
            ++s.figures.lines_kept;
        }
        if (next_slot > kept_call_cap) {  // step 52
            // The lines after the cap are not read; they go back into CALLERS.LST as they are.
            steps.step(53, [&] { print_line(con, "500 call maximum met or exceeded!"); });
            break;
        }
        if (s.error_flag > 0) break;  // step 54
    }

    if (s.error_flag > 0) {  // step 55
        // Nothing is rewritten: the moved lines of this run leave NETCALLS.LST again, so that
        // each call is in exactly one log.
        steps.step(55, [&] {
            discard_channel(files, netcalls_channel);
            if (netcalls_before && moved_any) restore_snapshot(files, *netcalls_before);
            if (hold != nullptr) remove_record(*hold);
        });
        s.figures.end = RunEnd::StoppedBeforeRewrite;
        return SplitOutcome::ToClosing;
    }

    // The file stays open: what the board appends to it from now on goes into the new one,
    // after the kept lines, with every byte the scan did not read (past the cap or a 0x1A).
    HeldFile scanned_log;
    steps.step(56, [&] { scanned_log = close_holding(files, callers_channel, CarryFrom::Unread); });
    steps.step(57, [&] { print_line(con, "Writing new CALLERS.LST..."); });
    // The old log is not deleted: the new one replaces it once it is complete on disk.
    bool complete = steps.step(58, [&] { check_deletable(files, s.callers_name); });
    bool carrying = false;
    complete &= steps.step(59, [&] {
        OpenOptions options;
        options.replace_on_close = true;
        open_channel(files, s.callers_name, callers_channel, ChannelMode::Output, -1, options);
        carry_into(files, callers_channel, std::move(scanned_log));
        carrying = true;
    });
    // Without the carry-over, what the board logs meanwhile would be lost with the old file.
    complete &= carrying;
    const int kept = next_slot - 1;  // step 60
    std::string out;
    for (int i = 1; i <= kept; ++i) {
        complete &= steps.step(61, [&] {
            slot_line(s.slots, i, out);
            write_line(files, callers_channel, out);
        });
    }
    // The moved lines must be safe in NETCALLS.LST before CALLERS.LST loses them.
    AppendedLines appended;
    FileStatus appended_to;
    if (keeping && moved_any) {
        try {
            appended = appended_lines(files, netcalls_channel);
            appended_to = channel_status(files, netcalls_channel);
        } catch (const RunError&) {
            stop_keeping();
        }
    }
    const bool moved_safe = steps.step(63, [&] { close_channels(files, {netcalls_channel}); });
    CallerLog after = CallerLog::Scanned;
    if (complete && moved_safe) {
        if (steps.step(62, [&] { close_channels(files, {callers_channel}); })) {
            after = CallerLog::Replaced;
        } else {
            after = caller_log_now(files, s.callers_name, scanned);
        }
    } else {
        steps.step(62, [&] { discard_channel(files, callers_channel); });
    }
    // A record that cannot go yet must find NETCALLS.LST as this run left it, for the next run
    // to settle: the ordering would replace the file it speaks of.
    bool record_stays = false;
    if (after == CallerLog::Replaced) {
        if (hold != nullptr) steps.step(62, [&] { remove_record(*hold); });
        // The moved calls stay in NETCALLS.LST where they went: the ordering may take them as
        // kept.
        if (keeping && moved_any && appended.first_line >= 0) {
            kept_calls.valid = true;
            kept_calls.first_line = appended.first_line;
            kept_calls.end = appended.end;
            kept_calls.device = appended_to.device;
            kept_calls.inode = appended_to.inode;
        }
    } else if (after == CallerLog::Scanned) {
        if (moved_any && netcalls_before) {
            record_stays = !steps.step(63, [&] {
                restore_snapshot(files, *netcalls_before);
                if (hold != nullptr) remove_record(*hold);
            });
        }
    } else {
        record_stays = true;
    }
    if (record_stays && hold != nullptr && hold->record_written) {
        s.figures.end = RunEnd::StoppedBeforeRewrite;
        return SplitOutcome::ToClosing;
    }
    return SplitOutcome::Continue;
}

}  // namespace quendril
