#pragma once
// A forwarding file system that knows the path of every directory it has open, for fakes that
// act on or record calls by the paths they are about.

#include <map>
#include <string>

#include "platform/forwarding_file_system.hpp"

namespace quendril::testing {

class PathTrackingFileSystem : public ForwardingFileSystem {
  public:
    using ForwardingFileSystem::ForwardingFileSystem;

  protected:
    // The path of an open directory, without links; empty for a number it did not give out.
    std::string path_of(FileHandle directory) const;
    // The path of an entry of an open directory.
    std::string path_of(FileHandle directory, const std::string& name) const;

    int open_root(const std::string& path, FileHandle& directory) override;
    int open_directory_at(FileHandle directory, const std::string& name,
                          FileHandle& opened) override;
    void close_directory(FileHandle directory) override;

  private:
    std::map<FileHandle, std::string> directories_;
};

}  // namespace quendril::testing
