/*
 * Opens numbered channels on host files and works out where appended lines must start.
 * open_channel judges its arguments, then gets a handle either from open_host_file, which opens or
 * creates the named file itself, or from open_replacement, which makes a temporary beside it. Both
 * pass the name through follow_links first and then look at and open the file relative to the
 * directory handle it returns. For Append, place_append replays the end of the file through the
 * small state machine in advance. The channel joins the registry as the very last step, so a
 * refused open leaves its number free.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channel_internal.hpp"
#include "files/channels.hpp"
#include "files/file_rights.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

using namespace detail;

namespace {

// Names the attempt for raise_host and program_error, which get it along with the host's error
// number, so one number can end as different program errors. EINVAL, for one, gives 53 for Input
// and 67 for Output in the tests. Record leaves the switch by its break and takes the last return.
FileAction open_action(ChannelMode mode) {
    switch (mode) {
        case ChannelMode::Input:
            return FileAction::OpenInput;
        case ChannelMode::Output:
            return FileAction::OpenOutput;
        case ChannelMode::Append:
            return FileAction::OpenAppend;
        case ChannelMode::Record:
            break;
    }
    return FileAction::OpenRecord;
}

// Append needs ReadWrite because place_append reads the file's tail through the handle the channel
// keeps. Record asks only for Read, so open_host_file treats it as not writing: a file without
// write bits can be opened, and the shared-file refusal is skipped.
FileAccess open_access(ChannelMode mode) {
    switch (mode) {
        case ChannelMode::Input:
        case ChannelMode::Record:
            return FileAccess::Read;
        case ChannelMode::Output:
            return FileAccess::Write;
        case ChannelMode::Append:
            break;
    }
    return FileAccess::ReadWrite;
}

// Where the line reader stands after some bytes of a file.
enum class ReaderAt {
    LineStart,      // nothing read of a line yet
    AfterLoneCr,    // a CR ended the line; an LF next would go with it
    InLine,         // inside a line, which a CR would end
    AfterLineFeed,  // inside a line after an LF (NULs aside): a CR would be part of the line
};

// The defaults are the state at offset 0, from which a file of nothing but CR, LF and NUL is
// replayed.
struct ReaderState {
    ReaderAt at = ReaderAt::LineStart;
    // Keeps a stale offset once the state moves on, so it may be read only while at is
    // AfterLineFeed.
    std::int64_t line_feeds_from = 0;  // AfterLineFeed: the first of the line feeds
};

constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;

// The bytes whose effect on the reader depends on what came before them.
constexpr bool reader_special(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// The reader's state after the byte at offset. A NUL is dropped from a line but starts one.
void advance(ReaderState& state, unsigned char byte, std::int64_t offset) {
    // A run of line feeds keeps the offset of its first one, and a NUL inside the run does not
    // break it: in A LF NUL LF the state stays AfterLineFeed with line_feeds_from 1. A CR joins
    // the line here, so A LF CR ends InLine and not AfterLoneCr.
    if (state.at == ReaderAt::AfterLineFeed) {
        if (byte != line_feed && byte != 0x00) state.at = ReaderAt::InLine;
        return;
    }
    // Must come before the plain line feed case, because an LF right after a CR belongs to that
    // line end. A CR LF LF goes through InLine, AfterLoneCr and LineStart to AfterLineFeed with
    // line_feeds_from 3.
    if (state.at == ReaderAt::AfterLoneCr && byte == line_feed) {
        state.at = ReaderAt::LineStart;
    } else if (byte == line_feed) {
        state.at = ReaderAt::AfterLineFeed;
        state.line_feeds_from = offset;
    } else if (byte == carriage_return) {
        state.at = ReaderAt::AfterLoneCr;
    } else {
        state.at = ReaderAt::InLine;
    }
}

// How the reader stands at end, worked out from the last byte before it that is neither CR,
// LF nor NUL (past which it is inside a line, whatever came before), or from the file's start.
// window holds the bytes from window_from to end; anything earlier is read only when needed.
ReaderState reader_state_at(const File& file, const std::string& path, const char* window,
                            std::int64_t window_from, std::int64_t end) {
    // Offset of that last ordinary byte. While it is -1 the search goes on; if it is still -1
    // after both searches, the replay begins at offset 0.
    std::int64_t anchor = -1;
    for (std::int64_t at = end; at > window_from && anchor < 0; --at) {
        if (!reader_special(window[at - 1 - window_from])) anchor = at - 1;
    }
    char piece[4096];
    // Fills piece with exactly size bytes or raises. Each call overwrites what the one before it
    // read, which is why the replay below reads the same stretch a second time.
    const auto read_piece = [&](std::int64_t at, std::size_t size) {
        std::size_t got = 0;
        if (const int error = file.read_fully(at, piece, size, got); error != 0) {
            raise_host(error, FileAction::Transfer, path, Operation::Read);
        }
        // Shorter than its length said: cut by another program meanwhile.
        if (got != size) raise_host(EIO, FileAction::Transfer, path, Operation::Read);
    };
    // Steps back from the window by up to 4096 bytes at a time, for as long as nothing but CR, LF
    // and NUL turns up. One ordinary byte in the window is enough to skip this loop altogether.
    for (std::int64_t to = window_from; anchor < 0 && to > 0;) {
        const std::int64_t at = std::max<std::int64_t>(to - std::int64_t{sizeof piece}, 0);
        read_piece(at, static_cast<std::size_t>(to - at));
        for (std::int64_t i = to - at; i > 0 && anchor < 0; --i) {
            if (!reader_special(piece[i - 1])) anchor = at + i - 1;
        }
        to = at;
    }
    ReaderState state;
    if (anchor >= 0) state.at = ReaderAt::InLine;
    // Replays the bytes after the anchor in file order. For A CR LF with end 3 the anchor is 0,
    // the state starts InLine, and offsets 1 and 2 bring it to LineStart by way of AfterLoneCr.
    for (std::int64_t at = anchor + 1; at < end;) {
        const char* bytes = nullptr;
        std::int64_t size = 0;
        if (at >= window_from) {
            bytes = window + (at - window_from);
            size = end - at;
        } else {
            // Stops at window_from, so a piece never overlaps the window and the next round takes
            // the rest from memory.
            size = std::min<std::int64_t>(window_from - at, std::int64_t{sizeof piece});
            read_piece(at, static_cast<std::size_t>(size));
            bytes = piece;
        }
        for (std::int64_t i = 0; i < size; ++i) {
            advance(state, static_cast<unsigned char>(bytes[i]), at + i);
        }
        at += size;
    }
    return state;
}

// Output with replace_on_close: the same refusals as an ordinary open for writing, then a
// temporary file beside the real target; nothing appears under the target's name.
void open_replacement(const ChannelRegistry& registry, const ResolvedName& name,
                      FileChannel& channel) {
    if (name.drive_missing) raise_error(err::path_not_found);
    // From here on the file at the end of the links is meant, so the temporary lands in that
    // file's directory and the links themselves are left alone.
    Location at = follow_links(registry, name.path);
    if (!at.directory.is_open()) {
        raise_error(err::path_not_found, ENOENT, name.path, Operation::Open);
    }
    FileStatus status;
    int error = at.directory.status(at.name, status);
    const bool exists = error == 0;
    if (exists) {
        // Every check of the old file comes before the temporary is made, so a refusal leaves no
        // stray file in the directory.
        check_existing(status, true, at.path);
        refuse_shared_file(status, at.path);
        refuse_lost_writers(status, at.path);
        // Opening the old file for writing asks the host whether an ordinary Output open would be
        // allowed. Nothing is written through this handle and it is not kept; the channel gets the
        // temporary's.
        File probe;
        error = at.directory.open(at.name, FileAccess::Write, OpenHow::Existing, 0, probe);
        // Another user's log that the run may not write, but replaces with its writers kept.
        if (error == EACCES) error = at.directory.writable();
        if (error != 0) raise_host(error, FileAction::OpenOutput, at.path, Operation::Open);
        // The identity of the old file, not of the temporary, so that open_on_channel finds this
        // channel when the same file is asked for by another name.
        channel.device = status.device;
        channel.inode = status.inode;
    } else if (error != ENOENT) {
        raise_host(error, FileAction::OpenOutput, at.path, Operation::Look);
    }
    // Starts private; the close gives it the old file's bits. A new file gets ordinary ones.
    std::string temporary;
    error = at.directory.create_temporary("." + at.name + ".", exists ? 0600 : 0666, temporary,
                                          channel.file);
    if (error != 0) raise_host(error, FileAction::OpenOutput, at.path, Operation::Open);
    channel.replacing = true;
    // Only the directory is moved out of at; its name and path are still read below.
    channel.directory = std::move(at.directory);
    channel.temporary_name = temporary;
    channel.target_name = at.name;
    channel.target_path = at.path;
    channel.changed_file = true;
}

}  // namespace

namespace detail {

// Looks path up through the registry's handle when its parent directory is held open, otherwise by
// the path alone. The result is a host error number, 0 for success, and nothing is raised here, so
// callers class a failure themselves.
int locate_in(const ChannelRegistry& registry, const std::string& path, bool follow,
              Location& location) {
    FileSystem& fs = registry.file_system();
    const std::string directory = parent_of(path);
    if (const Directory* held = registry.held_directory(directory)) {
        return fs.locate_from(*held, directory, base_of(path), follow, location);
    }
    return fs.locate(path, follow, location);
}

// A held directory is opened again through its own handle, so the caller gets a separate one and
// the registry keeps its own.
int open_directory_in(const ChannelRegistry& registry, const std::string& path,
                      Directory& directory) {
    if (const Directory* held = registry.held_directory(path)) {
        return held->open_directory(this_directory, directory);
    }
    return registry.file_system().open_directory(path, directory);
}

// Any failure to open counts as absent, a permission refusal included. In open_host_file the
// answer picks between path_not_found and file_not_found.
bool directory_exists(const ChannelRegistry& registry, const std::string& path) {
    Directory directory;
    return open_directory_in(registry, path, directory) == 0;
}

// Finds the place a name finally leads to and judges each link on the way. A missing path is not
// raised: the Location comes back with its directory closed, so callers must test is_open() before
// they use it.
Location follow_links(const ChannelRegistry& registry, const std::string& path) {
    Location location;
    const int error = locate_in(registry, path, true, location);
    if (error == ELOOP) raise_error(err::path_not_found, error, path, Operation::Look);
    // Where a link leads cannot be known, nor who owns that.
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
        raise_error(err::path_file_access_error, error, path, Operation::Look);
    }
    FileStatus status;
    // False for a missing target as well. With no file owner to compare with, only root's links
    // then pass.
    const bool known = error == 0 && location.directory.status(location.name, status) == 0;
    // The rule of protected_symlinks: a link of root's, or of the owner of the file it leads
    // to, cannot take the program anywhere its owner could not write anyway.
    for (const LinkHop& hop : location.links) {
        if (hop.link.owner != 0 && (!known || hop.link.owner != status.owner)) {
            raise_error(err::path_file_access_error, 0, hop.path, Operation::Look,
                        "a symbolic link that neither root nor the file's owner owns");
        }
    }
    // Closed only after the loop, so that links leading to a missing path are judged too.
    if (error != 0) location.directory = Directory();
    return location;
}

// The order of the checks decides the error. For writing only the mode bits count, so a file with
// mode 0444 is refused even to root, whom the host would let through. One write bit of any class
// is enough here; whether this user holds it is left to the open.
void check_existing(const FileStatus& status, bool for_writing, const std::string& path) {
    if (status.kind == FileKind::Directory) {
        raise_error(err::path_file_access_error, 0, path, Operation::Open,
                    "it is a directory, not a file");
    }
    if (status.kind != FileKind::Regular) {
        raise_error(err::device_unavailable, 0, path, Operation::Open, "it is not a regular file");
    }
    if (for_writing && (status.mode & any_write_bit) == 0) {
        raise_error(err::path_file_access_error, 0, path, Operation::Open,
                    "no write permission bit");
    }
}

// Compares the resolved name, the target of a replacing channel, and device with inode, which
// catches a file reached through a link or a second name. Inode 0 is taken as no known identity,
// and a file that does not exist can match by name only.
bool open_on_channel(const ChannelRegistry& registry, const std::string& path) {
    FileStatus status;
    Location at;
    const bool exists =
        locate_in(registry, path, true, at) == 0 && at.directory.status(at.name, status) == 0;
    for (int number : registry.open_numbers()) {
        const FileChannel& channel = *registry.find(number);
        if (channel.path == path || (channel.replacing && channel.target_path == path)) return true;
        if (exists && channel.inode != 0 && channel.device == status.device &&
            channel.inode == status.inode) {
            return true;
        }
    }
    return false;
}

// Raises for a missing drive at once. open_channel calls resolve_name itself instead, because
// there a bad number or record length is reported before the drive.
ResolvedName resolve_on_drive(const ChannelRegistry& registry, const Text& name, NameUse use) {
    ResolvedName resolved =
        resolve_name(registry.file_system(), registry.drives(), name.view(), use);
    if (resolved.drive_missing) raise_error(err::path_not_found);
    return resolved;
}

// Looks at the file, opens it, then looks again through both the handle and the name, since
// another program can act between any two steps. A missing file is created unless the mode is
// Input or create_missing is false. made_it may be null, and it is written only when a creation
// was tried, so the caller must give it a value beforehand.
File open_host_file(const ChannelRegistry& registry, const ResolvedName& name, ChannelMode mode,
                    bool create_missing, bool* made_it) {
    const FileAction action = open_action(mode);
    const FileAccess access = open_access(mode);
    const bool for_writing = access != FileAccess::Read;
    if (name.drive_missing) raise_error(err::path_not_found);
    const Location at = follow_links(registry, name.path);
    // The path broke off on the way. If the directory that was named can still be opened, the file
    // is reported missing, otherwise the path.
    if (!at.directory.is_open()) {
        if (!directory_exists(registry, name.directory)) {
            raise_error(err::path_not_found, 0, name.directory, Operation::Open);
        }
        raise_error(err::file_not_found, ENOENT, name.path, Operation::Open);
    }

    FileStatus status;
    if (at.directory.status(at.name, status) == 0) check_existing(status, for_writing, name.path);
    File file;
    int error = at.directory.open(at.name, access, OpenHow::Existing, 0, file);
    if (error == ENOENT) {
        if (mode == ChannelMode::Input || !create_missing) {
            raise_error(err::file_not_found, error, name.path, Operation::Open);
        }
        {
            // Created through a handle that lives only for this block; the file is then opened
            // again with the access the mode asks for. EEXIST is no failure: another program made
            // the file in between, and the second open takes it with made_it false.
            File made;
            const int created =
                at.directory.open(at.name, FileAccess::Write, OpenHow::CreateNew, 0666, made);
            if (created != 0 && created != EEXIST) {
                raise_error(
                    program_error(created, action, !directory_exists(registry, name.directory)),
                    created, name.path, Operation::Open);
            }
            if (made_it != nullptr) *made_it = created == 0;
        }
        // The new file stays even when it cannot be opened again.
        if (at.directory.status(at.name, status) == 0) {
            check_existing(status, for_writing, name.path);
        }
        error = at.directory.open(at.name, access, OpenHow::Existing, 0, file);
    }
    // A link put in the place of the file since it was looked at.
    if (error == ELOOP) raise_error(err::path_file_access_error, error, name.path, Operation::Open);
    if (error != 0) raise_host(error, action, name.path, Operation::Open);

    // The name may have changed between the look and the open: another file put in its place
    // is refused as a link there would be.
    if ((error = file.status(status)) != 0) raise_host(error, action, name.path, Operation::Look);
    // Judges the file that was really opened, whatever the name showed before. Write bits are not
    // asked for again, as the host has already granted the access.
    check_existing(status, false, name.path);
    if (for_writing) refuse_shared_file(status, name.path);
    FileStatus at_target;
    if (at.directory.status(at.name, at_target) != 0 || !same_file(at_target, status)) {
        raise_error(err::path_file_access_error, 0, name.path, Operation::Open,
                    "another file put in its place while it was opened");
    }
    return file;
}

// Decides where the first appended byte goes and which lead must be written before it. For the 12
// bytes A 0x1A 0123456789 the mark at offset 1 ends the data, the state there is InLine, and the
// place is start 1 with CR LF as lead. start can lie before data_end but not after it.
AppendPlace place_append(const File& file, const std::string& path, bool refuse_hidden) {
    std::int64_t length = 0;
    if (const int error = file.length(length); error != 0) {
        raise_host(error, FileAction::Transfer, path, Operation::Look);
    }
    AppendPlace place;
    if (length == 0) return place;
    const std::int64_t from = std::max<std::int64_t>(length - append_window, 0);
    char window[append_window];
    std::size_t count = 0;
    if (const int error =
            file.read_fully(from, window, static_cast<std::size_t>(length - from), count);
        error != 0) {
        raise_host(error, FileAction::Transfer, path, Operation::Read);
    }
    // Counts from the bytes really read, as the file may have become shorter since its length was
    // taken.
    std::int64_t end = from + static_cast<std::int64_t>(count);
    // The first mark in the window wins, so a row of marks is wholly outside the data.
    if (const void* mark = std::memchr(window, end_of_data, count)) {
        end = from + (static_cast<const char*>(mark) - window);
    }
    if (refuse_hidden) {
        std::int64_t hidden = -1;
        // Searches the offsets below from, which the window does not cover. Without refuse_hidden
        // a mark there goes unnoticed, and the append starts after the bytes that follow it.
        if (const int error = file.find_byte(0, from, end_of_data, hidden); error != 0) {
            raise_host(error, FileAction::Transfer, path, Operation::Read);
        }
        if (hidden >= 0) {
            raise_error(err::path_file_access_error, 0, path, Operation::None,
                        "its data ends at a 0x1A byte before its last 128 bytes");
        }
    }
    place.start = end;
    place.data_end = end;
    const ReaderState state = reader_state_at(file, path, window, from, end);
    switch (state.at) {
        case ReaderAt::LineStart:
            break;
        case ReaderAt::AfterLoneCr:
            // The CR is in the file already; an LF completes the pair without adding an empty
            // line.
            place.lead = "\n";
            break;
        case ReaderAt::InLine:
            place.lead = "\r\n";
            break;
        case ReaderAt::AfterLineFeed:
            place.lead = "\r\n";
            // To the reader these line feeds are part of the line, so CR LF is written over them
            // from the first one on. data_end stays behind them, which tells open_channel that old
            // bytes may have to be cut.
            place.start = state.line_feeds_from;
            break;
    }
    // Moving start back can take it out of the window. An A and 129 line feeds make 130 bytes with
    // start 1, so 129 bytes would be at stake and the open is refused.
    if (refuse_hidden && length - place.start > append_window) {
        raise_error(err::path_file_access_error, 0, path, Operation::None,
                    "its last line would have to be ended before its last 128 bytes");
    }
    return place;
}

}  // namespace detail

// Gives the lead for an append that starts at offset, without opening a channel. It chooses as
// place_append does, but after line feeds the place is not moved back; the caller just gets CR LF.
// Offset 0 reads nothing and gives an empty lead.
std::string append_lead_at(ChannelRegistry& registry, const Text& name, std::int64_t offset) {
    const ResolvedName resolved = resolve_on_drive(registry, name, NameUse::Open);
    const File file = open_host_file(registry, resolved, ChannelMode::Input);
    const std::int64_t from = std::max<std::int64_t>(offset - append_window, 0);
    char window[append_window];
    std::size_t count = 0;
    if (const int error =
            file.read_fully(from, window, static_cast<std::size_t>(offset - from), count);
        error != 0) {
        raise_host(error, FileAction::Transfer, resolved.path, Operation::Read);
    }
    // An offset past the end of the file comes up short here and is raised as EIO.
    if (from + static_cast<std::int64_t>(count) != offset) {
        raise_host(EIO, FileAction::Transfer, resolved.path, Operation::Read);
    }
    switch (reader_state_at(file, resolved.path, window, from, offset).at) {
        case ReaderAt::LineStart:
            return "";
        case ReaderAt::AfterLoneCr:
            return "\n";
        case ReaderAt::InLine:
        case ReaderAt::AfterLineFeed:
            break;
    }
    return "\r\n";
}

// The order of the checks decides which error a bad call gets: empty name, malformed name, channel
// number, number in use, record length, file already open, and only then the drive and the host.
void open_channel(ChannelRegistry& registry, const Text& name, int number, ChannelMode mode,
                  int record_length, OpenOptions options) {
    FileSystem& fs = registry.file_system();
    if (name.empty()) raise_error(err::bad_file_name_or_number);
    const ResolvedName resolved = resolve_name(fs, registry.drives(), name.view(), NameUse::Open);
    if (number < 1 || number > highest_channel) raise_error(err::bad_file_name_or_number);
    if (registry.find(number) != nullptr) raise_error(err::file_already_open);
    // -1 stands for no length given. The range is checked in every mode, even where the length is
    // not used afterwards.
    if (record_length != -1 && (record_length <= 0 || record_length > max_record_length)) {
        raise_error(err::illegal_function_call);
    }
    if (writes_lines(mode) && open_on_channel(registry, resolved.path)) {
        raise_error(err::file_already_open);
    }

    // Owned here until the add at the end, so a raise in between drops the half-made channel.
    auto channel = std::make_unique<FileChannel>();
    channel->number = number;
    channel->mode = mode;
    channel->path = resolved.path;
    if (writes_lines(mode)) channel->before_first_write = std::move(options.before_first_write);
    channel->others_write = mode == ChannelMode::Input && options.others_write;
    if (mode == ChannelMode::Record) {
        channel->record_length = record_length == -1 ? 128 : record_length;
    } else {
        channel->buffer.resize(registry.buffer_size());
    }

    if (mode == ChannelMode::Output && options.replace_on_close) {
        open_replacement(registry, resolved, *channel);
    } else {
        channel->file = open_host_file(registry, resolved, mode, true, &channel->made);
        FileStatus status;
        if (channel->file.status(status) == 0) {
            channel->device = status.device;
            channel->inode = status.inode;
        }
        // The old content is not cut at the open; the flag leaves that for later.
        channel->truncate_pending = mode == ChannelMode::Output;
        if (mode == ChannelMode::Append) {
            const AppendPlace place =
                place_append(channel->file, channel->path, options.refuse_hidden_data);
            channel->file_offset = place.start;
            channel->writeback_from = place.start;  // the disk is asked only for what it writes
            channel->append_lead = place.lead;
            // Set only when line feeds are to be overwritten. Ten of them after an A fill offsets
            // 1 to 10, but CR LF, new, CR LF covers only 1 to 7, so the rest up to data_end has to
            // go. After an end mark alone start equals data_end, and the old bytes beyond stay.
            if (place.start < place.data_end) channel->cut_below = place.data_end;
            channel->refuse_hidden = options.refuse_hidden_data;
            if (const int error = channel->file.length(channel->expected_end); error != 0) {
                raise_host(error, FileAction::Transfer, channel->path, Operation::Look);
            }
        }
    }
    registry.add(std::move(channel));
}

}  // namespace quendril
