#include "frame/run_log.hpp"

#include <cstdio>
#include <system_error>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "files/names.hpp"
#include "frame/run_ends.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/log_file.hpp"

namespace quendril {
namespace {

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F || c == '"' || c == '\\') return true;
    }
    return false;
}

// One word of the line whatever the value holds: a log line never breaks in two.
std::string quoted(std::string_view value) {
    if (!needs_quotes(value)) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < ' ' || byte == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The fatal report without its line ends.
std::string_view report_of(std::string_view fatal_text) {
    while (!fatal_text.empty() && (fatal_text.front() == '\r' || fatal_text.front() == '\n')) {
        fatal_text.remove_prefix(1);
    }
    while (!fatal_text.empty() && (fatal_text.back() == '\r' || fatal_text.back() == '\n')) {
        fatal_text.remove_suffix(1);
    }
    return fatal_text;
}

// The end's word; a fatal end is followed by its report.
std::string end_of(const RunFigures& figures, std::string_view fatal_text) {
    const EndKind& kind = end_kind(figures);
    std::string words(kind.word);
    if (kind.word == "fatal") words += " report=" + quoted(report_of(fatal_text));
    return words;
}

// Why the first failure happened, what was being done to which file, and more where said;
// nothing for a run without one.
std::string failure_words(const FirstFailure& failure) {
    if (failure.number == 0) return "";
    std::string words = " reason=" + quoted(failure_reason(failure));
    if (failure.operation != Operation::None) {
        words += " op=";
        words += operation_name(failure.operation);
    }
    if (!failure.file.empty()) words += " file=" + quoted(failure.file);
    if (!failure.detail.empty()) words += " detail=" + quoted(failure.detail);
    return words;
}

// The line up to its end: the time, the program, the board and the figures.
std::string line_start(std::string_view timestamp, std::string_view board,
                       const RunFigures& figures) {
    std::string line(timestamp);
    line += " quendril " QUENDRIL_VERSION " board=";
    line += quoted(board);
    line += " moved=" + std::to_string(figures.calls_moved);
    line += " kept=" + std::to_string(figures.lines_kept);
    line += " blank=" + std::to_string(figures.blank_lines);
    line += " sorted=" + std::to_string(figures.net_calls_sorted);
    line += " errors=" + std::to_string(figures.error_lines);
    return line;
}

std::string host_error_text(int host_error) {
    return std::generic_category().message(host_error);
}

// Adds the line to the log the setting names; "" or the notice for standard error.
std::string append_line(const std::string& path, const std::string& line) {
    const int error = append_to_log_file(path, line);
    if (error == 0) return "";
    return "quendril: QUENDRIL_LOG=" + path + ": the run's line could not be added (" +
           host_error_text(error) + ")\n";
}

}  // namespace

std::string run_log_line(std::string_view timestamp, std::string_view board,
                         const RunFigures& figures, std::string_view fatal_text) {
    return line_start(timestamp, board, figures) + " end=" + end_of(figures, fatal_text) +
           failure_words(figures.first_failure) + "\n";
}

std::string refused_option_line(std::string_view timestamp, std::string_view board,
                                std::string_view argument) {
    return line_start(timestamp, board, RunFigures{}) +
           " end=refused-option argument=" + quoted(argument) + "\n";
}

std::string refused_board_line(std::string_view timestamp, std::string_view board, int host_error) {
    return line_start(timestamp, board, RunFigures{}) +
           " end=refused-board reason=" + quoted(host_error_text(host_error)) + "\n";
}

std::string failure_reason(const FirstFailure& failure) {
    if (failure.host_error != 0) return host_error_text(failure.host_error);
    return std::string(error_text(failure.number));
}

std::string board_directory(const RunState& state) {
    if (state.channels == nullptr) return working_directory();
    const ChannelRegistry& files = *state.channels;
    if (!state.callers_name.view().empty()) {
        try {
            return resolve_name(files.file_system(), files.drives(), state.callers_name.view(),
                                NameUse::Open)
                .directory;
        } catch (...) {
            // A name that does not resolve: the run's own report has said so already.
        }
    }
    return files.drives().working_directory;
}

std::string working_directory() {
    std::string path;
    if (host_file_system().current_directory(path) != 0) path.clear();
    return path;
}

void hold_run_log(const RunState& state) {
    try {
        const std::string path = environment_value("QUENDRIL_LOG");
        if (!path.empty() && !state.dry_run) static_cast<void>(hold_log_file(path));
    } catch (...) {
        // Without the memory for the name, the line is tried at the end as always.
    }
}

std::string write_run_log(const RunState& state, std::string_view fatal_text) {
    try {
        if (environment_value("QUENDRIL_LOG").empty()) return "";
        return write_run_log_of(board_directory(state), state.figures, fatal_text);
    } catch (...) {
        // The log is an addition: nothing of it may change how the run ends.
        return "";
    }
}

std::string write_run_log_of(std::string_view board, const RunFigures& figures,
                             std::string_view fatal_text) {
    try {
        const std::string path = environment_value("QUENDRIL_LOG");
        if (path.empty()) return "";
        return append_line(path, run_log_line(local_timestamp(), board, figures, fatal_text));
    } catch (...) {
        return "";
    }
}

std::string write_refused_option_log(std::string_view argument) {
    try {
        const std::string path = environment_value("QUENDRIL_LOG");
        if (path.empty()) return "";
        return append_line(path,
                           refused_option_line(local_timestamp(), working_directory(), argument));
    } catch (...) {
        return "";
    }
}

std::string write_refused_board_log(std::string_view board, int host_error) {
    try {
        const std::string path = environment_value("QUENDRIL_LOG");
        if (path.empty()) return "";
        return append_line(path, refused_board_line(local_timestamp(), board, host_error));
    } catch (...) {
        return "";
    }
}

}  // namespace quendril
