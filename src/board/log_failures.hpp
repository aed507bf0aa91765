#pragma once
// A failure on one of the board's logs told in full: the log's host path where the failure did
// not say its file, what was being done, and for a line too long to read, which line it is and
// how long.

#include <string>
#include <utility>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "text/text.hpp"

namespace quendril {

// The host path of the log name names; "" for a name the rules refuse.
std::string log_host_path(const ChannelRegistry& files, const Text& name);

// Raises e again (as it is for a channel that is not open: an earlier failure's doing), with
// the host path of the log `name` when it names no file, `operation` when
// it says none, and as its detail where it has none: for a line the reader refused as too long
// (5 on a read), the first such line of the log by its number and length against the longest a
// run reads; for what the program refused on its own, what the log is (a directory, not a
// regular file, read-only).
[[noreturn]] void raise_about_log(const RunError& e, ChannelRegistry& files, const Text& name,
                                  Operation operation);

// Runs body, an operation on the log `name`; a failure it raises is raised as raise_about_log
// gives it.
template <class Body>
decltype(auto) about_log(ChannelRegistry& files, const Text& name, Operation operation,
                         Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const RunError& e) {
        raise_about_log(e, files, name, operation);
    }
}

}  // namespace quendril
