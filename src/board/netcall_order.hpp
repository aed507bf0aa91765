#pragma once
// The net-call ordering: NETCALLS.LST in ascending order of the number each line holds from its
// third character on, lines with equal numbers keeping their order.

#include "board/exchange_order.hpp"
#include "frame/steps.hpp"
#include "text/slots.hpp"

namespace quendril {

// The key of a slot: the value of its characters 3 to 95, or the error working it out raises.
SortKey slot_key(const LineSlot& slot);

// Steps 64 to 84.
void order_net_calls(Steps& steps);

}  // namespace quendril
