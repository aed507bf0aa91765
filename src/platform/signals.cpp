#include "platform/signals.hpp"

#include <csignal>
#include <initializer_list>

namespace quendril {

void ignore_run_signals() {
    for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace quendril
