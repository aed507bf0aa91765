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

// The view keeps its own files by their paths without links, which the resolver gives it one
// directory at a time; directories themselves are the disk's, and are never changed.
class CopyOnWriteFileSystem : public ForwardingFileSystem {
  public:
    // The view starts as the target's files; the target must outlive it.
    explicit CopyOnWriteFileSystem(FileSystem& target = host_file_system());
    ~CopyOnWriteFileSystem() override;
    CopyOnWriteFileSystem(const CopyOnWriteFileSystem&) = delete;
    CopyOnWriteFileSystem& operator=(const CopyOnWriteFileSystem&) = delete;

    // Bytes the view holds for what was written: what a run's writes cost it in memory.
    std::int64_t bytes_held() const;

  protected:
    [[nodiscard]] int open_root(const std::string& path, FileHandle& directory) override;
    [[nodiscard]] int open_directory_at(FileHandle directory, const std::string& name,
                                        FileHandle& opened) override;
    [[nodiscard]] int open_at(FileHandle directory, const std::string& name, FileAccess access,
                              OpenHow how, unsigned mode, FileHandle& file) override;
    [[nodiscard]] int status_at(FileHandle directory, const std::string& name,
                                FileStatus& status) override;
    [[nodiscard]] int read_link_at(FileHandle directory, const std::string& name,
                                   std::string& target) override;
    [[nodiscard]] int list_at(FileHandle directory, std::vector<std::string>& names) override;
    [[nodiscard]] int rename_at(FileHandle from_directory, const std::string& from,
                                FileHandle to_directory, const std::string& to) override;
    [[nodiscard]] int unlink_at(FileHandle directory, const std::string& name) override;
    [[nodiscard]] int sync_directory_at(FileHandle directory) override;
    [[nodiscard]] int writable_at(FileHandle directory) override;
    void close_directory(FileHandle directory) override;

    [[nodiscard]] int read_at(FileHandle file, std::int64_t offset, char* data, std::size_t size,
                              std::size_t& done) override;
    [[nodiscard]] int write_at(FileHandle file, std::int64_t offset, const char* data,
                               std::size_t size, std::size_t& done) override;
    [[nodiscard]] int append_at_end(FileHandle file, const char* data, std::size_t size,
                                    std::size_t& done) override;
    [[nodiscard]] int truncate(FileHandle file, std::int64_t size) override;
    [[nodiscard]] int sync(FileHandle file) override;
    void start_writeback(FileHandle file, std::int64_t offset, std::int64_t length) override;
    [[nodiscard]] int file_status(FileHandle file, FileStatus& status) override;
    [[nodiscard]] int change_mode(FileHandle file, unsigned mode) override;
    [[nodiscard]] int change_owner(FileHandle file, unsigned owner, unsigned group) override;
    [[nodiscard]] int try_lock(FileHandle file) override;
    [[nodiscard]] int take_lease(FileHandle file, LeaseKind kind,
                                 std::chrono::milliseconds wait) override;
    [[nodiscard]] int lease_waited_on(FileHandle file, LeaseKind kind, bool& waited) override;
    [[nodiscard]] int give_back_lease(FileHandle file) override;
    [[nodiscard]] int open_again(FileHandle file, FileAccess access, bool appending,
                                 FileHandle& opened) override;
    [[nodiscard]] int close(FileHandle file) override;

  private:
    struct Node;
    struct OpenFile;
    struct OpenDirectory {
        std::string path;  // without links: the key of its entries
        FileHandle base = no_handle;
    };

    OpenDirectory* find_directory(FileHandle directory);
    OpenFile* find(FileHandle file);
    // The view's file at path: nullptr when the view has none of its own; an empty pointer
    // when the view deleted it.
    std::shared_ptr<Node>* entry(const std::string& path);
    // The view's file for entry name of directory: its own, or one taken from the disk on
    // first use; 0 or an errno.
    int node_for(const OpenDirectory& directory, const std::string& name,
                 std::shared_ptr<Node>& node);
    int create_node(const OpenDirectory& directory, const std::string& name, unsigned mode);
    FileHandle add_handle(std::shared_ptr<Node> node, FileAccess access);

    // Per path: the view's own file, or an empty pointer for a file the view deleted.
    std::map<std::string, std::shared_ptr<Node>> entries_;
    std::map<FileHandle, std::unique_ptr<OpenFile>> files_;
    std::map<FileHandle, OpenDirectory> directories_;
    FileHandle next_handle_ = 1 << 24;
    std::uint64_t next_inode_ = 1;
};

}  // namespace quendril
