#pragma once
// The two ways the console model reaches the outside: the plain byte stream for a file or pipe,
// and the painter that shows the 80x25 screen on a present-day terminal.

#include <cstdint>
#include <memory>
#include <string_view>

#include "console/console_device.hpp"

namespace quendril {

// A device that writes the console's stream bytes to fd, and nothing else: it takes them from
// console.stream (leaving it empty), sends them in blocks of about 64 KiB and everything left
// on flush and finish. Write failures are ignored.
std::unique_ptr<ConsoleDevice> make_stream_device(int fd);

struct TerminalOptions {
    bool colour = true;      // false: no colour SGRs at all
    bool truecolor = false;  // 24-bit CGA colours instead of the 16 ANSI colours
};

// The options the environment asks for: NO_COLOR (non-empty) drops colour, COLORTERM
// "truecolor" or "24bit" selects 24-bit colours.
TerminalOptions terminal_options_from_environment();

// A painter that shows the model on the terminal at fd: it clears the terminal once, hides the
// cursor, sends only the cells that changed (at most about 30 frames a second from update, one
// frame on flush) as code page 437 glyphs in UTF-8, and on finish shows the cursor again at the
// model's cursor. Never sends a control byte taken from a cell. Write failures are ignored.
std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options);

// The same painter for a terminal of a fixed size, whatever fd reports (a file or pipe in tests).
std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options, int rows,
                                                    int columns);

// The UTF-8 form of the code page 437 glyph of a character byte (0x00 and 0xFF give a blank).
std::string_view cp437_glyph(std::uint8_t character);

}  // namespace quendril
