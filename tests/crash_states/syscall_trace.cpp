/*
 * Passes a recorder's settings to a program through environment variables, turns the trace file it
 * writes into events, and follows processes through waitpid and /proc. A traced run goes from
 * recorded to run_program to read_trace, with the trace in a scratch directory that lasts as long
 * as the call. The waiting functions keep no state between calls and have no time limit: they
 * return when the process reaches the awaited point or is found to have gone.
 */
#include "crash_states/syscall_trace.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace quendril::testing {

namespace {

// Knows 0-9 and a-f only: whatever is not a decimal digit is counted from 'a', so 'f' gives 15.
int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10;
}

std::string unescaped(const std::string& field) {
    // A lone "-" stands for an empty field, since reading with >> would skip a truly empty one and
    // shift the fields after it.
    if (field == "-") return "";
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "a%20b" becomes "a b" (2 * 16 + 0 = 32); a '%' with fewer than two characters after it
        // is kept as it is.
        if (field[i] == '%' && i + 2 < field.size()) {
            out += static_cast<char>(hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string bytes_of_hex(const std::string& field) {
    if (field == "-") return "";
    std::string out;
    out.reserve(field.size() / 2);
    // Two digits make a byte, so "0d0a" gives CR LF; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
        out += static_cast<char>(hex_digit(field[i]) * 16 + hex_digit(field[i + 1]));
    }
    return out;
}

}  // namespace

// Works on its own copy of the options and only appends to the environment; a setting left at its
// default adds no variable.
ProgramOptions recorded(ProgramOptions options, const Recording& recording) {
    auto& env = options.environment;
    env.emplace_back("LD_PRELOAD", QUENDRIL_SYSCALL_RECORDER);
    // A sanitizer's run-time wants to come first among the libraries; the recorder has none.
    env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
    if (!recording.trace_file.empty())
        env.emplace_back("QUENDRIL_TEST_TRACE", recording.trace_file);
    if (recording.data) env.emplace_back("QUENDRIL_TEST_TRACE_DATA", "1");
    if (!recording.stop.empty()) env.emplace_back("QUENDRIL_TEST_STOP", recording.stop);
    if (!recording.fail.empty()) env.emplace_back("QUENDRIL_TEST_FAIL", recording.fail);
    if (!recording.cut.empty()) env.emplace_back("QUENDRIL_TEST_SHORT", recording.cut);
    if (recording.virtual_clock) env.emplace_back("QUENDRIL_TEST_CLOCK", "virtual");
    if (recording.clock_scale != 1) {
        env.emplace_back("QUENDRIL_TEST_CLOCK_SCALE", std::to_string(recording.clock_scale));
    }
    return options;
}

std::vector<TraceEvent> read_trace(const std::string& file) {
    std::vector<TraceEvent> events;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        TraceEvent e;
        std::string kind, mode, path, path2, data;
        // The mode is read as text because it is octal: "644" must become 420, not 644.
        fields >> e.sequence >> e.call >> e.result >> e.fd >> e.offset >> e.count >> e.flags >>
            mode >> kind >> e.device >> e.inode >> path >> path2 >> data;
        // A missing field or a malformed number fails the stream, and so does an empty line.
        if (!fields) throw std::runtime_error("a trace line that does not read: " + line);
        e.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
        e.kind = kind[0];
        e.path = unescaped(path);
        e.path2 = unescaped(path2);
        e.data = bytes_of_hex(data);
        events.push_back(std::move(e));
    }
    // Lines may stand in the file in another order than their sequence numbers; equal numbers keep
    // the file's order.
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) {
        return a.sequence < b.sequence;
    });
    return events;
}

std::vector<TraceEvent> traced_run(const std::string& directory, ProgramOptions options,
                                   ProgramRun* run) {
    const TempDir scratch;
    Recording recording;
    recording.trace_file = scratch.file("trace");
    recording.data = true;
    const ProgramRun result = run_program(directory, recorded(std::move(options), recording));
    if (run != nullptr) *run = result;
    // The events are built before scratch is destroyed, so they don't depend on the file
    // afterwards.
    return read_trace(recording.trace_file);
}

// The pid must be a child of the caller. When the program has ended, this call reaps it, so its
// exit status can't be waited for again.
bool wait_until_stopped(int pid) {
    int status = 0;
    // WUNTRACED makes waitpid return for a stop as well as for an end; a signal that interrupts
    // the wait only restarts it.
    while (waitpid(pid, &status, WUNTRACED) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFSTOPPED(status);
}

void continue_program(int pid) {
    kill(pid, SIGCONT);
}

char process_state_letter(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself hold blanks or ')', so the last ')'
    // is the one to count from: in "42 (a) b) S 1" the letter is two characters after it.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

long blocked_in_system_call(int pid) {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (call.empty() || call.rfind("running", 0) == 0) return -1;
    try {
        // Reads the leading decimal number and stops at the blank after it.
        return std::stol(call);
    } catch (const std::exception&) {
        return -1;
    }
}

bool wait_until_blocked_in(int pid, const std::vector<long>& numbers, long first_argument) {
    for (;;) {
        const char state = process_state_letter(pid);
        if (state == '?' || state == 'Z' || state == 'X') return false;
        // "<number> <first argument in hex> ..." while blocked in a call
        std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
        long number = -1;
        std::string argument;
        // Only 'S' counts, so a process in another kind of sleep is polled again. The argument is
        // parsed only once the number has matched.
        if (state == 'S' && call >> number >> argument &&
            std::find(numbers.begin(), numbers.end(), number) != numbers.end() &&
            (first_argument < 0 || std::stol(argument, nullptr, 16) == first_argument)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool wait_for_process_state(int pid, char state) {
    // The process's own state decides; the pause only spares the processor.
    for (;;) {
        const char now = process_state_letter(pid);
        // Tested before the check for an ended process, so that waiting for 'Z' itself can
        // succeed.
        if (now == state) return true;
        if (now == '?' || now == 'Z' || now == 'X') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quendril::testing
