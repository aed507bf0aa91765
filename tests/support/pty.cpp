/*
 * Starts the built program as a child on a new pseudo-terminal and collects the bytes it sends,
 * either in one blocking run or while a test drives it. In the driven form a reader thread moves
 * bytes from the master side into output_, and lock_ with changed_ hands them to a waiting test; a
 * pipe tells that thread to stop. The test keeps the slave side open until the program has ended,
 * so that its settings can be read, and closing it then brings the reader to its end.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace quendril::testing {

namespace {

// A new pseudo-terminal of the given size that sends what it is given as it is (no CR added).
void open_terminal(int rows, int columns, int& master, int& slave) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios modes{};
    if (::tcgetattr(slave, &modes) == 0) {
        modes.c_oflag &= static_cast<tcflag_t>(~OPOST);
        ::tcsetattr(slave, TCSANOW, &modes);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
}

// Starts the program in a session of its own with the terminal as its controlling terminal,
// standard input and standard output.
pid_t start_on_terminal(const std::string& directory, const ProgramOptions& options, int slave) {
    // The argument and environment arrays are built before the fork, so the child has only system
    // calls left to make; another thread may hold the allocator's lock at the fork. The pointers
    // in argv and envp point into args and env, which must not change after this.
    std::vector<std::string> args = {QUENDRIL_BINARY};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // setsid comes first, since only a session leader without a terminal can take one with
    // TIOCSCTTY. The copies dup2 makes stay open across execve, while slave itself is closed
    // there.
    if (child == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        if (options.errors_on_terminal) ::dup2(slave, 2);
        if (::chdir(directory.c_str()) != 0) _exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

int wait_for_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun run_on_terminal(const std::string& directory, const ProgramOptions& options, int rows,
                           int columns) {
    int master = -1;
    int slave = -1;
    open_terminal(rows, columns, master, slave);
    const pid_t child = start_on_terminal(directory, options, slave);
    ::close(slave);
    ProgramRun run;
    char buffer[4096];
    // The output is drained before the wait, as a program facing a full terminal buffer would
    // block and not end. The loop can end only because our slave side is closed above; while it
    // was open, read would go on waiting.
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has closed its side
        }
    }
    ::close(master);
    run.exit_status = wait_for_child(child);
    return run;
}

TerminalProgram::TerminalProgram(const std::string& directory, const ProgramOptions& options,
                                 int rows, int columns, bool read_at_once) {
    open_terminal(rows, columns, master_, slave_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = start_on_terminal(directory, options, slave_);
    if (read_at_once) start_reading();
}

TerminalProgram::~TerminalProgram() {
    // A program still running is killed, and finish then reaps it and joins the reader, which must
    // not be joinable when its std::thread is destroyed.
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    for (const int fd : {master_, slave_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void TerminalProgram::start_reading() {
    // A second call does nothing while a reader exists, and after hang_up there is no master side
    // to read.
    if (!reader_.joinable() && master_ >= 0) reader_ = std::thread([this] { read_loop(); });
}

void TerminalProgram::read_loop() {
    char buffer[4096];
    for (;;) {
        // Waiting on the pipe as well lets hang_up end a wait in which the program sends nothing.
        pollfd ready[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[1].revents != 0) return;  // told to stop; the terminal stays as it is
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> hold(lock_);
        if (got <= 0) break;  // EIO once no process has the terminal open
        output_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    // The break above has released the lock taken in the loop, so taking it again here does not
    // deadlock.
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changed_.notify_all();
}

bool TerminalProgram::wait_for_output(const std::string& text) {
    start_reading();
    std::unique_lock<std::mutex> hold(lock_);
    // The whole output is searched from its start, so text that came before the call counts, and
    // so does text an earlier call found.
    changed_.wait(hold, [&] { return closed_ || output_.find(text) != std::string::npos; });
    return output_.find(text) != std::string::npos;
}

void TerminalProgram::type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("the terminal took no keys");
    }
}

void TerminalProgram::resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
}

void TerminalProgram::hang_up() {
    // The reader has to be gone before the master is closed, or it could go on using a descriptor
    // number that has been closed or given to another file.
    if (reader_.joinable()) {
        const char wake = 1;
        if (::write(wake_[1], &wake, 1) == 1) reader_.join();
    }
    ::close(master_);
    master_ = -1;
}

bool TerminalProgram::wait_for_typed_input() {
    for (;;) {
        int waiting = 0;
        // The count is taken on the slave side, where a reader would find the input, and looked at
        // again every millisecond without a time limit.
        if (::ioctl(slave_, TIOCINQ, &waiting) != 0) return false;
        if (waiting > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

termios TerminalProgram::settings() const {
    if (slave_ < 0) return final_settings_;
    termios modes{};
    ::tcgetattr(slave_, &modes);
    return modes;
}

ProgramRun TerminalProgram::finish() {
    if (!finished_) {
        // Reading must be under way before the wait, or a program with more to send than the
        // terminal holds would never end.
        start_reading();
        status_ = wait_for_child(pid_);
        // This needs slave_ still open; from the close on, settings gives this stored copy.
        final_settings_ = settings();
        // The program has ended: with our side of the terminal closed too, the reader sees its
        // end once it has read everything.
        ::close(slave_);
        slave_ = -1;
        if (reader_.joinable()) reader_.join();
        // The child can be waited for once only, so later calls answer from the stored status and
        // output.
        finished_ = true;
    }
    ProgramRun run;
    run.exit_status = status_;
    std::lock_guard<std::mutex> hold(lock_);
    run.output = output_;
    return run;
}

}  // namespace quendril::testing
