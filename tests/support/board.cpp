/*
 * Builds the byte strings and directories that tests start from and compare with. The line
 * builders stack up: call() makes a stamp, call_line() sets it in columns, and lines_of() joins
 * the lines with their line ends. ScratchBoard writes such bytes as a board's logs, and
 * tree_state() takes a snapshot that two moments can be compared by.
 */
#include "support/board.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>

#include "platform/file_system.hpp"

namespace quendril::testing {

// The size test guards an unsigned subtraction: for a 97-byte line, 95 - size would wrap to a huge
// count of blanks.
std::string padded(const std::string& line) {
    return line.size() >= 95 ? line : line + std::string(95 - line.size(), ' ');
}

std::string lines_of(const std::vector<std::string>& lines, bool pad) {
    std::string bytes;
    for (const std::string& line : lines) bytes += (pad ? padded(line) : line) + crlf;
    return bytes;
}

std::string trimmed(std::string text) {
    // For an empty or all-blank text the search gives npos, and npos + 1 wraps to 0, so everything
    // is erased. "ab  " gives 1 + 1, and two characters stay.
    return text.erase(text.find_last_not_of(' ') + 1);
}

std::map<std::string, std::string> tree_state(const std::string& dir) {
    std::map<std::string, std::string> state;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::u8path(dir))) {
#if defined(_WIN32)
        const std::u8string utf8 = entry.path().generic_u8string();
        const std::string path(utf8.begin(), utf8.end());
        FileStatus st;
        if (host_file_system().status(path, false, st) != 0) continue;
        std::error_code error;
        const auto modified = std::filesystem::last_write_time(entry.path(), error);
        state[path.substr(dir.size())] = std::to_string(static_cast<int>(st.kind)) + " " +
                                         std::to_string(st.mode) + " " + std::to_string(st.size) +
                                         " " + std::to_string(modified.time_since_epoch().count()) +
                                         " " + (entry.is_regular_file() ? read_file(path) : "");
#else
        struct stat st {};
        // lstat describes a symbolic link itself, not its target, so a link replaced by a file
        // shows up as a change. An entry that cannot be examined is left out of the snapshot.
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        state[entry.path().string().substr(dir.size())] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            (S_ISREG(st.st_mode) ? read_file(entry.path().string()) : "");
#endif
    }
    return state;
}

std::string call_line(const std::string& stamp, const std::string& name, const std::string& where) {
    std::string head = stamp;
    // resize() both fills and cuts, which keeps the later columns in place. The 25 characters of
    // call(7, ...)'s stamp get three blanks, so the name still starts in column 29.
    head.resize(28, ' ');
    std::string field = name;
    field.resize(27, ' ');
    return head + field + where;
}

std::string call_stamp(int number, const std::string& lead) {
    return lead + std::to_string(number) + " 12/31/26";
}

std::string call(int number, const std::string& name, const std::string& where) {
    return call_line(call_stamp(number) + " 10:00  2400 ", name, where);
}

std::string report::closing(const std::string& address) {
    return "Please send comments to " + address + ".";
}

std::string title_lines() {
    return lines_of({report::blank_row, report::title});
}

std::string report_head() {
    return title_lines() + lines_of({report::opening_paths, report::opening_callers,
                                     report::opening_netcalls, report::searching});
}

std::string closing_lines(const std::string& address) {
    return crlf + report::closing(address) + crlf;
}

std::string paths_record(const std::string& data_path) {
    std::string record(360, '\0');
    std::string field = data_path;
    // "DATA" gets 36 blanks here. A path over 40 bytes is cut below instead, so the record stays
    // at 360 bytes.
    if (field.size() < 40) field.resize(40, ' ');
    record.replace(80, 40, field.substr(0, 40));
    return record;
}

ScratchBoard::ScratchBoard(const std::string& callers, const std::string& netcalls) {
    write("SYSPATHS.CFG", paths_record("DATA"));
    // DATA is made before the logs that go into it.
    make_directory("DATA");
    write_logs(callers, netcalls);
}

void ScratchBoard::write_logs(const std::string& callers, const std::string& netcalls) const {
    write("DATA/CALLERS.LST", callers);
    write("DATA/NETCALLS.LST", netcalls);
}

DemoBoard::DemoBoard() {
    std::filesystem::copy(std::string(QUENDRIL_SOURCE_DIR) + "/examples/bbs", path(),
                          std::filesystem::copy_options::recursive);
}

}  // namespace quendril::testing
