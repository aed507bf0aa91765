/*
 * Works on paths as plain text, without asking the file system, and builds the shell line that
 * runs a command in a directory. Joining and splitting are shared by the hosts and cut only at
 * '/'; absoluteness, root, shown form and quoting have one version for Windows and one for the
 * others. Both versions of command_in let plain_word decide whether the directory can stand
 * unquoted.
 */
#include "platform/host_paths.hpp"

namespace quendril {

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // The slash at index 0 is the directory itself; substr(0, 0) would give an empty string for
    // "/LOG".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#if defined(_WIN32)
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool starts_with_drive(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

bool is_absolute_path(const std::string& path) {
    // A drive alone is not enough: "C:/LOG" is absolute, "C:LOG" depends on the drive's current
    // directory.
    if (starts_with_drive(path)) return path.size() >= 3 && is_separator(path[2]);
    return !path.empty() && is_separator(path[0]);
}

std::string root_of(const std::string& path) {
    if (starts_with_drive(path)) return path.substr(0, 2);
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // //host/share: the share belongs to the root.
        const std::size_t host_end = path.find_first_of("/\\", 2);
        if (host_end == std::string::npos) return path;
        // For "//host/share/dir" host_end is 6 and the next separator is at 12, which leaves
        // "//host/share"; without one, npos keeps the whole path.
        return path.substr(0, path.find_first_of("/\\", host_end + 1));
    }
    return !path.empty() && is_separator(path[0]) ? "/" : "";
}
#else
bool is_absolute_path(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string root_of(const std::string& path) {
    return is_absolute_path(path) ? "/" : "";
}
#endif

namespace {

// Plain ASCII ranges, so the locale has no say and a byte of a UTF-8 letter fails. Empty text
// fails too, so an empty directory still becomes a quoted word.
bool plain_word(std::string_view text, std::string_view also) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || also.find(c) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

}  // namespace

#if defined(_WIN32)
std::string shown_path(std::string_view path) {
    std::string shown(path);
    for (char& c : shown) {
        if (c == '/') c = '\\';
    }
    return shown;
}

std::string command_in(std::string_view directory, std::string_view command) {
    const std::string shown = shown_path(directory);
    // A name cannot hold a double quote on Windows: quoting it whole is enough.
    const std::string word = plain_word(shown, "\\/._-+:@,=") ? shown : "\"" + shown + "\"";
    return "cd /d " + word + " && " + std::string(command);
}
#else
std::string shown_path(std::string_view path) {
    return std::string(path);
}

std::string command_in(std::string_view directory, std::string_view command) {
    std::string word;
    if (plain_word(directory, "/._-+:@%,=")) {
        word = directory;
    } else {
        word = "'";
        for (const char c : directory) {
            if (c == '\'') {
                // Nothing can be escaped inside single quotes, so they are closed, \' is added and
                // they open again: it's becomes 'it'\''s'.
                word += "'\\''";
            } else {
                word += c;
            }
        }
        word += "'";
    }
    return "cd " + word + " && " + std::string(command);
}
#endif

}  // namespace quendril
