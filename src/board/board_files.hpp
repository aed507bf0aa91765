#pragma once
// The board's three files and the numbered channels they are read and written on, and the two
// files of the program's own beside the logs.

namespace quendril {

inline constexpr int callers_channel = 1;   // CALLERS.LST
inline constexpr int netcalls_channel = 2;  // NETCALLS.LST
inline constexpr int paths_channel = 3;     // SYSPATHS.CFG
// CALLERS.LST read once more beside the scan's own channel, to judge what a split appended.
inline constexpr int judging_channel = 4;

// In the data directory, while a run holds the board: its busy mark, with a lock on it.
inline constexpr const char* lock_file_name = "QUENDRIL.BSY";
// In the data directory, while an append to NETCALLS.LST may have to be undone.
inline constexpr const char* record_file_name = "QUENDRIL.JNL";

}  // namespace quendril
