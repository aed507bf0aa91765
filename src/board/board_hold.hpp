#pragma once
// One run per board at a time: the busy mark in the data directory, a lock file with a real
// lock on it, so that a holder that dies never blocks the board.

#include <string>
#include <vector>

#include "frame/steps.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// What a run holds of its board besides the two logs: the lock, and whether its recovery
// record is on the disk. Lets the board go when destroyed.
struct BoardHold {
    RunState* state = nullptr;
    FileSystem* fs = nullptr;
    std::string directory;  // the data directory, as a host path
    Directory data;         // the data directory, open: the lock and the record are named in it
    std::vector<PassedOn> passed;  // what the walk to it passed, for whom the board belongs to
    File lock;              // open on the lock file while the board is held
    FileStatus locked;      // the lock file the lock is on
    bool record_written = false;

    BoardHold() = default;
    BoardHold(const BoardHold&) = delete;
    BoardHold& operator=(const BoardHold&) = delete;
    ~BoardHold();
};

enum class BoardTaken {
    Held,             // the board is this run's, and what an interrupted run left is settled
    NoDataDirectory,  // nothing to hold: the run goes on and its opens fail as they always did
    RunEnded,         // busy, or a lock file or record that is not ours: the run has ended
};

// Who holds the board, as its busy mark says ("pid@host": its first line, at most 64 bytes);
// "" when it cannot be read or says nothing.
std::string busy_mark_holder(const File& lock);

// The same for the busy mark of the data directory, opened for reading alone.
std::string busy_mark_holder(const Directory& data);

// Seconds a run waits for one that holds its board: QUENDRIL_BUSY_WAIT when it is a whole
// number of seconds (0 to 86400), else 30.
int busy_wait_seconds();

// Between steps 22 and 23: takes the board of the data directory that holds CALLERS.LST,
// waiting up to busy_wait_seconds for a run that holds it (standard error is told who holds it
// as the wait begins), then settles what an interrupted run left (settle_board). A board still
// held gives "Another run is busy with this board." and the end that "Nothing to do!" has; a
// lock file that cannot be ours (a symbolic link, not a regular file: BoardRefused) or that the
// host will not let the run make or open (BoardUnusable) gives an error line and the same end.
// Either way nothing is touched.
BoardTaken take_board(Steps& steps, BoardHold& hold);

// Lets the board go: the lock file goes (while the lock still keeps others out, and only when
// it is still the file locked) and the lock with it. Does nothing when not held; never throws.
void release_board(BoardHold& hold) noexcept;

}  // namespace quendril
