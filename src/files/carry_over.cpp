// What others append to a log while it is being replaced: the old file stays open, and what
// arrives in it goes into the new one. Also what a replacement leaves when a run ends early.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channel_table.hpp"
#include "files/channels.hpp"
#include "files/replacement.hpp"
#include "platform/environment.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

HeldFile close_holding(ChannelRegistry& registry, int number, CarryFrom from) {
    FileChannel& channel = need_channel(registry, number);
    ChannelReader* reader = channel.as<ChannelReader>();
    if (reader == nullptr) raise_error(err::bad_file_mode);
    HeldFile held = reader->hold(from);
    registry.remove(number);
    return held;
}

void carry_into(ChannelRegistry& registry, int number, HeldFile held) {
    ChannelReplacement* replacement = need_channel(registry, number).as<ChannelReplacement>();
    if (replacement == nullptr || replacement->carrying()) raise_error(err::bad_file_mode);
    replacement->carry_from(std::move(held));
}

namespace detail {

namespace {

// How much one write to the end holds at most, ending at a line end where it can: a file
// system that hands a write on in pieces (FUSE, at least 4 KiB at a time) may put others'
// appends between the pieces, and a line cut there would be two broken lines.
constexpr std::size_t whole_append = 4096;

// The length of the next write to the end of what is left: whole lines of at most
// whole_append bytes, or one longer line whole.
std::size_t next_piece(const char* data, std::size_t left) {
    if (left <= whole_append) return left;
    for (std::size_t at = whole_append; at > 0; --at) {
        if (data[at - 1] == '\n') return at;
    }
    const void* line_end = std::memchr(data + whole_append, '\n', left - whole_append);
    return line_end == nullptr
               ? left
               : static_cast<std::size_t>(static_cast<const char*>(line_end) - data) + 1;
}

// FUSE hands a write to the end on in two pieces where this host holds no copy of the page
// that the file's end is in (the first piece ends with that page), and a node's append can come
// between them: the end is measured afresh and the byte before it read, so that the page is
// held and the write goes on whole. Elsewhere a look and a read of one byte.
void hold_the_last_page(const File& file) {
    std::int64_t end = 0;
    if (file.length(end) != 0 || end == 0) return;
    char byte = 0;
    std::size_t got = 0;
    static_cast<void>(file.read_at(end - 1, &byte, 1, got));
}

}  // namespace

int append_to_end(const File& file, File& appending, const char* data, std::size_t count,
                  bool leased) {
    // Another open of a leased file would wait on the run's own lease.
    if (!leased && !appending.is_open()) {
        static_cast<void>(file.open_again(FileAccess::Write, true, appending));
    }
    const File& to = !leased && appending.is_open() ? appending : file;
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = next_piece(data + done, count - done);
        if (!leased) hold_the_last_page(file);
        for (std::size_t written = 0; written < piece;) {
            std::size_t part = 0;
            const int error = to.append_at_end(data + done + written, piece - written, part);
            if (error != 0) return error;
            if (part == 0) return ENOSPC;
            written += part;
        }
        done += piece;
    }
    return 0;
}

}  // namespace detail

void remove_temporaries(const Directory& directory, const std::string& prefix,
                        unsigned also_owner) noexcept {
    try {
        std::vector<std::string> names;
        if (directory.list(names) != 0) return;
        const unsigned user = effective_user();
        for (const std::string& name : names) {
            if (!temporary_name_of(name, prefix)) continue;
            FileStatus status;
            if (directory.status(name, status) != 0 || status.kind != FileKind::Regular) continue;
            if (status.owner != user && status.owner != also_owner) continue;
            static_cast<void>(directory.unlink(name));
        }
    } catch (...) {
        // Out of memory while listing: the leftovers wait for the next run.
    }
}

void remove_replacement_leftovers(ChannelRegistry& registry, const Text& name) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    Location at;
    try {
        at = follow_links(registry, resolved.path);
    } catch (const RunError& error) {
        // A link the program does not follow never had a replacement beside its target.
        if (error.number() == err::path_file_access_error) return;
        throw;
    }
    if (!at.directory.is_open()) return;
    unsigned also_owner = effective_user();
    FileStatus status;
    // A replacement gives its file to the log's owner where it may (root, or a run that kept
    // that right), before the rename.
    if ((also_owner == 0 || may_hand_files_over()) && at.entry_status(status) == 0) {
        also_owner = status.owner;
    }
    remove_temporaries(at.directory, Replacement::prefix_of(at.name), also_owner);
}

}  // namespace quendril
