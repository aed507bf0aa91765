#pragma once
// A file system that models what a crash of the host (the power cord) leaves on the disk, for
// stepping a crash over every call of a run, as storage engines test their journals.

#include <cstdint>
#include <map>
#include <string>

#include "platform/forwarding_file_system.hpp"

namespace quendril::testing {

// Forwards to the host file system, and keeps what the disk would hold after a crash for the
// files of one directory: a file's content as of its last sync, and the directory's entries
// (what creations, renames and removals made them) as of its last sync. Syncs are only
// recorded, never asked of the host, so that a run through it is quick.
//
// From call number crash_at on (counting every call, from 1), the host has crashed: nothing
// reaches the disk any more, every call fails with EIO, and only closes still free their
// handles. put_disk_in_crash_state() then makes the directory what the disk holds after the
// crash, the files keeping their identities (device and inode). crash_at 0 never crashes.
class CrashFileSystem : public ForwardingFileSystem {
  public:
    // `directory` is the one modelled; `keep` is a directory on the same file system, outside
    // it, that holds a link to every file the model knows, so that no file's inode goes away.
    CrashFileSystem(std::string directory, std::string keep, long crash_at);

    long calls() const { return calls_; }
    bool crashed() const { return crashed_; }

    // The directory as the disk holds it after the crash: only its durable entries, each with
    // its durable content.
    void put_disk_in_crash_state();

    int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    int open_no_follow(const std::string& path, FileAccess access, bool create, unsigned mode,
                       FileHandle& handle) override;
    int create_new(const std::string& path, unsigned mode) override;
    int create_temporary(const std::string& directory, const std::string& prefix, unsigned mode,
                         std::string& path, FileHandle& handle) override;
    int close(FileHandle handle) override;
    int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                std::size_t& done) override;
    int write_at(FileHandle handle, std::int64_t offset, const char* data, std::size_t size,
                 std::size_t& done) override;
    int append_at_end(FileHandle handle, const char* data, std::size_t size,
                      std::size_t& done) override;
    int length(FileHandle handle, std::int64_t& size) override;
    int truncate(FileHandle handle, std::int64_t size) override;
    int sync(FileHandle handle) override;
    void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    int sync_directory(const std::string& path) override;
    int status(const std::string& path, bool follow_links, FileStatus& status) override;
    int handle_status(FileHandle handle, FileStatus& status) override;
    int list_directory(const std::string& path, std::vector<std::string>& names) override;
    int directory_writable(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override;
    int change_mode(FileHandle handle, unsigned mode) override;
    int change_owner(FileHandle handle, unsigned owner, unsigned group) override;
    int try_lock(FileHandle handle) override;
    int read_link(const std::string& path, std::string& target) override;
    int real_path(const std::string& path, std::string& resolved) override;
    int current_directory(std::string& path) override;

  private:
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
