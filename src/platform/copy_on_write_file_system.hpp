#pragma once
// A copy-on-write view of the host's files, held in memory: reads come from the files on the
// disk, and every write, creation, rename, cut and delete changes only the view. What a run
// would do to the disk can be watched without anything on the disk changing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/forwarding_file_system.hpp"

namespace quendril {

class CopyOnWriteFileSystem : public ForwardingFileSystem {
  public:
    // The view starts as the target's files; the target must outlive it.
    explicit CopyOnWriteFileSystem(FileSystem& target = host_file_system());
    ~CopyOnWriteFileSystem() override;
    CopyOnWriteFileSystem(const CopyOnWriteFileSystem&) = delete;
    CopyOnWriteFileSystem& operator=(const CopyOnWriteFileSystem&) = delete;

    [[nodiscard]] int open(const std::string& path, FileAccess access, FileHandle& handle) override;
    [[nodiscard]] int create_new(const std::string& path, unsigned mode) override;
    [[nodiscard]] int create_temporary(const std::string& directory, const std::string& prefix,
                                       unsigned mode, std::string& path,
                                       FileHandle& handle) override;
    [[nodiscard]] int open_no_follow(const std::string& path, FileAccess access, bool create,
                                     unsigned mode, FileHandle& handle) override;
    [[nodiscard]] int close(FileHandle handle) override;
    [[nodiscard]] int read_at(FileHandle handle, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) override;
    [[nodiscard]] int write_at(FileHandle handle, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) override;
    [[nodiscard]] int append_at_end(FileHandle handle, const char* data, std::size_t size,
                                    std::size_t& done) override;
    [[nodiscard]] int length(FileHandle handle, std::int64_t& size) override;
    [[nodiscard]] int truncate(FileHandle handle, std::int64_t size) override;
    [[nodiscard]] int sync(FileHandle handle) override;
    void start_writeback(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    [[nodiscard]] int sync_directory(const std::string& path) override;
    [[nodiscard]] int status(const std::string& path, bool follow_links,
                             FileStatus& status) override;
    [[nodiscard]] int handle_status(FileHandle handle, FileStatus& status) override;
    [[nodiscard]] int list_directory(const std::string& path,
                                     std::vector<std::string>& names) override;
    [[nodiscard]] int rename(const std::string& from, const std::string& to) override;
    [[nodiscard]] int unlink(const std::string& path) override;
    [[nodiscard]] int change_mode(FileHandle handle, unsigned mode) override;
    [[nodiscard]] int change_owner(FileHandle handle, unsigned owner, unsigned group) override;
    [[nodiscard]] int try_lock(FileHandle handle) override;

    // Bytes the view holds for what was written: what a run's writes cost it in memory.
    std::int64_t bytes_held() const;

  private:
    struct Node;
    struct OpenFile;

    // The view's file at path: nullptr when the view has deleted it or has none of its own.
    std::shared_ptr<Node>* entry(const std::string& path);
    // The node for an existing file at path, taken into the view on first use; 0 or an errno.
    int node_for(const std::string& path, std::shared_ptr<Node>& node);
    int exists(const std::string& path);
    FileHandle add_handle(std::shared_ptr<Node> node, FileAccess access);
    OpenFile* find(FileHandle handle);

    // Per path: the view's own file, or nullptr for a file the view deleted.
    std::map<std::string, std::shared_ptr<Node>> entries_;
    std::map<FileHandle, std::unique_ptr<OpenFile>> handles_;
    // Every handle on a file on the disk that the view read from, also for files the view has
    // renamed over or deleted since: all are closed with the view.
    std::vector<FileHandle> base_handles_;
    FileHandle next_handle_ = 1 << 24;
    std::uint64_t next_inode_ = 1;
    int link_hops_ = 0;
};

}  // namespace quendril
