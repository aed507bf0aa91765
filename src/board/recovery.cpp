#include "board/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "board/board_files.hpp"
#include "board/log_failures.hpp"
#include "errors/run_error.hpp"
#include "files/host_errors.hpp"
#include "files/names.hpp"
#include "platform/environment.hpp"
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

[[noreturn]] void raise_for(int host_error, FileAction action, const std::string& path,
                            Operation operation) {
    raise_error(program_error(host_error, action), host_error, path, operation);
}

// NotOurs: what has the record's name cannot be one that a run of this board wrote.
// Whether bytes are what an append can cut from a file's end: the line feeds (and NULs) that
// ended its last line, then a 0x1A and what follows it, each part possibly missing.
bool tail_an_append_cuts(std::string_view tail) {
    const std::size_t end_of_data = tail.find('\x1A');
    return tail.substr(0, end_of_data).find_first_not_of(std::string_view("\n\0", 2)) ==
           std::string_view::npos;
}

}  // namespace

RecordFound read_record_file(const Directory& data, std::string& bytes, int& error) {
    File file;
    error = data.open(record_file_name, FileAccess::Read, OpenHow::Existing, 0, file);
    if (error == ENOENT) return RecordFound::None;
    if (error == ELOOP || error == EISDIR) return RecordFound::NotOurs;
    if (error != 0) return RecordFound::Unreadable;
    FileStatus status;
    if ((error = file.status(status)) != 0) return RecordFound::Unreadable;
    if (status.kind != FileKind::Regular || status.size > largest_record ||
        (status.owner != effective_user() && status.owner != 0)) {
        error = EACCES;
        return RecordFound::NotOurs;
    }
    bytes.assign(static_cast<std::size_t>(largest_record + 1), '\0');
    std::size_t done = 0;
    error = file.read_fully(0, bytes.data(), bytes.size(), done);
    bytes.resize(done);
    return error == 0 ? RecordFound::Found : RecordFound::Unreadable;
}

namespace {

// A record that no run of this board can have written goes, so that it blocks no later run:
// what it says cannot be known, and it is not taken at its word. A directory stays for the
// operator.
// Whether it could go.
bool remove_foreign_record(BoardHold& hold) {
    if (hold.data.unlink(record_file_name) != 0) return false;
    static_cast<void>(hold.data.sync());
    return true;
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

// The calls of CALLERS.LST as the scan moves them, one at a time: each line holding "@", without
// the line feeds it ends in, with CR LF, up to the cap. Closes its channel when destroyed.
class MovedCalls {
  public:
    MovedCalls(ChannelRegistry& files, const Text& callers_name) : files_(files) {
        FileStatus callers;
        if (!name_status(files, callers_name, callers)) return;
        open_channel(files, callers_name, judging_channel, ChannelMode::Input);
        open_ = true;
    }
    ~MovedCalls() {
        if (open_) discard_channel(files_, judging_channel);
    }
    MovedCalls(const MovedCalls&) = delete;
    MovedCalls& operator=(const MovedCalls&) = delete;

    // The next call as the split writes it; false when there is none.
    bool next(std::string& call) {
        while (open_ && kept_ < SlotTable::split_slots &&
               at_end_of_file(files_, judging_channel) == 0) {
            read_line_into(files_, judging_channel, call);
            if (call.find('@') == std::string::npos) {
                if (!call.empty()) ++kept_;
                continue;
            }
            while (!call.empty() && call.back() == '\n') call.pop_back();
            call += "\r\n";
            return true;
        }
        return false;
    }

  private:
    ChannelRegistry& files_;
    bool open_ = false;
    int kept_ = 0;
};

// What of NETCALLS.LST from the record's start on is its run's, line by line: the lead, then
// the calls of CALLERS.LST as the scan moves them, in order, with other programs' whole lines
// among them where those came between the run's writes; zeros where a write that a crash lost
// was, and a prefix of the next call where a write was cut short at the end. The calls are
// judged against CALLERS.LST as it is now: what agrees is still in it, so taking those bytes
// out of NETCALLS.LST loses no call, whatever became of the files' identities.
struct RunLines {
    bool calls_there = false;  // a call that agrees whole, or one cut short at the end
    std::vector<std::pair<std::int64_t, std::int64_t>> others;  // [from, to) of others' lines
};

RunLines run_lines_in(ChannelRegistry& files, const Text& callers_name, const std::string& lead,
                      std::string_view appended, std::int64_t start) {
    RunLines found;
    MovedCalls calls(files, callers_name);
    std::string expected;
    bool more = calls.next(expected);
    std::size_t at = 0;
    if (appended.substr(0, lead.size()) == lead) at = lead.size();
    while (at < appended.size()) {
        const std::string_view rest = appended.substr(at);
        if (rest.front() == '\0') {
            // A write the crash lost: the calls it held are gone, those after it may be there.
            at = appended.find_first_not_of('\0', at);
            if (at == std::string_view::npos) break;
            while (more && appended.substr(at, expected.size()) != expected) {
                more = calls.next(expected);
            }
            continue;
        }
        if (more && rest.substr(0, expected.size()) == expected) {
            at += expected.size();
            found.calls_there = true;
            more = calls.next(expected);
            continue;
        }
        if (more && rest.size() < expected.size() && expected.compare(0, rest.size(), rest) == 0) {
            found.calls_there = true;  // the run's last write, cut short
            break;
        }
        const std::size_t line_end = appended.find("\r\n", at);
        const std::size_t end = line_end == std::string_view::npos ? appended.size() : line_end + 2;
        found.others.emplace_back(start + static_cast<std::int64_t>(at),
                                  start + static_cast<std::int64_t>(end));
        at = end;
    }
    return found;
}

// NETCALLS.LST without the bytes its run appended: its old tail back in their place, and the
// lines others appended among and after them kept. Nothing else is written: the file never
// grows by more than the tail the append had cut.
void put_back_append(ChannelRegistry& files, const Text& netcalls_name,
                     const RecoveryRecord& record, const FileStatus& now,
                     const std::vector<std::pair<std::int64_t, std::int64_t>>& others) {
    if (others.empty()) {
        FileSnapshot snapshot;
        snapshot.path =
            resolve_name(files.file_system(), files.drives(), netcalls_name.view(), NameUse::Open)
                .path;
        snapshot.existed = record.netcalls_existed;
        snapshot.length = record.netcalls_length;
        snapshot.start = record.append_start;
        snapshot.tail = record.old_tail;
        snapshot.device = now.device;
        snapshot.inode = now.inode;
        restore_snapshot(files, snapshot);
        return;
    }
    // Moving others' lines back is no job for an overwrite in place, which a crash could cut:
    // the file is replaced whole.
    OpenOptions replace;
    replace.replace_on_close = true;
    open_channel(files, netcalls_name, netcalls_channel, ChannelMode::Output, -1, replace);
    try {
        copy_file_range(files, netcalls_channel, netcalls_name, 0, record.append_start);
        write_bytes(files, netcalls_channel, record.old_tail);
        for (const auto& [from, to] : others) {
            copy_file_range(files, netcalls_channel, netcalls_name, from, to);
        }
    } catch (...) {
        discard_channel(files, netcalls_channel);
        throw;
    }
    close_channels(files, {netcalls_channel});
}

}  // namespace

void put_back_net_calls(ChannelRegistry& files, const Text& callers_name, const Text& netcalls_name,
                        const RecoveryRecord& record, std::int64_t run_end) {
    FileStatus now;
    if (!name_status(files, netcalls_name, now) || now.size < record.append_start) return;
    if (run_end >= 0) {
        // Nothing of the run's written: nothing to take out.
        if (run_end <= record.append_start) return;
        // What the run's bytes did not cover of the cut tail comes back with the tail.
        const std::int64_t others_from = std::max(run_end, record.netcalls_length);
        std::vector<std::pair<std::int64_t, std::int64_t>> others;
        if (now.size > others_from) others.emplace_back(others_from, now.size);
        put_back_append(files, netcalls_name, record, now, others);
        return;
    }
    std::string appended;
    {
        const File netcalls = open_for_reading(files, netcalls_name);
        appended.resize(static_cast<std::size_t>(now.size - record.append_start));
        std::size_t done = 0;
        if (const int error =
                netcalls.read_fully(record.append_start, appended.data(), appended.size(), done)) {
            raise_for(error, FileAction::Transfer, log_host_path(files, netcalls_name),
                      Operation::Read);
        }
        appended.resize(done);
    }
    // The old tail still where the append starts: none of the run's bytes reached the file.
    if (!record.old_tail.empty() &&
        appended.compare(0, record.old_tail.size(), record.old_tail) == 0) {
        return;
    }
    const std::string lead = record.append_start == 0
                                 ? std::string()
                                 : append_lead_at(files, netcalls_name, record.append_start);
    const RunLines run = run_lines_in(files, callers_name, lead, appended, record.append_start);
    // Only others' whole lines where the append would have begun: nothing of the run's reached
    // the file (a writer held it, and the append never began), and a writer that holds it may
    // still be writing.
    if (!run.calls_there && !run.others.empty() && run.others.front().first == record.append_start) {
        return;
    }
    const bool same_net_calls =
        now.device == record.netcalls_device && now.inode == record.netcalls_inode;
    if (!run.calls_there && !calls_still_in_caller_log(files, callers_name, record)) return;
    if (!run.calls_there && !same_net_calls) return;
    put_back_append(files, netcalls_name, record, now, run.others);
}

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
        (!r.netcalls_existed && length != 0) || !tail_an_append_cuts(r.old_tail)) {
        return std::nullopt;
    }
    return r;
}

int write_record(BoardHold& hold, const RecoveryRecord& record) {
    const std::string bytes = encode_record(record);
    std::string temporary;
    File file;
    int error = hold.data.create_temporary(std::string(".") + record_file_name + ".", 0644,
                                           temporary, file);
    if (error != 0) return error;
    error = file.write_fully(0, bytes.data(), bytes.size());
    if (error == 0) error = file.sync();
    const int close_error = file.close();
    if (error == 0) error = close_error;
    if (error == 0) error = hold.data.rename(temporary, hold.data, record_file_name);
    if (error != 0) {
        static_cast<void>(hold.data.unlink(temporary));
        return error;
    }
    // From the rename on, the record is there to be removed, even when it is not yet durable.
    hold.record_written = true;
    return hold.data.sync();
}

void remove_record(BoardHold& hold) {
    if (!hold.record_written) return;
    const std::string path = join_path(hold.directory, record_file_name);
    if (const int error = hold.data.unlink(record_file_name); error != 0 && error != ENOENT) {
        raise_for(error, FileAction::Delete, path, Operation::Remove);
    }
    if (const int error = hold.data.sync(); error != 0) {
        raise_for(error, FileAction::Delete, path, Operation::DirectorySync);
    }
    hold.record_written = false;
}

bool settle_board(Steps& steps, BoardHold& hold) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;

    std::string bytes;
    int error = 0;
    const std::string record_path = join_path(hold.directory, record_file_name);
    const RecordFound found = read_record_file(hold.data, bytes, error);
    std::optional<RecoveryRecord> record;
    if (found == RecordFound::Found) record = decode_record(bytes);
    if (found == RecordFound::NotOurs || (found == RecordFound::Found && !record)) {
        const bool removed = remove_foreign_record(hold);
        take_failure(s, 23,
                     FirstFailure(err::path_file_access_error, error, record_path, Operation::Read,
                                  removed ? "no recovery record this program wrote: the run "
                                            "removed it, and the next run goes ahead"
                                          : "no recovery record this program wrote, and it "
                                            "cannot be removed: every run refuses the board "
                                            "until it is taken away"));
        return false;
    }
    if (found == RecordFound::Unreadable) {
        take_failure(s, 23,
                     FirstFailure(program_error(error, FileAction::OpenInput), error, record_path,
                                  Operation::Read));
        s.figures.end = RunEnd::BoardUnusable;
        return false;
    }
    const bool settled = steps.step(23, [&] {
        if (record) put_back_net_calls(files, s.callers_name, s.netcalls_name, *record);
        remove_replacement_leftovers(files, s.callers_name);
        remove_replacement_leftovers(files, s.netcalls_name);
        remove_temporaries(hold.data, std::string(".") + record_file_name + ".", effective_user());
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
