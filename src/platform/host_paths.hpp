#pragma once
// Host paths: how the host joins and splits the names of its files.

#include <string>
#include <string_view>

namespace quendril {

// name inside directory ("/" + name for the root; name alone for an empty directory).
std::string join_path(const std::string& directory, const std::string& name);

// The directory part of a path: "." when it has none, "/" for a name at the root.
std::string parent_of(const std::string& path);

// The last component of a path.
std::string base_of(const std::string& path);

// Whether the host's file names are the same whatever the case of their letters (Windows).
#if defined(_WIN32)
inline constexpr bool host_names_ignore_case = true;
#else
inline constexpr bool host_names_ignore_case = false;
#endif

// Whether a path names its file without a working directory: it starts with "/", and on
// Windows also with a drive and a separator ("C:/", "C:\\").
bool is_absolute_path(const std::string& path);

// The part of an absolute path that names no directory of its own: "/" on POSIX hosts; on
// Windows the drive ("C:") or the server and share ("//host/share"). Empty for a relative path.
std::string root_of(const std::string& path);

// A host path as the host's users write it: with backslashes on Windows ("C:\BBS\DATA"), as
// it is elsewhere.
std::string shown_path(std::string_view path);

// A shell line that runs command in directory, as the host's own shell takes it whatever the
// directory's name: cd DIR && COMMAND, DIR quoted unless it is one plain word (on Windows, cmd's
// cd /d with double quotes).
std::string command_in(std::string_view directory, std::string_view command);

}  // namespace quendril
