#pragma once
// The board's three files and the numbered channels they are read and written on.

namespace quendril {

inline constexpr int callers_channel = 1;   // CALLERS.LST
inline constexpr int netcalls_channel = 2;  // NETCALLS.LST
inline constexpr int paths_channel = 3;     // SYSPATHS.CFG

}  // namespace quendril
