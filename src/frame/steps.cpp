#include "frame/steps.hpp"

#include "frame/process.hpp"

namespace quendril {

void arm_error_trap(RunState& state) {
    state.trap = TrapState::InForce;
}

void take_failure(RunState& state, int step, int number) {
    if (state.trap != TrapState::InForce) fatal_report(state, number, step);
    state.trap = TrapState::Handling;
    try {
        print_line(state.console, "Error!  Contact Author.");
    } catch (const RunError& e) {
        fatal_report(state, e.number(), step);
    } catch (const std::bad_alloc&) {
        fatal_report(state, err::out_of_memory, step);
    }
    state.error_flag = 1;
    ++state.figures.error_lines;
    state.trap = TrapState::InForce;
}

}  // namespace quendril
