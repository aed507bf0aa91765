#include "platform/terminal.hpp"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/environment.hpp"
#include "platform/windows/console_sequences.hpp"
#include "platform/windows/win32.hpp"

namespace quendril {
namespace {

HANDLE handle_of(int fd) {
    switch (fd) {
        case 0:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case 1:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case 2:
            return ::GetStdHandle(STD_ERROR_HANDLE);
        default:
            break;
    }
    const intptr_t handle = ::_get_osfhandle(fd);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

bool console_mode(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// The console output the program writes to, once it has been asked to take the painter's
// sequences: its mode before that, put back when the process ends.
class ConsoleOutput {
  public:
    ~ConsoleOutput() { restore(); }

    // Whether the console on handle takes terminal sequences itself; asks for them once.
    bool takes_sequences(HANDLE handle) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (handle != handle_) {
            restore_locked();
            handle_ = handle;
            DWORD mode = 0;
            sequences_ = false;
            if (console_mode(handle, mode)) {
                saved_mode_ = mode;
                changed_ = ::SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT |
                                                        ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                                        DISABLE_NEWLINE_AUTO_RETURN) != 0;
                sequences_ = changed_ && obeys_sequences(handle);
                // A console that takes the mode but not the sequences gets the console calls.
                if (changed_ && !sequences_) restore_locked_mode();
                CONSOLE_SCREEN_BUFFER_INFO info{};
                if (::GetConsoleScreenBufferInfo(handle, &info)) {
                    pen_.normal = static_cast<std::uint16_t>(info.wAttributes & 0xFF);
                    pen_.foreground = pen_.normal & 15;
                    pen_.background = (pen_.normal >> 4) & 15;
                }
            }
        }
        return sequences_;
    }

    win32::ConsolePen& pen() { return pen_; }

    void restore() {
        const std::lock_guard<std::mutex> guard(mutex_);
        restore_locked();
    }

  private:
    void restore_locked_mode() {
        if (changed_) ::SetConsoleMode(handle_, saved_mode_);
        changed_ = false;
    }

    void restore_locked() {
        restore_locked_mode();
        handle_ = INVALID_HANDLE_VALUE;
    }

    // Whether the console obeys the sequences it was asked to take: Wine's console takes the
    // mode, then keeps each sequence's bytes as characters of its screen (its cursor moves on
    // by them) and hands them on to the Unix terminal behind it as they are, so that its own
    // picture of the screen and the terminal's drift apart, and what it repaints from its
    // picture lands in the wrong places. A reset of the colours, a sequence that shows
    // nothing, tells: it moves the cursor only where it is kept as characters, which are then
    // blanked.
    static bool obeys_sequences(HANDLE handle) {
        CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
        if (!::GetConsoleScreenBufferInfo(handle, &before)) return true;
        static constexpr char probe[] = "\x1b[0m";
        DWORD written = 0;
        if (!::WriteFile(handle, probe, sizeof probe - 1, &written, nullptr) ||
            !::GetConsoleScreenBufferInfo(handle, &after)) {
            return true;
        }
        if (after.dwCursorPosition.X == before.dwCursorPosition.X &&
            after.dwCursorPosition.Y == before.dwCursorPosition.Y) {
            return true;
        }
        DWORD done = 0;
        ::FillConsoleOutputCharacterW(handle, L' ', sizeof probe - 1, before.dwCursorPosition,
                                      &done);
        ::SetConsoleCursorPosition(handle, before.dwCursorPosition);
        return false;
    }

    std::mutex mutex_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD saved_mode_ = 0;
    bool changed_ = false;
    bool sequences_ = false;
    win32::ConsolePen pen_;
};

ConsoleOutput console_output;

void write_through(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

// A console without terminal sequences: the painter's sequences done with the console's own
// calls, relative to its window.
void write_to_console(HANDLE handle, std::string_view bytes) {
    using Kind = win32::ConsoleOperation::Kind;
    for (const win32::ConsoleOperation& operation :
         win32::console_operations(bytes, console_output.pen())) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        switch (operation.kind) {
            case Kind::Text:
                write_through(handle, operation.text);
                break;
            case Kind::MoveTo:
                if (::GetConsoleScreenBufferInfo(handle, &info)) {
                    const COORD at{
                        static_cast<SHORT>(std::min<int>(info.srWindow.Left + operation.column - 1,
                                                         info.srWindow.Right)),
                        static_cast<SHORT>(std::min<int>(info.srWindow.Top + operation.row - 1,
                                                         info.srWindow.Bottom))};
                    ::SetConsoleCursorPosition(handle, at);
                }
                break;
            case Kind::ClearWindow:
                if (::GetConsoleScreenBufferInfo(handle, &info)) {
                    const DWORD width =
                        static_cast<DWORD>(info.srWindow.Right - info.srWindow.Left + 1);
                    for (SHORT row = info.srWindow.Top; row <= info.srWindow.Bottom; ++row) {
                        DWORD done = 0;
                        const COORD start{info.srWindow.Left, row};
                        ::FillConsoleOutputCharacterW(handle, L' ', width, start, &done);
                        ::FillConsoleOutputAttribute(handle, info.wAttributes, width, start, &done);
                    }
                }
                break;
            case Kind::SetAttribute:
                ::SetConsoleTextAttribute(handle, operation.attribute);
                break;
            case Kind::ShowCursor:
            case Kind::HideCursor: {
                CONSOLE_CURSOR_INFO cursor{};
                if (::GetConsoleCursorInfo(handle, &cursor)) {
                    cursor.bVisible = operation.kind == Kind::ShowCursor;
                    ::SetConsoleCursorInfo(handle, &cursor);
                }
                break;
            }
        }
    }
}

// What the console's close handler reads: the restore bytes are kept twice, and the run fills
// the copy that is not in use and then switches, so the handler always finds whole bytes.
struct RestoreBytes {
    char bytes[max_restore_bytes];
    std::size_t size;
};
RestoreBytes restore_copies[2];
std::atomic<int> restore_in_use{-1};
std::atomic<int> guarded_fd{-1};

// The size last seen, and when it was last asked for: a resize is noticed within a tenth of a
// second, without asking the console after every operation.
constexpr std::int64_t resize_check_ms = 100;
std::atomic<std::int64_t> last_size_check{0};
TerminalSize seen_size{0, 0};
std::mutex seen_size_mutex;

// A closed window, a logoff or a shutdown ends the process once the handlers are done: the
// console is put right first, as SIGTERM does on POSIX hosts.
BOOL WINAPI on_console_close(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    const int fd = guarded_fd.load();
    const int copy = restore_in_use.load();
    if (fd >= 0 && copy >= 0) {
        const RestoreBytes& restore = restore_copies[copy];
        write_all(fd, std::string_view(restore.bytes, restore.size));
    }
    console_output.restore();
    return FALSE;
}

bool is_modifier(WORD key) {
    switch (key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_terminal(int fd) {
    DWORD mode = 0;
    return console_mode(handle_of(fd), mode);
}

bool same_terminal(int fd, int other) {
    // A process has one console at most: two handles of it show the same screen.
    return is_terminal(fd) && is_terminal(other);
}

bool output_is_terminal(int fd) {
    return is_terminal(fd) && environment_value("TERM") != "dumb";
}

void write_all(int fd, std::string_view bytes) {
    const HANDLE handle = handle_of(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || bytes.empty()) return;
    DWORD mode = 0;
    if (console_mode(handle, mode) && !console_output.takes_sequences(handle)) {
        write_to_console(handle, bytes);
        return;
    }
    write_through(handle, bytes);
}

TerminalSize terminal_size(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return TerminalSize{25, 80};
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (rows <= 0 || columns <= 0) return TerminalSize{25, 80};
    return TerminalSize{rows, columns};
}

bool wait_for_key(int fd, std::int64_t timeout_ms) {
    const HANDLE input = handle_of(fd);
    if (!is_terminal(fd)) return false;
    // Keys typed before the wait do not count.
    ::FlushConsoleInputBuffer(input);
    const std::int64_t deadline = monotonic_milliseconds() + timeout_ms;
    for (;;) {
        const std::int64_t left = deadline - monotonic_milliseconds();
        if (left <= 0) return false;
        const DWORD waited =
            ::WaitForSingleObject(input, static_cast<DWORD>(std::min<std::int64_t>(left, 1000)));
        if (waited == WAIT_TIMEOUT) continue;
        if (waited != WAIT_OBJECT_0) return false;
        INPUT_RECORD record{};
        DWORD count = 0;
        // Read as events, so the key is never shown and needs no Enter.
        if (!::ReadConsoleInputW(input, &record, 1, &count)) return false;
        if (count == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !is_modifier(record.Event.KeyEvent.wVirtualKeyCode)) {
            return true;
        }
    }
}

void guard_terminal(int fd) {
    guarded_fd.store(fd);
    {
        const std::lock_guard<std::mutex> guard(seen_size_mutex);
        seen_size = terminal_size(fd);
    }
    last_size_check.store(monotonic_milliseconds());
    ::SetConsoleCtrlHandler(on_console_close, TRUE);
}

void set_terminal_restore(std::string_view bytes) {
    if (bytes.size() > max_restore_bytes) return;
    const int next = restore_in_use.load() == 0 ? 1 : 0;
    std::memcpy(restore_copies[next].bytes, bytes.data(), bytes.size());
    restore_copies[next].size = bytes.size();
    restore_in_use.store(next);
}

bool terminal_resized() {
    const int fd = guarded_fd.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    const std::int64_t now = monotonic_milliseconds();
    if (now - last_size_check.load(std::memory_order_relaxed) < resize_check_ms) return false;
    last_size_check.store(now);
    const TerminalSize size = terminal_size(fd);
    const std::lock_guard<std::mutex> guard(seen_size_mutex);
    if (size.rows == seen_size.rows && size.columns == seen_size.columns) return false;
    seen_size = size;
    return true;
}

unsigned console_code_page() {
    // 0 too when the process has no console at all.
    return ::GetConsoleOutputCP();
}

std::int64_t monotonic_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quendril
