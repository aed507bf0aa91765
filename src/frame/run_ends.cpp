/*
 * Turns the state a run ended in, plus whether it printed error lines, into one row of a fixed
 * table. The mapping picks a word, and a linear search by that word finds the row. Callers get
 * references into the static table, so they stay valid for the whole process.
 */
#include "frame/run_ends.hpp"

#include <array>

namespace quendril {

namespace {

// A new row must keep fatal at index 10, which end_named uses as its fallback, and the size 13
// must grow with it.
constexpr std::array<EndKind, 13> kinds = {{
    {"done", 0, "done"},
    {"done-after-errors", status_errors, "done, after errors"},
    {"stopped-before-rewrite", status_errors, "stopped before the rewrite, both logs as they were"},
    {"nothing-to-do", 0, "nothing to do"},
    {"callers-unreadable", status_errors, "nothing done: CALLERS.LST could not be read"},
    {"invalid-path", status_invalid_path, "invalid path: no data path in SYSPATHS.CFG"},
    {"paths-unreadable", status_invalid_path, "invalid path: SYSPATHS.CFG could not be read"},
    {"board-busy", status_board_busy, "the board is busy with another run, nothing touched"},
    {"board-refused", status_board_held, "the board is refused, nothing done"},
    {"board-unusable", status_board_held, "the board cannot be used, nothing done"},
    {"fatal", status_errors, "ended with the fatal report"},
    {"refused-option", status_ran_nothing, "an option refused, nothing run"},
    {"refused-board", status_ran_nothing, "the board's directory cannot be entered"},
}};

}  // namespace

const EndKind& end_named(std::string_view word) {
    for (const EndKind& kind : kinds) {
        if (kind.word == word) return kind;
    }
    return kinds[10];  // fatal: an end without its own word never counts as a clean one
}

std::span<const EndKind> end_kinds() {
    return kinds;
}

// Errors change the row for three ends only: InvalidPath with 2 error lines gives
// paths-unreadable, still status 4, while BoardRefused ignores them.
const EndKind& end_kind(RunEnd end, bool after_errors) {
    switch (end) {
        case RunEnd::Done:
            return end_named(after_errors ? "done-after-errors" : "done");
        case RunEnd::StoppedBeforeRewrite:
            return end_named("stopped-before-rewrite");
        case RunEnd::NothingToDo:
            // The flag matters here: the strict status goes from 0 to status_errors.
            return end_named(after_errors ? "callers-unreadable" : "nothing-to-do");
        case RunEnd::InvalidPath:
            return end_named(after_errors ? "paths-unreadable" : "invalid-path");
        case RunEnd::BoardBusy:
            return end_named("board-busy");
        case RunEnd::BoardRefused:
            return end_named("board-refused");
        case RunEnd::BoardUnusable:
            return end_named("board-unusable");
        case RunEnd::Running:
        case RunEnd::FatalReport:
            break;
    }
    return end_named("fatal");
}

const EndKind& end_kind(const RunFigures& figures) {
    return end_kind(figures.end, figures.error_lines > 0);
}

// Tests the table's status, not the process's exit status, so the answer is the same without
// strict_exit.
bool ended_well(const EndKind& kind) {
    return kind.strict_status == 0;
}

}  // namespace quendril
