#pragma once
// The net-call ordering: NETCALLS.LST in ascending order of the number each line holds from its
// third character on, lines with equal numbers keeping their order.

#include "frame/steps.hpp"

namespace quendril {

// The ordering and the writing (RunPhase::Order and RunPhase::Write).
void order_net_calls(Steps& steps);

}  // namespace quendril
