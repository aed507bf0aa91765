#include "board/netcall_order.hpp"

#include <string>

#include "board/board_files.hpp"
#include "files/channels.hpp"
#include "text/numeric.hpp"

namespace quendril {

SortKey slot_key(const LineSlot& slot) {
    SortKey key;
    key.error =
        try_numeric_value(std::string_view(slot.bytes.data() + 2, line_slot_width - 2), key.value);
    if (key.error != 0) key.value = 0;
    return key;
}

void order_net_calls(Steps& steps) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    SlotTable& slots = s.slots;

    if (steps.test(64,
                   [&] { return find_text(command_tail(s.command_line), "/NONUMSORT") != 0; })) {
        return;
    }
    // Without the file open, the load would never end; the phase ends here instead.
    if (!steps.step(65, [&] {
            open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Input);
        })) {
        return;
    }
    steps.step(66, [&] { print_line(s.console, "Sorting net calls numerically..."); });
    steps.step(67, [&] { clear_table(slots); });
    int next_slot = 1;  // step 68
    std::string line;
    std::vector<SortKey> keys;
    for (;;) {
        if (steps.end_test(69, [&] { return at_end_of_file(files, netcalls_channel) != 0; })) break;
        // A failed read would leave an empty slot in the file, or never end; the phase ends with
        // the file untouched.
        const bool read = steps.step(70, [&] {
            read_line_into(files, netcalls_channel, line);
            if (next_slot > slots.size()) slots.reserve_slots(next_slot);
            store_line(slots, next_slot, line);
            // Each key is worked out once, while its slot is at hand (steps 74 to 79 use it).
            keys.push_back(slot_key(slots[next_slot]));
        });
        if (!read) {
            steps.step(73, [&] { close_channels(files, {netcalls_channel}); });
            return;
        }
        ++next_slot;  // step 71
    }
    const int line_total = next_slot - 1;  // step 72
    // The file stays open: what is appended to it from now on goes, unsorted, after the sorted
    // lines of the new one.
    HeldFile loaded_log;
    if (!steps.step(73, [&] {
            loaded_log = close_holding(files, netcalls_channel, CarryFrom::Arrivals);
        })) {
        return;
    }

    // Steps 74 to 79.
    const std::vector<std::uint32_t> order = exchange_order(keys, [&](int error) {
        take_failure(s, 76, error);
        if (s.device) s.device->update(s.console);
    });

    steps.step(80, [&] { print_line(s.console, "Writing new NETCALLS.LST..."); });
    bool complete = steps.step(81, [&] {
        OpenOptions options;
        options.replace_on_close = true;
        open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Output, -1, options);
        carry_into(files, netcalls_channel, std::move(loaded_log));
    });
    std::string out;
    constexpr int look_ahead = 16;
    for (int j = 1; j <= line_total; ++j) {  // step 82
        const int slot = static_cast<int>(order[static_cast<std::size_t>(j - 1)]) + 1;
        // The slots are visited in sorted order, all over the table: ask for them early.
        if (j + look_ahead <= line_total) {
            const char* ahead =
                slots[static_cast<int>(order[static_cast<std::size_t>(j - 1 + look_ahead)]) + 1]
                    .bytes.data();
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + line_slot_width - 1);
        }
        const bool written = steps.step(83, [&] {
            slot_line(slots, slot, out);
            write_line(files, netcalls_channel, out);
        });
        // Once a write has failed the new file cannot be complete; the old one stays.
        if (!written && complete) break;
        complete &= written;
    }
    if (complete) {
        if (steps.step(84, [&] { close_channels(files, {netcalls_channel}); })) {
            s.figures.net_calls_sorted = line_total;
        }
    } else {
        steps.step(84, [&] { discard_channel(files, netcalls_channel); });
    }
}

}  // namespace quendril
