#include "board/netcall_order.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_files.hpp"
#include "board/exchange_order.hpp"
#include "board/log_failures.hpp"
#include "board/netcall_in_order.hpp"
#include "files/channels.hpp"
#include "platform/work_threads.hpp"
#include "text/line_store.hpp"
#include "text/numeric.hpp"

namespace quendril {

namespace {

// Work is spread over threads only where it pays for them (measured with bench/): from about
// this many bytes of log, or lines to sort, per thread.
constexpr std::size_t log_bytes_per_thread = std::size_t{4} << 20;
constexpr std::size_t lines_per_thread = 65536;
// From this many bytes of log on, a log whose lines are in order already is written out as it
// is read; the first lines out of order send the ordering the other way, having cost a piece.
constexpr std::int64_t in_order_bytes = std::int64_t{64} << 10;
// The log is read whole in reads of this size.
constexpr std::size_t read_bytes = std::size_t{8} << 20;
// The sorted log goes out in pieces of this many lines, each filled out by one thread and
// written whole.
constexpr std::size_t lines_per_piece = 4096;
// One thread fills out pieces while the run's own writes them: one fills three times as fast
// as the host takes the bytes, and more of them slow the writing down.
constexpr int most_write_threads = 2;

int threads_for(const RunState& s, std::size_t work, std::size_t per_thread, int most) {
    if (s.work_threads > 0) return s.work_threads;
    return static_cast<int>(
        std::clamp<std::size_t>(work / per_thread, 1, static_cast<std::size_t>(most)));
}

// Reads the first `limit` bytes of NETCALLS.LST into the store and takes the whole lines among
// them; gives where the line reader goes on. A read that fails ends the reading there: the line
// reader meets the failure itself when it gets there. Raises 7 when memory runs out.
std::int64_t load_whole_lines(ChannelRegistry& files, LineStore& store, std::int64_t limit,
                              WorkCrew& crew, int threads, std::size_t spare) {
    if (limit <= 0) return 0;
    bool failed = false;
    const auto read = [&](std::size_t offset, char* data, std::size_t size) -> std::size_t {
        if (failed) return 0;
        try {
            return read_input_at(files, netcalls_channel, static_cast<std::int64_t>(offset), data,
                                 std::min(read_bytes, size));
        } catch (const RunError&) {
            failed = true;
            return 0;
        }
    };
    return static_cast<std::int64_t>(
        store.load_log(static_cast<std::size_t>(limit), read, crew, threads, spare));
}

// From Step::EmptyStore to Step::LoadedLines: every line of NETCALLS.LST into the store, each with
// its key worked out as it comes; lines are filled out to 95 characters only as they are written.
// The log is read whole first; its lines are worked out on the crew's threads, and the line reader
// goes on from the last of them that it could take. False when a read failed: the phase then ends
// with the file untouched.
bool load_net_calls(Steps& steps, LineStore& store, WorkCrew& crew) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    std::int64_t length = 0;
    try {
        length = channel_status(files, netcalls_channel).size;
    } catch (const RunError&) {
        length = 0;
    }
    const auto stop = [&] {
        steps.step(Step::CloseLoadedNetCalls, [&] { close_channels(files, {netcalls_channel}); });
        return false;
    };
    // Room for a few arrivals, so that the table need not move.
    const std::size_t spare = 4096;
    const int threads =
        threads_for(s, static_cast<std::size_t>(length), log_bytes_per_thread, crew.size());
    if (!steps.step(Step::LoadLines, [&] {
            const std::int64_t go_on = load_whole_lines(files, store, length, crew, threads, spare);
            if (go_on > 0) skip_input_to(files, netcalls_channel, go_on);
        })) {
        return stop();
    }
    std::string line;
    for (;;) {  // Step::NextLoad: the next line goes after the ones loaded
        if (steps.end_test(Step::TestNetCallsEnd,
                           [&] { return at_end_of_file(files, netcalls_channel) != 0; }))
            break;
        // A failed read would leave an empty line in the file, or never end.
        const bool read = steps.step(Step::LoadLines, [&] {
            about_log(files, s.netcalls_name, Operation::Read,
                      [&] { read_line_into(files, netcalls_channel, line); });
            store.add(line);
        });
        if (!read) return stop();
        // Step::LoadLoop
    }
    return true;
}

// A piece of the sorted log filled out.
struct FilledPiece {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

// The pieces of the sorted log, each filled out on some thread of the crew and written whole by
// the calling thread, in order, as soon as it is ready: the disk takes one piece while the next
// ones are made, in a ring of buffers.
class PieceWriter {
  public:
    PieceWriter(Steps& steps, const LineStore& store, int threads)
        : steps_(steps),
          store_(store),
          lines_(store.lines()),
          pieces_((lines_.size() + lines_per_piece - 1) / lines_per_piece),
          ring_(static_cast<std::size_t>(threads <= 1 ? 1 : 2 * threads)) {}

    // Step::TakePiece and Step::WritePiece on the crew; false once a write failed (or memory ran
    // out).
    bool write_all(WorkCrew& crew, int threads) {
        OrderedPipeline::Stages stages;
        stages.take_in = [&](std::size_t piece, std::size_t) {  // Step::TakePiece
            return piece >= pieces_         ? OrderedPipeline::Taken::None
                   : piece + 1 == pieces_ ? OrderedPipeline::Taken::Last
                                          : OrderedPipeline::Taken::Piece;
        };
        stages.work = [&](std::size_t piece, std::size_t slot) {
            fill(piece, ring_[slot]);
            return true;
        };
        stages.give_out = [&](std::size_t, std::size_t slot) { return write(ring_[slot]); };
        try {
            return OrderedPipeline::run(crew, threads, ring_.size(), stages) == pieces_;
        } catch (const std::bad_alloc&) {
            steps_.step(Step::WritePiece, [] { raise_error(err::out_of_memory); });
            return false;
        }
    }

  private:
    void fill(std::size_t piece, FilledPiece& out) const {
        const StoredLine* first = lines_.data() + piece * lines_per_piece;
        const std::size_t count =
            std::min(lines_per_piece, lines_.size() - piece * lines_per_piece);
        const std::size_t room = slot_lines_bound(first, count);
        if (room > out.capacity) {
            out.bytes = std::make_unique_for_overwrite<char[]>(room);
            out.capacity = room;
        }
        out.size = fill_slot_lines(store_, first, count, out.bytes.get());
    }

    bool write(const FilledPiece& piece) {
        ChannelRegistry& files = *steps_.state().channels;
        return steps_.step(Step::WritePiece, [&] {
            write_whole_lines(files, netcalls_channel,
                              std::string_view(piece.bytes.get(), piece.size));
        });
    }

    Steps& steps_;
    const LineStore& store_;
    const StoredLines& lines_;
    const std::size_t pieces_;
    std::vector<FilledPiece> ring_;
};

// The writing (RunPhase::Write): the new NETCALLS.LST, the sorted lines and then, unsorted, what
// was appended to the old file since it was read, in place of the old one once it is complete.
void write_sorted_net_calls(Steps& steps, LineStore& store, HeldFile loaded_log, WorkCrew& crew) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    steps.step(Step::WritingNetCallsLine,
               [&] { print_line(s.console, "Writing new NETCALLS.LST..."); });
    const bool opened = steps.step(Step::OpenNewNetCalls, [&] {
        OpenOptions options;
        options.replace_on_close = true;
        about_log(files, s.netcalls_name, Operation::Open, [&] {
            open_channel(files, s.netcalls_name, netcalls_channel, ChannelMode::Output, -1,
                         options);
        });
        carry_into(files, netcalls_channel, std::move(loaded_log));
    });
    const std::size_t line_total = store.size();
    // Once a write has failed the new file cannot be complete; the old one stays.
    const int threads =
        std::min(threads_for(s, line_total, lines_per_thread, crew.size()), most_write_threads);
    const bool complete = opened && PieceWriter(steps, store, threads).write_all(crew, threads);
    if (!complete) {
        steps.step(Step::CloseNewNetCalls, [&] { discard_channel(files, netcalls_channel); });
        return;
    }
    // The store's memory goes back to the host on another thread while the close waits for
    // the disk.
    bool closed = false;
    crew.run([&](int index) {
        if (index == 0) {
            closed = steps.step(Step::CloseNewNetCalls,
                                [&] { close_channels(files, {netcalls_channel}); });
        } else if (index == 1) {
            store.clear();
        }
    });
    if (closed) s.figures.net_calls_sorted = static_cast<long>(line_total);
}

// Step::OpenNetCalls: NETCALLS.LST open for reading while others may append to it.
void open_net_call_log_input(RunState& s) {
    OpenOptions options;
    options.others_write = true;
    about_log(*s.channels, s.netcalls_name, Operation::Open, [&] {
        open_channel(*s.channels, s.netcalls_name, netcalls_channel, ChannelMode::Input, -1,
                     options);
    });
}

// Whether NETCALLS.LST, open on the net-call channel and `length` long, is the file the split
// left known, as it left it: then it is in order and as the ordering writes it, as a look at
// every line would find (without that look), and the channel is closed.
bool taken_as_known(RunState& s, std::int64_t length) {
    const RunState::KnownNetCalls& known = s.known_net_calls;
    if (!s.trust_known_net_calls || known.end < 0 || length != known.end) return false;
    try {
        const FileStatus status = channel_status(*s.channels, netcalls_channel);
        if (status.device != known.device || status.inode != known.inode) return false;
    } catch (const RunError&) {
        return false;
    }
    discard_channel(*s.channels, netcalls_channel);
    return true;
}

// From Step::SortingLine to Step::CloseNewNetCalls for a log written out as it was read, or left
// as it is: what the report says
// of the sorting and the writing, and the close that puts a new log in place.
void close_rewritten(Steps& steps, long lines, bool rewritten) {
    RunState& s = steps.state();
    steps.step(Step::SortingLine,
               [&] { print_line(s.console, "Sorting net calls numerically..."); });
    end_error_phase(s, Step::Sort);
    steps.step(Step::WritingNetCallsLine,
               [&] { print_line(s.console, "Writing new NETCALLS.LST..."); });
    if (!rewritten || steps.step(Step::CloseNewNetCalls,
                                 [&] { close_channels(*s.channels, {netcalls_channel}); })) {
        s.figures.net_calls_sorted = lines;
    }
}

}  // namespace

void order_net_calls(Steps& steps) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;

    if (steps.test(Step::TestNoSort,
                   [&] { return find_text(command_tail(s.command_line), "/NONUMSORT") != 0; })) {
        return;
    }
    // Without the file open, the load would never end; the phase ends here instead.
    if (!steps.step(Step::OpenNetCalls, [&] { open_net_call_log_input(s); })) return;
    // The crew's threads are started only for a log large enough to pay for them.
    std::int64_t length = 0;
    try {
        length = channel_status(files, netcalls_channel).size;
    } catch (const RunError&) {
    }
    WorkCrew crew(threads_for(s, static_cast<std::size_t>(std::max<std::int64_t>(length, 0)),
                              log_bytes_per_thread, work_threads_available()));
    if (s.rewrite_in_order && length >= in_order_bytes && taken_as_known(s, length)) {
        close_rewritten(steps, s.known_net_calls.lines, false);
        return;
    }
    if (s.rewrite_in_order && length >= in_order_bytes) {
        long lines = 0;
        const InOrder in_order = rewrite_in_order(
            s, crew, threads_for(s, static_cast<std::size_t>(length), log_bytes_per_thread,
                                 crew.size()),
            length, lines);
        if (in_order != InOrder::NotInOrder) {
            close_rewritten(steps, lines, in_order == InOrder::Rewritten);
            return;
        }
        // The log goes the other way, read whole, from a channel opened as before.
        if (!steps.step(Step::OpenNetCalls, [&] { open_net_call_log_input(s); })) return;
    }
    steps.step(Step::SortingLine,
               [&] { print_line(s.console, "Sorting net calls numerically..."); });
    LineStore store;  // Step::EmptyStore: the table the lines load into starts empty
    if (!load_net_calls(steps, store, crew)) return;
    // Step::LoadedLines: the lines loaded are the store's
    // The file stays open: what is appended to it from now on goes, unsorted, after the sorted
    // lines of the new one.
    HeldFile loaded_log;
    if (!steps.step(Step::CloseLoadedNetCalls, [&] {
            loaded_log = close_holding(files, netcalls_channel, CarryFrom::Arrivals);
        })) {
        return;
    }
    // The sort. Without the memory to sort, the phase ends with the file untouched.
    const int threads = threads_for(s, store.size(), lines_per_thread, crew.size());
    const bool sorted_ok = steps.step(Step::Sort, [&] {
        order_lines(
            store,
            [&](int error) {
                take_failure(s, Step::Sort, error);
                if (s.device) s.device->update(s.console);
            },
            crew, threads);
    });
    // The sorting is a phase of its own: what it did not print is told before the writing.
    end_error_phase(s, Step::Sort);
    if (!sorted_ok) return;
    write_sorted_net_calls(steps, store, std::move(loaded_log), crew);
}

}  // namespace quendril
