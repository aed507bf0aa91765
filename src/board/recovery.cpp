#include "board/recovery.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "board/board_files.hpp"
#include "errors/run_error.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"
#include "platform/host_paths.hpp"

namespace quendril {

namespace {

constexpr std::string_view record_tag = "QUENDRIL RECOVERY 1";
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::int64_t largest_record = 4096;
constexpr std::size_t largest_tail = 128;
constexpr char hex_digits[] = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 15];
    }
    return out;
}

std::string hex_of(std::uint64_t value) {
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = hex_digits[value & 15];
    return out;
}

// The words of one line of a record: separated by single blanks, none of them empty.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const std::size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) return words;
        line.remove_prefix(blank + 1);
    }
}

// A decimal number as std::to_string writes it, at most `largest`.
bool number_of(std::string_view digits, std::uint64_t largest, std::uint64_t& value) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && value <= largest;
}

// Sixteen lower-case hexadecimal digits.
bool hash_of(std::string_view digits, std::uint64_t& value) {
    if (digits.size() != 16 || digits.find_first_not_of(hex_digits) != std::string_view::npos) {
        return false;
    }
    return std::from_chars(digits.data(), digits.data() + 16, value, 16).ec == std::errc();
}

// Bytes written as lower-case hexadecimal digits, two a byte.
bool bytes_of(std::string_view digits, std::string& bytes) {
    if (digits.empty() || digits.size() % 2 != 0 ||
        digits.find_first_not_of(hex_digits) != std::string_view::npos) {
        return false;
    }
    const std::string_view all(hex_digits);
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(all.find(digits[i]) * 16 + all.find(digits[i + 1]));
    }
    return true;
}

constexpr auto largest_offset =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr auto largest_id = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void raise_for(int host_error, FileAction action) {
    raise_error(program_error(host_error, action));
}

enum class RecordFound { None, Found, Refused };

// The record of the data directory, opened without following a link, when it is a regular
// file of this run's user (any user's, for the superuser) of a record's size.
RecordFound read_record_file(FileSystem& fs, const std::string& path, std::string& bytes,
                             int& error) {
    FileHandle handle = -1;
    error = fs.open_no_follow(path, FileAccess::Read, false, 0, handle);
    if (error == ENOENT) return RecordFound::None;
    if (error != 0) return RecordFound::Refused;
    FileStatus status;
    error = fs.handle_status(handle, status);
    if (error == 0 && (status.kind != FileKind::Regular || status.size > largest_record)) {
        error = EACCES;
    }
    const unsigned user = fs.user_id();
    if (error == 0 && user != 0 && status.owner != user) error = EACCES;
    if (error == 0) {
        bytes.assign(static_cast<std::size_t>(largest_record + 1), '\0');
        std::size_t done = 0, got = 0;
        while (error == 0 && done < bytes.size()) {
            error = fs.read_at(handle, static_cast<std::int64_t>(done), bytes.data() + done,
                               bytes.size() - done, got);
            if (got == 0) break;
            done += got;
        }
        bytes.resize(done);
    }
    static_cast<void>(fs.close(handle));
    return error == 0 ? RecordFound::Found : RecordFound::Refused;
}

// Whether CALLERS.LST is still the file the record's calls came from.
bool calls_still_in_caller_log(ChannelRegistry& files, const Text& callers_name,
                               const RecoveryRecord& record) {
    FileStatus now;
    if (!name_status(files, callers_name, now)) return false;
    if (now.device != record.callers_device || now.inode != record.callers_inode ||
        now.size < record.callers_size) {
        return false;
    }
    const std::string head = read_head(files, callers_name, record.callers_head_length);
    return head.size() == record.callers_head_length && fnv1a_64(head) == record.callers_head_hash;
}

// Puts NETCALLS.LST back as the record saw it, when it is still the file appended to.
void put_back_net_calls(ChannelRegistry& files, const Text& netcalls_name,
                        const RecoveryRecord& record) {
    FileStatus now;
    if (!name_status(files, netcalls_name, now)) return;
    if (now.device != record.netcalls_device || now.inode != record.netcalls_inode) return;
    FileSnapshot snapshot;
    snapshot.path =
        resolve_name(files.file_system(), files.drives(), netcalls_name.view(), NameUse::Open).path;
    snapshot.existed = record.netcalls_existed;
    snapshot.length = record.netcalls_length;
    snapshot.start = record.append_start;
    snapshot.tail = record.old_tail;
    snapshot.device = record.netcalls_device;
    snapshot.inode = record.netcalls_inode;
    restore_snapshot(files, snapshot);
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

RecoveryRecord make_record(const FileSnapshot& before, const FileStatus& netcalls,
                           const FileStatus& callers, std::string_view callers_head) {
    RecoveryRecord record;
    record.netcalls_existed = before.existed;
    record.netcalls_length = before.length;
    record.append_start = before.start;
    record.old_tail = before.tail;
    record.netcalls_device = netcalls.device;
    record.netcalls_inode = netcalls.inode;
    record.callers_device = callers.device;
    record.callers_inode = callers.inode;
    record.callers_size = callers.size;
    const std::string_view head = callers_head.substr(0, record_head_bytes);
    record.callers_head_length = static_cast<std::uint32_t>(head.size());
    record.callers_head_hash = fnv1a_64(head);
    return record;
}

std::string encode_record(const RecoveryRecord& r) {
    std::string text(record_tag);
    text += "\nnetcalls " + std::to_string(r.netcalls_existed ? 1 : 0) + " " +
            std::to_string(r.netcalls_length) + " " + std::to_string(r.append_start) + " " +
            std::to_string(r.netcalls_device) + " " + std::to_string(r.netcalls_inode) + "\n";
    text += r.old_tail.empty() ? "tail\n" : "tail " + hex_of(r.old_tail) + "\n";
    text += "callers " + std::to_string(r.callers_device) + " " + std::to_string(r.callers_inode) +
            " " + std::to_string(r.callers_size) + " " + std::to_string(r.callers_head_length) +
            " " + hex_of(r.callers_head_hash) + "\n";
    text += "check " + hex_of(fnv1a_64(text)) + "\n";
    return text;
}

std::optional<RecoveryRecord> decode_record(std::string_view bytes) {
    std::vector<std::string_view> lines;
    while (!bytes.empty() && lines.size() < 6) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(bytes.substr(0, end + 1));
        bytes.remove_prefix(end + 1);
    }
    if (lines.size() != 5 || !bytes.empty()) return std::nullopt;
    std::vector<std::vector<std::string_view>> words;
    std::size_t summed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < 4) summed += lines[i].size();
        words.push_back(words_of(lines[i].substr(0, lines[i].size() - 1)));
    }
    std::uint64_t sum = 0;
    const std::string_view text(lines[0].data(), summed);
    if (words[4].size() != 2 || words[4][0] != "check" || !hash_of(words[4][1], sum) ||
        sum != fnv1a_64(text)) {
        return std::nullopt;
    }

    RecoveryRecord r;
    std::uint64_t existed = 0, length = 0, start = 0, size = 0, head_length = 0;
    const auto& net = words[1];
    const auto& tail = words[2];
    const auto& callers = words[3];
    const bool parsed = lines[0] == std::string(record_tag) + "\n" && net.size() == 6 &&
                        net[0] == "netcalls" && number_of(net[1], 1, existed) &&
                        number_of(net[2], largest_offset, length) &&
                        number_of(net[3], largest_offset, start) &&
                        number_of(net[4], largest_id, r.netcalls_device) &&
                        number_of(net[5], largest_id, r.netcalls_inode) && tail[0] == "tail" &&
                        (tail.size() == 1 || (tail.size() == 2 && bytes_of(tail[1], r.old_tail))) &&
                        callers.size() == 6 && callers[0] == "callers" &&
                        number_of(callers[1], largest_id, r.callers_device) &&
                        number_of(callers[2], largest_id, r.callers_inode) &&
                        number_of(callers[3], largest_offset, size) &&
                        number_of(callers[4], record_head_bytes, head_length) &&
                        hash_of(callers[5], r.callers_head_hash);
    if (!parsed) return std::nullopt;
    r.netcalls_existed = existed == 1;
    r.netcalls_length = static_cast<std::int64_t>(length);
    r.append_start = static_cast<std::int64_t>(start);
    r.callers_size = static_cast<std::int64_t>(size);
    r.callers_head_length = static_cast<std::uint32_t>(head_length);
    // What an append can overwrite lies in the file's last 128 bytes; a file that was not there
    // had none.
    if (start > length || length - start != r.old_tail.size() || r.old_tail.size() > largest_tail ||
        (!r.netcalls_existed && length != 0)) {
        return std::nullopt;
    }
    return r;
}

int write_record(BoardHold& hold, const RecoveryRecord& record) {
    FileSystem& fs = *hold.fs;
    const std::string bytes = encode_record(record);
    std::string temporary;
    FileHandle handle = -1;
    int error = fs.create_temporary(hold.directory, std::string(".") + record_file_name + ".", 0644,
                                    temporary, handle);
    if (error != 0) return error;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        std::size_t count = 0;
        error = fs.write_at(handle, static_cast<std::int64_t>(done), bytes.data() + done,
                            bytes.size() - done, count);
        if (error == 0 && count == 0) error = ENOSPC;
        done += count;
    }
    if (error == 0) error = fs.sync(handle);
    const int close_error = fs.close(handle);
    if (error == 0) error = close_error;
    if (error == 0) error = fs.rename(temporary, join_path(hold.directory, record_file_name));
    if (error != 0) {
        static_cast<void>(fs.unlink(temporary));
        return error;
    }
    // From the rename on, the record is there to be removed, even when it is not yet durable.
    hold.record_written = true;
    return fs.sync_directory(hold.directory);
}

void remove_record(BoardHold& hold) {
    if (!hold.record_written) return;
    FileSystem& fs = *hold.fs;
    int error = fs.unlink(join_path(hold.directory, record_file_name));
    if (error == ENOENT) error = 0;
    if (error == 0) error = fs.sync_directory(hold.directory);
    if (error != 0) raise_for(error, FileAction::Delete);
    hold.record_written = false;
}

bool settle_board(Steps& steps, BoardHold& hold) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    FileSystem& fs = *hold.fs;
    const std::string record_path = join_path(hold.directory, record_file_name);

    std::string bytes;
    int error = 0;
    const RecordFound found = read_record_file(fs, record_path, bytes, error);
    if (found == RecordFound::Refused) {
        take_failure(s, 23, program_error(error, FileAction::OpenInput), error, record_path);
        return false;
    }
    std::optional<RecoveryRecord> record;
    if (found == RecordFound::Found) {
        record = decode_record(bytes);
        // Not a record that a run of ours writes: what it stands for cannot be known.
        if (!record) {
            take_failure(s, 23, err::path_file_access_error);
            return false;
        }
    }
    const bool settled = steps.step(23, [&] {
        if (record && calls_still_in_caller_log(files, s.callers_name, *record)) {
            put_back_net_calls(files, s.netcalls_name, *record);
        }
        remove_replacement_leftovers(files, s.callers_name);
        remove_replacement_leftovers(files, s.netcalls_name);
        remove_temporaries(fs, hold.directory, std::string(".") + record_file_name + ".",
                           fs.user_id());
        if (record) {
            hold.record_written = true;
            remove_record(hold);
        }
    });
    // A record of ours that the host would not let the run settle: the board cannot be used.
    if (!settled) s.figures.end = RunEnd::BoardUnusable;
    return settled;
}

}  // namespace quendril
