#include "board/netcall_order.hpp"

#include <memory>
#include <string>

#include "board/board_files.hpp"
#include "board/exchange_order.hpp"
#include "files/channels.hpp"
#include "platform/memory.hpp"
#include "text/line_store.hpp"
#include "text/numeric.hpp"

namespace quendril {

namespace {

// Steps 67 to 72: every line of NETCALLS.LST into the store, each with its key worked out as
// it comes; lines are filled out to 95 characters only as they are written. The calls this
// run moved are in the store already where they stand in the file: they are taken as they are
// once the load reaches the first of them at a line's start, and the load goes on after the
// last. Anything else, and they are read back like every line. False when a read failed:
// the phase then ends with the file untouched.
bool load_net_calls(Steps& steps, LineStore& store) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    MovedCalls& moved = s.moved_calls;
    bool take_moved = moved.valid;
    if (take_moved) {
        try {
            const FileStatus loading = channel_status(files, netcalls_channel);
            take_moved = loading.device == moved.device && loading.inode == moved.inode;
        } catch (const RunError&) {
            take_moved = false;
        }
    }
    const auto stop = [&] {
        steps.step(73, [&] { close_channels(files, {netcalls_channel}); });
        return false;
    };
    std::string line;
    for (;;) {  // step 68: the next line goes after the ones loaded
        if (take_moved) {
            const std::int64_t at = input_offset(files, netcalls_channel);
            if (at == moved.first_line) {
                if (!steps.step(70, [&] {
                        store.append(std::move(*moved.lines));
                        skip_input_to(files, netcalls_channel, moved.end);
                    })) {
                    return stop();
                }
                take_moved = false;
            } else if (at > moved.first_line) {
                take_moved = false;
                moved.lines = std::make_unique<LineStore>();  // read back: held once only
            }
        }
        if (steps.end_test(69, [&] { return at_end_of_file(files, netcalls_channel) != 0; })) break;
        // A failed read would leave an empty line in the file, or never end.
        const bool read = steps.step(70, [&] {
            read_line_into(files, netcalls_channel, line);
            store.add(line);
        });
        if (!read) return stop();
        // step 71
    }
    moved.lines = std::make_unique<LineStore>();
    return true;
}

// Steps 80 to 84: the new NETCALLS.LST, the sorted lines and then, unsorted, what was
// appended to the old file since it was read, in place of the old one once it is complete.
void write_sorted_net_calls(Steps& steps, const LineStore& store, HeldFile loaded_log) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    steps.step(80, [&] { print_line(s.console, "Writing new NETCALLS.LST..."); });
    bool complete = steps.step(81, [&] {
        OpenOptions options;
        options.replace_on_close = true;
        open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Output, -1, options);
        carry_into(files, netcalls_channel, std::move(loaded_log));
    });
    const std::vector<StoredLine>& sorted = store.lines();
    const std::size_t line_total = sorted.size();
    constexpr std::size_t look_ahead = 16;
    for (std::size_t j = 0; j < line_total; ++j) {  // step 82
        // The lines are visited in sorted order, all over the store: ask for them early.
        if (j + look_ahead < line_total) {
            prefetch_for_reading(store.bytes(sorted[j + look_ahead]).data());
        }
        const bool written = steps.step(
            83, [&] { write_slot_line(files, netcalls_channel, store.bytes(sorted[j])); });
        // Once a write has failed the new file cannot be complete; the old one stays.
        if (!written && complete) {
            complete = false;
            break;
        }
        complete &= written;
    }
    if (!complete) {
        steps.step(84, [&] { discard_channel(files, netcalls_channel); });
        return;
    }
    if (steps.step(84, [&] { close_channels(files, {netcalls_channel}); })) {
        s.figures.net_calls_sorted = static_cast<long>(line_total);
    }
}

}  // namespace

void order_net_calls(Steps& steps) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;

    if (steps.test(64,
                   [&] { return find_text(command_tail(s.command_line), "/NONUMSORT") != 0; })) {
        return;
    }
    // Without the file open, the load would never end; the phase ends here instead.
    if (!steps.step(65, [&] {
            OpenOptions options;
            options.others_write = true;
            open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Input, -1,
                         options);
        })) {
        return;
    }
    steps.step(66, [&] { print_line(s.console, "Sorting net calls numerically..."); });
    LineStore store;  // step 67: the table the lines load into starts empty
    if (!load_net_calls(steps, store)) return;
    // step 72: the lines loaded are the store's
    // The file stays open: what is appended to it from now on goes, unsorted, after the sorted
    // lines of the new one.
    HeldFile loaded_log;
    if (!steps.step(73, [&] {
            loaded_log = close_holding(files, netcalls_channel, CarryFrom::Arrivals);
        })) {
        return;
    }
    // Steps 74 to 79. Without the memory to sort, the phase ends with the file untouched.
    const bool sorted_ok = steps.step(76, [&] {
        order_lines(store, [&](int error) {
            take_failure(s, 76, error);
            if (s.device) s.device->update(s.console);
        });
    });
    // The sorting is a phase of its own: what it did not print is told before the writing.
    end_error_phase(s, 76);
    if (!sorted_ok) return;
    write_sorted_net_calls(steps, store, std::move(loaded_log));
}

}  // namespace quendril
