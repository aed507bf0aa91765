#pragma once
// The caller-log split: net calls move from CALLERS.LST to the end of NETCALLS.LST, empty lines
// are dropped, and CALLERS.LST is written anew with the other calls.

#include "board/board_hold.hpp"
#include "frame/steps.hpp"

namespace quendril {

enum class SplitOutcome {
    RunEnded,   // step 30: the caller log was empty
    ToClosing,  // step 55 found the error flag set: straight to the closing line
    Continue,   // on to the net-call ordering
};

// Steps 23 to 63. With the board held, a recovery record goes to the disk before the first byte
// is appended to NETCALLS.LST, and goes once CALLERS.LST is replaced or NETCALLS.LST is put
// back; while it cannot go, the run goes to the closing line, leaving it to the next run.
SplitOutcome split_caller_log(Steps& steps, BoardHold* hold);

}  // namespace quendril
