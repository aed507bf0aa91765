#include "frame/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/devices.hpp"
#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "frame/end_reasons.hpp"
#include "frame/run_log.hpp"
#include "frame/steps.hpp"
#include "platform/environment.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"

namespace quendril {

namespace {

// Boards run their events in terminals that nobody types into: the report waits a minute for a
// key, then the program ends on its own.
constexpr std::int64_t fatal_key_wait_ms = 60 * 1000;

struct CloseFailure {
    int number = 0;      // 0 when every close went well
    std::string report;  // the first failure's report
};

// Closes every open channel one by one; each failure is reported on its own, and the closing
// goes on with the others. Gives the first failure.
CloseFailure close_all_reporting(RunState& state, Step step) {
    CloseFailure first;
    if (state.channels == nullptr) return first;
    for (int number = 1; number <= highest_channel; ++number) {
        if (!channel_open(*state.channels, number)) continue;
        try {
            close_channels(*state.channels, {number});
        } catch (const RunError& e) {
            note_failure(state, failure_of(e));
            if (first.number == 0 && state.device) state.device->flush(state.console);
            const std::string report = fatal_report_text(e.number(), step);
            write_all(state.report_fd, report);
            if (first.number == 0) first = CloseFailure{e.number(), report};
        }
    }
    return first;
}

// After a fatal report on the console, the report stays until the operator has read it.
void wait_for_operator(RunState& state) {
    if (!state.input_is_terminal || !state.output_is_terminal) return;
    write_all(state.report_fd, "\r\nHit any key to return to system");
    wait_for_key(0, fatal_key_wait_ms);
    write_all(state.report_fd, "\r\n");
}

void finish_console(RunState& state) {
    if (state.device) state.device->finish(state.console);
}

std::string counted(long value, const char* one, const char* many) {
    return grouped_figure(value) + " " + (value == 1 ? one : many);
}

// Nothing of a dry run reaches the disk, the run log included; its report ends with its line.
void end_dry_run(RunState& state) {
    if (!state.dry_run) return;
    try {
        for (const std::string& line : dry_run_lines(state.figures))
            print_line(state.console, line);
    } catch (const RunError&) {
        // The console cannot fail on a line this short; the run is over in any case.
    }
}

// Why the run ended as it did, for standard error; nothing when even that cannot be had.
std::string reasons_of(const RunState& state) noexcept {
    try {
        return reason_lines(state);
    } catch (...) {
        return "";
    }
}

// The run log's line, unless the run was dry, then what the run has to say on standard error:
// why it ended as it did, and the notices; after a fatal report that waits for the operator's
// key, once the key has come, so that the prompt stays right below the report.
void log_and_tell(RunState& state, std::string_view fatal_text, bool key_wait = false) {
    if (!state.dry_run) state.notices += write_run_log(state, fatal_text);
    if (key_wait) wait_for_operator(state);
    const std::string told = reasons_of(state);
    if (!told.empty()) write_all(2, told);
    if (!state.notices.empty()) write_all(2, state.notices);
    state.notices.clear();
}
}  // namespace

std::string grouped_figure(long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return value < 0 ? "-" + digits : digits;
}

std::vector<std::string> wrapped_at_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> dry_run_lines(const RunFigures& figures) {
    return wrapped_at_words(dry_run_line(figures), ConsoleState::columns);
}

int exit_status(const RunState& state) {
    return state.strict_exit ? end_kind(state.figures).strict_status : 0;
}

std::string dry_run_line(const RunFigures& figures) {
    return "Dry run: nothing written (" +
           counted(figures.calls_moved, "call would move", "calls would move") + ", " +
           counted(figures.lines_kept, "line stays", "lines stay") + ", " +
           counted(figures.blank_lines, "blank line dropped", "blank lines dropped") + ", " +
           counted(figures.net_calls_sorted, "net call sorted", "net calls sorted") + ").";
}

void start_process(RunState& state, const std::vector<std::string>& arguments) {
    ignore_run_signals();
    state.command_line = join_arguments(arguments);
    state.input_is_terminal = is_terminal(0);
    state.output_is_terminal = output_is_terminal(1);
    if (state.output_is_terminal) {
        guard_terminal(1);
        const TerminalOptions options = terminal_options_from_environment();
        // Too small a terminal for the screen gets the report's lines one below the other.
        if (shows_painted_screen(terminal_size(1))) {
            state.console.target = OutputTarget::Display;
            state.device = make_terminal_device(1, options);
        } else {
            state.console.target = OutputTarget::Stream;
            state.device = make_terminal_stream_device(1, options.charset);
        }
    } else if (is_terminal(1)) {
        // TERM=dumb: the stream's lines, with the bytes of a log shown and never obeyed.
        state.console.target = OutputTarget::Stream;
        state.device = make_terminal_stream_device(1, terminal_options_from_environment().charset);
    } else if (const auto asked = charset_named(environment_value("QUENDRIL_CHARSET"))) {
        // A reader that asks for a charset (the journal) gets the glyphs, never the bytes.
        state.console.target = OutputTarget::Stream;
        state.device = make_stream_device(1, *asked);
    } else {
        state.console.target = OutputTarget::Stream;
        state.device = make_stream_device(1);
    }
}

void release_board(RunState& state) {
    if (!state.board_release) return;
    const std::function<void()> release = std::move(state.board_release);
    state.board_release = nullptr;
    release();
}

void end_run(RunState& state, RunEnd end, Step step) {
    state.trap = TrapState::Ended;
    end_error_phase(state, step);
    if (state.figures.end == RunEnd::Running) state.figures.end = end;
    const CloseFailure failure = close_all_reporting(state, step);
    release_board(state);
    if (failure.number != 0) {
        state.figures.end = RunEnd::FatalReport;
        state.figures.fatal_error = failure.number;
    }
    end_dry_run(state);
    finish_console(state);
    log_and_tell(state, failure.report, failure.number != 0);
}

int end_before_the_run(const RunState* state, bool dry_run, const Settings& settings, int number) {
    const std::string report = fatal_report_text(number, Step::Version);
    write_all(1, report);
    try {
        RunFigures figures;
        if (state != nullptr) figures = state->figures;
        figures.end = RunEnd::FatalReport;
        figures.fatal_error = number;
        if (figures.first_failure.number == 0) figures.first_failure.number = number;
        std::string notices = reason_lines(figures, RunAccount{}, dry_run, working_directory());
        notices += settings.notices;
        if (!dry_run) notices += write_run_log_of(working_directory(), figures, report);
        if (!notices.empty()) write_all(2, notices);
    } catch (...) {
        // Short of memory even for the log's line: the report has been given.
    }
    return settings.strict_exit ? status_errors : 0;
}

std::string fatal_report_text(int number, Step step) {
    std::string report = "\r\n";
    report += error_text(number);
    if (number < 0x9400) report += " in line 0 of ";
    if (number < 0x9800) {
        char address[16];
        std::snprintf(address, sizeof address, "0000:%04X",
                      static_cast<unsigned>(step_number(step)) & 0xFFFFu);
        report += "module QUENDRIL at address ";
        report += address;
    }
    report += "\r\n";
    return report;
}

void fatal_report(RunState& state, int number, Step step) {
    // Nothing runs on beside the process's end.
    state.background.clear();
    state.trap = TrapState::Ended;
    state.figures.end = RunEnd::FatalReport;
    state.figures.fatal_error = number;
    note_failure(state, number);
    end_error_phase(state, step);
    // The report follows whatever the console has shown so far.
    finish_console(state);
    const std::string report = fatal_report_text(number, step);
    write_all(state.report_fd, report);
    if (state.dry_run) {
        for (const std::string& line : dry_run_lines(state.figures)) {
            write_all(state.report_fd, line + "\r\n");
        }
    }
    if (number >= 0x9800) {
        log_and_tell(state, report);
        std::exit(exit_status(state));
    }
    static_cast<void>(close_all_reporting(state, step));
    release_board(state);
    log_and_tell(state, report, true);
    std::exit(exit_status(state));
}

}  // namespace quendril
