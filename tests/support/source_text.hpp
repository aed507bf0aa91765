#pragma once
// The project's own documents as the tests read them: a file of the source tree whole, and a
// section of the man page.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quendril::testing {

// The bytes of a file; empty when it cannot be read.
inline std::string source_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of the source tree by its path there ("README.md", "quendril.1").
inline std::string source_tree_file(const std::string& path) {
    return source_file(std::string(QUENDRIL_SOURCE_DIR) + "/" + path);
}

// The text of a section of the man page, up to the next one; its title may stand in quotes.
inline std::string man_section(const std::string& page, const std::string& title) {
    std::size_t start = page.find("\n.SH " + title + "\n");
    if (start == std::string::npos) start = page.find("\n.SH \"" + title + "\"\n");
    if (start == std::string::npos) return "";
    const std::size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace quendril::testing
