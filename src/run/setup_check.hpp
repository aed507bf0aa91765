#pragma once
// The setup check: what a run started here would find, told one line each, with nothing on
// the disk changed, and whether the run could go ahead.

#include <string>
#include <vector>

#include "files/channels.hpp"

namespace quendril {

// One line of the check: a fact, or a finding that keeps a run from going ahead.
struct CheckLine {
    std::string text;
    // 0 for a fact; for a finding, the exit status the run would end with under
    // --strict-exit (status_errors, status_board_busy, status_board_held or status_invalid_path).
    int status = 0;
    std::string reason;  // a finding's reason, as the verdict gives it
};

struct CheckVerdict {
    std::string line;  // "a run could go ahead", or "a run could not go ahead: <reason>"
    int status = 0;    // 0, or the status of the first finding
};

// The first finding, in the order a run meets them, decides: a run stops there.
CheckVerdict check_verdict(const std::vector<CheckLine>& lines);

// Looks at the board of the working directory as a run with this command tail (the arguments
// joined by blanks) would find it: the run log, the identity a run as root takes (the process
// takes it too, for good), SYSPATHS.CFG and the data path, the data directory, the busy mark,
// a record left by a crashed run, both logs and their lines, and the report's charset and
// terminal. board_path and named_user are a run's (RunState); main_is_working_directory as
// BoardLook has it. Opens and reads, but makes, writes, locks for longer than a look and
// removes nothing.
std::vector<CheckLine> check_setup(ChannelRegistry& files, const std::string& command_line,
                                   const std::string& board_path = {},
                                   const std::string& named_user = {},
                                   bool main_is_working_directory = false);

// The check's output: every line, then the verdict's, each ended by a line feed.
std::string check_text(const std::vector<CheckLine>& lines);

}  // namespace quendril
