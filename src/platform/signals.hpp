#pragma once
// Signal dispositions of the process.

namespace quendril {

// Ignores the break key (SIGINT, SIGQUIT), a lost terminal (SIGHUP), a closed pipe (SIGPIPE) and
// the file-size limit (SIGXFSZ, which then shows as a full disk), so that nothing ends a run
// halfway through rewriting a log.
void ignore_run_signals();

}  // namespace quendril
