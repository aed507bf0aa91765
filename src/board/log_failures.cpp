#include "board/log_failures.hpp"

#include <string>

#include "files/long_lines.hpp"
#include "files/names.hpp"
#include "frame/process.hpp"

namespace quendril {

std::string log_host_path(const ChannelRegistry& files, const Text& name) {
    try {
        return resolve_name(files.file_system(), files.drives(), name.view(), NameUse::Open).path;
    } catch (const RunError&) {
        return "";  // a name the rules refuse: its own failure said so
    }
}

namespace {

// "line 3 is 40,000 characters long; a run reads lines of at most 32,766"; "" when the log
// holds no such line any more.
std::string long_line_words(ChannelRegistry& files, const Text& name) {
    try {
        const LineLengths found = find_long_lines(files, name, 1);
        if (found.long_lines().empty()) return "";
        const LongLine& line = found.long_lines().front();
        return "line " + grouped_figure(static_cast<long>(line.number)) + " is " +
               grouped_figure(static_cast<long>(line.length)) +
               " characters long; a run reads lines of at most " +
               grouped_figure(static_cast<long>(longest_line_read));
    } catch (const RunError&) {
        return "";
    }
}

// What the log is, where the program refused it on its own: a directory, a device, read-only.
std::string refused_log_words(ChannelRegistry& files, const Text& name) {
    try {
        FileStatus status;
        if (!name_status(files, name, status)) return "";
        if (status.kind == FileKind::Directory) return "it is a directory, not a file";
        if (status.kind != FileKind::Regular) return "it is not a regular file";
        if ((status.mode & any_write_bit) == 0) return "it is read-only";
    } catch (const RunError&) {
    }
    return "";
}

}  // namespace

void raise_about_log(const RunError& e, ChannelRegistry& files, const Text& name,
                     Operation operation) {
    // A channel that is not open is what an earlier failure left, not news about the log.
    if (e.number() == err::bad_file_name_or_number) throw e;
    std::string file = e.file().empty() ? log_host_path(files, name) : e.file();
    std::string detail = e.detail();
    if (e.number() == err::illegal_function_call && operation == Operation::Read) {
        // The reader knows only that the line is too long; the log's own count says which.
        if (std::string words = long_line_words(files, name); !words.empty()) {
            detail = std::move(words);
        }
    } else if (detail.empty() && e.host_error() == 0) {
        detail = refused_log_words(files, name);
    }
    throw RunError(e.number(), e.host_error(), std::move(file),
                   e.operation() == Operation::None ? operation : e.operation(), std::move(detail));
}

}  // namespace quendril
