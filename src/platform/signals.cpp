#include "platform/signals.hpp"

#include <csignal>
#include <initializer_list>

namespace quendril {

namespace {

void ignore(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// The holder of a lease is told by SIGIO of an open that waits on it, and the signal's default
// action ends the process: it is ignored before main runs, so that none, the kernel's or one
// another program sends, can end a run halfway (the run asks whether an open waits instead).
[[maybe_unused]] const bool lease_signal_ignored = [] {
    ignore(SIGIO);
    return true;
}();

}  // namespace

void ignore_run_signals() {
    for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGXFSZ, SIGIO}) {
        ignore(signal_number);
    }
}

}  // namespace quendril
