/*
 * Decides what a failed step costs the run: a line on the console, a count, or its end.
 * take_failure first records the failure among the run's figures, then reads the trap. InForce
 * lets the run go on, and while a line is being printed the trap stands at Handling, so that a
 * second failure is fatal. Each phase has its own allowance of printed lines, and end_error_phase
 * tells the surplus and starts the next allowance. arm_error_trap has to run before any step whose
 * failure the run should survive.
 */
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

FirstFailure failure_of(const RunError& e) noexcept {
    FirstFailure failure;
    failure.number = e.number();
    failure.host_error = e.host_error();
    // Each text is copied on its own, so running out of memory for one still leaves the other and
    // the numbers.
    failure.file = copied_name(e.file());
    failure.operation = e.operation();
    failure.detail = copied_name(e.detail());
    return failure;
}

namespace {

FirstFailure failure_with(int number, int host_error, std::string_view file) noexcept {
    FirstFailure failure;
    failure.number = number;
    failure.host_error = host_error;
    try {
        failure.file = file;
    } catch (const std::bad_alloc&) {
        failure.file.clear();
    }
    return failure;
}

// The operation is not compared: an open and a write that fail alike on one file count as one
// failure.
bool told_already(const FirstFailure& told, const FirstFailure& failure) {
    return told.file == failure.file && told.detail == failure.detail &&
           told.number == failure.number && told.host_error == failure.host_error;
}

}  // namespace

void note_failure(RunState& state, FirstFailure failure) noexcept {
    RunFigures& figures = state.figures;
    // Number 0 stands for no failure so far, so a real failure must carry another number.
    if (figures.first_failure.number == 0) {
        figures.first_failure = std::move(failure);
        return;
    }
    // The 1 is the first failure, which counts towards the limit: a limit of 3 leaves room for two
    // later ones.
    if (failure.file.empty() || 1 + figures.later_failures.size() >= most_failures_told) return;
    if (told_already(figures.first_failure, failure)) return;
    for (const FirstFailure& told : figures.later_failures) {
        if (told_already(told, failure)) return;
    }
    try {
        figures.later_failures.push_back(std::move(failure));
    } catch (const std::bad_alloc&) {
        // The first failure is kept; the others are only for standard error.
    }
}

void note_failure(RunState& state, int number, int host_error, std::string_view file) {
    note_failure(state, failure_with(number, host_error, file));
}

void take_failure(RunState& state, int step, int number, int host_error, std::string_view file) {
    take_failure(state, step, failure_with(number, host_error, file));
}

void take_failure(RunState& state, int step, FirstFailure failure) {
    // Read before the move below, since both fatal_report and the trap need it afterwards.
    const int number = failure.number;
    note_failure(state, std::move(failure));
    if (state.trap != TrapState::InForce) fatal_report(state, number, step);
    PhaseErrors& phase = state.phase_errors;
    if (phase.printed >= printed_errors_per_phase) {
        ++phase.unprinted;
        // Overwritten by each counted failure, so the closing line gets the colours of the last
        // one.
        phase.foreground = state.console.foreground;
        phase.background = state.console.background;
        state.error_flag = 1;
        ++state.figures.error_lines;
        return;
    }
    // A failure while printing must not be absorbed by the trap again, or it would call for
    // another error line on the same console.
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
    // Reached only when the line was printed, as both handlers above end the run.
    state.trap = TrapState::InForce;
}

void end_error_phase(RunState& state, int step) {
    // Emptied before anything is printed, so the next phase starts from zero on every way out.
    const PhaseErrors ended = std::exchange(state.phase_errors, PhaseErrors{});
    if (ended.unprinted == 0) return;
    ConsoleState& console = state.console;
    const int foreground = console.foreground;
    const int background = console.background;
    // With the trap not in force the trap is left as it is, and a failure to print this line is
    // dropped.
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
