/*
 * Gives code a compile-time lookup from a step to its name, reported number and phase. A step's
 * enumerator value is its index into run_steps, so step_row reaches the row without a search and
 * step_number reads the number from it. Nothing here changes while the program runs, so there is
 * no state to set up and no order of calls. The link between enum and table is kept by position
 * alone, and the static_assert at the end stops the build when the two drift apart.
 */
#pragma once
// The run's steps, named: the one table that gives each step its number (the address a fatal
// report shows for a failure in it) and the phase of the run it belongs to.

#include <cstddef>
#include <string_view>

namespace quendril {

// The parts of a run, in their order.
enum class RunPhase {
    // The order of these enumerators carries meaning: step_table_in_order compares phases with <,
    // so a phase moved here without moving its rows breaks the build.
    Title,    // the screen made and the title drawn; the trap put in force
    Paths,    // SYSPATHS.CFG read, the logs' names made
    Split,    // the board taken, CALLERS.LST's calls moved to NETCALLS.LST, CALLERS.LST replaced
    Order,    // NETCALLS.LST loaded and sorted
    Write,    // the sorted NETCALLS.LST written and put in place
    Closing,  // "Done!", the closing lines and the end
};

// Every step of the run, in the order of the table below.
enum class Step {
    // Enumerator values count from 0 while the numbers begin at 1, so Version is 0 with number 1.
    // Cast a step only to index the table, and use step_number for anything shown to a reader.
    Version,
    ScreenColour,
    ClearScreen,
    TitleColour,
    ClearErrorFlag,
    ArmTrap,
    TitleBar,
    TitleText,
    TitlePlace,
    TitleLine,
    ReportColour,
    PrintRegion,
    OpeningPaths,
    OpenPaths,
    ReadPaths,
    ClosePaths,
    TestDataPath,
    InvalidPathLine,
    InvalidPathColour,
    // This end belongs to Paths and not to Closing, because Split steps follow it and phases may
    // not fall from one row to the next. NothingToDoEnd is counted to Split for the same reason.
    InvalidPathEnd,
    NetCallsName,
    CallersName,
    OpeningCallers,
    MakeCallers,
    CloseMadeCallers,
    OpenCallers,
    TestCallersEmpty,
    NothingToDoLine,
    NothingToDoColour,
    NothingToDoEnd,
    OpeningNetCalls,
    OpenNetCallsAppend,
    FirstSlot,
    SearchingLine,
    TestCallersEnd,
    ReadCaller,
    TestCall,
    MovingText,
    MovingColour,
    MovingLine,
    MovedColour,
    AppendCall,
    TestBlank,
    BlankLine,
    BlankColour,
    SkippingText,
    SkippingColour,
    SkippingLine,
    SkippedColour,
    KeepLine,
    NextSlot,
    TestCap,
    CapLine,
    TestErrorFlag,
    UndoAppends,
    HoldScannedCallers,
    WritingCallersLine,
    CheckCallersDeletable,
    OpenNewCallers,
    CountKept,
    WriteKept,
    CloseNewCallers,
    CloseAppendedNetCalls,
    // First step of the Order phase, though it only tests a setting: a failure here already counts
    // as one of ordering, not of the split.
    TestNoSort,
    OpenNetCalls,
    SortingLine,
    EmptyStore,
    NextLoad,
    TestNetCallsEnd,
    LoadLines,
    LoadLoop,
    LoadedLines,
    CloseLoadedNetCalls,
    // Value and number part here: Sort has value 73 but number 76, where the step before has 72
    // and 73. Code that took the number as value plus one would be wrong from this step on.
    Sort,
    WritingNetCallsLine,
    OpenNewNetCalls,
    TakePiece,
    WritePiece,
    CloseNewNetCalls,
    DoneLine,
    ClosingBlank,
    ClosingColour,
    CommentsText,
    CommentsPlace,
    CommentsLine,
    FinalColour,
    CloseAll,
    // Has to stay the last enumerator, since step_table_in_order takes the count of steps from it.
    // Its number 93 is 5D in hexadecimal, which a fatal report shows as address 0000:005D.
    End,
};

// One row of the table: the step, its name in words, its number and its phase.
struct StepRow {
    Step step;
    // Views a string literal in the table, so it stays valid for the whole program and may be kept
    // without a copy.
    std::string_view name;
    // Must rise strictly from row to row, but gaps are allowed: 73 is followed by 76, and 76 by
    // 80.
    int number;
    RunPhase phase;
};

// A new step needs its row at the same place as its enumerator, with a number between its
// neighbours. Where the neighbours' numbers are consecutive, the later ones have to move up, which
// changes the addresses that fatal reports show for those steps.
inline constexpr StepRow run_steps[] = {
    {Step::Version, "version", 1, RunPhase::Title},
    {Step::ScreenColour, "screen colour", 2, RunPhase::Title},
    {Step::ClearScreen, "clear screen", 3, RunPhase::Title},
    {Step::TitleColour, "title colour", 4, RunPhase::Title},
    {Step::ClearErrorFlag, "clear error flag", 5, RunPhase::Title},
    {Step::ArmTrap, "arm trap", 6, RunPhase::Title},
    {Step::TitleBar, "title bar", 7, RunPhase::Title},
    {Step::TitleText, "title text", 8, RunPhase::Title},
    {Step::TitlePlace, "title place", 9, RunPhase::Title},
    {Step::TitleLine, "title line", 10, RunPhase::Title},
    {Step::ReportColour, "report colour", 11, RunPhase::Title},
    {Step::PrintRegion, "print region", 12, RunPhase::Title},
    {Step::OpeningPaths, "opening SYSPATHS.CFG", 13, RunPhase::Paths},
    {Step::OpenPaths, "open SYSPATHS.CFG", 14, RunPhase::Paths},
    {Step::ReadPaths, "read SYSPATHS.CFG", 15, RunPhase::Paths},
    {Step::ClosePaths, "close SYSPATHS.CFG", 16, RunPhase::Paths},
    {Step::TestDataPath, "test data path", 17, RunPhase::Paths},
    {Step::InvalidPathLine, "invalid path line", 18, RunPhase::Paths},
    {Step::InvalidPathColour, "invalid path colour", 19, RunPhase::Paths},
    {Step::InvalidPathEnd, "invalid path end", 20, RunPhase::Paths},
    {Step::NetCallsName, "NETCALLS.LST name", 21, RunPhase::Paths},
    {Step::CallersName, "CALLERS.LST name", 22, RunPhase::Paths},
    {Step::OpeningCallers, "opening CALLERS.LST", 23, RunPhase::Split},
    {Step::MakeCallers, "make CALLERS.LST", 24, RunPhase::Split},
    {Step::CloseMadeCallers, "close made CALLERS.LST", 25, RunPhase::Split},
    {Step::OpenCallers, "open CALLERS.LST", 26, RunPhase::Split},
    {Step::TestCallersEmpty, "test CALLERS.LST empty", 27, RunPhase::Split},
    {Step::NothingToDoLine, "nothing to do line", 28, RunPhase::Split},
    {Step::NothingToDoColour, "nothing to do colour", 29, RunPhase::Split},
    {Step::NothingToDoEnd, "nothing to do end", 30, RunPhase::Split},
    {Step::OpeningNetCalls, "opening NETCALLS.LST", 31, RunPhase::Split},
    {Step::OpenNetCallsAppend, "open NETCALLS.LST to append", 32, RunPhase::Split},
    {Step::FirstSlot, "first slot", 33, RunPhase::Split},
    {Step::SearchingLine, "searching line", 34, RunPhase::Split},
    {Step::TestCallersEnd, "test CALLERS.LST end", 35, RunPhase::Split},
    {Step::ReadCaller, "read caller line", 36, RunPhase::Split},
    {Step::TestCall, "test net call", 37, RunPhase::Split},
    {Step::MovingText, "moving text", 38, RunPhase::Split},
    {Step::MovingColour, "moving colour", 39, RunPhase::Split},
    {Step::MovingLine, "moving line", 40, RunPhase::Split},
    {Step::MovedColour, "moved colour", 41, RunPhase::Split},
    {Step::AppendCall, "append call", 42, RunPhase::Split},
    {Step::TestBlank, "test blank", 43, RunPhase::Split},
    {Step::BlankLine, "blank line", 44, RunPhase::Split},
    {Step::BlankColour, "blank colour", 45, RunPhase::Split},
    {Step::SkippingText, "skipping text", 46, RunPhase::Split},
    {Step::SkippingColour, "skipping colour", 47, RunPhase::Split},
    {Step::SkippingLine, "skipping line", 48, RunPhase::Split},
    {Step::SkippedColour, "skipped colour", 49, RunPhase::Split},
    {Step::KeepLine, "keep line", 50, RunPhase::Split},
    {Step::NextSlot, "next slot", 51, RunPhase::Split},
    {Step::TestCap, "test cap", 52, RunPhase::Split},
    {Step::CapLine, "cap line", 53, RunPhase::Split},
    {Step::TestErrorFlag, "test error flag", 54, RunPhase::Split},
    {Step::UndoAppends, "undo appends", 55, RunPhase::Split},
    {Step::HoldScannedCallers, "hold scanned CALLERS.LST", 56, RunPhase::Split},
    {Step::WritingCallersLine, "writing CALLERS.LST line", 57, RunPhase::Split},
    {Step::CheckCallersDeletable, "check CALLERS.LST deletable", 58, RunPhase::Split},
    {Step::OpenNewCallers, "open new CALLERS.LST", 59, RunPhase::Split},
    {Step::CountKept, "count kept", 60, RunPhase::Split},
    {Step::WriteKept, "write kept line", 61, RunPhase::Split},
    {Step::CloseNewCallers, "close new CALLERS.LST", 62, RunPhase::Split},
    {Step::CloseAppendedNetCalls, "close appended NETCALLS.LST", 63, RunPhase::Split},
    {Step::TestNoSort, "test /NONUMSORT", 64, RunPhase::Order},
    {Step::OpenNetCalls, "open NETCALLS.LST", 65, RunPhase::Order},
    {Step::SortingLine, "sorting line", 66, RunPhase::Order},
    {Step::EmptyStore, "empty store", 67, RunPhase::Order},
    {Step::NextLoad, "next load", 68, RunPhase::Order},
    {Step::TestNetCallsEnd, "test NETCALLS.LST end", 69, RunPhase::Order},
    {Step::LoadLines, "load lines", 70, RunPhase::Order},
    {Step::LoadLoop, "load loop", 71, RunPhase::Order},
    {Step::LoadedLines, "loaded lines", 72, RunPhase::Order},
    {Step::CloseLoadedNetCalls, "close loaded NETCALLS.LST", 73, RunPhase::Order},
    {Step::Sort, "sort", 76, RunPhase::Order},
    {Step::WritingNetCallsLine, "writing NETCALLS.LST line", 80, RunPhase::Write},
    {Step::OpenNewNetCalls, "open new NETCALLS.LST", 81, RunPhase::Write},
    {Step::TakePiece, "take piece", 82, RunPhase::Write},
    {Step::WritePiece, "write piece", 83, RunPhase::Write},
    {Step::CloseNewNetCalls, "close new NETCALLS.LST", 84, RunPhase::Write},
    {Step::DoneLine, "done line", 85, RunPhase::Closing},
    {Step::ClosingBlank, "closing blank", 86, RunPhase::Closing},
    {Step::ClosingColour, "closing colour", 87, RunPhase::Closing},
    {Step::CommentsText, "comments text", 88, RunPhase::Closing},
    {Step::CommentsPlace, "comments place", 89, RunPhase::Closing},
    {Step::CommentsLine, "comments line", 90, RunPhase::Closing},
    {Step::FinalColour, "final colour", 91, RunPhase::Closing},
    {Step::CloseAll, "close all", 92, RunPhase::Closing},
    {Step::End, "end", 93, RunPhase::Closing},
};

// The step's row of the table.
constexpr const StepRow& step_row(Step step) {
    // There is no range check, so the step must be a named enumerator and not a cast integer. The
    // reference is to the static table and never dangles.
    return run_steps[static_cast<std::size_t>(step)];
}

// The step's number: the address of a fatal report in it.
constexpr int step_number(Step step) {
    // For example, Step::WritePiece has value 77, and row 77 gives 83.
    return step_row(step).number;
}

namespace detail {

// Whether each row sits at its step's place, with numbers and phases rising.
constexpr bool step_table_in_order() {
    // Runs over the rows, not the enumerators, so a table that is merely too short passes the loop
    // and is caught by the count after it.
    for (std::size_t at = 0; at < std::size(run_steps); ++at) {
        // Swapping the ReadPaths and ClosePaths rows would fail at index 14, which would then hold
        // the step of value 15.
        if (static_cast<std::size_t>(run_steps[at].step) != at) return false;
        // The first row has no predecessor, and the test of at keeps the unsigned at - 1 from
        // wrapping round. Equal numbers fail, as two steps would share one address, while equal
        // phases pass because a phase spans many rows.
        if (at > 0 && (run_steps[at].number <= run_steps[at - 1].number ||
                       run_steps[at].phase < run_steps[at - 1].phase)) {
            return false;
        }
    }
    // End has value 87, so the table must hold 88 rows; a row missing at the end fails here.
    return static_cast<std::size_t>(Step::End) + 1 == std::size(run_steps);
}
// Checked wherever this header is compiled, at no cost to the run; step_row relies on it for its
// plain indexing.
static_assert(step_table_in_order(), "each step's row at its place, in the run's order");

}  // namespace detail

}  // namespace quendril
