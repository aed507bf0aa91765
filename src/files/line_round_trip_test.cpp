// Every line written reads back as the same line, on its own: the lines the reader gives for
// bytes with CR, LF, NUL and 0x1A in every position, written as they are and as slot lines, to
// a new file and appended to a file of any content.

#include <random>

#include "platform/copy_on_write_file_system.hpp"
#include "support/channels_fixture.hpp"
#include "support/line_texts.hpp"
#include "text/slots.hpp"

namespace quendril::testing {
namespace {

// Random bytes around the 95 columns of a slot: a run of ordinary bytes of about that length,
// then line bytes.
std::string random_text(std::mt19937& random) {
    std::uniform_int_distribution<int> pick(0, 4), run(0, 3);
    std::string text(static_cast<std::size_t>(std::uniform_int_distribution<int>(88, 100)(random)),
                     'b');
    for (int i = run(random) * 3; i >= 0; --i) {
        text += line_bytes[pick(random)];
        if (pick(random) == 0) {
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, text.size())(random);
            text.insert(at, 1, line_bytes[pick(random)]);
        }
    }
    return text;
}

std::string without_line_feeds_at_end(std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A line as the rewrites write it: filled out to 95 columns, or whole.
std::string slot_form(const std::string& line) {
    SlotTable table;
    store_line(table, 1, line);
    std::string out;
    slot_line(table, 1, out);
    return out;
}

// Thousands of small files go through these tests: they live in the memory of a
// copy-on-write view, and never reach the disk.
class LineRoundTrip : public ::testing::Test {
  protected:
    // The scratch directory is held, as a run holds its data directory: its files are looked
    // up in it, not walked to from the root each time.
    void SetUp() override {
        ASSERT_EQ(view.open_directory(dir.path(), here), 0);
        Directory held;
        ASSERT_EQ(here.open_directory(this_directory, held), 0);
        files.hold_directory(dir.path(), std::move(held));
    }
    void put(const std::string& name, const std::string& bytes) {
        static_cast<void>(here.unlink(name));
        File file;
        ASSERT_EQ(here.open(name, FileAccess::Write, OpenHow::CreateNew, 0644, file), 0);
        ASSERT_EQ(file.write_fully(0, bytes.data(), bytes.size()), 0);
    }
    std::string get(const std::string& name) {
        File file;
        EXPECT_EQ(here.open(name, FileAccess::Read, OpenHow::Existing, 0, file), 0);
        std::string bytes;
        char piece[1 << 16];
        std::size_t done = 0;
        while (file.read_at(static_cast<std::int64_t>(bytes.size()), piece, sizeof piece, done) ==
                   0 &&
               done > 0) {
            bytes.append(piece, done);
        }
        return bytes;
    }
    Lines lines_of(const std::string& bytes) {
        put("IN.TXT", bytes);
        open_channel(files, "IN.TXT", 1, ChannelMode::Input);
        Lines lines;
        std::string line;
        while (at_end_of_file(files, 1) == 0) {
            read_line_into(files, 1, line);
            lines.push_back(line);
        }
        close_channels(files, {1});
        return lines;
    }
    void write_file(const std::string& name, ChannelMode mode, const Lines& lines,
                    OpenOptions options = {}) {
        open_channel(files, Text(name), 1, mode, -1, options);
        for (const std::string& line : lines) write_line(files, 1, line);
        close_channels(files, {1});
    }
    // The lines of consecutive texts from `first` on, `count` of them at the most.
    Lines lines_from(const std::vector<std::string>& texts, std::size_t first, std::size_t count) {
        Lines lines;
        for (std::size_t i = first; i < texts.size() && lines.size() < count; ++i) {
            for (const std::string& line : lines_of(texts[i])) {
                if (lines.size() < count) lines.push_back(line);
            }
        }
        return lines;
    }

    TempDir dir;
    CopyOnWriteFileSystem view;
    // Buffers of 64 KiB, not the run's megabyte: every file here is small, and a sanitizer
    // maps and clears a megabyte afresh at each of the thousands of opens.
    ChannelRegistry files{view, testing::drives_at(dir.path()), 64 * 1024};
    Directory here;
};

TEST_F(LineRoundTrip, LinesWrittenToANewFileReadBackAsWritten) {
    const std::vector<std::string> texts = every_text(5);
    std::mt19937 random(13);
    const std::vector<std::string> longer = [&] {
        std::vector<std::string> made;
        for (int i = 0; i < 400; ++i) made.push_back(random_text(random));
        return made;
    }();
    long checked = 0;
    for (const std::vector<std::string>* source : {&texts, &longer}) {
        Lines lines;
        for (const std::string& text : *source) {
            for (const std::string& line : lines_of(text)) lines.push_back(line);
        }
        // As moved lines are written, as read; and as the rewrites write them, in slots.
        for (const bool slots : {false, true}) {
            Lines written, expected;
            for (const std::string& line : lines) {
                written.push_back(slots ? slot_form(line) : line);
                expected.push_back(without_line_feeds_at_end(written.back()));
            }
            write_file("OUT", ChannelMode::Output, written);
            ASSERT_EQ(lines_of(get("OUT")), expected) << (slots ? "slots" : "as read");
            checked += static_cast<long>(written.size());
        }
    }
    EXPECT_GT(checked, 10000);
    // A line shorter than a slot is filled with blanks, which end it: its bytes stay as they are.
    write_file("OUT", ChannelMode::Output, {slot_form("a\n")});
    EXPECT_EQ(get("OUT"), "a\n" + std::string(93, ' ') + "\r\n");
}

// The appends come in shards, every shard'th case in each, so that they run side by side: the
// cases are thousands, and where a host call is slow (under Wine) one test of them all would
// take minutes.
constexpr std::size_t append_shards = 8;

class LineRoundTripShard : public LineRoundTrip, public ::testing::WithParamInterface<int> {};

TEST_P(LineRoundTripShard, LinesAppendedToAnyFileReadBackAfterItsLinesOnTheirOwn) {
    const std::size_t shard = static_cast<std::size_t>(GetParam());
    const std::vector<std::string> texts = every_text(5);
    std::mt19937 random(17);
    std::uniform_int_distribution<std::size_t> any_text(0, texts.size() - 1);
    std::uniform_int_distribution<int> how_many(0, 3);
    OpenOptions refuse;
    refuse.refuse_hidden_data = true;
    long appended = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Some old files are longer than the window of 128 bytes, and some of those end in
        // line bytes from before it (never so many that the append is refused).
        std::string before = texts[i];
        if (i % 7 == 0) before = std::string(150, 'o') + "\r\n" + before;
        if (i % 11 == 0) before = "o\r\n" + std::string(123, '\n') + before;
        if (i % 13 == 0) before = "o\n\r" + std::string(123, '\n') + before;
        const std::size_t first = any_text(random);
        const auto count = static_cast<std::size_t>(how_many(random));
        if (i % append_shards != shard) continue;  // drawn all the same: every shard's cases
        const Lines moved = lines_from(texts, first, count);
        SCOPED_TRACE(::testing::PrintToString(before) + " + " + ::testing::PrintToString(moved));

        Lines expected = lines_of(before);
        if (!moved.empty()) {
            for (std::string& line : expected) line = without_line_feeds_at_end(line);
        }
        for (const std::string& line : moved) expected.push_back(without_line_feeds_at_end(line));

        put("NET", before);
        write_file("NET", ChannelMode::Append, moved, refuse);
        const std::string after = get("NET");
        const Lines read_back = lines_of(after);
        const std::size_t mark = before.find('\x1A');
        if (mark == std::string::npos ||
            before.find_first_not_of('\x1A', mark) == std::string::npos) {
            ASSERT_EQ(read_back, expected);
        } else {
            // Old bytes behind a mark that the new ones do not reach stay, and may be seen now.
            ASSERT_GE(read_back.size(), expected.size());
            ASSERT_EQ(Lines(read_back.begin(),
                            read_back.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                      expected);
        }
        if (moved.empty()) {
            ASSERT_EQ(after, before);
        }
        appended += static_cast<long>(moved.size());
    }
    EXPECT_GT(appended, static_cast<long>(3000 / append_shards));
}

INSTANTIATE_TEST_SUITE_P(Shards, LineRoundTripShard,
                         ::testing::Range(0, static_cast<int>(append_shards)));

}  // namespace
}  // namespace quendril::testing
