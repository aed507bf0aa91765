#pragma once
// What the channel sources share: the raising of host failures, the buffer, the looking up of
// names through the registry's held directory, and the opens that every channel kind makes.
// Included by the channel sources of src/files/ alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Which file a channel has open, to tell it under another name.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static FileIdentity of(const FileStatus& status) { return {status.device, status.inode}; }
    bool is(const FileStatus& status) const {
        return inode != 0 && device == status.device && inode == status.inode;
    }
};

// A host call of a channel that failed: its error, what it was doing, and more words for the
// operator (who holds the file). An error of 0 is no failure.
struct HostFailure {
    int error = 0;
    Operation operation = Operation::None;
    std::string detail;

    // Notes what a failing host call was doing, the first failure's kept, and gives error back;
    // 0 notes nothing.
    int noted(Operation what, int host_error) {
        if (host_error != 0 && operation == Operation::None) operation = what;
        return host_error;
    }
};

namespace detail {

inline constexpr unsigned char end_of_data = 0x1A;
inline constexpr std::int64_t append_window = 128;
inline constexpr int max_record_length = 32767;

// No waiting: one try.
inline constexpr std::chrono::milliseconds no_wait{0};
// How long a look at a log waits for the others who hold it open to let go of it.
inline constexpr std::chrono::milliseconds holder_wait{10000};

// Raises the program's number for a host error met while doing action on the file at path,
// with the operation that failed and any more words for the operator.
[[noreturn]] void raise_host(int host_error, FileAction action, const std::string& path,
                             Operation operation = Operation::None, std::string detail = {});

// Who holds the file open for writing, in words for the operator: "held open for writing by
// pid 4242 (tail)", or that the processes holding it cannot be looked at.
std::string writers_in_words(const File& file);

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
// missing file raises 53 in every mode, and nothing is made. `opened`, when given, receives
// the status of the open file as the open found it; *made_it whether the open made the file.
File open_host_file(const ChannelRegistry& registry, const ResolvedName& name, ChannelMode mode,
                    bool create_missing = true, FileStatus* opened = nullptr,
                    bool* made_it = nullptr);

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

// Writes count bytes of data at the file's end, whatever others appended meanwhile: where no
// lease of the file is held, through `appending`, a descriptor of it opened for appending the
// first time it is needed (the file system finds the end itself, also where this host's view
// of it lags behind, as on FUSE), else through the file's own. A short write goes on with the
// rest; 0 or the host error.
int append_to_end(const File& file, File& appending, const char* data, std::size_t count,
                  bool leased);

}  // namespace detail

}  // namespace quendril
