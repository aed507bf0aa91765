/*
 * Splits a byte string, in one pass from left to right, into runs of plain text and escape
 * sequences, and turns what it recognises into console operations in the same order. A colour
 * sequence first changes the caller's pen, and the console attribute is then worked out afresh
 * from the whole pen, so the same pen has to be passed from call to call. Only the pen is carried
 * over: a sequence cut off at the end of one call is not resumed in the next. Text operations
 * point into the bytes given, which must outlive them.
 */
#include "platform/windows/console_sequences.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace quendril::win32 {

namespace {

// The console's colour numbers are the CGA ones; ANSI numbers red as 1 and blue as 4.
std::uint16_t console_colour_of_ansi(int ansi) {
    // Swaps bits 0 and 2 and keeps bit 1: ANSI 3 (binary 011) becomes 6 (110), while 2, 5 and 7
    // stay the same.
    return static_cast<std::uint16_t>(((ansi & 1) << 2) | (ansi & 2) | ((ansi & 4) >> 2));
}

// The index is the console's colour number, which nearest_colour returns, so the order matters.
constexpr std::array<std::uint32_t, 16> cga_rgb = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

// Compares squared distances in RGB; on a tie the lower number stays. For 250, 250, 80 the entry
// 0xFFFF55 is 25 + 25 + 25 = 75 away, which gives 14.
std::uint16_t nearest_colour(int red, int green, int blue) {
    std::uint16_t best = 0;
    long best_distance = -1;
    for (std::size_t c = 0; c < cga_rgb.size(); ++c) {
        const long dr = red - static_cast<long>((cga_rgb[c] >> 16) & 0xFF);
        const long dg = green - static_cast<long>((cga_rgb[c] >> 8) & 0xFF);
        const long db = blue - static_cast<long>(cga_rgb[c] & 0xFF);
        const long distance = dr * dr + dg * dg + db * db;
        if (best_distance < 0 || distance < best_distance) {
            best_distance = distance;
            best = static_cast<std::uint16_t>(c);
        }
    }
    return best;
}

std::uint16_t attribute_of(const ConsolePen& pen) {
    std::uint16_t foreground = pen.foreground;
    // Brightness is added before the swap, so under reverse video it moves to the background: 7 on
    // 0, bright and reversed, gives 0xF0.
    if (pen.bright) foreground |= 8;
    std::uint16_t background = pen.background;
    if (pen.reverse) std::swap(foreground, background);
    return static_cast<std::uint16_t>((foreground & 15) | ((background & 15) << 4));
}

// Codes take effect in order, later ones over earlier ones: 0;97;41 resets, then sets foreground
// 15 and background 4, hence 0x4F.
void apply_sgr(const std::vector<int>& parameters, ConsolePen& pen) {
    const std::uint16_t normal_foreground = pen.normal & 15;
    const std::uint16_t normal_background = (pen.normal >> 4) & 15;
    if (parameters.empty()) {
        pen = ConsolePen{pen.normal, normal_foreground, normal_background, false, false};
        return;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const int p = parameters[i];
        if (p == 0) {
            pen = ConsolePen{pen.normal, normal_foreground, normal_background, false, false};
        } else if (p == 1) {
            pen.bright = true;
        } else if (p == 22) {
            // Brightness is kept apart from the colour, so this leaves a colour from 90-97 bright,
            // as that has bit 8 in itself.
            pen.bright = false;
        } else if (p == 7) {
            pen.reverse = true;
        } else if (p == 27) {
            pen.reverse = false;
        } else if (p >= 30 && p <= 37) {
            pen.foreground = console_colour_of_ansi(p - 30);
        } else if (p >= 90 && p <= 97) {
            pen.foreground = static_cast<std::uint16_t>(console_colour_of_ansi(p - 90) | 8);
        } else if (p == 39) {
            pen.foreground = normal_foreground;
        } else if (p >= 40 && p <= 47) {
            pen.background = console_colour_of_ansi(p - 40);
        } else if (p >= 100 && p <= 107) {
            pen.background = static_cast<std::uint16_t>(console_colour_of_ansi(p - 100) | 8);
        } else if (p == 49) {
            pen.background = normal_background;
        } else if ((p == 38 || p == 48) && i + 4 < parameters.size() && parameters[i + 1] == 2) {
            const std::uint16_t colour =
                nearest_colour(parameters[i + 2], parameters[i + 3], parameters[i + 4]);
            if (p == 38) {
                pen.foreground = colour;
                // Otherwise attribute_of would raise a dark match to its bright twin, such as
                // brown 6 to yellow 14.
                pen.bright = false;
            } else {
                pen.background = colour;
            }
            // Steps over the mode and the three components, which would otherwise be read as
            // codes: a component of 0 would reset the pen.
            i += 4;
        }
        // 5 and 25 (blink) and everything else: the console has no such thing.
    }
}

}  // namespace

std::vector<ConsoleOperation> console_operations(std::string_view bytes, ConsolePen& pen) {
    std::vector<ConsoleOperation> operations;
    std::size_t text_start = 0;
    // Adjacent sequences leave an empty run between them, which yields no operation.
    auto end_text = [&](std::size_t at) {
        if (at > text_start) {
            ConsoleOperation text;
            text.kind = ConsoleOperation::Kind::Text;
            text.text = bytes.substr(text_start, at - text_start);
            operations.push_back(text);
        }
    };
    std::size_t at = 0;
    while (at < bytes.size()) {
        // An escape byte that is last or not followed by '[' stays part of the text.
        if (bytes[at] != '\x1b' || at + 1 >= bytes.size() || bytes[at + 1] != '[') {
            ++at;
            continue;
        }
        end_text(at);
        std::size_t next = at + 2;
        const bool private_mode = next < bytes.size() && bytes[next] == '?';
        if (private_mode) ++next;
        std::vector<int> parameters;
        bool in_number = false;
        int number = 0;
        while (next < bytes.size() &&
               ((bytes[next] >= '0' && bytes[next] <= '9') || bytes[next] == ';')) {
            if (bytes[next] == ';') {
                // An empty parameter counts as 0, so ";H" moves to row 1, column 1.
                parameters.push_back(in_number ? number : 0);
                number = 0;
                in_number = false;
            } else {
                // The cap keeps a long run of digits from overflowing the int.
                number = std::min(number * 10 + (bytes[next] - '0'), 99999);
                in_number = true;
            }
            ++next;
        }
        // The last number has no ';' after it: in "12;40H" the 40 is stored here.
        if (in_number) parameters.push_back(number);
        // The zero byte stands for input that ended inside the sequence; it matches no case below,
        // so the fragment is dropped.
        const char final_byte = next < bytes.size() ? bytes[next] : '\0';
        // The final byte is consumed even when unknown, so an unsupported sequence never shows up
        // as text.
        at = next < bytes.size() ? next + 1 : next;
        text_start = at;
        ConsoleOperation operation;
        if (private_mode) {
            if (parameters.size() == 1 && parameters[0] == 25 && final_byte == 'h') {
                operation.kind = ConsoleOperation::Kind::ShowCursor;
                operations.push_back(operation);
            } else if (parameters.size() == 1 && parameters[0] == 25 && final_byte == 'l') {
                operation.kind = ConsoleOperation::Kind::HideCursor;
                operations.push_back(operation);
            }
        } else if (final_byte == 'H') {
            operation.kind = ConsoleOperation::Kind::MoveTo;
            operation.row = !parameters.empty() && parameters[0] > 0 ? parameters[0] : 1;
            operation.column = parameters.size() > 1 && parameters[1] > 0 ? parameters[1] : 1;
            operations.push_back(operation);
        } else if (final_byte == 'J' && parameters.size() == 1 && parameters[0] == 2) {
            operation.kind = ConsoleOperation::Kind::ClearWindow;
            operations.push_back(operation);
        } else if (final_byte == 'm') {
            apply_sgr(parameters, pen);
            operation.kind = ConsoleOperation::Kind::SetAttribute;
            operation.attribute = attribute_of(pen);
            operations.push_back(operation);
        }
    }
    end_text(bytes.size());
    return operations;
}

}  // namespace quendril::win32
