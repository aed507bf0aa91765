#pragma once
// A file system that models what a crash of the host (the power cord) leaves on the disk, for
// stepping a crash over every call of a run, as storage engines test their journals.

#include <cstdint>
#include <map>
#include <string>

#include "support/path_tracking_file_system.hpp"

namespace quendril::testing {

// Forwards to the host file system, and keeps what the disk would hold after a crash for the
// files of one directory: a file's content as of its last sync, and the directory's entries
// (what creations, renames and removals made them) as of its last sync. Syncs are only
// recorded, never asked of the host, so that a run through it is quick. The opens of the
// directories on a path change nothing and are not counted.
//
// From call number crash_at on (counting every call, from 1), the host has crashed: nothing
// reaches the disk any more, every call fails with EIO, and only closes still free their
// handles. put_disk_in_crash_state() then makes the directory what the disk holds after the
// crash, the files keeping their identities (device and inode). crash_at 0 never crashes.
class CrashFileSystem : public PathTrackingFileSystem {
  public:
    // `directory` is the one modelled; `keep` is a directory on the same file system, outside
    // it, that holds a link to every file the model knows, so that no file's inode goes away.
    CrashFileSystem(std::string directory, std::string keep, long crash_at);

    long calls() const { return calls_; }
    bool crashed() const { return crashed_; }

    // The directory as the disk holds it after the crash: only its durable entries, each with
    // its durable content.
    void put_disk_in_crash_state();

  protected:
    int open_root(const std::string& path, FileHandle& directory) override;
    int open_directory_at(FileHandle directory, const std::string& name,
                          FileHandle& opened) override;
    int open_at(FileHandle directory, const std::string& name, FileAccess access, OpenHow how,
                unsigned mode, FileHandle& file) override;
    int status_at(FileHandle directory, const std::string& name, FileStatus& status) override;
    int read_link_at(FileHandle directory, const std::string& name, std::string& target) override;
    int list_at(FileHandle directory, std::vector<std::string>& names) override;
    int rename_at(FileHandle from_directory, const std::string& from, FileHandle to_directory,
                  const std::string& to) override;
    int unlink_at(FileHandle directory, const std::string& name) override;
    int sync_directory_at(FileHandle directory) override;
    int writable_at(FileHandle directory) override;
    int read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override;
    int write_at(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override;
    int append_at_end(FileHandle file, const char* data, std::size_t size,
                      std::size_t& done) override;
    int truncate(FileHandle file, std::int64_t size) override;
    int sync(FileHandle file) override;
    void start_writeback(FileHandle file, std::int64_t offset, std::int64_t length) override;
    int file_status(FileHandle file, FileStatus& status) override;
    int change_mode(FileHandle file, unsigned mode) override;
    int change_owner(FileHandle file, unsigned owner, unsigned group) override;
    int try_lock(FileHandle file) override;
    int close(FileHandle file) override;

  private:
    void hide_kept_name(FileStatus& status) const;
    // Counts a call; true when the host has crashed by now.
    bool down();
    // Keeps a link to the file at path when it lies in the directory and is new to the model.
    void know(const std::string& path);
    std::map<std::string, std::uint64_t> entries_now() const;

    std::string directory_;
    std::string keep_;
    long crash_at_;
    long calls_ = 0;
    bool crashed_ = false;
    std::map<std::string, std::uint64_t> durable_entries_;  // name -> inode
    std::map<std::uint64_t, std::string> durable_content_;  // inode -> bytes
};

}  // namespace quendril::testing
