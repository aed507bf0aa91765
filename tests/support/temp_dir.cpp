/*
 * Gives a test a directory of its own that goes away with its object, along with helpers to fill
 * it, inspect it and change its modes. Names passed to the members are taken below that directory
 * through file(). The rest switches the working directory for a scope, builds a drive table on a
 * directory, and reads or writes files by full path.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quendril::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quendril-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern itself.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The working directory comes without symbolic links; so does this path.
    path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
    // Errors are collected and dropped here, because a destructor must not throw.
    std::error_code error;
    // Directories made read-only by a test must be writable again to be emptied.
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code kind;
        // Both is_directory and chmod follow links, so without the link check a link to a
        // directory elsewhere would have that directory's mode changed. The mode is set before the
        // iterator steps into the directory.
        if (!it->is_symlink(kind) && it->is_directory(kind)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, error);
}

std::string TempDir::file(std::string_view name) const {
    // An empty name means the directory itself, so set_mode("", 0555) acts on the whole directory.
    return name.empty() ? path_ : path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view bytes) const {
    // Directories in the name must exist already; make_directory creates them.
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file(name));
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::exists(std::string_view name) const {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is missing exists here, while
    // file_exists says false for it.
    return ::lstat(file(name).c_str(), &st) == 0;
}

void TempDir::make_directory(std::string_view name) const {
    fs::create_directories(file(name));
}

void TempDir::set_mode(std::string_view name, unsigned mode) const {
    if (::chmod(file(name).c_str(), static_cast<mode_t>(mode)) != 0) {
        throw std::runtime_error("chmod failed");
    }
}

unsigned TempDir::mode(std::string_view name) const {
    struct stat st {};
    if (::stat(file(name).c_str(), &st) != 0) throw std::runtime_error("stat failed");
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 gives
    // 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
}

void TempDir::make_symlink(std::string_view target, std::string_view name) const {
    // The target is stored as given, not put below the directory; a relative one counts from where
    // the link lies, and it need not exist.
    fs::create_symlink(std::string(target), file(name));
}

void TempDir::make_fifo(std::string_view name) const {
    if (::mkfifo(file(name).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

int TempDir::entry_count(std::string_view directory) const {
    int count = 0;
    // Counts direct entries only, hidden ones included, without "." and "..".
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file(directory))) ++count;
    return count;
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous_(fs::current_path().string()) {
    // The working directory belongs to the whole process, so nested objects must end in reverse
    // order, and other threads see the change.
    fs::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code error;
    fs::current_path(previous_, error);
}

DriveTable drives_at(const std::string& root, std::string_view current) {
    std::array<std::string, 26> roots;
    // 'C' - 'A' is 2, the third of 26 places; the others stay empty. With current "DATA" the path
    // passed on is root + "/DATA".
    roots['C' - 'A'] = root;
    return make_drive_table(roots, current.empty() ? root : root + "/" + std::string(current));
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty, where TempDir::read throws.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    return fs::exists(path);
}

bool permissions_are_ignored() {
    // Root passes permission checks on files, so a test that expects a mode to refuse access
    // cannot work then.
    return ::geteuid() == 0;
}

}  // namespace quendril::testing
