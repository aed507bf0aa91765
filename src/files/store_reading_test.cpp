// The store's reading of a log read whole gives what the channels' line reader gives: the same
// lines with the same keys, and, where it stops, the offset from which the reader reads the
// rest, on one thread or on several. And the store's filling out of its lines writes the bytes
// that write_slot_line writes.

#include <cstring>
#include <random>

#include "platform/work_threads.hpp"
#include "support/channels_fixture.hpp"
#include "support/line_texts.hpp"
#include "text/line_store.hpp"

namespace quendril::testing {
namespace {

// What the line reader reads from a file: its lines, the offset each starts at (and the offset
// after the last), and whether it stopped on a line too long to read.
struct ReaderLines {
    Lines lines;
    std::vector<std::int64_t> starts;
    bool refused = false;
};

ReaderLines reader_lines(ChannelRegistry& files, std::int64_t from = 0) {
    ReaderLines read;
    open_channel(files, "IN.TXT", 1, ChannelMode::Input);
    if (from > 0) skip_input_to(files, 1, from);
    std::string line;
    for (;;) {
        read.starts.push_back(input_offset(files, 1));
        if (at_end_of_file(files, 1) != 0) break;
        try {
            read_line_into(files, 1, line);
        } catch (const RunError& error) {
            EXPECT_EQ(error.number(), 5);
            read.refused = true;
            break;
        }
        read.lines.push_back(line);
    }
    close_channels(files, {1});
    return read;
}

// What the store takes from the same bytes.
struct StoreLines {
    Lines lines;
    std::vector<std::uint64_t> keys;
    std::vector<std::size_t> failed;
    std::int64_t resume = 0;
};

// How the bytes come to the store: all that is asked at once, or a few at a time.
enum class Reads { Whole, Dribbling };

StoreLines store_lines(const std::string& bytes, WorkCrew& crew, int threads, Reads reads) {
    StoreLines taken;
    LineStore store;
    std::size_t calls = 0;
    const auto read = [&](std::size_t offset, char* data, std::size_t size) {
        std::size_t count = std::min(size, bytes.size() - std::min(offset, bytes.size()));
        if (reads == Reads::Dribbling) count = std::min(count, 1 + ++calls % 7);
        std::memcpy(data, bytes.data() + offset, count);
        return count;
    };
    taken.resume = static_cast<std::int64_t>(store.load_log(bytes.size(), read, crew, threads, 0));
    for (const StoredLine& line : store.lines()) {
        taken.lines.emplace_back(store.bytes(line));
        taken.keys.push_back(line.key);
    }
    for (const LineStore::FailedKey& failed : store.failed_keys()) {
        taken.failed.push_back(failed.index);
    }
    return taken;
}

class StoreReadingTest : public ChannelsTest {
  protected:
    // The store's lines are the reader's first ones, keys and failures included, and the reader
    // goes on from where the store stopped with the rest. Gives how many the store took.
    std::size_t check_against_reader(const std::string& bytes) {
        dir.write("IN.TXT", bytes);
        const ReaderLines read = reader_lines(files);
        std::size_t taken_lines = 0;
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Reads reads = threads == 3 ? Reads::Dribbling : Reads::Whole;
            const StoreLines taken = store_lines(bytes, crew, threads, reads);
            const std::size_t k = taken.lines.size();
            EXPECT_LE(k, read.lines.size());
            if (k > read.lines.size()) return 0;
            const auto taken_end = read.lines.begin() + static_cast<std::ptrdiff_t>(k);
            EXPECT_EQ(taken.lines, Lines(read.lines.begin(), taken_end));
            std::vector<std::size_t> failed;
            for (std::size_t i = 0; i < k; ++i) {
                double value = 0;
                if (line_key(read.lines[i], value) != 0) failed.push_back(i);
                EXPECT_EQ(taken.keys[i], ordered_key(value)) << i;
            }
            EXPECT_EQ(taken.failed, failed);
            EXPECT_EQ(taken.resume, read.starts[k]);
            const ReaderLines rest = reader_lines(files, taken.resume);
            EXPECT_EQ(rest.lines, Lines(taken_end, read.lines.end()));
            if (threads == 1) {
                taken_lines = k;
            } else {
                EXPECT_EQ(k, taken_lines) << "the threads took other lines than one thread";
            }
        }
        return taken_lines;
    }

    WorkCrew crew{8};
};

// The bytes the line rules are about, and ordinary ones: a digit too, for the keys.
constexpr char key_and_line_bytes[] = {'\r', '\n', '\0', '\x1A', 'a', '7'};

TEST_F(StoreReadingTest, EveryShortTextReadsAsTheReaderReadsIt) {
    for (const std::string& text : every_text(4, {key_and_line_bytes, sizeof key_and_line_bytes})) {
        SCOPED_TRACE(::testing::PrintToString(text));
        check_against_reader(text);
        check_against_reader(text + "  12 x\r\n");
        if (HasFailure()) return;
    }
}

// A log of lines as boards and other programs leave them: call lines, lines with NULs, CR and
// LF inside, lone CRs and Unix line ends, keys that fail, lines around the reader's limit of
// 32767 bytes, a 0x1A before the end.
std::string random_log(std::mt19937& random, bool with_mark, bool with_long_line) {
    std::string log;
    const int lines = std::uniform_int_distribution<int>(0, 400)(random);
    const int long_at = with_long_line ? std::uniform_int_distribution<int>(0, lines)(random) : -1;
    const int mark_at = with_mark ? std::uniform_int_distribution<int>(0, lines)(random) : -1;
    static const char* ends[] = {"\r\n", "\r\n", "\r\n", "\r", "\n", "\r\r\n", "\n\r", ""};
    for (int i = 0; i < lines; ++i) {
        std::string line = "  " + std::to_string(random() % 100000) + " CALL @1:2/3";
        switch (random() % 12) {
            case 0:
                line.insert(random() % line.size(), 1, '\0');
                break;
            case 1:
                line += std::string(random() % 120, 'L');
                break;
            case 2:
                line = "--1E999 " + line;
                break;
            case 3:
                line.insert(random() % line.size(), random() % 2 ? "\n" : "\r");
                break;
            default:
                break;
        }
        if (i == long_at) {
            // Around the longest line the reader takes, NULs not counted.
            line = std::string(32766 + random() % 3, 'W');
            if (random() % 2) line.insert(random() % line.size(), std::string(2, '\0'));
        }
        if (i == mark_at) line += '\x1A';
        log += line + ends[random() % std::size(ends)];
    }
    return log;
}

TEST_F(StoreReadingTest, LogsOfEveryShapeReadAsTheReaderReadsThem) {
    std::mt19937 random(2718);
    for (int round = 0; round < 160; ++round) {
        const bool with_mark = round % 5 == 0;
        const bool with_long_line = round % 7 == 0;
        const std::string log = random_log(random, with_mark, with_long_line);
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t taken = check_against_reader(log);
        if (!with_mark && !with_long_line) {
            // Only a last line without a line end that the bytes make sure of is the reader's.
            const std::size_t lines = reader_lines(files).lines.size();
            EXPECT_GE(taken + 1, lines);
        }
        if (HasFailure()) return;
    }
}

TEST_F(StoreReadingTest, CallLinesAreTakenWholeToTheEnd) {
    std::string log;
    for (int i = 0; i < 20000; ++i) log += "  " + std::to_string(i * 7 % 1000) + " NET @1:2/3\r\n";
    EXPECT_EQ(check_against_reader(log), 20000u);
}

// The line reader adds lines after the ones read whole, an empty one among them, and the store
// takes other stores' lines after them: each gives back its bytes.
TEST_F(StoreReadingTest, LinesAddedAfterALogReadWholeKeepTheirBytes) {
    const std::string log = "  1 ONE\r\n  2 TWO\r\n";
    LineStore store;
    store.load_log(
        log.size(),
        [&](std::size_t offset, char* data, std::size_t size) {
            const std::size_t count = std::min(size, log.size() - offset);
            std::memcpy(data, log.data() + offset, count);
            return count;
        },
        crew, 1, 4);
    store.add("");
    EXPECT_EQ(store.bytes(store.lines().back()), "");
    store.add("  3 THREE");
    LineStore moved;
    moved.add("");
    moved.add("  4 FOUR");
    store.append(std::move(moved));
    store.add("");
    const Lines expected = {"  1 ONE", "  2 TWO", "", "  3 THREE", "", "  4 FOUR", ""};
    ASSERT_EQ(store.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(store.bytes(store.lines()[i]), expected[i]) << i;
    }
}

// The same lines through write_slot_line, through write_whole_lines of what fill_slot_lines
// makes, and straight from fill_slot_lines: the same bytes.
TEST_F(StoreReadingTest, FilledOutLinesAreTheBytesWriteSlotLineWrites) {
    std::mt19937 random(95);
    LineStore store;
    std::vector<std::string> lines = {"",
                                      "x",
                                      std::string(94, 'a'),
                                      std::string(95, 'b'),
                                      std::string(96, 'c'),
                                      std::string(94, 'd') + "\n",
                                      std::string(95, 'e') + "\n\n",
                                      std::string(100, '\n'),
                                      "short\n",
                                      std::string(3, '\0') + "nul"};
    for (int i = 0; i < 3000; ++i) {
        std::string line(static_cast<std::size_t>(random() % 200), 'z');
        for (char& c : line) {
            if (random() % 10 == 0) c = "\r\n\0 9"[random() % 5];
        }
        lines.push_back(line);
    }
    for (const std::string& line : lines) store.add(line);
    open_channel(files, "SLOT.TXT", 1, ChannelMode::Output);
    for (const std::string& line : lines) write_slot_line(files, 1, line);
    close_channels(files, {1});

    const StoredLines& stored = store.lines();
    // The room the bound gives, and a guard after it that the filling must not touch.
    const std::size_t room = slot_lines_bound(stored.data(), stored.size());
    std::string filled(room + 64, '#');
    const std::size_t size = fill_slot_lines(store, stored.data(), stored.size(), filled.data());
    EXPECT_EQ(filled.substr(room), std::string(64, '#'));
    ASSERT_LE(size, room);
    filled.resize(size);
    EXPECT_EQ(filled, dir.read("SLOT.TXT"));

    open_channel(files, "WHOLE.TXT", 1, ChannelMode::Output);
    write_whole_lines(files, 1, std::string_view(filled).substr(0, 97 * 4));
    write_whole_lines(files, 1, std::string_view(filled).substr(97 * 4));
    close_channels(files, {1});
    EXPECT_EQ(dir.read("WHOLE.TXT"), filled);
}

}  // namespace
}  // namespace quendril::testing
