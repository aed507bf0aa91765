#include "board/netcall_in_order.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "board/board_files.hpp"
#include "files/channels.hpp"
#include "text/line_bytes.hpp"
#include "text/line_store.hpp"

namespace quendril {

namespace {

// The bytes read at a time into a piece: small enough that the ring stays in the caches and
// asks the host for few fresh pages, large enough that the system calls do not count.
constexpr std::size_t piece_bytes = std::size_t{128} << 10;
// One piece of the log: the bytes read (after what the piece before left of its last line), how
// far its whole lines go, and those lines filled out, unless each is as they would be written.
struct InOrderPiece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t cut = 0;
    std::int64_t offset = 0;  // of bytes[0] in the log
    bool as_written = true;
    std::unique_ptr<char[]> out;
    std::size_t out_capacity = 0;
    std::size_t out_size = 0;
    std::size_t lines = 0;
    std::uint64_t first_key = 0;
    std::uint64_t last_key = 0;
};

// The rewrite's pieces, read on the calling thread from the old log held open, worked out and
// filled out on any thread, and written in order on the calling thread; any line that the
// rewrite cannot take as the ordering would leave it (out of order, a key that fails, a NUL, a
// line the bytes do not end) stops it.
class InOrderRewrite {
  public:
    InOrderRewrite(RunState& s, HeldFile& held, std::int64_t length, std::size_t slots)
        : s_(s), files_(*s.channels), held_(held), length_(length), ring_(slots) {}

    // True when the whole log went out in order.
    bool run(WorkCrew& crew, int threads) {
        OrderedPipeline::Stages stages;
        stages.take_in = [&](std::size_t piece, std::size_t slot) { return take_in(piece, slot); };
        stages.work = [&](std::size_t, std::size_t slot) { return work(ring_[slot]); };
        stages.give_out = [&](std::size_t, std::size_t slot) { return give_out(ring_[slot]); };
        try {
            const std::size_t given = OrderedPipeline::run(crew, threads, ring_.size(), stages);
            return !failed_ && reached_end_ && given == taken_;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    long lines() const { return lines_; }
    // Whether a new log is open with the lines: none is when every line was as it would be
    // written.
    bool writing() const { return writing_; }

  private:
    OrderedPipeline::Taken take_in(std::size_t piece, std::size_t slot) {
        InOrderPiece& in = ring_[slot];
        if (!in.bytes) in.bytes = std::make_unique_for_overwrite<char[]>(piece_bytes + refused_line_length);
        // What the piece before left of its last line starts this one.
        std::size_t kept = 0;
        if (piece > 0) {
            const InOrderPiece& before = ring_[(slot + ring_.size() - 1) % ring_.size()];
            kept = before.size - before.cut;
            std::memmove(in.bytes.get(), before.bytes.get() + before.cut, kept);
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(piece_bytes, length_ - read_));
        std::size_t got = 0;
        while (got < want) {
            std::size_t count = 0;
            if (held_.file.read_at(read_ + static_cast<std::int64_t>(got), in.bytes.get() + kept + got,
                                   want - got, count) != 0 ||
                count == 0) {
                return fail();
            }
            got += count;
        }
        in.offset = read_ - static_cast<std::int64_t>(kept);
        read_ += static_cast<std::int64_t>(got);
        in.size = kept + got;
        ++taken_;
        if (read_ == length_) {
            in.cut = in.size;
            reached_end_ = true;
            return OrderedPipeline::Taken::Last;
        }
        in.cut = whole_lines_end(in.bytes.get(), in.size);
        if (in.cut == not_yet || in.cut == never || in.size - in.cut > refused_line_length) {
            --taken_;
            return fail();
        }
        return OrderedPipeline::Taken::Piece;
    }

    OrderedPipeline::Taken fail() {
        failed_ = true;
        return OrderedPipeline::Taken::None;
    }

    // The piece's lines, keyed and checked, and filled out unless every one of them is as it
    // would be written: false at the first one the rewrite cannot take.
    static bool work(InOrderPiece& piece) {
        const char* data = piece.bytes.get();
        piece.out_size = 0;
        piece.lines = 0;
        piece.as_written = true;
        for (std::size_t at = 0; at < piece.cut;) {
            const ScannedLine line = scan_line(data, at, piece.size);
            if (!line.whole || line.next > piece.cut || line.nuls != 0) return false;
            const std::string_view text(data + at, line.end - at);
            double value = 0;
            if (line_key(text, value) != 0) return false;
            const std::uint64_t key = ordered_key(value);
            if (piece.lines == 0) {
                piece.first_key = key;
            } else if (key < piece.last_key) {
                return false;
            }
            piece.last_key = key;
            ++piece.lines;
            // Filled out already, without line feeds at its end, and ended by CR LF.
            piece.as_written = piece.as_written && text.size() >= line_slot_width &&
                               text.back() != '\n' && line.next == line.end + 2;
            at = line.next;
        }
        if (!piece.as_written) fill_out(piece);
        return true;
    }

    static void fill_out(InOrderPiece& piece) {
        const char* data = piece.bytes.get();
        for (std::size_t at = 0; at < piece.cut;) {
            const ScannedLine line = scan_line(data, at, piece.size);
            const std::string_view text(data + at, line.end - at);
            make_room(piece, slot_line_bound(text.size()));
            piece.out_size =
                static_cast<std::size_t>(fill_slot_line(text, piece.out.get() + piece.out_size) -
                                         piece.out.get());
            at = line.next;
        }
    }

    static void make_room(InOrderPiece& piece, std::size_t more) {
        if (piece.out_size + more <= piece.out_capacity) return;
        const std::size_t capacity =
            std::max(piece.out_capacity * 2, piece.out_size + more + piece.size + piece.size / 8);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (piece.out_size > 0) std::memcpy(grown.get(), piece.out.get(), piece.out_size);
        piece.out = std::move(grown);
        piece.out_capacity = capacity;
    }

    // The piece's lines checked against the pieces before and written, once a line that is not
    // as it would be written has come: the log's bytes before it first, as they are.
    bool give_out(const InOrderPiece& piece) {
        if (piece.lines > 0) {
            if (any_lines_ && piece.first_key < last_key_) return false;
            any_lines_ = true;
            last_key_ = piece.last_key;
            lines_ += static_cast<long>(piece.lines);
        }
        if (!writing_ && piece.as_written) return true;
        try {
            if (!writing_) {
                OpenOptions options;
                options.replace_on_close = true;
                open_channel(files_, s_.netcalls_name, netcalls_channel, ChannelMode::Output, -1,
                             options);
                writing_ = true;
                if (!copy_as_it_is(piece.offset)) return false;
            }
            write_whole_lines(files_, netcalls_channel,
                              piece.as_written
                                  ? std::string_view(piece.bytes.get(), piece.cut)
                                  : std::string_view(piece.out.get(), piece.out_size));
        } catch (const RunError&) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // The log's first `end` bytes, whole lines as they would be written, into the new log.
    bool copy_as_it_is(std::int64_t end) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(piece_bytes);
        std::size_t kept = 0;
        for (std::int64_t at = 0; at < end;) {
            std::size_t count = 0;
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(piece_bytes - kept), end - at));
            if (held_.file.read_at(at, buffer.get() + kept, want, count) != 0 || count == 0) {
                failed_ = true;
                return false;
            }
            at += static_cast<std::int64_t>(count);
            const std::string_view bytes(buffer.get(), kept + count);
            // Each write ends at a line end.
            const std::size_t whole = at == end ? bytes.size() : bytes.rfind('\n') + 1;
            write_whole_lines(files_, netcalls_channel, bytes.substr(0, whole));
            kept = bytes.size() - whole;
            std::memmove(buffer.get(), buffer.get() + whole, kept);
        }
        return true;
    }

    RunState& s_;
    ChannelRegistry& files_;
    HeldFile& held_;
    const std::int64_t length_;
    std::vector<InOrderPiece> ring_;
    std::int64_t read_ = 0;
    std::size_t taken_ = 0;
    bool reached_end_ = false;
    bool failed_ = false;
    bool writing_ = false;
    bool any_lines_ = false;
    std::uint64_t last_key_ = 0;
    long lines_ = 0;
};

}  // namespace

InOrder rewrite_in_order(RunState& s, WorkCrew& crew, int threads, std::int64_t length,
                         long& lines) {
    ChannelRegistry& files = *s.channels;
    HeldFile held;
    try {
        // What arrives from length on is carried over after the lines, as after a load.
        skip_input_to(files, netcalls_channel, length);
        held = close_holding(files, netcalls_channel, CarryFrom::Arrivals);
    } catch (const RunError&) {
        discard_channel(files, netcalls_channel);
        return InOrder::NotInOrder;
    }
    const std::size_t slots = static_cast<std::size_t>(threads <= 1 ? 1 : 2 * threads);
    InOrderRewrite rewrite(s, held, length, slots);
    if (!rewrite.run(crew, threads)) {
        discard_channel(files, netcalls_channel);
        return InOrder::NotInOrder;
    }
    lines = rewrite.lines();
    // What arrives meanwhile stays where it comes, after the lines, as a carry-over would put it.
    if (!rewrite.writing()) return InOrder::AsItIs;
    try {
        carry_into(files, netcalls_channel, std::move(held));
    } catch (const RunError&) {
        discard_channel(files, netcalls_channel);
        return InOrder::NotInOrder;
    }
    return InOrder::Rewritten;
}

}  // namespace quendril
