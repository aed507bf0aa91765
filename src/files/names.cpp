#include "files/names.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "errors/run_error.hpp"
#include "platform/host_paths.hpp"
#include "text/text.hpp"

namespace quendril {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (capital_of(a[i]) != capital_of(b[i])) return false;
    }
    return true;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool is_refused_byte(unsigned char c) {
    static constexpr std::string_view refused = "\"+,:;<=>[]|";
    return c < 0x20 || refused.find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_wildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

bool is_device_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> devices = {
        "KYBD", "SCRN", "CONS", "COM1", "COM2", "LPT1", "LPT2", "LPT3", "PIPE"};
    if (name.size() < 5 || name[4] != ':') return false;
    for (std::string_view device : devices) {
        if (same_ignoring_case(name.substr(0, 4), device)) return true;
    }
    return false;
}

// The dot rules of one component: "." and ".." alone, else at most one dot, not leading.
void check_dots(std::string_view component) {
    if (component == "." || component == "..") return;
    const std::size_t dots =
        static_cast<std::size_t>(std::count(component.begin(), component.end(), '.'));
    if (dots == 0) return;
    if (dots > 1 || component[0] == '.') raise_error(err::bad_file_name);
}

struct Entry {
    std::string name;
    bool from_host;  // part of a mapped root's current directory: taken as it is
};

// The host's name for component in directory: exact first, then ignoring a..z case (the first
// such entry in name order, so the choice does not depend on the directory's order). A host
// that ignores case finds a name in any case, so there the directory tells how it is written.
std::string find_component(FileSystem& fs, const std::string& directory,
                           const std::string& component, bool& found) {
    FileStatus status;
    const bool exists = fs.status(join_path(directory, component), false, status) == 0;
    found = true;
    if (exists && !host_names_ignore_case) return component;
    std::vector<std::string> names;
    if (fs.list_directory(directory, names) == 0) {
        if (exists && std::find(names.begin(), names.end(), component) != names.end()) {
            return component;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& candidate : names) {
            if (same_ignoring_case(candidate, component)) return candidate;
        }
    }
    found = exists;
    return component;
}

}  // namespace

namespace {

// A name split into its drive, whether it starts at the drive's root, and its components
// (upper-cased; two separators in a row count as one), checked by the name rules.
struct NameParts {
    char drive = 'C';
    bool absolute = false;
    std::vector<std::string> components;
};

NameParts parts_of(const DriveTable& drives, std::string_view name, NameUse use) {
    NameParts parts;
    parts.drive = drives.current_drive;
    std::string_view rest = name;
    if (rest.size() >= 2 && rest[1] == ':' && capital_of(rest[0]) >= 'A' &&
        capital_of(rest[0]) <= 'Z') {
        parts.drive = capital_of(rest[0]);
        rest.remove_prefix(2);
    }
    for (char c : rest) {
        if (is_refused_byte(static_cast<unsigned char>(c))) raise_error(err::bad_file_name);
    }
    parts.absolute = !rest.empty() && is_separator(rest[0]);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        if (end > start) {
            std::string component(rest.substr(start, end - start));
            for (char& c : component) c = capital_of(c);
            parts.components.push_back(std::move(component));
        }
        start = end + 1;
    }
    for (std::size_t i = 0; i < parts.components.size(); ++i) {
        check_dots(parts.components[i]);
        const bool last = i + 1 == parts.components.size();
        if (has_wildcard(parts.components[i]) && (!last || use == NameUse::Open)) {
            raise_error(err::bad_file_name);
        }
    }
    return parts;
}

// Where the name starts on the host: the root it hangs from, and the entries of the current
// directory it starts in (taken from the host as they are). Sets drive_missing for an absolute
// name on a drive without a host root.
std::string start_of(const DriveTable& drives, const NameParts& parts, std::vector<Entry>& entries,
                     ResolvedName& result) {
    std::string root = drives.root(parts.drive);
    const bool current = parts.drive == drives.current_drive;
    if (!parts.absolute && current && drives.relative_to_working_directory) {
        root = root_of(drives.working_directory);
        std::string_view wd = drives.working_directory;
        std::size_t s = root.size();
        while (s <= wd.size()) {
            std::size_t e = wd.find('/', s);
            if (e == std::string_view::npos) e = wd.size();
            if (e > s) entries.push_back({std::string(wd.substr(s, e - s)), true});
            s = e + 1;
        }
    } else if (root.empty()) {
        // A drive without a host root: a name under its current directory names a device that
        // is not there; an absolute one names a path that cannot be found.
        if (!parts.absolute) raise_error(err::device_unavailable);
        result.drive_missing = true;
        root = "/";
    } else if (!parts.absolute && current) {
        for (const std::string& part : drives.current_directory) entries.push_back({part, true});
    }
    return root;
}

// The entries after "." and "..": what the program's own name adds must not climb above the
// root, and must fit the longest full name.
void add_components(const NameParts& parts, std::vector<Entry>& entries) {
    for (const std::string& component : parts.components) {
        if (component == ".") continue;
        if (component == "..") {
            if (entries.empty()) raise_error(err::bad_file_name);
            entries.pop_back();
            continue;
        }
        entries.push_back({component, false});
    }
    std::size_t own_length = 2;  // the drive letter and colon
    bool any_own = false;
    for (const Entry& entry : entries) {
        if (!entry.from_host) {
            own_length += 1 + entry.name.size();
            any_own = true;
        }
    }
    if (!any_own) own_length += 1;
    if (own_length > static_cast<std::size_t>(max_full_name_length)) {
        raise_error(err::bad_file_name);
    }
}

}  // namespace

ResolvedName resolve_name(FileSystem& fs, const DriveTable& drives, std::string_view name,
                          NameUse use) {
    if (is_device_name(name)) raise_error(err::device_unavailable);
    const NameParts parts = parts_of(drives, name, use);
    ResolvedName result;
    std::vector<Entry> entries;
    const std::string root = start_of(drives, parts, entries, result);
    add_components(parts, entries);

    // Find each component the program adds on the host; once one is missing, the rest are kept
    // as resolved (the open or delete then reports the missing directory).
    std::string path = root;
    bool looking = !result.drive_missing;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool last = i + 1 == entries.size();
        std::string host_name = entries[i].name;
        const bool pattern = last && has_wildcard(host_name);
        if (!entries[i].from_host && looking && !pattern) {
            bool found = false;
            host_name = find_component(fs, path, host_name, found);
            looking = found;
        }
        if (last) {
            result.directory = path;
            result.last = host_name;
        }
        path = join_path(path, host_name);
    }
    if (entries.empty()) result.directory = root;
    result.has_last = !entries.empty() && !entries.back().from_host;
    result.path = path;
    return result;
}

namespace {

// * any run, ? any one character or nothing at the end of the part; a..z case ignored.
bool match_part(std::string_view pattern, std::string_view text) {
    const std::size_t m = text.size();
    std::vector<char> row(m + 1, 0), next(m + 1, 0);
    row[0] = 1;  // empty pattern prefix matches empty text prefix
    for (std::size_t pi = 0; pi < pattern.size(); ++pi) {
        const char p = pattern[pi];
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t ti = 0; ti <= m; ++ti) {
            if (p == '*') {
                next[ti] = row[ti] || (ti > 0 && next[ti - 1]);
            } else if (ti > 0 && (p == '?' || capital_of(p) == capital_of(text[ti - 1]))) {
                next[ti] = row[ti - 1];
            }
            if (p == '?' && ti == m && row[ti]) {
                // A trailing ? may stand for nothing once the text is used up.
                const bool rest_is_wild =
                    pattern.find_first_not_of("?*", pi) == std::string_view::npos;
                if (rest_is_wild) next[ti] = 1;
            }
        }
        row.swap(next);
    }
    return row[m] != 0;
}

std::pair<std::string_view, std::string_view> split_at_dot(std::string_view s) {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) return {s, std::string_view()};
    return {s.substr(0, dot), s.substr(dot + 1)};
}

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view entry) {
    if (!has_wildcard(pattern)) return same_ignoring_case(pattern, entry);
    const auto [pattern_base, pattern_extension] = split_at_dot(pattern);
    const auto [entry_base, entry_extension] = split_at_dot(entry);
    return match_part(pattern_base, entry_base) && match_part(pattern_extension, entry_extension);
}

}  // namespace quendril
