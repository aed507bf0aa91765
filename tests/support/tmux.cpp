/*
 * Runs a shell command in a private, detached tmux server and turns the screen it leaves into a
 * grid of cells with glyph, colours and style. A session writes the command to a script in its own
 * scratch directory, and that script signals the channel `done` once the command has ended.
 * Waiting on the channel before capturing therefore gives the settled screen. tmux writes its
 * answers to files in the same directory, which are read back and parsed with a pen that carries
 * the current style from cell to cell.
 */
#include "support/tmux.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quendril::testing {
namespace {

int run_shell(const std::string& command) {
    return std::system(command.c_str());
}

// Judges the length by the lead byte alone: 0xE2 gives 3. A stray continuation byte or an invalid
// lead counts as 1, so the parser always moves forward.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Applies the parameters of one SGR sequence to the pen.
void apply_sgr(const std::vector<int>& parameters, PaneCell& pen) {
    // `ESC[m` carries no parameters and means a full reset, the same as `ESC[0m`.
    if (parameters.empty()) {
        pen = PaneCell{};
        return;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const int p = parameters[i];
        if (p == 0) {
            pen = PaneCell{};
        } else if (p == 1) {
            pen.bold = true;
        } else if (p == 5) {
            pen.blink = true;
        } else if (p == 7) {
            pen.reverse = true;
        } else if (p == 22) {
            pen.bold = false;
        } else if (p == 25) {
            pen.blink = false;
        } else if (p == 27) {
            pen.reverse = false;
        } else if (p >= 30 && p <= 37) {
            pen.foreground = p - 30;
        } else if (p >= 90 && p <= 97) {
            // The bright colours follow the eight plain ones in the index: 94 becomes 12.
            pen.foreground = p - 90 + 8;
        } else if (p == 39) {
            pen.foreground = -1;
        } else if (p >= 40 && p <= 47) {
            pen.background = p - 40;
        } else if (p >= 100 && p <= 107) {
            pen.background = p - 100 + 8;
        } else if (p == 49) {
            pen.background = -1;
        } else if (p == 38 || p == 48) {
            // Extended colours take their arguments from the same list: 38;5;208 gives index 208,
            // and 38;2;255;128;0 gives rgb_flag | 0xFF8000. The arguments must be skipped, or the
            // 5 would be read as blink. With too few arguments the colour falls back to the
            // default.
            int colour = -1;
            if (i + 2 < parameters.size() && parameters[i + 1] == 5) {
                colour = parameters[i + 2];
                i += 2;
            } else if (i + 4 < parameters.size() && parameters[i + 1] == 2) {
                colour = PaneCell::rgb_flag | (parameters[i + 2] << 16) | (parameters[i + 3] << 8) |
                         parameters[i + 4];
                i += 4;
            }
            (p == 38 ? pen.foreground : pen.background) = colour;
        }
    }
}

}  // namespace

std::string Pane::text(int row, int first, int last) const {
    // 0 can stand for the last column because columns count from 1. The range is not checked
    // against the grid, so callers must stay within it.
    if (last == 0) last = columns;
    std::string joined;
    for (int c = first; c <= last; ++c) joined += at(row, c).glyph;
    return joined;
}

int Pane::find_row(std::string_view start) const {
    for (int r = 1; r <= rows; ++r) {
        // rfind from position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the row.
        if (text(r).rfind(start, 0) == 0) return r;
    }
    return 0;
}

int Pane::find_row_containing(std::string_view part) const {
    for (int r = 1; r <= rows; ++r) {
        if (text(r).find(part) != std::string::npos) return r;
    }
    return 0;
}

bool tmux_available() {
    return run_shell("tmux -V >/dev/null 2>&1") == 0;
}

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

Pane parse_capture(std::string_view captured, int columns, int rows) {
    Pane pane;
    pane.rows = rows;
    pane.columns = columns;
    // The grid has its full size from the start, so rows or columns the capture does not reach
    // stay blank cells in default colours.
    pane.cells.assign(static_cast<std::size_t>(rows),
                      std::vector<PaneCell>(static_cast<std::size_t>(columns)));
    // The pen is not reset at a newline: a colour set on one row holds on the next until a
    // sequence changes it.
    PaneCell pen;
    int row = 0;
    int column = 0;
    std::size_t i = 0;
    while (i < captured.size() && row < rows) {
        const unsigned char byte = static_cast<unsigned char>(captured[i]);
        if (byte == '\n') {
            ++row;
            column = 0;
            ++i;
        } else if (byte == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
            // A sequence runs to its first byte in 0x40..0x7E. Those ending in anything but `m`
            // are skipped, and an unfinished one ends the parse, since `i` then lies past the
            // text.
            std::size_t end = i + 2;
            while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7E))
                ++end;
            if (end < captured.size() && captured[end] == 'm') {
                std::vector<int> parameters;
                std::string_view body = captured.substr(i + 2, end - i - 2);
                std::size_t start = 0;
                // The `<=` keeps an empty last parameter: "1;" yields 1 and 0, because atoi reads
                // an empty text as 0. An empty body yields no parameters at all.
                while (start <= body.size() && !body.empty()) {
                    std::size_t stop = body.find_first_of(";:", start);
                    if (stop == std::string_view::npos) stop = body.size();
                    parameters.push_back(
                        std::atoi(std::string(body.substr(start, stop - start)).c_str()));
                    start = stop + 1;
                }
                apply_sgr(parameters, pen);
            }
            i = end + 1;
        } else {
            // A character cut off at the end of the text is clipped to the bytes that are there.
            const std::size_t length = std::min(utf8_length(byte), captured.size() - i);
            if (column < columns) {
                PaneCell cell = pen;
                cell.glyph = std::string(captured.substr(i, length));
                pane.cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = cell;
            }
            ++column;
            i += length;
        }
    }
    return pane;
}

TmuxSession::TmuxSession(const std::string& command, int columns, int rows)
    : columns_(columns), rows_(rows) {
    // The random part keeps test processes running side by side apart, the counter the sessions
    // within one process. The name serves both the socket and the directory.
    static std::atomic<int> counter{0};
    std::random_device random;
    const std::string name = "quendril-test-" + std::to_string(random()) +
                             std::to_string(random()) + "-" + std::to_string(counter++);
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir_);
    // Without TMUX in the environment, a test run from inside tmux is not tied to that outer
    // session.
    tmux_ = "env -u TMUX tmux -L " + name + " -f /dev/null";
    {
        // The pane stays open after the command, so that it can be captured.
        std::ofstream script(dir_ / "run.sh");
        // The block closes the stream, so the whole script is on disk before tmux starts the shell
        // that reads it.
        script << command << "\n" << tmux_ << " wait-for -S done\nexec sleep 600\n";
    }
    // Quoted twice: the outer quotes are removed by the shell that runs tmux, the inner ones by
    // the shell tmux starts in the pane.
    const std::string start = tmux_ + " new-session -d -s pane -x " + std::to_string(columns) +
                              " -y " + std::to_string(rows) + " " +
                              shell_quote("sh " + shell_quote((dir_ / "run.sh").string()));
    started_ = run_shell(start) == 0;
}

TmuxSession::~TmuxSession() {
    // The server goes first, so that nothing still runs from the directory when it is removed.
    // Failures are ignored, as the server may never have started.
    run_shell(tmux_ + " kill-server >/dev/null 2>&1");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool TmuxSession::send_keys(const std::string& keys) {
    // `-l` sends the text literally: "Enter" arrives as five letters, not as the key.
    return started_ && run_shell(tmux_ + " send-keys -t pane -l " + shell_quote(keys)) == 0;
}

bool TmuxSession::wait_until_done() {
    return started_ && run_shell("timeout 30 " + tmux_ + " wait-for done") == 0;
}

std::optional<Pane> TmuxSession::capture() {
    if (!started_) return std::nullopt;
    const auto screen = dir_ / "screen.txt";
    const auto cursor = dir_ / "cursor.txt";
    // `-e` keeps the colour escapes and `-N` the trailing spaces, without which coloured blanks at
    // the end of a row would be lost.
    const bool captured = run_shell(tmux_ + " capture-pane -p -e -N -t pane > " +
                                    shell_quote(screen.string())) == 0 &&
                          run_shell(tmux_ + " display-message -p -t pane " +
                                    shell_quote("#{cursor_y} #{cursor_x} #{cursor_flag}") + " > " +
                                    shell_quote(cursor.string())) == 0;
    if (!captured) return std::nullopt;
    Pane pane = parse_capture(read_file(screen.string()), columns_, rows_);
    std::istringstream where(read_file(cursor.string()));
    // tmux counts the cursor from 0, the pane from 1. If the cursor file is empty, the -1 values
    // remain and give row and column 0, which lie outside the grid.
    int y = -1, x = -1, visible = 0;
    where >> y >> x >> visible;
    pane.cursor_row = y + 1;
    pane.cursor_column = x + 1;
    pane.cursor_visible = visible == 1;
    return pane;
}

bool TmuxSession::resize(int columns, int rows) {
    if (!started_) return false;
    const bool resized = run_shell(tmux_ + " resize-window -t pane -x " + std::to_string(columns) +
                                   " -y " + std::to_string(rows)) == 0;
    // capture() sizes its grid by these members, so they change only when tmux has accepted the
    // new size.
    if (resized) {
        columns_ = columns;
        rows_ = rows;
    }
    return resized;
}

std::string TmuxSession::display(const std::string& format) {
    if (!started_) return "";
    const auto out = dir_ / "display.txt";
    if (run_shell(tmux_ + " display-message -p -t pane " + shell_quote(format) + " > " +
                  shell_quote(out.string())) != 0) {
        return "";
    }
    std::string text = read_file(out.string());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<Pane> run_in_tmux(const std::string& command, int columns, int rows) {
    TmuxSession session(command, columns, rows);
    // A session that failed to start also ends here, since waiting returns false for it at once.
    if (!session.wait_until_done()) return std::nullopt;
    return session.capture();
}

std::optional<Pane> show_file_in_tmux(const std::string& path, int columns, int rows) {
    return run_in_tmux("cat " + shell_quote(path), columns, rows);
}

}  // namespace quendril::testing
