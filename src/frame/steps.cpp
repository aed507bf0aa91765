#include "frame/steps.hpp"

#include "frame/process.hpp"

namespace quendril {

void arm_error_trap(RunState& state) {
    state.trap = TrapState::InForce;
}

std::string copied_name(const std::string& name) noexcept {
    try {
        return name;
    } catch (const std::bad_alloc&) {
        return std::string();  // the log goes without the name rather than the run without a line
    }
}

void note_failure(RunState& state, int number, int host_error, std::string_view file,
                  std::string_view detail) {
    FirstFailure& first = state.figures.first_failure;
    if (first.number != 0) return;
    first.number = number;
    first.host_error = host_error;
    try {
        first.file = file;
        first.detail = detail;
    } catch (const std::bad_alloc&) {
        first.file.clear();
        first.detail.clear();
    }
}

void take_failure(RunState& state, int step, int number, int host_error, std::string_view file,
                  std::string_view detail) {
    note_failure(state, number, host_error, file, detail);
    if (state.trap != TrapState::InForce) fatal_report(state, number, step);
    PhaseErrors& phase = state.phase_errors;
    if (phase.printed >= printed_errors_per_phase) {
        ++phase.unprinted;
        phase.foreground = state.console.foreground;
        phase.background = state.console.background;
        state.error_flag = 1;
        ++state.figures.error_lines;
        return;
    }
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
    ++phase.printed;
    state.trap = TrapState::InForce;
}

void end_error_phase(RunState& state, int step) {
    const PhaseErrors ended = std::exchange(state.phase_errors, PhaseErrors{});
    if (ended.unprinted == 0) return;
    ConsoleState& console = state.console;
    const int foreground = console.foreground;
    const int background = console.background;
    const bool trapped = state.trap == TrapState::InForce;
    if (trapped) state.trap = TrapState::Handling;
    try {
        set_colour(console, ended.foreground, ended.background);
        print_line(console, grouped_figure(ended.unprinted) +
                                (ended.unprinted == 1 ? " more error." : " more errors."));
        set_colour(console, foreground, background);
    } catch (const RunError& e) {
        // As the error lines themselves: a console that cannot show the line ends the run.
        if (trapped) fatal_report(state, e.number(), step);
    } catch (const std::bad_alloc&) {
        if (trapped) fatal_report(state, err::out_of_memory, step);
    }
    if (trapped) state.trap = TrapState::InForce;
}

}  // namespace quendril
