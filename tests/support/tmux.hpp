#pragma once
// Shows bytes in a real terminal (a detached tmux pane) and reads back what a person would see:
// the glyph, colours and style of every cell and the cursor.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendril::testing {

// One cell of the pane. Colours: -1 the terminal's default, 0..255 an indexed colour,
// rgb_flag | 0xRRGGBB a 24-bit colour.
struct PaneCell {
    static constexpr int rgb_flag = 1 << 24;
    std::string glyph = " ";  // UTF-8
    int foreground = -1;
    int background = -1;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
};

struct Pane {
    int rows = 0;
    int columns = 0;
    std::vector<std::vector<PaneCell>> cells;  // [row - 1][column - 1]
    int cursor_row = 0;                        // 1-based
    int cursor_column = 0;
    bool cursor_visible = false;

    const PaneCell& at(int row, int column) const {
        return cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
    }
    // The glyphs of a row, columns first..last.
    std::string text(int row, int first = 1, int last = 0) const;
    // The first row whose glyphs begin with `start`; 0 when none does.
    int find_row(std::string_view start) const;
    // The first row whose glyphs hold `part` anywhere; 0 when none does.
    int find_row_containing(std::string_view part) const;
};

// A command running in a fresh tmux server (own socket, no configuration) in a detached pane
// of the given size. The server is killed when the session ends.
class TmuxSession {
  public:
    TmuxSession(const std::string& command, int columns = 80, int rows = 25);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }
    // Types the keys into the pane as they are; false when tmux refuses.
    bool send_keys(const std::string& keys);
    // Waits until the command has ended; false when it has not within 30 seconds.
    bool wait_until_done();
    // What the pane shows now; nothing when tmux fails.
    std::optional<Pane> capture();
    // Gives the window a new size, as when a person drags its edge; false when tmux refuses.
    bool resize(int columns, int rows);
    // A tmux format expanded for the pane ("#{pane_tty}"); empty when tmux fails.
    std::string display(const std::string& format);

  private:
    std::filesystem::path dir_;
    std::string tmux_;
    int columns_;
    int rows_;
    bool started_ = false;
};

// True when a tmux program can be run.
bool tmux_available();

// Runs a shell command in a fresh tmux server (own socket, no configuration) in a detached pane
// of the given size, waits until the command has ended and returns the pane; nothing when tmux
// fails or the command does not end within 30 seconds. The server is killed afterwards.
std::optional<Pane> run_in_tmux(const std::string& command, int columns = 80, int rows = 25);

// Shows the bytes of a file in the pane with cat.
std::optional<Pane> show_file_in_tmux(const std::string& path, int columns = 80, int rows = 25);

// The cells of `capture-pane -p -e -N` output (text with SGR escapes), rows by columns.
Pane parse_capture(std::string_view captured, int columns, int rows);

// A single-quoted form of a text for the shell.
std::string shell_quote(std::string_view text);

}  // namespace quendril::testing
