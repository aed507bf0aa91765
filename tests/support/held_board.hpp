#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/board_files.hpp"
#include "platform/file_system.hpp"
#include "support/board.hpp"

namespace quendril::testing {

// Holds the board as another run holds it: its busy mark made (not through a link) and locked
// through lock, which keeps the hold until it is closed.
inline void hold_busy_mark(const ScratchBoard& board, File& lock) {
    ASSERT_EQ(host_file_system().open_no_follow(board.file(std::string("DATA/") + lock_file_name),
                                                FileAccess::ReadWrite, true, 0644, lock),
              0);
    ASSERT_EQ(lock.try_lock(), 0);
}

}  // namespace quendril::testing
