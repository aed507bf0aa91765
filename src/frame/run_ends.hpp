#pragma once
// Every way a run can end, in one list: the word the run log gives it, the exit status it has
// under the strict status, and the words standard error tells it in.

#include <span>
#include <string_view>

#include "frame/run_state.hpp"

namespace quendril {

// The exit statuses of the ends that are not a clean run's.
inline constexpr int status_errors = 1;        // errors met, or a fatal report
inline constexpr int status_ran_nothing = 2;   // a command line that runs nothing
inline constexpr int status_board_held = 3;    // a board refused or unusable
inline constexpr int status_invalid_path = 4;  // the invalid-path end
inline constexpr int status_board_busy = 75;   // busy with another run: try again later
                                               // (EX_TEMPFAIL, as schedulers know it)

struct EndKind {
    std::string_view word;     // end= in the run log
    int strict_status;         // the exit status under the strict status
    std::string_view summary;  // what standard error says of the end
};

// Every end a run or a command line can have, in the order the README and the man page list
// them: done, done-after-errors, stopped-before-rewrite, nothing-to-do, callers-unreadable,
// invalid-path, paths-unreadable, board-busy, board-refused, board-unusable, fatal,
// refused-option, refused-board.
std::span<const EndKind> end_kinds();

// The kind of the end a run reached, told apart by whether it printed error lines (a run
// still under way counts as a fatal end: it never got to its own).
const EndKind& end_kind(RunEnd end, bool after_errors);

// The kind of this word; fatal's for a word that is none of the list's.
const EndKind& end_named(std::string_view word);

// The end of a run with these figures.
const EndKind& end_kind(const RunFigures& figures);

// The ends after which standard error tells nothing: the run did what it came for.
bool ended_well(const EndKind& kind);

}  // namespace quendril
