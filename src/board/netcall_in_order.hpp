#pragma once
// The net-call ordering of a log whose lines are in order already: written out filled as they
// are read, in pieces that pass through a ring, without holding the log.

#include <cstdint>

#include "frame/steps.hpp"
#include "platform/work_threads.hpp"

namespace quendril {

// What became of a log the rewrite looked at.
enum class InOrder {
    NotInOrder,  // nothing written: the ordering goes the other way
    Rewritten,   // the new log is open on the net-call channel, to replace the old at its close
    AsItIs,      // every line was in order and as the ordering writes it: nothing to write
};

// With NETCALLS.LST open on the net-call channel as Step::OpenNetCalls opens it and `length`
// its size: when every line of its first length bytes is one the store's load takes whole,
// without NULs, and their keys neither go down nor fail, writes them filled out into the new
// NETCALLS.LST,
// open on the net-call channel to replace the old one at its close, with what arrives in the
// old one from length on to be carried over (Rewritten), or, when each of them is filled out
// already and ends in CR LF, leaves the log as it is (AsItIs); `lines` gets the count. The
// report and the steps are left to the caller. Otherwise gives NotInOrder with nothing written.
// The channel is closed in every case. Raises nothing.
InOrder rewrite_in_order(RunState& s, WorkCrew& crew, int threads, std::int64_t length,
                         long& lines);

}  // namespace quendril
