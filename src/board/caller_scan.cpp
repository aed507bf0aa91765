#include "board/caller_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "platform/work_threads.hpp"
#include "text/line_bytes.hpp"
#include "text/line_store.hpp"

namespace quendril {

std::string_view echo_field(std::string_view line) {
    if (line.size() < 29) return {};
    std::string_view field = line.substr(28, 27);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

void first_calls_out(ChannelRegistry& files, CallerScan& scan) {
    RecoveryRecord& record = *scan.record;
    const AppendStart at = prepare_append(files, netcalls_channel);
    record.netcalls_existed = record.netcalls_existed || at.length > 0;
    record.netcalls_length = at.length;
    record.append_start = at.start;
    record.old_tail = at.tail;
    const int failed = scan.hold != nullptr ? write_record(*scan.hold, record) : 0;
    append_prepared(files, netcalls_channel, failed);
}

namespace {

enum class LineKind : unsigned char { Moved, Blank, Kept };

// From Step::MovingText to Step::MovedColour, Step::BlankLine and Step::BlankColour, or from
// Step::SkippingText to Step::SkippedColour: the report's line for a caller line, and the colours
// that follow it. None of them can fail.
void report_caller_line(ConsoleState& console, LineKind kind, std::string_view line) {
    switch (kind) {
        case LineKind::Moved:
            print_text(console, "  Moving   ");
            set_colour(console, 11, 0);
            print_line(console, echo_field(line));
            break;
        case LineKind::Blank:
            print_line(console, "  Skipping Blank Line");
            break;
        case LineKind::Kept:
            print_text(console, "  Skipping ");
            set_colour(console, 14, 0);
            print_line(console, echo_field(line));
            break;
    }
    set_colour(console, 15, 0);
}

Step first_report_step(LineKind kind) {
    return kind == LineKind::Moved   ? Step::MovingText
           : kind == LineKind::Blank ? Step::BlankLine
                                     : Step::SkippingText;
}

// Step::AppendCall, or Step::KeepLine and Step::NextSlot, with the counts: a reported line appended to NETCALLS.LST, dropped,
// or kept in the next slot.
void take_reported(Steps& steps, CallerScan& scan, LineKind kind, std::string_view line) {
    RunState& s = steps.state();
    switch (kind) {
        case LineKind::Moved:
            scan.moved_any = true;
            ++s.figures.calls_moved;
            steps.step(Step::AppendCall, [&] {
                if (first_write_out_due(*s.channels, netcalls_channel, line)) {
                    first_calls_out(*s.channels, scan);
                }
                write_line(*s.channels, netcalls_channel, line);
            });
            return;
        case LineKind::Blank:
            ++s.figures.blank_lines;
            return;
        case LineKind::Kept:
            steps.step(Step::KeepLine, [&] { store_line(s.slots, scan.next_slot, line); });
            ++scan.next_slot;  // Step::NextSlot
            ++s.figures.lines_kept;
            return;
    }
}

}  // namespace

void take_caller_line(Steps& steps, CallerScan& scan, std::string_view line) {
    LineKind kind = LineKind::Kept;
    if (steps.test(Step::TestCall, [&] { return std::memchr(line.data(), '@', line.size()) != nullptr; })) {
        kind = LineKind::Moved;
    } else if (steps.test(Step::TestBlank, [&] { return line.empty(); })) {
        kind = LineKind::Blank;
    }
    ConsoleState& console = steps.state().console;
    steps.step(first_report_step(kind), [&] { report_caller_line(console, kind, line); });
    // Only the pieces work out what the ordering would make of a moved line.
    if (kind == LineKind::Moved) scan.moved_in_order = false;
    take_reported(steps, scan, kind, line);
}

namespace {

// A log this large is scanned in pieces of this size; the crew gets a thread for about this
// many bytes of it.
constexpr std::int64_t pieces_from_bytes = std::int64_t{64} << 10;
constexpr std::size_t piece_bytes = std::size_t{128} << 10;
constexpr std::int64_t log_bytes_per_thread = std::int64_t{4} << 20;

// One line of a piece: where it stands among the piece's bytes, and where its report's bytes
// end among the piece's report.
struct PieceLine {
    std::uint32_t at;
    std::uint32_t length;
    std::uint32_t next;
    std::uint32_t report_end;
    LineKind kind;
    bool as_ordered;    // a moved line: filled out, not ended by a line feed, its key worked out
    std::uint64_t key;  // of such a line
};

// Whether a moved line, appended with CR LF, is one the ordering leaves as it is, and its key.
bool as_ordered(std::string_view text, std::uint64_t& key) {
    if (text.size() < line_slot_width || text.back() == '\n') return false;
    double value = 0;
    if (line_key(text, value) != 0) return false;
    key = ordered_key(value);
    return true;
}

// One piece of the log: its bytes (after what the piece before left of its last line), how far
// its whole lines go, those lines, and, for a report that goes to a stream, their report's
// bytes as a console of its own made them.
struct ScanPiece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t cut = 0;
    std::int64_t offset = 0;  // of bytes[0] in the file
    std::vector<PieceLine> lines;
    ConsoleState report;
    bool stopped = false;  // at a line the pieces do not take: the scan goes on line by line
};

// The pieces read on the calling thread, their lines found and classed (and their report made)
// on any thread, and taken in order on the calling thread as the line-by-line scan takes them.
class PieceScan {
  public:
    PieceScan(Steps& steps, CallerScan& scan, std::int64_t start, std::int64_t length,
              std::size_t slots)
        : steps_(steps),
          s_(steps.state()),
          scan_(scan),
          to_stream_(steps.state().console.target == OutputTarget::Stream),
          read_(start),
          length_(length),
          taken_to_(start),
          ring_(slots) {}

    // True when the scan has ended among the pieces.
    bool run(WorkCrew& crew, int threads) {
        OrderedPipeline::Stages stages;
        stages.take_in = [&](std::size_t piece, std::size_t slot) { return take_in(piece, slot); };
        stages.work = [&](std::size_t, std::size_t slot) { return find_lines(ring_[slot]); };
        stages.give_out = [&](std::size_t, std::size_t slot) { return take_lines(ring_[slot]); };
        try {
            OrderedPipeline::run(crew, threads, ring_.size(), stages);
        } catch (const std::bad_alloc&) {
            // The lines not taken yet are read line by line.
        }
        return ended_;
    }

    // Where the first line not taken starts.
    std::int64_t taken_to() const { return taken_to_; }

  private:
    OrderedPipeline::Taken take_in(std::size_t piece, std::size_t slot) {
        ScanPiece& in = ring_[slot];
        if (!in.bytes) {
            in.bytes = std::make_unique_for_overwrite<char[]>(piece_bytes + refused_line_length);
        }
        std::size_t kept = 0;
        if (piece > 0) {
            const ScanPiece& before = ring_[(slot + ring_.size() - 1) % ring_.size()];
            kept = before.size - before.cut;
            std::memmove(in.bytes.get(), before.bytes.get() + before.cut, kept);
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(piece_bytes, length_ - read_));
        std::size_t got = 0;
        try {
            while (got < want) {
                const std::size_t count =
                    read_input_at(*s_.channels, callers_channel, read_ + static_cast<std::int64_t>(got),
                                  in.bytes.get() + kept + got, want - got);
                if (count == 0) break;
                got += count;
            }
        } catch (const RunError&) {
            // The line-by-line scan meets the failure itself.
            return OrderedPipeline::Taken::None;
        }
        in.offset = read_ - static_cast<std::int64_t>(kept);
        in.size = kept + got;
        read_ += static_cast<std::int64_t>(got);
        const bool last = got < want || read_ == length_;
        in.cut = whole_lines_end(in.bytes.get(), in.size);
        if (in.cut == not_yet || in.cut == never) in.cut = 0;
        // A piece none of whose lines end in it holds a line too long to read: from it on,
        // the scan goes line by line.
        if (in.cut == 0 && !last && in.size >= refused_line_length) return OrderedPipeline::Taken::None;
        return last ? OrderedPipeline::Taken::Last : OrderedPipeline::Taken::Piece;
    }

    // The piece's lines up to the first one the pieces do not take, each classed, and its
    // report made where it goes to a stream.
    bool find_lines(ScanPiece& piece) const {
        const char* data = piece.bytes.get();
        piece.lines.clear();
        piece.stopped = false;
        piece.report.target = OutputTarget::Stream;
        piece.report.stream.clear();
        piece.report.stream_column = 1;
        std::size_t at = 0;
        while (at < piece.cut) {
            const ScannedLine line = scan_line(data, at, piece.size);
            if (!line.whole || line.next > piece.cut || line.nuls != 0) {
                piece.stopped = true;
                break;
            }
            const std::string_view text(data + at, line.end - at);
            LineKind kind = LineKind::Kept;
            if (std::memchr(text.data(), '@', text.size()) != nullptr) {
                kind = LineKind::Moved;
            } else if (text.empty()) {
                kind = LineKind::Blank;
            }
            if (to_stream_) report_caller_line(piece.report, kind, text);
            std::uint64_t key = 0;
            const bool ordered = kind == LineKind::Moved && as_ordered(text, key);
            piece.lines.push_back({static_cast<std::uint32_t>(at),
                                   static_cast<std::uint32_t>(text.size()),
                                   static_cast<std::uint32_t>(line.next),
                                   static_cast<std::uint32_t>(piece.report.stream.size()), kind,
                                   ordered, key});
            at = line.next;
        }
        return true;
    }

    // From Step::TestCallersEnd to Step::TestErrorFlag for the piece's lines, in order; false once the scan ends or goes on line
    // by line.
    bool take_lines(const ScanPiece& piece) {
        std::uint32_t report_from = 0;
        for (const PieceLine& line : piece.lines) {
            const std::string_view text(piece.bytes.get() + line.at, line.length);
            if (to_stream_) {
                // The bytes the report's steps would have put on the stream, from its column 1.
                s_.console.stream.append(piece.report.stream, report_from,
                                         line.report_end - report_from);
                report_from = line.report_end;
                set_colour(s_.console, 15, 0);
            } else {
                steps_.step(first_report_step(line.kind),
                            [&] { report_caller_line(s_.console, line.kind, text); });
            }
            if (line.kind == LineKind::Moved) note_moved(line);
            take_reported(steps_, scan_, line.kind, text);
            taken_to_ = piece.offset + line.next;
            if (scan_.next_slot > kept_call_cap) {  // Step::TestCap
                steps_.step(Step::CapLine,
                            [&] { print_line(s_.console, "500 call maximum met or exceeded!"); });
                ended_ = true;
                return false;
            }
            if (s_.error_flag > 0) {  // Step::TestErrorFlag
                ended_ = true;
                return false;
            }
        }
        if (s_.device) s_.device->update(s_.console);
        return !piece.stopped;
    }

    void note_moved(const PieceLine& line) {
        if (!line.as_ordered || (scan_.moved_lines > 0 && line.key < scan_.last_moved_key)) {
            scan_.moved_in_order = false;
        }
        scan_.last_moved_key = line.key;
        ++scan_.moved_lines;
    }

    Steps& steps_;
    RunState& s_;
    CallerScan& scan_;
    const bool to_stream_;
    std::int64_t read_;
    const std::int64_t length_;
    std::int64_t taken_to_;
    std::vector<ScanPiece> ring_;
    bool ended_ = false;
};

}  // namespace

bool scan_in_pieces(Steps& steps, CallerScan& scan) {
    RunState& s = steps.state();
    ChannelRegistry& files = *s.channels;
    std::int64_t start = 0;
    std::int64_t length = 0;
    try {
        start = input_offset(files, callers_channel);
        length = channel_status(files, callers_channel).size;
    } catch (const RunError&) {
        return false;
    }
    if (!s.scan_in_pieces || length - start < pieces_from_bytes) return false;
    const int threads =
        s.work_threads > 0
            ? s.work_threads
            : static_cast<int>(std::clamp<std::int64_t>((length - start) / log_bytes_per_thread, 1,
                                                        work_threads_available()));
    WorkCrew crew(threads);
    PieceScan pieces(steps, scan, start, length,
                     static_cast<std::size_t>(crew.size() <= 1 ? 1 : 2 * crew.size()));
    const bool ended = pieces.run(crew, crew.size());
    try {
        skip_input_to(files, callers_channel, pieces.taken_to());
    } catch (const RunError&) {
    }
    return ended;
}

}  // namespace quendril
