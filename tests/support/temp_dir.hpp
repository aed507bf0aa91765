#pragma once
// A scratch directory for tests, removed with everything in it, and functions to fill and read it.

#include <string>
#include <string_view>

#include "files/drives.hpp"
#include "platform/file_system.hpp"

namespace quendril::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Host path of a name below the directory ("BBS/CALLERS.LST").
    std::string file(std::string_view name) const;

    void write(std::string_view name, std::string_view bytes) const;
    std::string read(std::string_view name) const;
    bool exists(std::string_view name) const;
    void make_directory(std::string_view name) const;
    void set_mode(std::string_view name, unsigned mode) const;
    unsigned mode(std::string_view name) const;
    void make_symlink(std::string_view target, std::string_view name) const;
    void make_fifo(std::string_view name) const;
    // Number of entries in a directory below this one ("" for the top).
    int entry_count(std::string_view directory = "") const;

  private:
    std::string path_;
};

// Runs with the given working directory until destroyed.
class ScopedWorkingDirectory {
  public:
    explicit ScopedWorkingDirectory(const std::string& path);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

  private:
    std::string previous_;
};

// A drive table with C: mapped to root and the current directory at `current` below it
// ("" for the root itself).
DriveTable drives_at(const std::string& root, std::string_view current = "");

// Files named by host path: the whole content of one ("" when it cannot be read), writing
// one whole, and whether one is there.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Files named by host path, through a file system of the program's (a fake, the dry run's
// view): the whole content of one ("" when it cannot be opened), and one made anew whole.
std::string read_through(FileSystem& fs, const std::string& path);
void write_through(FileSystem& fs, const std::string& path, const std::string& bytes);

// True when the process ignores permission bits (root); tests of a refused open then skip.
bool permissions_are_ignored();

}  // namespace quendril::testing
