#pragma once
// Numbered files: every file the program reads or writes is a channel 1..255 opened in one of
// four modes, read and written in lines (or read as records) through one buffer per channel.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/drives.hpp"
#include "platform/file_system.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

enum class ChannelMode { Input, Output, Append, Record };

// Where an Append's first write-out puts its lines, and what the file holds from there to its
// end at that moment.
struct AppendStart {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::string tail;
};

struct OpenOptions {
    // Output only: the new content goes to a temporary file beside the target and replaces it
    // at a successful close; until then the target stays as it was.
    bool replace_on_close = false;
    // Append only: raise 75 when a 0x1A byte lies earlier than the last 128 bytes of the file
    // (appended lines would sit after the end of the data, where no reader sees them).
    bool refuse_hidden_data = false;
    // Append only: the first write-out is made in steps by the caller (prepare_append, then
    // append_prepared), who does between them what must come before any byte of the file
    // changes; no write-out is made before (one that comes due fails as a write with EINVAL).
    bool prepared_first_write = false;
    // Input only: others may be appending to the file while it is read. A line that the file's
    // end cuts short is handed out only once no writer can be in the middle of it (no other
    // process holds the file open for writing; readers do not count); while a writer keeps it
    // open, the reading ends before that line.
    bool others_write = false;
};

// Bytes moved per system call on a line channel.
inline constexpr std::size_t channel_buffer_size = 1024 * 1024;

// One open channel: its number and the object of its use (a reader, an appender, a
// replacement...), as the channel sources know it.
struct FileChannel;

// The highest channel number.
inline constexpr int highest_channel = 255;

// The open channels, by number.
class ChannelRegistry {
  public:
    // The line channels it opens move buffer_size bytes per system call.
    ChannelRegistry(FileSystem& fs, DriveTable drives,
                    std::size_t buffer_size = channel_buffer_size);
    // Releases whatever is still open without writing it; temporary files are removed.
    ~ChannelRegistry();
    ChannelRegistry(const ChannelRegistry&) = delete;
    ChannelRegistry& operator=(const ChannelRegistry&) = delete;

    FileSystem& file_system() const { return fs_; }
    const DriveTable& drives() const { return drives_; }
    std::size_t buffer_size() const { return buffer_size_; }

    // From now on every file in the directory at path (a host path without links) is looked up
    // in `directory`, as it was when it was opened: a directory put in its place, or a link,
    // leads nowhere else.
    void hold_directory(const std::string& path, Directory directory);
    // The directory held for path, or null.
    const Directory* held_directory(const std::string& path) const;

    // The channel on number, or null when it names none.
    FileChannel* find(int number) const;
    FileChannel& add(std::unique_ptr<FileChannel> channel);
    void remove(int number);
    // Numbers of the open channels, ascending.
    std::vector<int> open_numbers() const;

    // With `keep` set, the old file a replacement carried over from is not closed once the new
    // one is in its place but kept for take_replaced_files: its last close can take the host a
    // while (the file's cached pages go with it), and the caller may make it elsewhere.
    void keep_replaced_files(bool keep) { keep_replaced_ = keep; }
    bool keeps_replaced_files() const { return keep_replaced_; }
    void keep_replaced(File file) { replaced_.push_back(std::move(file)); }
    // The old files kept since the last call, still open.
    std::vector<File> take_replaced_files() { return std::exchange(replaced_, {}); }

  private:
    FileSystem& fs_;
    DriveTable drives_;
    std::size_t buffer_size_;
    std::string held_path_;
    Directory held_;
    std::array<std::unique_ptr<FileChannel>, highest_channel + 1> channels_;
    bool keep_replaced_ = false;
    std::vector<File> replaced_;
};

// Opens name on channel number. Raises 52 (empty name, number outside 1..255), 64/68 (name),
// 55 (number in use; Output/Append of a file open on another channel), 5 (record length 0 or
// below other than -1), 75 for a symbolic link that neither root nor the owner of the file it
// leads to owns, then 76, 53, 67, 70, 75, 68 by the host's reason; a file created on the way
// stays. An Append starts at the first 0x1A among the file's last 128 bytes, else at its end;
// when the reader would not see the old data's last line as ended there, the first line
// written ends it first: CR LF, in place of the line feeds that line ends in, or LF after a CR
// that ended it alone; line feeds it does not cover are cut at the close. With
// refuse_hidden_data, 75 for data hidden behind an early 0x1A, and for a start earlier than
// the last 128 bytes.
void open_channel(ChannelRegistry& registry, const Text& name, int number, ChannelMode mode,
                  int record_length = -1, OpenOptions options = {});

// Fills area with the next record (zeros past the end of the file). Raises 52, 54 (not Record),
// 59 (area longer than the record length), 63 (position beyond 32 bits), 57.
void read_record(ChannelRegistry& registry, int number, std::span<char> area);

// -1 when no byte is left to read, else 0; with others_write, -1 too before a last line that a
// writer may be in the middle of (after waiting a bounded time for the writers to let go of the
// file). Raises 52, 54 (Output, Append), 57.
int at_end_of_file(ChannelRegistry& registry, int number);

// The next line into line, reusing its storage. Raises 52, 62 (nothing left; Output, Append), 54
// (Record), 5 (32767 bytes or more; the channel is then left where the line began), 57.
void read_line_into(ChannelRegistry& registry, int number, std::string& line);

// Writes text and CR LF: the text unchanged but for line feeds at its end, which are left out
// (the reader would take the CR after them into the line). The first line of an Append goes
// after what ends the old data's last line, if it needs that (see open_channel). Raises 52, 54
// (Input, Record); a failed write-out releases the channel and raises 61 (disk full) or the
// host's reason.
void write_line(ChannelRegistry& registry, int number, std::string_view text);

// Writes text as a line slot gives it back: filled out with blanks to 95 characters, or whole
// when it is longer (as write_line writes it), then CR LF. Raises as write_line.
void write_slot_line(ChannelRegistry& registry, int number, std::string_view text);

// Writes bytes that are whole lines, each as write_slot_line writes it, after what was written
// before, straight from bytes in one write-out. Output only. Raises as write_line, and 54 for an
// Append.
void write_whole_lines(ChannelRegistry& registry, int number, std::string_view bytes);

// Input: up to size bytes of the file from offset, in one read, into data; the channel does not
// move. Gives the count (0 at the end). Raises 52, 54 (other modes), and the host's reason.
std::size_t read_input_at(const ChannelRegistry& registry, int number, std::int64_t offset,
                          char* data, std::size_t size);

// The file's length in bytes (waiting bytes written first), at most 2^31-1. Raises 52, and as
// write_line for the write-out.
std::int32_t file_length(ChannelRegistry& registry, int number);

// Deletes every ordinary, non-hidden file that name matches (* and ? in the last component).
// Raises 64/68 (name), 76 (no such directory), 53 (no match), 55 (open on a channel), 75
// (read-only), stopping at the first failure.
void delete_files(ChannelRegistry& registry, const Text& name);

// Raises exactly what delete_files would raise for name, deleting nothing.
void check_deletable(ChannelRegistry& registry, const Text& name);

// Writes out and closes each listed channel (an empty list: all), passing over numbers that
// are not open. Every listed channel is released even when its close fails; the first failure
// is raised after all of them are closed. A channel that wrote is synced before its close
// counts as done; a replace_on_close channel replaces its target here.
void close_channels(ChannelRegistry& registry, std::initializer_list<int> numbers = {});

// Whether number names an open channel.
bool channel_open(const ChannelRegistry& registry, int number);

// Input: the file offset of the next byte not yet handed out. Raises 52, 54 (other modes).
std::int64_t input_offset(const ChannelRegistry& registry, int number);

// Appends the raw bytes of file name from offset `from` to `to` (-1: to its end) to the Output
// or Append channel to_channel, through its buffer. Raises 52, 54, the open errors of an Input
// open of name, 57, and as write_line.
void copy_file_range(ChannelRegistry& registry, int to_channel, const Text& name, std::int64_t from,
                     std::int64_t to = -1);

// Appends bytes as they are, with no line end, to the Output or Append channel number. Raises
// as write_line.
void write_bytes(ChannelRegistry& registry, int number, std::string_view bytes);

// What an Append that starts at offset of the file name writes before its first line, so
// that the bytes before offset end with a whole line end: "", "\n" or "\r\n" (see
// open_channel). Raises the open errors of an Input open of name, and 57.
std::string append_lead_at(ChannelRegistry& registry, const Text& name, std::int64_t offset);

// The host's status of the file open on a channel. Raises 52, and the host's reason (57).
FileStatus channel_status(const ChannelRegistry& registry, int number);

// Whether a Record channel's open made its file (it was missing); false for other modes.
// Raises 52.
bool channel_made_file(const ChannelRegistry& registry, int number);

// Input: the next byte handed out is the one at offset; the line rules start afresh there.
// Raises 52, 54 (other modes).
void skip_input_to(ChannelRegistry& registry, int number, std::int64_t offset);

// Append: where the lines written since the open stand in the file, waiting bytes included:
// from the first byte of the first line (after whatever the open put before it to end the old
// data's last line) to the end. Both are -1 when no line was written. Raises 52, 54.
struct AppendedLines {
    std::int64_t first_line = -1;
    std::int64_t end = -1;
};
AppendedLines appended_lines(const ChannelRegistry& registry, int number);

// Append: where the bytes written so far end in the file, the waiting ones left out; -1 when
// others' lines came among them. Raises 52, 54.
std::int64_t written_bytes_end(const ChannelRegistry& registry, int number);

// The first write-out of an Append opened with prepared_first_write, in its steps:
//   if (first_write_out_due(...)) { at = prepare_append(...); ...; append_prepared(..., 0); }
// Whether it is still to be made and writing text (as write_line writes it) would make it, or
// with `closing` whether the close would. Raises 52, 54.
bool first_write_out_due(const ChannelRegistry& registry, int number, std::string_view text,
                         bool closing = false);
// Its first step: others kept out of the file as for every write-out, and where the lines go
// looked at; gives where they go then and the bytes from there to the file's end that they
// overwrite or cut. Nothing of the file changes. Raises as write_line (the channel is gone).
AppendStart prepare_append(ChannelRegistry& registry, int number);
// Its second step, after prepare_append: with `failed` 0 the waiting lines go in where it
// looked and others are let in again; a host error in `failed` fails the write-out as a failed
// write would, nothing written. Raises as write_line (the channel is gone).
void append_prepared(ChannelRegistry& registry, int number, int failed);
// Append: writes the waiting lines out now, as a close would; a failed write-out frees the
// channel. Raises 52, 54, and the write-out's error.
void write_out_waiting(ChannelRegistry& registry, int number);

// As many of the first `count` bytes of a channel's file as one read gives, without moving the
// channel: fewer when the file is shorter or the read fails. Raises 52.
std::string channel_head(const ChannelRegistry& registry, int number, std::size_t count);

// The status of the file name names now, links followed into it; false when there is none.
// Raises 64/68 (name), and the host's reason when the name cannot be looked at.
bool name_status(ChannelRegistry& registry, const Text& name, FileStatus& status);

// The first `count` bytes of file name (fewer when it is shorter). Raises as an Input open of
// name, and 57.
std::string read_head(ChannelRegistry& registry, const Text& name, std::size_t count);

// The file name names, open for reading as an Input channel opens it. Raises as that open.
File open_for_reading(ChannelRegistry& registry, const Text& name);

// Raises what a run's Append open of the existing file name, and the replacement of that file
// (a new file beside it, renamed over it), would raise for the file as it is now; makes,
// writes and locks nothing. 53 when there is no such file; 75 for a read-only file or a link
// the rule refuses; the host's reason when it cannot be opened for reading and writing or its
// directory takes no new entry; with refuse_hidden, 75 where such an Append refuses the data.
// Without appended, the file is only read and replaced, as CALLERS.LST is: it must be
// readable, not read-only, and its writers kept (refuse_lost_writers).
void check_replaceable(ChannelRegistry& registry, const Text& name, bool refuse_hidden,
                       bool appended = true);

// An Input channel's file kept open after its channel closed, and the offset from which what
// it holds goes into the file's replacement (carry_into).
struct HeldFile {
    File file;
    std::int64_t from = 0;

    bool holds() const { return file.is_open(); }
};

// Where what a held file carries over starts.
enum class CarryFrom {
    // Every byte the channel did not hand out: the lines after a stop, an end-of-data mark and
    // what follows it, and whatever arrives later.
    Unread,
    // Only what arrives after the reading ended: from the end the file had when the reading
    // met it (the length it has now, when a 0x1A ended the data before that end).
    Arrivals,
};

// Closes Input channel number and frees its number, but keeps its file open for carry_into.
// Raises 52, 54 (not Input), and the host's reason when Arrivals must measure the file.
HeldFile close_holding(ChannelRegistry& registry, int number, CarryFrom from);

// Output channel number, opened with replace_on_close, carries over at its close what held's
// file holds from held.from() on, after everything written to it: before the rename, looking
// once more just before it, and then after it (always), appended to the file now in place. A
// writer that keeps the old file open for the whole bounded wait makes the close fail with
// Operation::Lease and the holders in words. The channel takes the file over (a discard closes
// it). Raises 52, 54 (not such a channel).
void carry_into(ChannelRegistry& registry, int number, HeldFile held);

// Removes the regular files in directory whose names create_temporary makes from prefix and
// that the process's user, or `also_owner`, owns; what cannot be removed stays. Never throws.
void remove_temporaries(const Directory& directory, const std::string& prefix,
                        unsigned also_owner) noexcept;

// Removes what replacements of name left behind when a run ended before its rename: the
// temporary files beside the file that name leads to, owned by the process's user (and, for
// the superuser, by that file's owner, to whom a replacement hands its file). Raises 64/68.
void remove_replacement_leftovers(ChannelRegistry& registry, const Text& name);

// What an Append can change in a file: whether it existed, its length, and its bytes from the
// point where an Append would start; and which file it is.
struct FileSnapshot {
    std::string path;
    bool existed = false;
    std::int64_t length = 0;
    std::int64_t start = 0;
    std::string tail;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The snapshot of name as it is now. Raises 64/68 (name), and 57/75/70 when it cannot be read.
FileSnapshot take_snapshot(ChannelRegistry& registry, const Text& name);

// Puts the file back byte for byte as the snapshot saw it (cut to the old length, the old
// bytes rewritten, synced; removed when it did not exist). Raises 75 when the name now leads
// to another file or through a link open_channel would refuse, touching nothing; the host's
// reason (57, 75...).
void restore_snapshot(ChannelRegistry& registry, const FileSnapshot& snapshot);

// Releases a channel without writing its waiting bytes; a replace_on_close temporary file is
// removed. Does nothing when number is not open; never throws.
void discard_channel(ChannelRegistry& registry, int number) noexcept;

}  // namespace quendril
