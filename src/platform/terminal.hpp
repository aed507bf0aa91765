#pragma once
// The host's terminals and clock: the only place that asks the operating system about them.

#include <cstdint>
#include <string>
#include <string_view>

namespace quendril {

// True when fd is a terminal device.
bool is_terminal(int fd);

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
// timeout_ms milliseconds, with the terminal's settings restored afterwards; otherwise returns
// at once. True when a key came.
bool wait_for_key(int fd, std::int64_t timeout_ms);

// Milliseconds of a clock that never goes back; only differences mean anything.
std::int64_t monotonic_milliseconds();

}  // namespace quendril
