#pragma once
// What the channel sources share: the open channel itself and the helpers that more than one
// of them uses. Nothing outside src/files/channel*.cpp and snapshots.cpp includes this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/run_error.hpp"
#include "files/channels.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"
#include "platform/file_system.hpp"

namespace quendril {

// A channel's buffer: taken without clearing it, since every byte is written before it is read.
class ChannelBuffer {
  public:
    void resize(std::size_t size) {
        bytes_ = std::make_unique_for_overwrite<char[]>(size);
        size_ = size;
    }
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    char& operator[](std::size_t at) { return bytes_[at]; }
    char operator[](std::size_t at) const { return bytes_[at]; }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// One open channel.
struct FileChannel {
    int number = 0;
    ChannelMode mode = ChannelMode::Input;
    File file;
    bool has_data = true;
    bool truncate_pending = false;
    int record_length = 128;
    std::uint32_t record_index = 0;
    std::size_t fill = 0;      // Input: valid bytes in buffer
    std::size_t position = 0;  // Input: next byte to hand out; Output/Append: bytes waiting
    ChannelBuffer buffer;
    std::string path;  // host path of the file as resolved
    bool made = false;  // the open made the file: it was missing
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Input: file offset of buffer[0]; Output/Append: file offset where the waiting bytes go.
    std::int64_t file_offset = 0;
    bool changed_file = false;        // something was written or cut: the close makes it durable
    std::int64_t writeback_from = 0;  // Output/Append: start of the bytes not yet sent to disk
    // Append: what goes before the first line so that the old data ends with a whole line end
    // (nothing, LF, or CR LF); and, when the append starts at the line feeds that ended the old
    // last line, where the old data ended: what the appended bytes do not cover of those line
    // feeds is cut at the close, for it would read as a line of its own.
    std::string_view append_lead;
    // Append: the file offset of the first line written, once one is; -1 before.
    std::int64_t first_line_at = -1;
    std::int64_t cut_below = 0;

    // Output with replace_on_close: the temporary file written instead of target_path (the
    // file a symbolic link points to, so that the link survives), both entries of directory.
    bool replacing = false;
    Directory directory;
    std::string temporary_name;
    std::string target_name;
    std::string target_path;

    // Called before the first write-out changes the file (OpenOptions::before_first_write).
    std::function<int(const AppendStart&)> before_first_write;
    // Append: the file's length as the channel last left it, to see what others appended
    // meanwhile; whether the lead is still in the buffer (nothing written yet); whether others'
    // lines came among the channel's own, whose lines then go to the file's end as it is; and
    // whether the 0x1A rule of refuse_hidden_data holds for where the lines go.
    std::int64_t expected_end = 0;
    std::size_t lead_in_buffer = 0;
    bool wrote = false;
    bool at_end_only = false;
    bool refuse_hidden = false;
    // A replacement's carry-over: the old file, still open, and where its next byte to carry is.
    File carry;
    std::int64_t carry_from = 0;
    // Input with OpenOptions::others_write: a line the file's end cuts short is handed out only
    // once no writer can be in the middle of it.
    bool others_write = false;
    // With others_write: the buffer index past its last carriage return that another byte
    // follows (what lies beyond may be a line still being written), and the file end at which
    // the file was last seen with nobody writing it.
    std::size_t line_ends_below = 0;
    std::int64_t settled_end = -1;
    // A replacement's carry-over after its rename, where no lease keeps the others out of the
    // new file: a descriptor whose writes the file system puts at the end, whatever others
    // appended meanwhile.
    File appending;
    // What the host call that failed was doing, and more for the operator (who holds the file),
    // for the error the failure raises.
    Operation failed_operation = Operation::None;
    std::string failure_detail;
};

namespace detail {

inline constexpr unsigned char end_of_data = 0x1A;
// How much a written channel gathers before the disk is asked to start on it.
inline constexpr std::int64_t writeback_stride = 8 << 20;
inline constexpr std::int64_t append_window = 128;
inline constexpr int max_record_length = 32767;

inline bool writes_lines(ChannelMode mode) {
    return mode == ChannelMode::Output || mode == ChannelMode::Append;
}

// Raises the program's number for a host error met while doing action on the file at path,
// with the operation that failed and any more words for the operator.
[[noreturn]] void raise_host(int host_error, FileAction action, const std::string& path,
                             Operation operation = Operation::None, std::string detail = {});

// Notes on the channel what the failing host call was doing (the first failure's stays), and
// gives error back; 0 notes nothing.
int noted(FileChannel& channel, Operation operation, int error);

// Releases the channel and raises its noted failure of host_error (Operation::Write when none
// was noted), on the channel's file.
[[noreturn]] void release_and_raise(ChannelRegistry& registry, FileChannel& channel,
                                    int host_error);

// Who holds the file open for writing, in words for the operator: "held open for writing by
// pid 4242 (tail)", or that the processes holding it cannot be looked at.
std::string writers_in_words(const File& file);

// No waiting: one try.
inline constexpr std::chrono::milliseconds no_wait{0};

// The channel on number; raises 52 when it names none.
FileChannel& need_channel(const ChannelRegistry& registry, int number);

// Closes the handle and frees the number; a replacement that never happened leaves nothing.
void release(ChannelRegistry& registry, FileChannel& channel) noexcept;

// Writes the waiting bytes (after the pending cut of an Output channel); 0 or the host error.
int write_waiting(FileChannel& channel);

// An Append's write-out of its waiting bytes (channel_append.cpp); 0 or the host error.
int write_appended(FileChannel& channel);

// How long a look at a log waits for the others who hold it open to let go of it.
inline constexpr std::chrono::milliseconds holder_wait{10000};

// What a carry-over takes of the carry file, and where it goes.
enum class Carry {
    WholeLines,        // up to its last line feed, after the waiting bytes: others may be writing
    All,               // everything, after the waiting bytes: no writer holds the file
    AppendWholeLines,  // up to its last line feed, at the file's end (in place, others append)
    AppendAll,         // everything, at the file's end
};

// Writes count bytes of data at the file's end, whatever others appended meanwhile: where no
// lease of the channel's file is held, through a descriptor opened for appending (the file
// system finds the end itself, also where this host's view of it lags behind, as on FUSE),
// else through the channel's own. A short write goes on with the rest; 0 or the host error.
int append_to_end(FileChannel& channel, const char* data, std::size_t count, bool leased);

// Copies what the channel's carry file holds from carry_from on, up to the length it has now,
// into the channel's file, as `how` says; at the end through a descriptor whose every write the
// file system puts at the end (the channel's own, as the host allows, where none can be had).
// `copied` receives the count; 0 or the host error, noted on the channel.
int carry_arrivals(FileChannel& channel, Carry how, std::int64_t& copied);

// Where the entry path names is: looked up in the directory the registry holds when path lies
// in it, else from the root; a link at the end followed with follow. 0 or the host's errno.
int locate_in(const ChannelRegistry& registry, const std::string& path, bool follow,
              Location& location);

// The directory at path, the registry's own when it holds it.
int open_directory_in(const ChannelRegistry& registry, const std::string& path,
                      Directory& directory);

bool directory_exists(const ChannelRegistry& registry, const std::string& path);

// Where a chain of symbolic links ends (a file that need not exist yet), found once: the
// directory that holds it and its name there. Raises 75 when a link of the chain is owned
// neither by root nor by the owner of that file (by root alone when there is no such file): a
// link another user planted could point anywhere; 76 for a loop. The directory is not open
// when the chain leads into a directory that is not there.
Location follow_links(const ChannelRegistry& registry, const std::string& path);

// Raises what the host's kind and bits of an existing name refuse (75 directory or read-only
// for writing, 68 not a regular file).
void check_existing(const FileStatus& status, bool for_writing, const std::string& path);

// Whether a file is open on any channel, by name or as the same file under another name.
bool open_on_channel(const ChannelRegistry& registry, const std::string& path);

// The host name of name on a drive that exists; raises as resolve_name, and 76 for a missing
// drive.
ResolvedName resolve_on_drive(const ChannelRegistry& registry, const Text& name, NameUse use);

// Opens an existing or new file for mode as an ordinary channel does; without create_missing a
// missing file raises 53 in every mode, and nothing is made. *made_it, when given, says
// whether the open made the file.
File open_host_file(const ChannelRegistry& registry, const ResolvedName& name, ChannelMode mode,
                    bool create_missing = true, bool* made_it = nullptr);

// Where an Append starts, and what it writes before its first line.
struct AppendPlace {
    std::int64_t start = 0;
    std::string_view lead;      // "", "\n" or "\r\n"
    std::int64_t data_end = 0;  // the first 0x1A among the last 128 bytes, else the file's end
};

// The old data ends at data_end. When the reader would not see its last line as ended there,
// the lead ends it: CR LF after an unfinished line (in place of the line feeds it ends in, a CR
// right after an LF being part of a line), LF after a CR that ended it alone (a first line that
// starts with LF would lose that LF to it). With refuse_hidden, 75 when a 0x1A lies before the
// last 128 bytes (its data would stay unseen), or when the start lies before them (the
// recovery record keeps at most those bytes).
AppendPlace place_append(const File& file, const std::string& path, bool refuse_hidden);

}  // namespace detail

}  // namespace quendril
