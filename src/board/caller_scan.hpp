#pragma once
// The scan of the caller log: each line moved to NETCALLS.LST, dropped or kept, with its line
// of the report; for a large log, its lines found in pieces on a crew of threads while the
// run's own thread takes them, in order.

#include <cstdint>
#include <string_view>

#include "board/board_hold.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "frame/steps.hpp"

namespace quendril {

// Characters 29 to 55 of a line without their trailing blanks: what the report echoes.
std::string_view echo_field(std::string_view line);

// Where the scan stands: the next slot for a kept call, whether a call moved, and whether the
// moved lines are known to be as the ordering would leave them (each filled out, without line
// feeds at its end, its key worked out and not below the one before: known only of the lines
// the pieces took).
struct CallerScan {
    // The record of the moved calls, which reaches the disk (with the board held) before the
    // first byte of NETCALLS.LST changes.
    RecoveryRecord* record = nullptr;
    BoardHold* hold = nullptr;
    int next_slot = 1;
    bool moved_any = false;
    bool moved_in_order = true;
    std::uint64_t last_moved_key = 0;
    long moved_lines = 0;
};

// The first write-out of the moved calls, in the order a crash needs: where they go and what
// they overwrite are looked at with the other writers kept out (known for sure only then), the
// record says them and reaches the disk (with the board held), and only then does a byte of
// NETCALLS.LST change. A record that cannot be written fails the write-out, nothing appended.
void first_calls_out(ChannelRegistry& files, CallerScan& scan);

// The kept calls the split takes at most; the lines after the last of them are not read.
inline constexpr int kept_call_cap = 500;

// From Step::TestCall to Step::NextSlot for one line read from CALLERS.LST: a net call reported and appended to
// NETCALLS.LST, an empty line reported and dropped, any other line reported and kept in the
// next slot.
void take_caller_line(Steps& steps, CallerScan& scan, std::string_view line);

// From Step::TestCallersEnd to Step::TestErrorFlag for the lines of CALLERS.LST from where its channel stands, as far as pieces
// of it read now take them (a log large enough for that, and lines whole among the bytes,
// without NULs): each line taken as take_caller_line takes it, in order, and the channel left
// right after the last line taken. True when the scan has ended there (the 500th kept call,
// with its message, or the error flag set); false when it goes on line by line.
bool scan_in_pieces(Steps& steps, CallerScan& scan);

}  // namespace quendril
