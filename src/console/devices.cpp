#include "console/devices.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/terminal.hpp"

namespace quendril {
namespace {

// Code page 437 as Unicode code points. 0x01-0x1F and 0x7F are the display's glyphs, never
// control codes; 0x00 and 0xFF show as blanks.
constexpr char32_t cp437_code_points[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x0020,
};

struct GlyphBytes {
    std::array<char, 4> bytes{};
    std::uint8_t size = 0;
};

constexpr GlyphBytes utf8_of(char32_t code_point) {
    GlyphBytes glyph;
    auto put = [&glyph](unsigned value) { glyph.bytes[glyph.size++] = static_cast<char>(value); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
    return glyph;
}

// A printable ASCII stand-in for every glyph, by code: the character itself where it is
// ASCII, else the letter without its accent, a line or corner of the box, or a dot.
constexpr char ascii_substitutes[257] =
    " oo*****#o#....*"   // 0x00
    "><|!PS-|^v><L-^v"   // 0x10
    " !\"#$%&'()*+,-./"  // 0x20
    "0123456789:;<=>?"   // 0x30
    "@ABCDEFGHIJKLMNO"   // 0x40
    "PQRSTUVWXYZ[\\]^_"  // 0x50
    "`abcdefghijklmno"   // 0x60
    "pqrstuvwxyz{|}~."   // 0x70
    "CueaaaaceeeiiiAA"   // 0x80
    "EaAooouuyOUcLYPf"   // 0x90
    "aiounNao?--..!<>"   // 0xA0
    "###|++++++|+++++"   // 0xB0
    "++++-++++++++-++"   // 0xC0
    "+++++++++++#####"   // 0xD0
    "aBGpSsutFOOd8fen"   // 0xE0
    "=+><||/~o..vn2# ";  // 0xF0

constexpr GlyphBytes single_byte(char byte) {
    GlyphBytes glyph;
    glyph.bytes[0] = byte;
    glyph.size = 1;
    return glyph;
}

constexpr GlyphBytes glyph_of(std::size_t code, Charset charset) {
    switch (charset) {
        case Charset::Utf8:
            return utf8_of(cp437_code_points[code]);
        case Charset::Cp437:
            if (code < 0x20 || code == 0x7F || code == 0xFF) {
                return single_byte(ascii_substitutes[code]);
            }
            return single_byte(static_cast<char>(code));
        case Charset::Ascii:
            return single_byte(ascii_substitutes[code]);
    }
    return single_byte(' ');
}

using GlyphTable = std::array<GlyphBytes, 256>;

constexpr GlyphTable make_glyph_table(Charset charset) {
    GlyphTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = glyph_of(i, charset);
    return table;
}

constexpr GlyphTable glyph_tables[3] = {make_glyph_table(Charset::Utf8),
                                        make_glyph_table(Charset::Cp437),
                                        make_glyph_table(Charset::Ascii)};

const GlyphTable& glyph_table(Charset charset) {
    return glyph_tables[static_cast<std::size_t>(charset)];
}

// CGA colour numbers against ANSI colour numbers: red and blue trade places.
constexpr int ansi_of_cga[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint32_t rgb_of_cga[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

static_assert(sizeof ascii_substitutes == 257, "one substitute for each of the 256 codes");

constexpr std::size_t stream_block = 64 * 1024;
constexpr std::int64_t frame_interval_ms = 33;

class StreamDevice final : public ConsoleDevice {
  public:
    explicit StreamDevice(int fd) : fd_(fd) { buffer_.reserve(2 * stream_block); }

    // The console's own stream gathers the bytes; they go out a block at a time.
    void update(ConsoleState& console) override {
        if (console.stream.size() >= stream_block) send(console);
    }

    void flush(ConsoleState& console) override { send(console); }

    void finish(ConsoleState& console) override { flush(console); }

  private:
    // Swapping hands the console the empty buffer, which keeps its storage: no allocation per
    // line, and nothing is ever left over in the buffer between two sends.
    void send(ConsoleState& console) {
        buffer_.swap(console.stream);
        console.stream.clear();
        console.dirty = 0;
        if (!buffer_.empty()) write_all(fd_, buffer_);
        buffer_.clear();
    }

    int fd_;
    std::string buffer_;
};

// The console's stream in a charset's glyphs, for a reader that must be shown a log's bytes
// and never obey them: line ends as they are, a tab as blanks up to the next tab stop, a BEL
// as the bell (one for all those of a send: one is enough to be heard) where there is one to
// ring, else nothing, as the board's screen draws none; every other byte as its glyph.
class StreamGlyphs {
  public:
    StreamGlyphs(Charset charset, bool rings) : glyphs_(glyph_table(charset)), rings_(rings) {}

    // The glyphs of the stream's bytes after those already in out.
    void add(std::string_view bytes, std::string& out) {
        rang_ = false;
        for (const char byte : bytes) add(static_cast<std::uint8_t>(byte), out);
    }

  private:
    void add(std::uint8_t byte, std::string& out) {
        if (byte == '\a') {
            if (rings_ && !rang_) out += '\a';
            rang_ = true;
            return;
        }
        // CR and LF reach the stream only as the console's own line ends.
        if (byte == '\r' || byte == '\n') {
            out += static_cast<char>(byte);
            column_ = 1;
        } else if (byte == '\t') {
            do {
                out += ' ';
                ++column_;
            } while ((column_ - 1) % 8 != 0);
        } else {
            const GlyphBytes& glyph = glyphs_[byte];
            out.append(glyph.bytes.data(), glyph.size);
            ++column_;
        }
    }

    const GlyphTable& glyphs_;
    bool rings_;
    long column_ = 1;
    bool rang_ = false;
};

// What waits on the console's stream, as glyphs (out holds them), written to fd; the stream is
// empty afterwards.
void send_glyphs(ConsoleState& console, StreamGlyphs& glyphs, std::string& out, int fd) {
    console.dirty = 0;
    if (console.stream.empty()) return;
    out.clear();
    glyphs.add(console.stream, out);
    console.stream.clear();
    write_all(fd, out);
}

// The console's stream for a file or pipe, in the charset QUENDRIL_CHARSET asks for, a block
// at a time as the plain stream goes.
class GlyphStreamDevice final : public ConsoleDevice {
  public:
    GlyphStreamDevice(int fd, Charset charset) : fd_(fd), glyphs_(charset, false) {
        out_.reserve(2 * stream_block);
    }

    void update(ConsoleState& console) override {
        if (console.stream.size() >= stream_block) send(console);
    }

    void flush(ConsoleState& console) override { send(console); }

    void finish(ConsoleState& console) override { send(console); }

  private:
    void send(ConsoleState& console) { send_glyphs(console, glyphs_, out_, fd_); }

    int fd_;
    StreamGlyphs glyphs_;
    std::string out_;
};

// The stream's lines on a terminal: the bytes of a log shown, never obeyed.
class TerminalStreamDevice final : public ConsoleDevice {
  public:
    TerminalStreamDevice(int fd, Charset charset) : fd_(fd), glyphs_(charset, true) {}

    void update(ConsoleState& console) override {
        if (console.stream.empty()) return;
        const std::int64_t now = monotonic_milliseconds();
        if (sent_once_ && now - last_send_ < frame_interval_ms) return;
        last_send_ = now;
        send(console);
    }

    void flush(ConsoleState& console) override { send(console); }

    void finish(ConsoleState& console) override { send(console); }

  private:
    void send(ConsoleState& console) {
        sent_once_ = true;
        send_glyphs(console, glyphs_, out_, fd_);
    }

    int fd_;
    StreamGlyphs glyphs_;
    std::string out_;
    bool sent_once_ = false;
    std::int64_t last_send_ = 0;
};

std::string sgr_of(std::uint8_t attribute, TerminalOptions options) {
    const int foreground = attribute & 15;
    const int background = (attribute >> 4) & 7;
    const bool blink = (attribute & 128) != 0;
    std::string sgr = "\x1b[0";
    if (blink) sgr += ";5";
    if (!options.colour) {
        // Without colour a coloured background still shows as a bar, in reverse video.
        if (background != 0) sgr += ";7";
    } else if (options.truecolor) {
        auto rgb = [&sgr](const char* lead, std::uint32_t value) {
            sgr += lead;
            sgr += std::to_string((value >> 16) & 0xFF) + ";" +
                   std::to_string((value >> 8) & 0xFF) + ";" + std::to_string(value & 0xFF);
        };
        rgb(";38;2;", rgb_of_cga[foreground]);
        rgb(";48;2;", rgb_of_cga[background]);
    } else {
        const int ansi_foreground = ansi_of_cga[foreground & 7] + 8 * (foreground >> 3);
        const int foreground_code =
            ansi_foreground < 8 ? 30 + ansi_foreground : 82 + ansi_foreground;
        sgr += ";" + std::to_string(foreground_code);
        sgr += ";" + std::to_string(40 + ansi_of_cga[background]);
    }
    sgr += 'm';
    return sgr;
}

bool is_blank(std::uint8_t character) {
    return character == ' ' || character == 0x00 || character == 0xFF;
}

// Which model cells the terminal shows: terminal row t (1-based) shows model row row[t - 1]
// from model column shift[t - 1] + 1 on.
struct View {
    int rows = 0;
    int columns = 0;
    std::array<int, ConsoleState::rows> row{};
    std::array<int, ConsoleState::rows> shift{};
};

// A row whose text would run past a narrow terminal's right edge moves left over its leading
// blanks, as far as they allow: a centred line stays whole where it can.
int shift_of_row(const ConsoleState& console, int row, int columns) {
    if (columns >= ConsoleState::columns) return 0;
    int first = 0;
    int last = 0;
    for (int c = 1; c <= ConsoleState::columns; ++c) {
        if (is_blank(console.cell(row, c).character)) continue;
        if (first == 0) first = c;
        last = c;
    }
    if (last <= columns) return 0;
    return std::min(first - 1, last - columns);
}

// All of the model from its top-left corner when the rows up to the cursor's fit; else row 1
// and the newest rows, those that end with the cursor's row, where the next line goes.
View view_of(const ConsoleState& console, TerminalSize size) {
    View view;
    view.rows = std::clamp(size.rows, 1, ConsoleState::rows);
    view.columns = std::clamp(size.columns, 1, ConsoleState::columns);
    const int newest = console.row;
    for (int t = 1; t <= view.rows; ++t) {
        const int row = newest <= view.rows || t == 1 ? t : newest - (view.rows - t);
        view.row[static_cast<std::size_t>(t - 1)] = row;
        view.shift[static_cast<std::size_t>(t - 1)] = shift_of_row(console, row, view.columns);
    }
    return view;
}

class TerminalDevice final : public ConsoleDevice {
  public:
    TerminalDevice(int fd, TerminalOptions options, std::function<TerminalSize()> size)
        : fd_(fd), size_source_(std::move(size)), glyphs_(glyph_table(options.charset)) {
        for (std::size_t a = 0; a < sgr_.size(); ++a) {
            sgr_[a] = sgr_of(static_cast<std::uint8_t>(a), options);
        }
        out_.reserve(64 * 1024);
    }

    void update(ConsoleState& console) override {
        console.stream.clear();  // the display shows cells only
        if (terminal_resized()) size_stale_ = true;
        if (painted_ && !size_stale_ && console.dirty == 0 && console.bells == bells_seen_) {
            return;
        }
        const std::int64_t now = monotonic_milliseconds();
        if (painted_ && now - last_frame_ < frame_interval_ms) return;
        last_frame_ = now;
        send_frame(console, false);
    }

    void flush(ConsoleState& console) override {
        console.stream.clear();
        if (terminal_resized()) size_stale_ = true;
        if (painted_ && !size_stale_ && console.dirty == 0 && console.bells == bells_seen_) {
            return;
        }
        last_frame_ = monotonic_milliseconds();
        send_frame(console, false);
    }

    // The size in force at the end decides the last frame, whether or not its resize was
    // noticed yet.
    void finish(ConsoleState& console) override {
        console.stream.clear();
        terminal_resized();
        size_stale_ = true;
        send_frame(console, true);
        set_terminal_restore("");
    }

  private:
    void send_frame(ConsoleState& console, bool last) {
        out_.clear();
        add_frame(console);
        const std::string to_the_end = cursor_at_end(console);
        if (last) {
            out_ += to_the_end;
        } else {
            // Should SIGTERM end the run now: colours off, the frame closed, the cursor shown
            // where the report goes on.
            set_terminal_restore("\x1b[0m\x1b[?2026l" + to_the_end);
        }
        write_all(fd_, out_);
    }

    void add_frame(ConsoleState& console) {
        bool full = !painted_;
        if (size_stale_ || !painted_) {
            const TerminalSize size = size_source_();
            size_stale_ = false;
            if (size.rows != size_.rows || size.columns != size_.columns) full = true;
            size_ = size;
        }
        const View view = view_of(console, size_);
        out_ += "\x1b[?2026h";
        if (!painted_) {
            out_ += "\x1b[?25l";
            painted_ = true;
        }
        if (full) {
            // The terminal keeps, moves or drops what it showed when its size changes: start
            // from a clear screen and paint every cell of the view.
            out_ += "\x1b[0m\x1b[H\x1b[2J";
            shadow_.assign(static_cast<std::size_t>(view.rows * view.columns), Cell{});
        }
        int pen_row = 0;  // where the terminal's cursor stands; 0 when not known
        int pen_column = 0;
        int pen_attribute = -1;
        for (int t = 1; t <= view.rows; ++t) {
            const int row = view.row[static_cast<std::size_t>(t - 1)];
            const int shift = view.shift[static_cast<std::size_t>(t - 1)];
            for (int c = 1; c <= view.columns; ++c) {
                const Cell cell = console.cell(row, c + shift);
                Cell& shown = shadow_[static_cast<std::size_t>((t - 1) * view.columns + c - 1)];
                if (!full && cell == shown) continue;
                if (t != pen_row || c != pen_column) add_cursor_move(t, c);
                if (cell.attribute != pen_attribute) {
                    out_ += sgr_[cell.attribute];
                    pen_attribute = cell.attribute;
                }
                const GlyphBytes& glyph = glyphs_[cell.character];
                out_.append(glyph.bytes.data(), glyph.size);
                shown = cell;
                // A move to the next row always places the cursor anew, so the terminal's
                // pending wrap after its last column never matters.
                pen_row = t;
                pen_column = c + 1;
            }
        }
        view_ = view;
        console.dirty = 0;
        if (pen_attribute >= 0) out_ += "\x1b[0m";
        out_ += "\x1b[?2026l";
        if (console.bells != bells_seen_) {
            // However many bells a frame holds, one is enough to be heard.
            if (console.bells > bells_seen_) out_ += '\a';
            bells_seen_ = console.bells;
        }
    }

    void add_cursor_move(int row, int column) { add_cursor_move(out_, row, column); }

    static void add_cursor_move(std::string& out, int row, int column) {
        out += "\x1b[";
        out += std::to_string(row);
        out += ';';
        out += std::to_string(column);
        out += 'H';
    }

    // The cursor shown again where the model's cursor stands in the view, so that the shell's
    // prompt follows the report. A line end comes only when that cell is not at the start of
    // an empty line: the cursor stands after text (column > 1) or outside the view.
    std::string cursor_at_end(const ConsoleState& console) const {
        int terminal_row = 0;
        for (int t = view_.rows; t >= 1 && terminal_row == 0; --t) {
            if (view_.row[static_cast<std::size_t>(t - 1)] == console.row) terminal_row = t;
        }
        const bool in_view = terminal_row > 0;
        if (!in_view) terminal_row = view_.rows;
        const int shift = view_.shift[static_cast<std::size_t>(terminal_row - 1)];
        const int column = in_view ? std::clamp(console.column - shift, 1, view_.columns) : 1;
        std::string bytes;
        add_cursor_move(bytes, terminal_row, column);
        bytes += "\x1b[?25h";
        if (console.column > 1 || !in_view) bytes += "\r\n";
        return bytes;
    }

    int fd_;
    std::function<TerminalSize()> size_source_;
    const GlyphTable& glyphs_;
    std::array<std::string, 256> sgr_;
    std::vector<Cell> shadow_;  // what each terminal cell of the view shows, row by row
    TerminalSize size_{0, 0};
    View view_;
    bool size_stale_ = false;
    bool painted_ = false;
    std::int64_t last_frame_ = 0;
    long bells_seen_ = 0;
    std::string out_;
};

bool names_utf8(std::string locale) {
    for (char& c : locale) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
}

Charset charset_from_environment() {
    if (const auto asked = charset_named(environment_value("QUENDRIL_CHARSET"))) return *asked;
    // The terminal types of the clients boards are used with, which draw code page 437
    // themselves, whatever the locale of the host says.
    const std::string term = environment_value("TERM");
    if (term == "ansi" || term == "ansi-bbs" || term == "pcansi" || term == "syncterm") {
        return Charset::Cp437;
    }
    // A console that says which code page it draws in (on Windows) is sent what it draws.
    switch (console_code_page()) {
        case 0:
            break;
        case 437:
            return Charset::Cp437;
        case 65001:
            return Charset::Utf8;
        default:
            return Charset::Ascii;
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const std::string locale = environment_value(name);
        if (!locale.empty()) return names_utf8(locale) ? Charset::Utf8 : Charset::Ascii;
    }
    return Charset::Ascii;
}

}  // namespace

std::optional<Charset> charset_named(std::string_view name) {
    std::string asked(name);
    for (char& c : asked) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (asked == "utf8") return Charset::Utf8;
    if (asked == "cp437") return Charset::Cp437;
    if (asked == "ascii") return Charset::Ascii;
    return std::nullopt;
}

std::string_view glyph_bytes(std::uint8_t character, Charset charset) {
    const GlyphBytes& glyph = glyph_table(charset)[character];
    return std::string_view(glyph.bytes.data(), glyph.size);
}

bool shows_painted_screen(TerminalSize size) {
    return size.columns >= min_painted_columns && size.rows >= min_painted_rows;
}

std::unique_ptr<ConsoleDevice> make_stream_device(int fd) {
    return std::make_unique<StreamDevice>(fd);
}

std::unique_ptr<ConsoleDevice> make_stream_device(int fd, Charset charset) {
    return std::make_unique<GlyphStreamDevice>(fd, charset);
}

TerminalOptions terminal_options_from_environment() {
    TerminalOptions options;
    options.colour = environment_value("NO_COLOR").empty();
    const std::string colorterm = environment_value("COLORTERM");
    options.truecolor = colorterm == "truecolor" || colorterm == "24bit";
    options.charset = charset_from_environment();
    return options;
}

std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options) {
    return std::make_unique<TerminalDevice>(fd, options, [fd] { return terminal_size(fd); });
}

std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options,
                                                    std::function<TerminalSize()> size) {
    return std::make_unique<TerminalDevice>(fd, options, std::move(size));
}

std::unique_ptr<ConsoleDevice> make_terminal_device(int fd, TerminalOptions options, int rows,
                                                    int columns) {
    const TerminalSize fixed{std::max(rows, 1), std::max(columns, 1)};
    return std::make_unique<TerminalDevice>(fd, options, [fixed] { return fixed; });
}

std::unique_ptr<ConsoleDevice> make_terminal_stream_device(int fd, Charset charset) {
    return std::make_unique<TerminalStreamDevice>(fd, charset);
}

}  // namespace quendril
