// A log read whole into the store: its lines worked out where they lie, on several threads.
// The line rules are the channels' line reader's (files/channels.cpp); the tests hold the two
// together.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "errors/run_error.hpp"
#include "platform/work_threads.hpp"
#include "text/line_bytes.hpp"
#include "text/line_store.hpp"

namespace quendril {

namespace {

// The CR bytes of data[from, to): no piece has more lines than that.
std::size_t carriage_returns(const char* data, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    std::size_t at = from;
    for (; at + 64 <= to; at += 64) {
        // Counted in a byte per block of 64, which the compiler does 16 or 32 bytes at a time.
        unsigned char block = 0;
        for (std::size_t k = 0; k < 64; ++k) {
            block = static_cast<unsigned char>(block + (data[at + k] == line_carriage_return));
        }
        count += block;
    }
    for (; at < to; ++at) count += data[at] == line_carriage_return ? 1 : 0;
    return count;
}

// The most bytes read, and worked on by one thread, at a time.
constexpr std::size_t most_piece_bytes = std::size_t{2} << 20;

// One piece of the bytes and what its lines came to. A piece's lines are those that start from
// its first sure line start up to the next piece's: each is whole in the bytes read by the time
// the next piece's start is known.
struct LoadPiece {
    std::size_t begin = 0;     // the first line start of the piece
    std::size_t end = 0;       // the first line start of the next piece, or the bytes' end
    std::size_t scan_end = 0;  // the bytes read when the piece was handed out
    std::size_t first = 0;     // its first record in the table
    std::size_t most = 0;      // its CRs: the most records it can have
    std::size_t taken = 0;     // records written
    bool last = false;         // the piece runs to the end of the bytes
    bool stopped = false;      // the reader must go on at stop
    bool ascending = true;     // its keys in ascending order
    std::size_t stop = 0;
    std::vector<LineStore::FailedKey> failed;  // by index within the piece
    // Lines with NULs, from their first byte to their CR: their other bytes are moved together
    // once every thread is done with the bytes.
    std::vector<std::pair<std::size_t, std::size_t>> with_nuls;
};

}  // namespace

// The pieces of a log as they are read and worked on: the reading on the calling thread, which
// hands each piece out as soon as its lines are known to be whole among the bytes read, and the
// work on the lines on every thread of the crew that is free, the calling one once it has read
// everything.
class LineStore::LogLoad {
  public:
    LogLoad(LineStore& store, char* data, std::size_t limit, int threads, std::size_t spare)
        : store_(store),
          data_(data),
          limit_(limit),
          before_(store.lines_.size()),
          spare_(spare),
          piece_bytes_(threads <= 1 ? most_piece_bytes
                                    : std::clamp<std::size_t>(
                                          limit / (4 * static_cast<std::size_t>(threads)), 16,
                                          most_piece_bytes)),
          used_(before_) {
        const std::size_t count = (limit + piece_bytes_ - 1) / piece_bytes_;
        pieces_.resize(count);
        ready_.resize(count);
        for (std::size_t i = 0; i <= count; ++i)
            starts_.push_back(std::min(i * piece_bytes_, limit));
    }

    // Task 0 of the crew: reads the pieces and hands them out, then works on what is left.
    // With a preparer, a piece is read once its pages are ready; meanwhile this thread works
    // on the pieces handed out.
    void read_and_work(const LogReader& read, bool prepared) {
        std::unique_lock<std::mutex> lock(mutex_);
        // However the reading ends, the other threads stop waiting for pieces.
        struct Ending {
            LogLoad& load;
            std::unique_lock<std::mutex>& lock;
            ~Ending() {
                if (!lock.owns_lock()) lock.lock();
                load.reading_done_ = true;
                load.growing_ = false;
                load.changed_.notify_all();
            }
        } ending{*this, lock};
        bool ended = false;
        for (std::size_t piece = 0; !ended && !all_handed_out_; ++piece) {
            while (prepared && prepared_ <= piece) {
                if (!work_on_one(lock)) {
                    changed_.wait(lock, [&] { return prepared_ > piece || can_work(); });
                }
            }
            lock.unlock();
            const std::size_t want = std::min(piece_bytes_, limit_ - read_);
            std::size_t got = 0;
            while (got < want) {
                const std::size_t count = read(read_ + got, data_ + read_ + got, want - got);
                if (count == 0) break;
                got += count;
            }
            lock.lock();
            read_ += got;
            ended = got < want || read_ == limit_;
            hand_out(lock, ended);
        }
        reading_done_ = true;
        changed_.notify_all();
        work_on_pieces(lock);
    }

    // Task 1 when there are other tasks: has the host give the pages of the pieces ahead of
    // the reading (with task 2, where there is one), which then only copies; then those of the
    // table, and, once a piece has shown keys out of order, those of a second table for the
    // sort to scatter into; then works on pieces like the others.
    void prepare_and_work() {
        std::unique_lock<std::mutex> lock(mutex_);
        prepare_pieces(lock);
        // The table does not move while this counts as working on it. Only as many records
        // as the bytes read so far promise are made ready, so as to touch no page in vain.
        changed_.wait(lock, [&] { return !growing_; });
        StoredLines& lines = store_.lines_;
        StoredLine* table = lines.data() + before_;
        const std::size_t records = std::min(expected_, lines.size()) - before_;
        ++working_;
        lock.unlock();
        prepare_for_writing(table, records * sizeof(StoredLine));
        lock.lock();
        --working_;
        changed_.notify_all();
        if (out_of_order_ && !out_of_memory_) {
            const std::size_t size = lines.size();
            lock.unlock();
            try {
                StoredLines scratch;
                scratch.resize(size);
                prepare_for_writing(scratch.data(), (records + before_) * sizeof(StoredLine));
                lock.lock();
                store_.scratch_ = std::move(scratch);
            } catch (const std::bad_alloc&) {
                // The sort asks for its room itself.
                lock.lock();
            }
        }
        work_on_pieces(lock);
    }

    // Task 2 when there are more than two tasks: shares the pages ahead of the reading with
    // task 1 (the host gives two threads their pages side by side, not more), then works.
    void share_preparing_and_work() {
        std::unique_lock<std::mutex> lock(mutex_);
        prepare_pieces(lock);
        work_on_pieces(lock);
    }

    // Every other task: works on pieces as they are handed out.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        work_on_pieces(lock);
    }

  private:
    // Has the host give the pages of the next piece not yet asked for, until the reading has
    // them all or needs no more; the pieces ready in order are those the reading may take.
    void prepare_pieces(std::unique_lock<std::mutex>& lock) {
        while (next_prepared_ < pieces_.size() && !reading_done_) {
            const std::size_t piece = next_prepared_++;
            lock.unlock();
            prepare_for_writing(data_ + starts_[piece], starts_[piece + 1] - starts_[piece]);
            lock.lock();
            ready_[piece] = 1;
            while (prepared_ < pieces_.size() && ready_[prepared_] != 0) ++prepared_;
            changed_.notify_all();
        }
    }

  public:
    // Once every task has ended: the pieces' lines in order, closed up, as far as the first
    // piece that stopped; gives where the reader goes on. Raises 7 when memory ran out.
    std::size_t finish() {
        StoredLines& lines = store_.lines_;
        std::size_t failures = 0;
        for (const LoadPiece& piece : pieces_) failures += piece.failed.size();
        try {
            if (out_of_memory_) throw std::bad_alloc();
            store_.failed_.reserve(store_.failed_.size() + failures);
        } catch (const std::bad_alloc&) {
            lines.resize(before_);
            raise_error(err::out_of_memory);
        }
        std::size_t next = before_;
        std::size_t resume = 0;
        for (std::size_t k = 0; k < handed_; ++k) {
            const LoadPiece& piece = pieces_[k];
            for (const auto& [from, to] : piece.with_nuls) {
                char* kept = data_ + from;
                for (std::size_t i = from; i < to; ++i) {
                    if (data_[i] != '\0') *kept++ = data_[i];
                }
            }
            if (next != piece.first && piece.taken != 0) {
                std::memmove(lines.data() + next, lines.data() + piece.first,
                             piece.taken * sizeof(StoredLine));
            }
            for (const FailedKey& failed : piece.failed) {
                store_.failed_.push_back({next + failed.index, failed.error});
            }
            next += piece.taken;
            resume = piece.stopped ? piece.stop : piece.end;
            if (piece.stopped) break;
        }
        lines.resize(next);
        return resume;
    }

    std::size_t before() const { return before_; }

  private:
    // With the lock held: the pieces whose lines are now known to be whole among the bytes read
    // go out, each with its place in the table. With `ended`, no more bytes come: the piece
    // that runs to their end is the last.
    void hand_out(std::unique_lock<std::mutex>& lock, bool ended) {
        while (!all_handed_out_) {
            LoadPiece& piece = pieces_[handed_];
            const std::size_t next = handed_ + 1;
            bool last = true;
            std::size_t end = read_;
            if (next < pieces_.size() && starts_[next] < read_) {
                const std::size_t sure =
                    next_sure_line_start(data_, std::max(starts_[next], piece.begin), read_);
                if (sure == not_yet && !ended) return;
                if (sure != not_yet && sure != never) {
                    end = sure;
                    last = false;
                }
            } else if (!ended) {
                return;
            }
            piece.end = end;
            piece.last = last;
            piece.scan_end = read_;
            piece.most = carriage_returns(data_, piece.begin, end);
            make_room(lock, used_ + piece.most, end);
            piece.first = used_;
            used_ += piece.most;
            ++handed_;
            if (last) {
                all_handed_out_ = true;
            } else {
                pieces_[next].begin = end;
            }
            changed_.notify_all();
        }
    }

    // Makes the table hold `records`, the lines of the first `covered` bytes at most: it grows
    // once no piece is being written into it, to a guess from those bytes, and at least by half.
    void make_room(std::unique_lock<std::mutex>& lock, std::size_t records, std::size_t covered) {
        StoredLines& lines = store_.lines_;
        if (records <= lines.size()) return;
        growing_ = true;
        changed_.wait(lock, [&] { return working_ == 0; });
        // As many more lines for the bytes still to come as the bytes read hold, and a quarter.
        const double per_byte = static_cast<double>(records - before_) /
                                static_cast<double>(std::max<std::size_t>(covered, 1));
        const auto still =
            static_cast<std::size_t>(per_byte * static_cast<double>(limit_ - covered) * 1.25);
        const std::size_t guess = records + still + spare_ + 4096;
        expected_ = records + still * 4 / 5;
        try {
            lines.resize(std::max(guess, lines.size() + lines.size() / 2));
        } catch (...) {
            growing_ = false;
            throw;
        }
        growing_ = false;
        changed_.notify_all();
    }

    bool can_work() const { return next_work_ < handed_ && !growing_ && !out_of_memory_; }

    // Works on the next piece handed out, if there is one; false when there is none.
    bool work_on_one(std::unique_lock<std::mutex>& lock) {
        if (!can_work()) return false;
        LoadPiece& piece = pieces_[next_work_++];
        ++working_;
        StoredLine* out = store_.lines_.data() + piece.first;
        lock.unlock();
        bool taken = true;
        try {
            take_piece(piece, out);
        } catch (const std::bad_alloc&) {
            taken = false;
        }
        lock.lock();
        if (!taken) out_of_memory_ = true;
        if (!piece.ascending) out_of_order_ = true;
        --working_;
        changed_.notify_all();
        return true;
    }

    void work_on_pieces(std::unique_lock<std::mutex>& lock) {
        for (;;) {
            changed_.wait(lock, [&] { return can_work() || (reading_done_ && !growing_); });
            if (!work_on_one(lock) && reading_done_) return;
        }
    }

    void take_piece(LoadPiece& piece, StoredLine* out) {
        std::string kept;
        std::size_t at = piece.begin;
        while (at < piece.end) {
            const ScannedLine line = scan_line(data_, at, piece.scan_end);
            // A line that would end past the next piece's start cannot be: the reader goes
            // on from here rather than trust it.
            if (!line.whole || (!piece.last && line.next > piece.end) ||
                piece.taken == piece.most) {
                piece.stopped = true;
                piece.stop = at;
                return;
            }
            std::string_view text(data_ + at, line.end - at);
            if (line.nuls != 0) {
                // The reader leaves NULs out: the key is worked out on the other bytes, which
                // move together later, when no other thread reads them.
                kept.clear();
                for (const char c : text) {
                    if (c != '\0') kept.push_back(c);
                }
                text = kept;
                piece.with_nuls.emplace_back(at, line.end);
            }
            double value = 0;
            const int error = line_key(text, value);
            if (error != 0) piece.failed.push_back({piece.taken, error});
            const std::uint64_t key = ordered_key(value);
            if (piece.taken > 0 && key < out[piece.taken - 1].key) piece.ascending = false;
            out[piece.taken].key = key;
            out[piece.taken].place = (store_.room_offset_ + at) << length_bits | text.size();
            ++piece.taken;
            at = line.next;
        }
        // The last piece runs to the end of the bytes: the reader goes on there.
        piece.stopped = piece.last;
        piece.stop = at;
    }

    LineStore& store_;
    char* const data_;
    const std::size_t limit_;
    const std::size_t before_;
    const std::size_t spare_;
    const std::size_t piece_bytes_;
    std::vector<LoadPiece> pieces_;
    std::vector<std::size_t> starts_;  // where each piece's bytes start, and the end
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_ = 0;
    std::size_t used_;               // records of the table that pieces have
    std::size_t handed_ = 0;         // pieces handed out
    std::size_t next_work_ = 0;      // the next piece to work on
    std::size_t prepared_ = 0;       // pieces whose pages are ready, in order
    std::size_t next_prepared_ = 0;  // the next piece whose pages to ask for
    std::vector<char> ready_;        // each piece's pages asked for and given
    std::size_t expected_ = 0;       // the records the log will have, as the bytes read promise
    int working_ = 0;                // pieces being worked on
    bool all_handed_out_ = false;
    bool growing_ = false;
    bool reading_done_ = false;
    bool out_of_memory_ = false;
    bool out_of_order_ = false;  // a piece has keys out of order
};

std::size_t LineStore::load_log(std::size_t limit, const LogReader& read, WorkCrew& crew,
                                int threads, std::size_t spare) {
    if (limit == 0) return 0;
    char* room = log_room(limit);
    if (room == nullptr) return 0;
    LogLoad load(*this, room, limit, threads, spare);
    const int workers = std::clamp(std::min(threads, crew.size()), 1, max_work_threads);
    try {
        if (workers == 1) {
            load.read_and_work(read, false);
        } else {
            crew.run([&](int index) {
                if (index == 0) {
                    load.read_and_work(read, true);
                } else if (index == 1) {
                    load.prepare_and_work();
                } else if (index == 2 && workers > 2) {
                    load.share_preparing_and_work();
                } else if (index < workers) {
                    load.work();
                }
            });
        }
    } catch (const std::bad_alloc&) {
        lines_.resize(load.before());
        raise_error(err::out_of_memory);
    }
    const std::size_t resume = load.finish();
    try {
        lines_.reserve(lines_.size() + spare);
    } catch (const std::bad_alloc&) {
        // The table grows again when the spare lines come.
    }
    return resume;
}

char* LineStore::log_room(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    const std::size_t spans = (bytes + block_bytes - 1) / block_bytes;
    try {
        mappings_.reserve(mappings_.size() + 1);
        blocks_.reserve(blocks_.size() + spans);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* room = static_cast<char*>(allocate_zeroed_block(bytes, log_pages));
    if (room == nullptr) return nullptr;
    mappings_.push_back({room, bytes});
    room_offset_ = blocks_.size() * block_bytes;
    for (std::size_t i = 0; i < spans; ++i) blocks_.push_back(room + i * block_bytes);
    // A line added later goes into a block of its own, after the room.
    used_in_last_ = block_bytes;
    return room;
}

}  // namespace quendril
