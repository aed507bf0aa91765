// What the board asks of a file by its name alone, without a channel: whether it is there and
// which file it is, its first bytes, and whether a run could append to it and replace it.

#include <cerrno>
#include <string>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "files/file_rights.hpp"

namespace quendril {

using namespace detail;

bool name_status(ChannelRegistry& registry, const Text& name, FileStatus& status) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    Location at;
    int error = locate_in(registry, resolved.path, true, at);
    if (error == 0) error = at.directory.status(at.name, status);
    if (error == ENOENT || error == ENOTDIR) return false;
    if (error != 0) raise_host(error, FileAction::Transfer, resolved.path, Operation::Look);
    return true;
}

std::string read_head(ChannelRegistry& registry, const Text& name, std::size_t count) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const File file = open_host_file(registry, resolved, ChannelMode::Input);
    std::string head(count, '\0');
    std::size_t done = 0;
    if (const int error = file.read_fully(0, head.data(), count, done); error != 0) {
        raise_host(error, FileAction::Transfer, resolved.path, Operation::Read);
    }
    head.resize(done);
    return head;
}

File open_for_reading(ChannelRegistry& registry, const Text& name) {
    return open_host_file(registry, resolve_on_drive(registry, name, NameUse::Open),
                          ChannelMode::Input);
}

void check_replaceable(ChannelRegistry& registry, const Text& name, bool refuse_hidden,
                       bool appended) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    if (appended) {
        const File file = open_host_file(registry, resolved, ChannelMode::Append, false);
        static_cast<void>(place_append(file, resolved.path, refuse_hidden));
    } else {
        // Read, and replaced: a log of a node's own account needs no more of the run's user.
        const File file = open_host_file(registry, resolved, ChannelMode::Input, false);
        FileStatus status;
        if (const int error = file.status(status); error != 0) {
            raise_host(error, FileAction::OpenAppend, resolved.path, Operation::Look);
        }
        check_existing(status, true, resolved.path);
    }
    // The replacement is made beside the file the links lead to.
    const Location at = follow_links(registry, resolved.path);
    if (!at.directory.is_open()) {
        raise_error(err::path_not_found, ENOENT, resolved.path, Operation::Open);
    }
    // What the replacement's open refuses, it refuses here too.
    FileStatus status;
    if (at.directory.status(at.name, status) == 0) {
        refuse_shared_file(status, at.path);
        refuse_lost_writers(status, at.path);
    }
    if (const int error = at.directory.writable(); error != 0) {
        raise_host(error, FileAction::OpenOutput, at.path, Operation::Look);
    }
}

}  // namespace quendril
