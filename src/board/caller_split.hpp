#pragma once
// The caller-log split: net calls move from CALLERS.LST to the end of NETCALLS.LST, empty lines
// are dropped, and CALLERS.LST is written anew with the other calls.

#include "board/board_hold.hpp"
#include "frame/steps.hpp"

namespace quendril {

enum class SplitOutcome {
    RunEnded,   // Step::NothingToDoEnd: the caller log was empty
    ToClosing,  // Step::UndoAppends: the error flag was set; straight to the closing line
    Continue,   // on to the net-call ordering
};

// The split (RunPhase::Split). With the board held, a recovery record goes to the disk before the
// first byte is appended to NETCALLS.LST, and goes once CALLERS.LST is replaced or NETCALLS.LST is
// put back; while it cannot go, the run goes to the closing line, leaving it to the next run.
SplitOutcome split_caller_log(Steps& steps, BoardHold* hold);

}  // namespace quendril
