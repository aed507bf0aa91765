#pragma once
// The host's terminals and clock: the only place that asks the operating system about them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendril {

// True when fd is a terminal device.
bool is_terminal(int fd);

// True when fd and other are both terminals, and the same one (where one writes, the other's
// bytes show too).
bool same_terminal(int fd, int other);

// True when fd is a terminal that can show the painted screen (TERM is not "dumb").
bool output_is_terminal(int fd);

// Writes all bytes to fd, going on after partial writes and interruptions. A failed write ends
// it silently: a lost terminal or pipe only stops the output. Never throws.
void write_all(int fd, std::string_view bytes);

struct TerminalSize {
    int rows;
    int columns;
};

// The size of the terminal on fd; 25 rows by 80 columns when it cannot be told.
TerminalSize terminal_size(int fd);

// When fd is a terminal, waits for one key press (typed-ahead keys do not count), at most
// timeout_ms milliseconds, with the terminal's settings restored afterwards (also when SIGTERM
// ends the process meanwhile, once guard_terminal is in force); otherwise returns at once.
// True when a key came.
bool wait_for_key(int fd, std::int64_t timeout_ms);

// For a run shown on the terminal at fd: from now on SIGTERM first puts the terminal right
// (the bytes last given to set_terminal_restore, and the settings a key wait has changed) and
// then ends the process as SIGTERM does; a change of the terminal's size (SIGWINCH) is noted
// for terminal_resized.
void guard_terminal(int fd);

// The bytes that put the terminal right should SIGTERM come now (empty: none); at most
// max_restore_bytes, longer ones are not taken and the previous ones stay.
inline constexpr std::size_t max_restore_bytes = 255;
void set_terminal_restore(std::string_view bytes);

// True once after each change of the terminal's size since the last call (after guard_terminal).
bool terminal_resized();

// The code page in which the host's console draws the bytes it is sent (437, 65001 for UTF-8,
// or another), or 0 where the host keeps no such setting: a POSIX terminal draws as the
// locale says.
unsigned console_code_page();

// Milliseconds of a clock that never goes back; only differences mean anything.
std::int64_t monotonic_milliseconds();

}  // namespace quendril
