// Whole runs on boards whose logs hold lines as other programs leave them (LF or CR alone for a
// line end, no line end at all, NUL bytes, a 0x1A in the caller log, lines of 95 characters and
// more): every line present before the run is present after it, whole, on a line of its own, in
// exactly one log.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "files/channels.hpp"
#include "platform/copy_on_write_file_system.hpp"
#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/temp_dir.hpp"
#include "text/slots.hpp"

namespace quendril::testing {
namespace {

using Lines = std::vector<std::string>;

// The lines the program's reader makes of a file, read through fs.
Lines lines_read(FileSystem& fs, const ScratchBoard& board, const char* name) {
    ChannelRegistry files(fs, drives_at(board.path()));
    open_channel(files, name, 1, ChannelMode::Input);
    Lines lines;
    std::string line;
    while (at_end_of_file(files, 1) == 0) {
        read_line_into(files, 1, line);
        lines.push_back(line);
    }
    close_channels(files);
    return lines;
}

std::string without_line_feeds_at_end(std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A line as the rewrites write it: filled out to 95 columns or whole, without the line feeds
// it ends in.
std::string as_rewritten(const std::string& line) {
    SlotTable table;
    store_line(table, 1, line);
    std::string out;
    slot_line(table, 1, out);
    return without_line_feeds_at_end(out);
}

// Lines with what other programs leave between and inside them.
class MessyLog {
  public:
    explicit MessyLog(unsigned seed) : random_(seed) {}

    std::string make(int lines, bool with_end_mark) {
        std::string bytes;
        for (int i = 0; i < lines; ++i) {
            bytes += text();
            bytes += line_end();
        }
        if (with_end_mark && pick(3) == 0) {
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, bytes.size())(random_);
            bytes.insert(at, "\x1A");
        }
        return bytes;
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string text() {
        std::string line = std::to_string(1000 + pick(9000)) + " CALLER";
        if (pick(2) == 0) line += " @1:" + std::to_string(pick(99)) + "/" + std::to_string(pick(9));
        if (pick(8) == 0) line += std::string(static_cast<std::size_t>(70 + pick(40)), 'w');
        if (pick(10) == 0) line.insert(static_cast<std::size_t>(pick(5)), 1, '\0');
        if (pick(12) == 0) line = "";
        return line;
    }
    std::string line_end() {
        static const char* const ends[] = {"\r\n", "\r\n", "\r\n",   "\n",
                                           "\r",   "\n\n", "\r\r\n", ""};
        return ends[pick(8)];
    }
    std::mt19937 random_;
};

TEST(EveryLineKept, RunsOnLogsAsOtherProgramsLeaveThem) {
    long boards = 0, lines_checked = 0;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        MessyLog messy(seed);
        // NETCALLS.LST is short enough that its end is always appended to.
        const std::string callers = messy.make(1 + static_cast<int>(seed % 9), true);
        const std::string netcalls = messy.make(static_cast<int>(seed % 4), false);
        SCOPED_TRACE(::testing::PrintToString(callers) + " / " +
                     ::testing::PrintToString(netcalls));
        const ScratchBoard board(callers, netcalls);
        if (callers.empty()) continue;

        CopyOnWriteFileSystem view;
        const Lines scanned = lines_read(view, board, "DATA\\CALLERS.LST");
        Lines net = lines_read(view, board, "DATA\\NETCALLS.LST");
        Lines kept, moved;
        for (const std::string& line : scanned) {
            if (line.find('@') != std::string::npos) {
                moved.push_back(line);
            } else if (!line.empty()) {
                kept.push_back(line);
            }
        }

        RunState state;
        state.console.target = OutputTarget::Stream;
        run_in_process(board, view, state);
        ASSERT_EQ(state.figures.end, RunEnd::Done) << state.console.stream;

        // CALLERS.LST: the kept lines, then every byte from a 0x1A on, as it was.
        std::string callers_after;
        for (const std::string& line : kept) callers_after += as_rewritten(line) + crlf;
        const std::size_t mark = callers.find('\x1A');
        if (mark != std::string::npos) callers_after += callers.substr(mark);
        EXPECT_EQ(read_through(view, board.callers_path()), callers_after);

        // NETCALLS.LST: its lines and the moved ones, each on its own, in some order; the last
        // of its lines has lost the line feeds that ended it, if anything was appended.
        std::multiset<std::string> expected, found;
        for (const std::string& line : net) {
            expected.insert(as_rewritten(moved.empty() ? line : without_line_feeds_at_end(line)));
        }
        for (const std::string& line : moved) {
            expected.insert(as_rewritten(without_line_feeds_at_end(line)));
        }
        for (const std::string& line : lines_read(view, board, "DATA\\NETCALLS.LST")) {
            found.insert(line);
        }
        EXPECT_EQ(found, expected);
        ++boards;
        lines_checked += static_cast<long>(scanned.size() + net.size());
    }
    EXPECT_GT(boards, 100);
    EXPECT_GT(lines_checked, 500);
}

}  // namespace
}  // namespace quendril::testing
