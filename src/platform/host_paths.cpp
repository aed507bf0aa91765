#include "platform/host_paths.hpp"

namespace quendril {

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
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
    if (starts_with_drive(path)) return path.size() >= 3 && is_separator(path[2]);
    return !path.empty() && is_separator(path[0]);
}

std::string root_of(const std::string& path) {
    if (starts_with_drive(path)) return path.substr(0, 2);
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // //host/share: the share belongs to the root.
        const std::size_t host_end = path.find_first_of("/\\", 2);
        if (host_end == std::string::npos) return path;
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

}  // namespace quendril
