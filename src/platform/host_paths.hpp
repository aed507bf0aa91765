#pragma once
// Host paths: how the host joins and splits the names of its files.

#include <string>

namespace quendril {

// name inside directory ("/" + name for the root; name alone for an empty directory).
std::string join_path(const std::string& directory, const std::string& name);

// The directory part of a path: "." when it has none, "/" for a name at the root.
std::string parent_of(const std::string& path);

// The last component of a path.
std::string base_of(const std::string& path);

}  // namespace quendril
