#pragma once
// The painter's terminal sequences read back as console operations, for a Windows console that
// cannot take the sequences themselves (one without virtual terminal processing).

#include <cstdint>
#include <string_view>
#include <vector>

namespace quendril::win32 {

struct ConsoleOperation {
    enum class Kind {
        Text,          // bytes to write as they are, in the console's code page, at the cursor
        MoveTo,        // row and column of the window, from 1
        ClearWindow,   // every cell of the window blank in the current attribute
        SetAttribute,  // attribute: the console's colour bits (foreground 0-3, background 4-7)
        ShowCursor,
        HideCursor,
    };
    Kind kind = Kind::Text;
    std::string_view text;  // Text: a part of the bytes given
    int row = 1, column = 1;
    std::uint16_t attribute = 0;
};

// What the console does for the bytes: the painter's cursor moves (CSI row;column H), clearing
// (CSI 2 J), colours (CSI ... m: 0, 1, 5, 7, 22, 25, 27, 30-37, 39, 40-47, 49, 90-97, 100-107,
// 38;2;r;g;b and 48;2;r;g;b to the nearest of the 16 colours) and the cursor shown or hidden
// (CSI ? 25 h / l); other sequences do nothing. `normal` is the attribute of SGR 0; `pen`
// carries the colours from one call to the next.
struct ConsolePen {
    std::uint16_t normal = 0x07;
    std::uint16_t foreground = 7, background = 0;
    bool bright = false, reverse = false;
};
std::vector<ConsoleOperation> console_operations(std::string_view bytes, ConsolePen& pen);

}  // namespace quendril::win32
