/*
 * Puts a board's call logs under load from other nodes and then counts what became of the calls.
 * An Appender writes numbered lines to a log until stopped and hands back the lines it counted as
 * whole; a Viewer, on POSIX hosts, keeps reading a log meanwhile. run_in_process runs the
 * program's sequence on the board from within the test, and tally_board compares the expected
 * calls with the logs on the disk. A node is a thread on Windows, which leaves its count in a
 * member, and a forked child elsewhere, which sends its count through a pipe.
 */
#include "support/live_board.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/windows/win32.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "files/channels.hpp"
#include "run/run_sequence.hpp"

namespace quendril::testing {

namespace {

#if !defined(_WIN32)
// Set in the signal handler and polled by the child's loop, hence the type: a plain flag could be
// cached by the loop or be unfit for a handler.
volatile std::sig_atomic_t appender_stop = 0;

void on_stop(int) {
    appender_stop = 1;
}
#endif

bool ends_at_line_end(const std::string& log) {
    return log.empty() || (log.size() >= 2 && log.compare(log.size() - 2, 2, crlf) == 0);
}

}  // namespace

CallTally& CallTally::operator+=(const CallTally& other) {
    calls += other.calls;
    lost += other.lost;
    doubled += other.doubled;
    cut += other.cut;
    leftover += other.leftover;
    // The names join without a separator because tally_board puts a space before each one.
    leftover_names += other.leftover_names;
    return *this;
}

// A multiset keeps equal lines apart, so two identical calls must both turn up later. Blank lines
// are dropped, and a last line without its CRLF is still taken.
std::multiset<std::string> calls_in(const std::string& log) {
    std::multiset<std::string> calls;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find(crlf, at);
        if (end == std::string::npos) end = log.size();
        const std::string line = trimmed(log.substr(at, end - at));
        if (!line.empty()) calls.insert(line);
        at = end + 2;
    }
    return calls;
}

namespace {

#if defined(_WIN32)
std::string whole_of(const std::string& path) {
    return read_file(path);
}
#else
// The whole of a file, read in large pieces; empty when it is not there.
std::string whole_of(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    // The size is only a hint for the reservation; the loop reads to the actual end, as the log
    // may grow meanwhile.
    if (::fstat(fd, &st) == 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char piece[1 << 16];
    ssize_t count;
    while ((count = ::read(fd, piece, sizeof piece)) > 0) {
        bytes.append(piece, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}
#endif

// The line without its fill.
std::string_view without_fill(std::string_view line) {
    const std::size_t last = line.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

}  // namespace

CallTally tally_board(const ScratchBoard& board, const std::multiset<std::string>& calls) {
    CallTally tally;
    tally.calls = static_cast<long>(calls.size());
    const std::string callers = whole_of(board.callers_path());
    const std::string netcalls = whole_of(board.netcalls_path());
    // The keys are views into callers and netcalls, as those of wanted are into calls, so these
    // strings must stay unchanged while the maps are in use.
    std::unordered_map<std::string_view, long> seen(calls.size() * 2);
    // Both logs feed one count, so a call may stand in either; the same call in both counts as two
    // copies.
    for (const std::string* log : {&callers, &netcalls}) {
        if (!ends_at_line_end(*log)) ++tally.cut;
        const std::string_view bytes(*log);
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t end = bytes.find(crlf, at);
            if (end == std::string_view::npos) end = bytes.size();
            const std::string_view line = without_fill(bytes.substr(at, end - at));
            if (!line.empty()) ++seen[line];
            at = end + 2;
        }
    }
    std::unordered_map<std::string_view, long> wanted(calls.size() * 2);
    for (const std::string& line : calls) ++wanted[without_fill(line)];
    // A line expected twice and seen once adds 1 to lost; one expected once and seen three times
    // adds 2 to doubled.
    for (const auto& [line, count] : wanted) {
        const auto found = seen.find(line);
        const long copies = found == seen.end() ? 0 : found->second;
        if (copies < count) tally.lost += count - copies;
        if (copies > count) tally.doubled += copies - count;
    }
    // Text that matches no expected call counts as cut, once for each copy, in addition to a log
    // that stops short of a line end.
    for (const auto& [line, count] : seen) {
        if (wanted.count(line) == 0) tally.cut += count;
    }
    for (const auto& entry : std::filesystem::directory_iterator(board.file("DATA"))) {
        const std::string name = entry.path().filename().string();
        if (name == "CALLERS.LST" || name == "NETCALLS.LST") continue;
        ++tally.leftover;
        tally.leftover_names +=
            " " + name +
            (entry.is_regular_file() ? ", " + std::to_string(entry.file_size()) + " bytes" : "");
    }
    return tally;
}

long files_beside_the_logs(const ScratchBoard& board) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(board.file("DATA"))) {
        const std::string name = entry.path().filename().string();
        if (name != "CALLERS.LST" && name != "NETCALLS.LST") ++count;
    }
    return count;
}

std::string describe(const CallTally& tally) {
    return "lost " + std::to_string(tally.lost) + ", doubled " + std::to_string(tally.doubled) +
           ", cut " + std::to_string(tally.cut) + ", leftover " + std::to_string(tally.leftover) +
           (tally.leftover_names.empty() ? "" : " (" + tally.leftover_names.substr(1) + ")") +
           " of " + std::to_string(tally.calls) + " calls";
}

#if defined(_WIN32)
namespace {

// One line appended with the sharing the C library's fopen asks for: others may read and
// write the log while the line goes in, but not remove or replace it.
bool append_shared(const std::wstring& name, const std::string& line) {
    // Access to append alone makes the system put the bytes at the end of the file at the time of
    // the write. OPEN_EXISTING never creates the log, so while it is missing the append fails and
    // the node tries again.
    const HANDLE file =
        ::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool whole =
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) &&
        done == line.size();
    ::CloseHandle(file);
    return whole;
}

// The same the DOS way, as a DOS emulator does through the C library: the log opened for
// reading and writing, read to its end, and the line written where the reading ended.
bool append_the_dos_way(const std::wstring& name, const std::string& line, unsigned& random) {
    const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    static thread_local std::vector<char> piece(1 << 16);
    DWORD count = 0;
    bool read = true;
    // The reading leaves the file position at the end it found, and the write below starts there,
    // even if the log has grown since.
    while ((read = ::ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &count,
                              nullptr) != 0) &&
           count > 0) {
    }
    random = random * 1103515245u + 12345u;
    // Waits 0 to 2000 microseconds between reading and writing, which widens the window in which
    // another writer can change the log.
    std::this_thread::sleep_for(std::chrono::microseconds((random >> 8) % 2001u));
    DWORD done = 0;
    const bool whole =
        read && ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) &&
        done == line.size();
    ::CloseHandle(file);
    return whole;
}

}  // namespace

// A node in a thread of its own.
Appender::Appender(std::string path, int per_second, std::string (*line_for)(long), NodeWay way)
    : line_for_(line_for) {
    std::wstring name;
    if (!win32::system_path(path, name)) throw std::runtime_error("no UTF-8: " + path);
    node_ = std::thread([this, name, per_second, line_for, way] {
        const auto pause = std::chrono::nanoseconds(1000000000L / per_second);
        // The seed depends on the rate alone, so nodes of equal rate draw the same series of
        // waits.
        unsigned random = 12345u + static_cast<unsigned>(per_second);
        long written = 0;
        while (!stopping_.load()) {
            const std::string line = line_for(written) + crlf;
            const bool whole = way == NodeWay::Dos ? append_the_dos_way(name, line, random)
                                                   : append_shared(name, line);
            // Only a whole line moves the number on; after a failure the same line is tried again.
            // The lines that went in are therefore numbers 0 to written - 1.
            if (whole) ++written;
            std::this_thread::sleep_for(pause);
        }
        // Stored once as the thread ends and read by stop() only after the join, so it needs no
        // lock.
        written_ = written;
    });
}

Appender::~Appender() {
    // A node already stopped is no longer joinable, so it is not stopped twice.
    if (node_.joinable()) stop();
}

std::vector<std::string> Appender::stop() {
    stopping_.store(true);
    node_.join();
    std::vector<std::string> lines;
    // The lines are made anew from their numbers, so line_for must give the same text for the same
    // number each time.
    for (long i = 0; i < written_; ++i) lines.push_back(line_for_(i));
    return lines;
}
#else
namespace {

// One line appended the DOS way: the file read to its end, and the line written there.
bool append_the_dos_way(const std::string& path, const std::string& line, unsigned& random) {
    // Opened without O_APPEND, so the write goes to where the reading ended and not to the end of
    // the log at that moment.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    char piece[1 << 16];
    ssize_t count;
    while ((count = ::read(fd, piece, sizeof piece)) > 0) {
    }
    random = random * 1103515245u + 12345u;
    timespec pause{0, static_cast<long>((random >> 8) % 2000001u)};
    ::nanosleep(&pause, nullptr);
    // A count of 0 means the reading reached the end; after a read error, -1, nothing is written
    // and the line is not counted.
    const bool whole =
        count == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole;
}

bool append_with_o_append(const std::string& path, const std::string& line) {
    // With O_APPEND the system moves to the current end as part of each write, so lines added by
    // others meanwhile are not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole;
}

}  // namespace

Appender::Appender(std::string path, int per_second, std::string (*line_for)(long), NodeWay way)
    : line_for_(line_for) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        std::signal(SIGTERM, on_stop);
        // A rate of 200 gives a pause of 5 ms; the time for the write comes on top, so the true
        // rate is lower. The rate must not be zero.
        const long pause_ns = 1000000000L / per_second;
        unsigned random = static_cast<unsigned>(::getpid());
        // This descriptor stays with the file it opened: if the log is replaced under its name,
        // the lines go on into the old file.
        const int kept_open =
            way == NodeWay::KeepsOpen ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        long written = 0;
        while (appender_stop == 0) {
            const std::string line = line_for(written) + crlf;
            bool whole = false;
            if (way == NodeWay::KeepsOpen) {
                whole = ::write(kept_open, line.data(), line.size()) ==
                        static_cast<ssize_t>(line.size());
            } else if (way == NodeWay::Dos) {
                whole = append_the_dos_way(path, line, random);
            } else {
                whole = append_with_o_append(path, line);
            }
            if (whole) ++written;
            timespec pause{0, pause_ns};
            ::nanosleep(&pause, nullptr);
        }
        if (kept_open >= 0) ::close(kept_open);
        // The count is small enough to wait in the pipe until stop() reads it. _exit then leaves
        // without running the exit handlers and flushing the stream buffers copied from the test
        // process.
        const ssize_t sent = ::write(fds[1], &written, sizeof written);
        ::_exit(sent == sizeof written ? 0 : 1);
    }
    ::close(fds[1]);
    pid_ = child;
    count_pipe_ = fds[0];
}

Appender::~Appender() {
    if (pid_ > 0) stop();
}

namespace {

// Reads what the descriptor holds from offset on; the offset after it.
off_t read_on(int fd, off_t offset) {
    char piece[1 << 16];
    ssize_t count;
    while ((count = ::pread(fd, piece, sizeof piece, offset)) > 0) offset += count;
    return offset;
}

}  // namespace

Viewer::Viewer(const std::string& path, ViewerWay way) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(ready[0]);
        // The child reports only after it has opened the log and read it once, so the constructor
        // returns with the viewer already at work.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = fd >= 0 ? read_on(fd, 0) : 0;
        const char sent = fd >= 0 ? 'y' : 'n';
        if (::write(ready[1], &sent, 1) != 1) ::_exit(1);
        ::close(ready[1]);
        for (;;) {
            timespec pause{0, 250 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            // Reopening follows the name to whatever file bears it now and reads it from the
            // start; otherwise the viewer holds the first file and reads just what was added.
            if (way == ViewerWay::Reopens) {
                if (fd >= 0) ::close(fd);
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                offset = 0;
            }
            if (fd >= 0) offset = read_on(fd, offset);
        }
    }
    ::close(ready[1]);
    char sent = 0;
    // The parent has closed its own writing end, so a child that dies early gives an end of file
    // here instead of a wait without end.
    const bool opened = ::read(ready[0], &sent, 1) == 1 && sent == 'y';
    ::close(ready[0]);
    pid_ = child;
    if (!opened) {
        // A constructor that throws gets no destructor call, so the child is killed and reaped
        // explicitly before the throw.
        this->~Viewer();
        throw std::runtime_error("the viewer could not open " + path);
    }
}

Viewer::~Viewer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waits again when a signal interrupts it, so that the killed child does not stay behind as a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> Appender::stop() {
    ::kill(pid_, SIGTERM);
    long written = 0;
    // Blocks until the child has finished its current line and sent its count, or has died without
    // one. The error is thrown only after the child is reaped and pid_ reset, so the destructor
    // does not stop it again.
    const ssize_t got = ::read(count_pipe_, &written, sizeof written);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(count_pipe_);
    pid_ = -1;
    if (got != sizeof written) throw std::runtime_error("appender gave no count");
    std::vector<std::string> lines;
    for (long i = 0; i < written; ++i) lines.push_back(line_for_(i));
    return lines;
}

#endif

void run_in_process(const ScratchBoard& board, FileSystem& fs, RunState& state,
                    std::size_t buffer_size) {
    ChannelRegistry files(fs, drives_at(board.path()), buffer_size);
    // The registry lives in this call only, so the pointer is cleared again before returning and
    // the caller's state does not keep it.
    state.channels = &files;
#if defined(_WIN32)
    const int nowhere = ::_open("NUL", _O_WRONLY | _O_BINARY);
#else
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
#endif
    state.report_fd = nowhere;
    if (state.contact_address.empty()) state.contact_address = "sysop@example.org";
    run_sequence(state);
    state.channels = nullptr;
#if defined(_WIN32)
    ::_close(nowhere);
#else
    ::close(nowhere);
#endif
}

std::string run_in_process(const ScratchBoard& board, FileSystem& fs, std::size_t buffer_size) {
    RunState state;
    state.console.target = OutputTarget::Stream;
    run_in_process(board, fs, state, buffer_size);
    return state.console.stream;
}

#if defined(_WIN32)
bool board_held(const ScratchBoard& board) {
    File file;
    if (host_file_system().open(board.file("DATA/QUENDRIL.BSY"), FileAccess::Read, file) != 0) {
        return false;
    }
    return file.try_lock() != 0;
}
#else
bool board_held(const ScratchBoard& board) {
    const int fd = ::open(board.file("DATA/QUENDRIL.BSY").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB answers at once instead of waiting. The lock belongs to this separate open of the
    // file, so a hold by the same process shows too, and closing gives up a lock taken here.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}
#endif

bool soak() {
    const char* value = std::getenv("QUENDRIL_SOAK");
    // A variable that is set but empty counts as off.
    return value != nullptr && *value != '\0';
}

}  // namespace quendril::testing
