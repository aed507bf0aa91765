#pragma once
// The one error trap, and the runner that every numbered step of the run goes through.

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "errors/run_error.hpp"
#include "frame/run_state.hpp"

namespace quendril {

// Puts the trap in force (step 6): from here on a failing step prints the error line.
void arm_error_trap(RunState& state);

// How many error lines a phase of the run prints; the rest are counted, so that a log whose
// keys all fail cannot fill the disk with the report.
inline constexpr long printed_errors_per_phase = 1000;

// What a RunError tells of its failure, copied without raising: a text that cannot be copied
// for want of memory is left out.
FirstFailure failure_of(const RunError& e) noexcept;

// Keeps the first failure of the run for the run log, and a few later ones that name another
// file or give another reason for standard error (up to most_failures_told in all); a later
// one without a file (what an earlier failure left, such as a channel that is not open) or one
// told already changes nothing. Never raises.
void note_failure(RunState& state, FirstFailure failure) noexcept;

// The same for a failure of this number, host errno value (or 0) and file (or "").
void note_failure(RunState& state, int number, int host_error = 0, std::string_view file = {});

// Takes a failure of the given step: the error line and the flag while the trap is in force,
// the fatal report (which does not return) otherwise. Past the phase's first
// printed_errors_per_phase error lines, the line is counted instead of printed.
void take_failure(RunState& state, int step, FirstFailure failure);

// The same for a failure of this number, host errno value (or 0) and file (or "").
void take_failure(RunState& state, int step, int number, int host_error = 0,
                  std::string_view file = {});

// Ends the phase under way for the error lines: those it did not print are told in one line,
// "N more errors." (N grouped by commas), in the colours of the last of them, and the colours
// in force are kept. The next phase prints its own first ones. Does nothing when every line was
// printed.
void end_error_phase(RunState& state, int step);

// A copy of a failure's file name for the run log; empty when even that cannot be had.
std::string copied_name(const std::string& name) noexcept;

// Runs one numbered step. A step that fails is abandoned; the trap takes the failure and the
// caller simply goes on with the next step, or ends its loop when the result says so.
class Steps {
  public:
    explicit Steps(RunState& state) : state_(state) {}

    // Runs body as step `number`; true when it completed, false when the trap took a failure.
    template <class Body>
    bool step(int number, Body&& body) {
        return guarded(
            number,
            [&] {
                std::forward<Body>(body)();
                return true;
            },
            false);
    }

    // Runs a test; a failed test counts as answered yes.
    template <class Body>
    bool test(int number, Body&& body) {
        return guarded(number, std::forward<Body>(body), true);
    }

    // Runs an end-of-file test; a failed one counts as "not at the end".
    template <class Body>
    bool end_test(int number, Body&& body) {
        return guarded(number, std::forward<Body>(body), false);
    }

    RunState& state() { return state_; }

  private:
    template <class Body>
    bool guarded(int number, Body&& body, bool on_failure) {
        FirstFailure failure;
        bool result = on_failure;
        try {
            result = std::forward<Body>(body)();
        } catch (const RunError& e) {
            failure = failure_of(e);
        } catch (const std::bad_alloc&) {
            failure.number = err::out_of_memory;
        }
        const bool failed = failure.number != 0;
        if (failed) {
            take_failure(state_, number, std::move(failure));
            result = on_failure;
        }
        // The device looks at the console after the first step and then every few steps: a
        // log line takes several, and a look costs a call and a clock reading. The end of the
        // run shows the rest.
        if (state_.device &&
            (steps_since_look_ == 0 || failed || steps_since_look_ >= steps_per_look)) {
            steps_since_look_ = 0;
            state_.device->update(state_.console);
        }
        ++steps_since_look_;
        return result;
    }

    static constexpr int steps_per_look = 32;
    RunState& state_;
    int steps_since_look_ = 0;
};

}  // namespace quendril
