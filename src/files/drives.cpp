/*
 * Works out which host directory each DOS drive letter stands for and where the process stands
 * among them. The environment variables give the roots, links are resolved, and letters left over
 * get the host's default. The roots then go with the working directory to make_drive_table, which
 * picks the longest root holding that directory and splits the rest into the current directory. If
 * no root holds it, the table falls back to drive C and marks relative names as belonging to the
 * working directory.
 */
#include "files/drives.hpp"

#include <string_view>

#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/host_drives.hpp"
#include "platform/host_paths.hpp"
#include "text/text.hpp"

namespace quendril {

namespace {

// Whether the first `size` bytes of two paths name the same directories: byte for byte, or on a
// host that ignores the case of names, but for the case of a..z.
bool same_start(const std::string& a, const std::string& b, std::size_t size) {
    // Both strings must have at least `size` bytes; root_holds checks the path's length before it
    // calls.
    for (std::size_t i = 0; i < size; ++i) {
        const bool same =
            host_names_ignore_case ? capital_of(a[i]) == capital_of(b[i]) : a[i] == b[i];
        if (!same) return false;
    }
    return true;
}

// A match must end at a component boundary: "/srv/dos/c" holds "/srv/dos/c/bbs" but not
// "/srv/dos/cc". The root "/" needs its own case because its slash is already the boundary.
bool root_holds(const std::string& root, const std::string& path) {
    if (root == "/") return !path.empty() && path[0] == '/';
    if (path.size() < root.size() || !same_start(root, path, root.size())) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

std::vector<std::string> split_host_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are dropped, so leading, doubled and trailing slashes do no harm. After the last
    // part start becomes size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

DriveTable make_drive_table(const std::array<std::string, 26>& roots,
                            const std::string& working_directory) {
    DriveTable table;
    table.working_directory = working_directory;
    std::size_t best_length = 0;
    bool found = false;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (roots[i].empty()) continue;
        table.roots[i] = without_trailing_slashes(roots[i]);
        const std::string& root = table.roots[i];
        // Lengths are compared after trailing slashes are gone. Of two equally long roots the
        // earlier letter stays.
        if (root_holds(root, working_directory) && (!found || root.size() > best_length)) {
            found = true;
            best_length = root.size();
            table.current_drive = static_cast<char>('A' + i);
        }
    }
    if (found) {
        const std::string& root = table.root(table.current_drive);
        // For root "/srv/dos" and directory "/srv/dos/cc/bbs" the first 8 bytes are skipped,
        // leaving cc and bbs.
        const std::size_t skip = root == "/" ? 0 : root.size();
        table.current_directory = split_host_path(std::string_view(working_directory).substr(skip));
    } else {
        table.current_drive = 'C';
        table.relative_to_working_directory = true;
    }
    return table;
}

DriveTable drive_table_from_environment() {
    std::string working_directory;
    if (host_file_system().current_directory(working_directory) != 0) working_directory = "/";
    std::array<std::string, 26> roots;
    bool any = false;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string variable = std::string("QUENDRIL_DRIVE_") + letter;
        std::string root = environment_value(variable.c_str());
        // A variable set to nothing counts as not mapped.
        if (root.empty()) continue;
        // The root is compared with the working directory, which the host gives without links.
        std::string resolved;
        if (host_file_system().real_path(root, resolved) == 0) {
            root = resolved;
        } else if (!is_absolute_path(root)) {
            root = join_path(working_directory, root);
        }
        roots[static_cast<std::size_t>(letter - 'A')] = root;
        any = true;
    }
    // This needs a second pass, since the default depends on whether any letter at all was mapped.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string& root = roots[static_cast<std::size_t>(letter - 'A')];
        if (root.empty()) root = default_drive_root(letter, any);
    }
    return make_drive_table(roots, working_directory);
}

}  // namespace quendril
