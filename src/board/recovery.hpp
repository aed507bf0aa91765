#pragma once
// Exactly once after a crash: a rollback record of the append to NETCALLS.LST, on the disk
// before the first appended byte and gone once CALLERS.LST is replaced. A run that finds one
// puts NETCALLS.LST back while CALLERS.LST still holds the calls, and lets the append stand
// once it does not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board_hold.hpp"
#include "files/channels.hpp"

namespace quendril {

// What an interrupted split needs to be undone. It names no path: it speaks of the two logs of
// the data directory it stands in.
struct RecoveryRecord {
    // NETCALLS.LST before the append, and the file appended to.
    bool netcalls_existed = false;
    std::int64_t netcalls_length = 0;
    std::int64_t append_start = 0;
    std::string old_tail;  // its bytes from append_start to netcalls_length: at most 128
    std::uint64_t netcalls_device = 0;
    std::uint64_t netcalls_inode = 0;
    // The CALLERS.LST the calls came from: while it is that file it only grows, and its first
    // bytes stay as they were.
    std::uint64_t callers_device = 0;
    std::uint64_t callers_inode = 0;
    std::int64_t callers_size = 0;
    std::uint32_t callers_head_length = 0;  // at most record_head_bytes
    std::uint64_t callers_head_hash = 0;

    friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};

// How many of CALLERS.LST's first bytes the record knows it by.
inline constexpr std::size_t record_head_bytes = 512;

// The FNV-1a 64-bit hash of bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// The record of an append about to start: NETCALLS.LST as `before` saw it and the file the
// append channel has open, and the caller log with its first bytes as read.
RecoveryRecord make_record(const FileSnapshot& before, const FileStatus& netcalls,
                           const FileStatus& callers, std::string_view callers_head);

// NETCALLS.LST without what the split of record appended to it, while those calls are still in
// CALLERS.LST: the bytes from the record's start that are those calls (or zeros a lost write
// left) go, the cut tail comes back, and other programs' whole lines among them stay; once
// CALLERS.LST no longer holds them, the append stands. A run that knows where its own bytes end
// (run_end, not -1) takes out those and keeps what follows, looking at nothing else. Raises the
// host's reason.
void put_back_net_calls(ChannelRegistry& files, const Text& callers_name, const Text& netcalls_name,
                        const RecoveryRecord& record, std::int64_t run_end = -1);

// The record's bytes: a tag with the format's version, one line per part, and a checksum line.
std::string encode_record(const RecoveryRecord& record);

// The record in bytes, or none when they are not one that encode_record makes (another
// version, a field out of range, a wrong checksum, anything more or less).
std::optional<RecoveryRecord> decode_record(std::string_view bytes);

// What stands under the record's name in a data directory: nothing, a record to read, what
// cannot be one that a run of this board wrote (a link, a directory, too large, another user's),
// or a file that cannot be read.
enum class RecordFound { None, Found, NotOurs, Unreadable };

// The record of the data directory, opened without following a link, when it is a regular
// file of this run's user or root's (a run as root before the board's runs took its owner's
// rights) of a record's size: its bytes, or the host's errno value in error.
RecordFound read_record_file(const Directory& data, std::string& bytes, int& error);

// Writes the record whole in the hold's data directory: a new temporary file (never through a
// link), synced, renamed to the record's name, the directory synced. 0 or the host error; a
// failure leaves no temporary file.
int write_record(BoardHold& hold, const RecoveryRecord& record);

// Removes the record, if this run wrote one, and syncs the directory. Raises the host's reason.
void remove_record(BoardHold& hold);

// After the lock, before anything else touches the logs: a record that an interrupted run left
// is settled (NETCALLS.LST put back, or the append left standing), the temporary files of its
// replacements and records are removed, then the record itself. A record that does not parse,
// is not a regular file or belongs to another user (the superuser settles any) is refused
// with an error line and removed, where it can be, and nothing else is touched: no run of this
// board wrote it, and the next run goes ahead. One that cannot be read or settled gives an
// error line too (the run's end is then BoardUnusable), and nothing is touched. False says the
// run must end.
bool settle_board(Steps& steps, BoardHold& hold);

}  // namespace quendril
