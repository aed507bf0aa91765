/*
 * Turns a name or wildcard into the regular files it matches in one directory, then removes them
 * or only checks that they could be removed. Both entry points take the same path: find_matches
 * lists the directory and raises 53 when nothing is left, then check_match vets each entry just
 * before its turn. They differ only in the last step, unlink against a look at whether the
 * directory is writable, so a name gets the same error from either. The directory opened for the
 * listing stays open in DeleteMatches and serves that last step too.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

struct DeleteMatches {
    std::string directory;
    Directory open;  // the directory, as it was when it was listed
    std::vector<std::string> names;
};

bool is_hidden(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

DeleteMatches find_matches(ChannelRegistry& registry, const Text& name) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Delete);
    DeleteMatches matches;
    matches.directory = resolved.directory;
    if (!resolved.has_last) {
        raise_error(err::file_not_found, 0, resolved.directory, Operation::Look, "no file name");
    }
    std::vector<std::string> entries;
    int error = open_directory_in(registry, resolved.directory, matches.open);
    if (error == 0) error = matches.open.list(entries);
    if (error != 0) {
        raise_error(program_error(error, FileAction::Delete, error == ENOENT), error,
                    resolved.directory, Operation::Look);
    }
    const bool pattern = resolved.last.find_first_of("*?") != std::string::npos;
    for (const std::string& entry : entries) {
        if (is_hidden(entry)) continue;
        // Without a wildcard the entry must equal the resolved name exactly, so any case folding
        // has to happen in resolve_on_drive.
        if (pattern ? !matches_pattern(resolved.last, entry) : entry != resolved.last) continue;
        FileStatus status;
        Location at;
        const std::string path = join_path(resolved.directory, entry);
        // Links are followed, so a link counts by what it leads to. An entry that cannot be looked
        // up is skipped like a directory, not reported.
        if (locate_in(registry, path, true, at) != 0 || at.directory.status(at.name, status) != 0 ||
            status.kind != FileKind::Regular) {
            continue;
        }
        matches.names.push_back(entry);
    }
    if (matches.names.empty()) raise_error(err::file_not_found);
    return matches;
}

// The open check comes first: a read-only file that is also open on a channel raises 55, not 75.
void check_match(ChannelRegistry& registry, const std::string& path) {
    if (open_on_channel(registry, path)) raise_error(err::file_already_open);
    FileStatus status;
    Location at;
    if (locate_in(registry, path, true, at) != 0 || at.directory.status(at.name, status) != 0) {
        raise_error(err::file_not_found);
    }
    // POSIX unlink asks for write permission on the directory, not the file, so without this test
    // a 0444 file would be deleted.
    if ((status.mode & any_write_bit) == 0) raise_error(err::path_file_access_error);
}

}  // namespace

void delete_files(ChannelRegistry& registry, const Text& name) {
    const DeleteMatches matches = find_matches(registry, name);
    // Each file is vetted and removed before the next is looked at, so a failure leaves the
    // earlier matches deleted.
    for (const std::string& entry : matches.names) {
        const std::string path = join_path(matches.directory, entry);
        check_match(registry, path);
        const int error = matches.open.unlink(entry);
        if (error != 0) {
            raise_error(program_error(error, FileAction::Delete), error, path, Operation::Remove);
        }
    }
}

void check_deletable(ChannelRegistry& registry, const Text& name) {
    const DeleteMatches matches = find_matches(registry, name);
    for (const std::string& entry : matches.names) {
        const std::string path = join_path(matches.directory, entry);
        check_match(registry, path);
        const int error = matches.open.writable();
        if (error != 0) {
            raise_error(program_error(error, FileAction::Delete), error, path, Operation::Look);
        }
    }
}

}  // namespace quendril
