#pragma once
// The whole run, every step of run_steps.hpp, once.

#include "frame/run_state.hpp"

namespace quendril {

// The column at which a text of the given length stands centred on an 80-column row.
int centre_column(int length);

// Runs the frame and the three phases; returns after the run's end step (end_run done).
void run_sequence(RunState& state);

}  // namespace quendril
