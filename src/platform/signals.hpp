#pragma once
// Signal dispositions of the process.

namespace quendril {

// Ignores the break key (SIGINT, SIGQUIT), a lost terminal (SIGHUP), a closed pipe (SIGPIPE),
// the file-size limit (SIGXFSZ, which then shows as a full disk) and the notice of an open that
// waits on a lease (SIGIO, ignored from the process's start), so that nothing ends a run
// halfway through rewriting a log.
void ignore_run_signals();

}  // namespace quendril
