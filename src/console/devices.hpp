#pragma once
// The ways the console model reaches the outside: the plain byte stream for a file or pipe,
// the painter that shows the 80x25 screen on a present-day terminal, and the line stream for a
// terminal too small to show the screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "console/console_device.hpp"
#include "platform/terminal.hpp"

namespace quendril {

// How the screen's character bytes go out to a terminal.
enum class Charset {
    Utf8,   // the code page 437 glyphs as UTF-8
    Cp437,  // the bytes themselves, for terminals that draw code page 437
    Ascii,  // printable ASCII: the byte itself or a close substitute
};

// A device that writes the console's stream bytes to fd, and nothing else: it takes them from
// console.stream (leaving it empty), sends them in blocks of about 64 KiB and everything left
// on flush and finish. Write failures are ignored.
std::unique_ptr<ConsoleDevice> make_stream_device(int fd);

// The same for a file or pipe whose reader asked for a charset (QUENDRIL_CHARSET): the stream's
// bytes as make_terminal_stream_device shows them in that charset, but a BEL, with no bell to
// ring, is left out; in blocks of about 64 KiB, and everything left on flush and finish.
std::unique_ptr<ConsoleDevice> make_stream_device(int fd, Charset charset);

// The charset a QUENDRIL_CHARSET value names: "utf8", "cp437" or "ascii" in any letter case;
// none for any other value.
std::optional<Charset> charset_named(std::string_view name);

struct TerminalOptions {
    bool colour = true;      // false: no colour SGRs at all
    bool truecolor = false;  // 24-bit CGA colours instead of the 16 ANSI colours
    Charset charset = Charset::Utf8;
};

// The options the environment asks for: NO_COLOR (non-empty) drops colour, COLORTERM
// "truecolor" or "24bit" selects 24-bit colours. The charset: QUENDRIL_CHARSET "utf8", "cp437"
// or "ascii" (any letter case) when set to one of them; else Cp437 for the board clients'
// terminal types (TERM "ansi", "ansi-bbs", "pcansi", "syncterm"); else, on a console that tells
// its code page (console_code_page, Windows), Cp437 for 437, Utf8 for 65001 and Ascii for any
// other; else Utf8 when the locale (the first of LC_ALL, LC_CTYPE and LANG that is set) names
// UTF-8; else Ascii.
TerminalOptions terminal_options_from_environment();

// The bytes that show a character byte in a charset. Utf8: its code page 437 glyph. Cp437: the
// byte itself, but a printable substitute for the codes below 0x20 and 0x7F. Ascii: bytes 0x20
// to 0x7E themselves, a printable substitute for every other. 0x00 and 0xFF show as a blank.
// Never a control byte.
std::string_view glyph_bytes(std::uint8_t character, Charset charset);

// Whether a terminal of this size shows the painted screen; a smaller one gets the line stream.
inline constexpr int min_painted_columns = 40;
inline constexpr int min_painted_rows = 10;
bool shows_painted_screen(TerminalSize size);

// A painter that shows the model on the terminal at fd: it clears the terminal once, hides the
// cursor, sends only the cells that changed (at most about 30 frames a second from update, one
// frame on flush) in the options' charset, and on finish shows the cursor again at the model's
// cursor. It reads the terminal's size at its first frame, after each resize
// (terminal_resized) and at finish; a resize repaints everything at the new size. A terminal
// of at least 80x24 shows the model from its top-left corner; a lower one shows row 1 and the
// newest rows (those up to the cursor's); on a narrower one a row whose text runs past the
// right edge moves left over its leading blanks as far as they allow, and is cut at the edge.
// Keeps the bytes that put the terminal right with set_terminal_restore. Never sends a control
// byte taken from a cell. Write failures are ignored.
std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options);

// The same painter for a terminal whose size `size` gives, whatever fd reports (a file or pipe
// in tests); `size` is asked at the first frame, after each resize and at finish.
std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options,
                                                    std::function<TerminalSize()> size);

// The same painter for a terminal of a fixed size.
std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options, int rows,
                                                    int columns);

// The console's stream for a terminal that does not get the painted screen (too small for it,
// or TERM=dumb): its line ends as they are, a tab as blanks up to the next tab stop, a BEL as
// the bell (one for all those of a send, as the painter rings it) taking no column, every other
// byte as glyph_bytes in the charset, so that no other control byte of a log reaches the
// terminal; no colour. Sends at most about 30 times a second, and everything on flush and
// finish. Write failures are ignored.
std::unique_ptr<ConsoleDevice> make_terminal_stream_device(int fd, Charset charset);

}  // namespace quendril
