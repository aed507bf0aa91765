// Scratch directories on a Windows host: paths in the form the program uses (forward slashes,
// UTF-8), read-only as the attribute of that name.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/windows/win32.hpp"

namespace quendril::testing {

namespace fs = std::filesystem;

namespace {

// Goes through UTF-16 because a narrow string given to fs::path on Windows is read in the active
// code page, which would garble names outside ASCII.
fs::path path_of(const std::string& utf8) {
    std::wstring wide;
    if (!win32::wide_of(utf8, wide)) throw std::runtime_error("no UTF-8: " + utf8);
    return fs::path(wide);
}

std::string utf8_of(const fs::path& path) {
    return win32::host_path_of(path.native());
}

// Clears the read-only bit alone and keeps the other attributes. A path whose attributes cannot be
// read is left as it is.
void make_writable(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(),
                             attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
}

}  // namespace

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / ("quendril-test-" + std::to_string(random() % 1000000000));
        // create_directory returns false for a directory that is already there, so a name in use
        // leads to another attempt and no two TempDir objects share one. Other failures throw.
        if (fs::create_directory(candidate)) {
            std::string resolved;
            if (host_file_system().real_path(utf8_of(candidate), resolved) != 0) {
                throw std::runtime_error("no real path of " + utf8_of(candidate));
            }
            // The resolved path is kept, not the candidate's own spelling, so every name built by
            // file() starts from it.
            path_ = resolved;
            return;
        }
    }
    throw std::runtime_error("no scratch directory");
}

TempDir::~TempDir() {
    // The error code keeps the walk and the removal from throwing in a destructor. If the walk
    // stops early, the removal is still tried.
    std::error_code error;
    // Files made read-only by a test must be writable again to be removed.
    for (auto it = fs::recursive_directory_iterator(path_of(path_), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        make_writable(it->path());
    }
    fs::remove_all(path_of(path_), error);
}

std::string TempDir::file(std::string_view name) const {
    // An empty name means the directory itself, which entry_count relies on for its default
    // argument.
    return name.empty() ? path_ : path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view bytes) const {
    // Binary mode keeps the bytes exact; in text mode "\n" would be written as "\r\n".
    std::ofstream out(path_of(file(name)), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file(name));
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(path_of(file(name)), std::ios::binary);
    // A missing file throws here, whereas read_file returns an empty string for it.
    if (!in) throw std::runtime_error("cannot read " + file(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::exists(std::string_view name) const {
    std::error_code error;
    // Looks at the entry itself without following links, so a link with a missing target still
    // counts as there.
    return fs::exists(fs::symlink_status(path_of(file(name)), error));
}

void TempDir::make_directory(std::string_view name) const {
    // Creates missing parents too, and a directory that already exists is no error.
    fs::create_directories(path_of(file(name)));
}

void TempDir::set_mode(std::string_view name, unsigned mode) const {
    const fs::path path = path_of(file(name));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error("no such file");
    const DWORD readonly = static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Only the write bits matter: 0444 makes the file read-only, 0644 makes it writable. The
    // remaining bits of the mode have no effect.
    const DWORD wanted =
        (mode & any_write_bit) == 0 ? attributes | readonly : attributes & ~readonly;
    if (!::SetFileAttributesW(path.c_str(), wanted)) throw std::runtime_error("attributes failed");
}

unsigned TempDir::mode(std::string_view name) const {
    FileStatus status;
    // Asks the program's own file system, so tests see the mode as the program would.
    if (host_file_system().status(file(name), true, status) != 0) {
        throw std::runtime_error("status failed");
    }
    return status.mode;
}

void TempDir::make_symlink(std::string_view, std::string_view) const {
    throw std::runtime_error("the tests make no symbolic links on Windows");
}

void TempDir::make_fifo(std::string_view) const {
    throw std::runtime_error("Windows has no FIFOs");
}

int TempDir::entry_count(std::string_view directory) const {
    int count = 0;
    // Counts direct entries only, without descending; a directory that cannot be opened throws.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path_of(file(directory)))) {
        ++count;
    }
    return count;
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous_(utf8_of(fs::current_path())) {
    // The old directory is saved in the initialiser, before this change. It belongs to the whole
    // process, so nested scopes must end in reverse order.
    fs::current_path(path_of(path));
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code error;
    fs::current_path(path_of(previous_), error);
}

DriveTable drives_at(const std::string& root, std::string_view current) {
    std::array<std::string, 26> roots;
    // C: is slot 2 of the 26, and it is the only one filled.
    roots['C' - 'A'] = root;
    return make_drive_table(roots, current.empty() ? root : root + "/" + std::string(current));
}

std::string read_file(const std::string& path) {
    // A stream that failed to open yields no characters, which gives the promised empty string.
    std::ifstream in(path_of(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path_of(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    std::error_code error;
    return fs::exists(path_of(path), error);
}

bool permissions_are_ignored() {
    // Windows refuses to write a read-only file to everyone; Wine, run as root, does not.
    static const bool ignored = [] {
        // Found out by trial, once per process: a file is made read-only and opened for writing.
        // An open that succeeds (0) means the attribute is not enforced.
        const TempDir dir;
        dir.write("F", "");
        dir.set_mode("F", 0444);
        File file;
        return host_file_system().open(dir.file("F"), FileAccess::Write, file) == 0;
    }();
    return ignored;
}

}  // namespace quendril::testing
