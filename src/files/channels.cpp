// The numbered-channel table: each number names the object of one use (channel_table.hpp),
// and the board's file rules are calls on the number that hand on to that object.

#include "files/channels.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "errors/run_error.hpp"
#include "files/channel_table.hpp"
#include "platform/file_holders.hpp"

namespace quendril {

using namespace detail;

namespace detail {

// Maps the host error to the program's own number through program_error, where the kind of action
// also counts, and raises it with the host error, path and operation attached. It never returns,
// so a caller needs no value or cleanup after it.
[[noreturn]] void raise_host(int host_error, FileAction action, const std::string& path,
                             Operation operation, std::string detail) {
    raise_error(program_error(host_error, action), host_error, path, operation, std::move(detail));
}

std::string writers_in_words(const File& file) {
    FileStatus status;
    // Without a status there is no device and inode to search the processes by, so the general
    // wording stands in; asking for the words never turns into an error of its own.
    if (file.status(status) != 0) return "held open for writing by another program";
    bool unseen = false;
    const std::vector<FileHolder> holders = processes_writing(status.device, status.inode, unseen);
    std::string words;
    for (const FileHolder& holder : holders) {
        // Only the first holder brings the opening words: pid 12 running a and pid 40 running b
        // give "held open for writing by pid 12 (a), pid 40 (b)".
        words += words.empty() ? "held open for writing by " : ", ";
        words += "pid " + std::to_string(holder.pid);
        if (!holder.command.empty()) words += " (" + holder.command + ")";
    }
    if (words.empty()) {
        return unseen ? "held open for writing by a process this run may not look at"
                      : "held open for writing by another program";
    }
    return words;
}

// The reference points into the registry's slot and is good only until that number is removed.
FileChannel& need_channel(const ChannelRegistry& registry, int number) {
    FileChannel* channel = registry.find(number);
    if (channel == nullptr) raise_error(err::bad_file_name_or_number);
    return *channel;
}

void release_and_raise(ChannelRegistry& registry, FileChannel& channel, HostFailure& failure,
                       int host_error) {
    // Path, operation and detail are taken out before the removal, which destroys the channel and
    // with it the failure that callers pass from the channel's own object. Neither reference may
    // be touched after remove.
    const std::string path = channel.path();
    const Operation operation =
        failure.operation != Operation::None ? failure.operation : Operation::Write;
    std::string detail = std::move(failure.detail);
    registry.remove(channel.number);
    raise_host(host_error, FileAction::Transfer, path, operation, std::move(detail));
}

}  // namespace detail

namespace {

// Picks at compile time the kinds that with_writer and file_length may call write methods on. A
// new writing kind has to be added here, or with_writer refuses it with 54 and file_length
// measures its file without its waiting bytes.
template <class Kind>
constexpr bool writes_lines =
    std::is_same_v<Kind, InPlaceWriter> || std::is_same_v<Kind, ChannelAppender> ||
    std::is_same_v<Kind, ChannelReplacement>;

// Calls write(writer) on the channel's writer, whichever kind it is, and gives what it gives
// back; a reader raises 54. A write-out that failed loses the waiting bytes and the channel:
// the file keeps what reached it.
template <class Write>
void with_writer(ChannelRegistry& registry, int number, Write write) {
    FileChannel& channel = need_channel(registry, number);
    std::visit(
        [&](auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            // The test is made at compile time because write(kind) would not have to compile for a
            // reader, which need not have the writers' methods.
            if constexpr (writes_lines<Kind>) {
                if (const int error = write(kind); error != 0) {
                    // This destroys the very object being visited, which works only because the
                    // call does not return into the visitor.
                    release_and_raise(registry, channel, kind.failure(), error);
                }
            } else {
                raise_error(err::bad_file_mode);
            }
        },
        channel.use);
}

// The number is looked up before the kind is judged, so a closed number raises 52 and an open
// channel of another kind 54.
ChannelReader& need_reader(const ChannelRegistry& registry, int number) {
    ChannelReader* reader = need_channel(registry, number).as<ChannelReader>();
    if (reader == nullptr) raise_error(err::bad_file_mode);
    return *reader;
}

ChannelAppender& need_appender(const ChannelRegistry& registry, int number) {
    ChannelAppender* appender = need_channel(registry, number).as<ChannelAppender>();
    if (appender == nullptr) raise_error(err::bad_file_mode);
    return *appender;
}

}  // namespace

ChannelRegistry::ChannelRegistry(FileSystem& fs, DriveTable drives, std::size_t buffer_size)
    : fs_(fs), drives_(std::move(drives)), buffer_size_(buffer_size) {
    // A run looks each directory up once, and works in it as it was then.
    fs_.keep_walked_directories();
}

ChannelRegistry::~ChannelRegistry() {
    // The numbers come as a separate list, so emptying slots does not disturb the loop. Discarding
    // only destroys the objects; no close() runs, so a pending replacement does not take its
    // target's place.
    for (int number : open_numbers()) discard_channel(*this, number);
    // The directories a run pinned are the run's: they go with it.
    fs_.unpin_directories();
}

// One directory is held at a time: a second call replaces the first, and a pointer given out by
// held_directory then leads to the new one.
void ChannelRegistry::hold_directory(const std::string& path, Directory directory) {
    held_path_ = path;
    held_ = std::move(directory);
}

const Directory* ChannelRegistry::held_directory(const std::string& path) const {
    // The path is compared as text, so another spelling of the same directory finds nothing.
    return held_.is_open() && path == held_path_ ? &held_ : nullptr;
}

FileChannel* ChannelRegistry::find(int number) const {
    // The range is checked before the cast, since -1 would become a huge index. Slot 0 exists only
    // so that numbers index the array directly; it is never handed out.
    if (number < 1 || number > highest_channel) return nullptr;
    return channels_[static_cast<std::size_t>(number)].get();
}

// Takes the channel over. The number is not checked here, so it must already lie in 1..255, and a
// channel still in that slot would be destroyed without its close.
FileChannel& ChannelRegistry::add(std::unique_ptr<FileChannel> channel) {
    auto& slot = channels_[static_cast<std::size_t>(channel->number)];
    slot = std::move(channel);
    return *slot;
}

void ChannelRegistry::remove(int number) {
    if (number >= 1 && number <= highest_channel)
        channels_[static_cast<std::size_t>(number)].reset();
}

std::vector<int> ChannelRegistry::open_numbers() const {
    std::vector<int> numbers;
    for (int number = 1; number <= highest_channel; ++number) {
        if (channels_[static_cast<std::size_t>(number)]) numbers.push_back(number);
    }
    return numbers;
}

void read_record(ChannelRegistry& registry, int number, std::span<char> area) {
    RecordReader* records = need_channel(registry, number).as<RecordReader>();
    if (records == nullptr) raise_error(err::bad_file_mode);
    records->read(area);
}

int at_end_of_file(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    if (const RecordReader* records = channel.as<RecordReader>()) return records->at_end() ? -1 : 0;
    ChannelReader* reader = channel.as<ChannelReader>();
    if (reader == nullptr) raise_error(err::bad_file_mode);
    return reader->at_end() ? -1 : 0;
}

void read_line_into(ChannelRegistry& registry, int number, std::string& line) {
    FileChannel& channel = need_channel(registry, number);
    ChannelReader* reader = channel.as<ChannelReader>();
    if (reader == nullptr) {
        // A Record channel has the wrong mode, while a channel that writes counts as having
        // nothing left to read; at_end_of_file raises 54 for both.
        raise_error(channel.as<RecordReader>() != nullptr ? err::bad_file_mode
                                                          : err::input_past_end);
    }
    reader->read_line(line);
}

void write_line(ChannelRegistry& registry, int number, std::string_view text) {
    with_writer(registry, number,
                [&](auto& writer) { return writer.write_line(line_text(text), 0); });
}

void write_bytes(ChannelRegistry& registry, int number, std::string_view bytes) {
    with_writer(registry, number, [&](auto& writer) { return writer.write_bytes(bytes); });
}

void write_slot_line(ChannelRegistry& registry, int number, std::string_view text) {
    // A longer line comes back whole, as write_line writes it; a shorter one ends in its fill.
    if (text.size() >= slot_width) {
        // A text of exactly slot_width also goes this way, having no room for fill: at 95
        // characters it is written whole, at 94 it takes the filled path below.
        write_line(registry, number, text);
        return;
    }
    with_writer(registry, number,
                [&](auto& writer) { return writer.write_line(text, slot_width); });
}

void write_whole_lines(ChannelRegistry& registry, int number, std::string_view bytes) {
    with_writer(registry, number, [&](auto& writer) {
        using Kind = std::decay_t<decltype(writer)>;
        if constexpr (std::is_same_v<Kind, ChannelAppender>) {
            raise_error(err::bad_file_mode);
            // Not reached, but it gives this branch the int result that with_writer tests.
            return 0;
        } else {
            return writer.write_whole(bytes);
        }
    });
}

std::size_t read_input_at(const ChannelRegistry& registry, int number, std::int64_t offset,
                          char* data, std::size_t size) {
    return need_reader(registry, number).read_at(offset, data, size);
}

std::int32_t file_length(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    // Waiting bytes have to reach the file first, or the length would leave them out. If that
    // fails the channel is released and nothing below runs; a failure to measure the length leaves
    // the channel open.
    std::visit(
        [&](auto& kind) {
            if constexpr (writes_lines<std::decay_t<decltype(kind)>>) {
                if (const int error = kind.write_waiting(); error != 0) {
                    release_and_raise(registry, channel, kind.failure(), error);
                }
            }
        },
        channel.use);
    // Kept in 64 bits until it is capped: 3,000,000,000 bytes give 2,147,483,647, where a bare
    // cast would give a negative length.
    std::int64_t length = 0;
    if (const int error = channel.file().length(length); error != 0) {
        raise_host(error, FileAction::Transfer, channel.path(), Operation::Look);
    }
    // A log past 2 GiB is still not empty.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
}

bool channel_open(const ChannelRegistry& registry, int number) {
    return registry.find(number) != nullptr;
}

std::int64_t input_offset(const ChannelRegistry& registry, int number) {
    return need_reader(registry, number).offset();
}

void skip_input_to(ChannelRegistry& registry, int number, std::int64_t offset) {
    ChannelReader& reader = need_reader(registry, number);
    // Checked after the channel, so a bad number or mode is reported before a bad offset.
    if (offset < 0) raise_error(err::illegal_function_call);
    reader.skip_to(offset);
}

AppendedLines appended_lines(const ChannelRegistry& registry, int number) {
    return need_appender(registry, number).appended();
}

std::int64_t written_bytes_end(const ChannelRegistry& registry, int number) {
    return need_appender(registry, number).written_end();
}

bool first_write_out_due(const ChannelRegistry& registry, int number, std::string_view text,
                         bool closing) {
    const ChannelAppender& appender = need_appender(registry, number);
    if (!appender.first_unprepared()) return false;
    // When closing, text plays no part: only bytes already waiting would make the close write.
    return closing ? appender.waiting() > 0 : appender.line_writes_out(text);
}

// After a success the caller must go on to append_prepared even if its own step in between failed,
// handing that error over as failed, because others are kept out of the file until then.
AppendStart prepare_append(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    ChannelAppender& appender = need_appender(registry, number);
    AppendStart at;
    if (const int error = appender.prepare_first(at); error != 0) {
        release_and_raise(registry, channel, appender.failure(), error);
    }
    return at;
}

void append_prepared(ChannelRegistry& registry, int number, int failed) {
    FileChannel& channel = need_channel(registry, number);
    ChannelAppender& appender = need_appender(registry, number);
    if (const int error = appender.append_prepared(failed); error != 0) {
        release_and_raise(registry, channel, appender.failure(), error);
    }
}

// Takes an Append alone; file_length is the call that writes out the waiting bytes of whichever
// writer it meets.
void write_out_waiting(ChannelRegistry& registry, int number) {
    FileChannel& channel = need_channel(registry, number);
    ChannelAppender& appender = need_appender(registry, number);
    if (const int error = appender.write_waiting(); error != 0) {
        release_and_raise(registry, channel, appender.failure(), error);
    }
}

FileStatus channel_status(const ChannelRegistry& registry, int number) {
    const FileChannel& channel = need_channel(registry, number);
    FileStatus status;
    // A failed look does not release the channel, unlike a failed write-out.
    if (const int error = channel.file().status(status); error != 0) {
        raise_host(error, FileAction::Transfer, channel.path(), Operation::Look);
    }
    return status;
}

bool channel_made_file(const ChannelRegistry& registry, int number) {
    const RecordReader* reader = need_channel(registry, number).as<RecordReader>();
    return reader != nullptr && reader->made();
}

std::string channel_head(const ChannelRegistry& registry, int number, std::size_t count) {
    const FileChannel& channel = need_channel(registry, number);
    std::string head(count, '\0');
    std::size_t done = 0;
    // A failed read counts as zero bytes, so the caller gets an empty head and no error. With
    // count 64 and a file of 10 bytes, the string is cut to 10.
    if (channel.file().read_at(0, head.data(), count, done) != 0) done = 0;
    head.resize(done);
    return head;
}

void close_channels(ChannelRegistry& registry, std::initializer_list<int> numbers) {
    // The list is fixed before anything is removed. A number listed twice is no longer found the
    // second time and is passed over.
    const std::vector<int> listed =
        numbers.size() == 0 ? registry.open_numbers() : std::vector<int>(numbers);
    HostFailure first;
    std::string first_path;
    for (int number : listed) {
        FileChannel* channel = registry.find(number);
        if (channel == nullptr) continue;
        // Every listed channel is closed and released, whatever fails.
        HostFailure failure = std::visit([](auto& kind) { return kind.close(); }, channel->use);
        if (ChannelReplacement* replacement = channel->as<ChannelReplacement>();
            replacement != nullptr && registry.keeps_replaced_files()) {
            // The old file has to be taken between the close, which decides whether the rename
            // happened, and the removal, which would close it along with the channel.
            if (File old = replacement->take_replaced(); old.is_open()) {
                registry.keep_replaced(std::move(old));
            }
        }
        // If channels 2 and 3 of 1, 2, 3 fail, 3 is still closed but the error raised is that of
        // 2. The path is copied because the channel is gone by then.
        if (first.error == 0 && failure.error != 0) {
            first = std::move(failure);
            first_path = channel->path();
        }
        registry.remove(number);
    }
    if (first.error != 0) {
        raise_error(program_error(first.error, FileAction::Transfer), first.error, first_path,
                    first.operation, std::move(first.detail));
    }
}

void discard_channel(ChannelRegistry& registry, int number) noexcept {
    // Numbers out of range or not open fall through remove without effect, so cleanup code can
    // call this without asking first.
    registry.remove(number);
}

}  // namespace quendril
