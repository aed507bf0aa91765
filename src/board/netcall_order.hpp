#pragma once
// The net-call ordering: NETCALLS.LST in ascending order of the number each line holds from its
// third character on, lines with equal numbers keeping their order.

#include "frame/steps.hpp"

namespace quendril {

// Steps 64 to 84.
void order_net_calls(Steps& steps);

}  // namespace quendril
