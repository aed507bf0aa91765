#include "platform/signals.hpp"

#include "platform/windows/win32.hpp"

namespace quendril {

namespace {

// The break keys (Ctrl+C, Ctrl+Break) do not end a run. A closed console window, a logoff and
// a shutdown end the process whatever a handler answers; those go to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

void ignore_run_signals() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    // A drive without its medium fails the call instead of asking the operator in a window; a
    // closed pipe fails the write, which only stops the output.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace quendril
