/*
 * Keeps a map from open directory handles to their paths, filled when a forwarded open succeeds
 * and emptied as handles are closed, so that a derived fake can turn a handle and an entry name
 * into a full path.
 */
#include "support/path_tracking_file_system.hpp"

#include "platform/host_paths.hpp"

namespace quendril::testing {

std::string PathTrackingFileSystem::path_of(FileHandle directory) const {
    const auto found = directories_.find(directory);
    return found == directories_.end() ? std::string() : found->second;
}

std::string PathTrackingFileSystem::path_of(FileHandle directory, const std::string& name) const {
    return join_path(path_of(directory), name);
}

int PathTrackingFileSystem::open_root(const std::string& path, FileHandle& directory) {
    const int error = ForwardingFileSystem::open_root(path, directory);
    if (error != 0) return error;
    std::string own = path;
    // "." would say nothing about the place once a name is joined to it, so the working directory
    // is stored; if that cannot be had, "." stays.
    if (path == "." && current_directory(own) != 0) own = path;
    directories_[directory] = own;
    return 0;
}

int PathTrackingFileSystem::open_directory_at(FileHandle directory, const std::string& name,
                                              FileHandle& opened) {
    const int error = ForwardingFileSystem::open_directory_at(directory, name, opened);
    if (error == 0) {
        // This reference outlives the insertion below, because std::map does not move its entries.
        const std::string& here = directories_[directory];
        directories_[opened] = name == this_directory ? here
                               : name == ".."         ? parent_of(here)
                                                      : path_of(directory, name);
    }
    return error;
}

void PathTrackingFileSystem::close_directory(FileHandle directory) {
    directories_.erase(directory);
    ForwardingFileSystem::close_directory(directory);
}

}  // namespace quendril::testing
