#include "frame/run_log.hpp"

#include <cstdio>

#include "files/channels.hpp"
#include "files/names.hpp"
#include "platform/environment.hpp"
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

// Every end is named; a new kind of end must be given its word here.
std::string end_of(const RunFigures& figures, std::string_view fatal_text) {
    switch (figures.end) {
        case RunEnd::Running:
            return "unfinished";
        case RunEnd::Done:
            return "done";
        case RunEnd::StoppedBeforeRewrite:
            return "stopped-before-rewrite";
        case RunEnd::NothingToDo:
            return "nothing-to-do";
        case RunEnd::InvalidPath:
            return "invalid-path";
        case RunEnd::BoardBusy:
            return "board-busy";
        case RunEnd::BoardRefused:
            return "board-refused";
        case RunEnd::FatalReport:
            return "fatal report=" + quoted(report_of(fatal_text));
    }
    return "unfinished";
}

}  // namespace

std::string run_log_line(std::string_view timestamp, std::string_view board,
                         const RunFigures& figures, std::string_view fatal_text) {
    std::string line(timestamp);
    line += " quendril " QUENDRIL_VERSION " board=";
    line += quoted(board);
    line += " moved=" + std::to_string(figures.calls_moved);
    line += " kept=" + std::to_string(figures.lines_kept);
    line += " blank=" + std::to_string(figures.blank_lines);
    line += " sorted=" + std::to_string(figures.net_calls_sorted);
    line += " errors=" + std::to_string(figures.error_lines);
    line += " end=" + end_of(figures, fatal_text);
    line += '\n';
    return line;
}

std::string board_directory(const RunState& state) {
    if (state.channels == nullptr) return "";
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

void write_run_log(const RunState& state, std::string_view fatal_text) {
    try {
        const std::string path = environment_value("QUENDRIL_LOG");
        if (path.empty()) return;
        const std::string line =
            run_log_line(local_timestamp(), board_directory(state), state.figures, fatal_text);
        static_cast<void>(append_to_log_file(path, line));
    } catch (...) {
        // The log is an addition: nothing of it may change how the run ends.
    }
}

}  // namespace quendril
