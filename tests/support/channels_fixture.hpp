#pragma once
// The fixture of the numbered-channel tests, with all the support they share: the tests live in
// this namespace and need no further includes or using-declarations for it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "files/channels.hpp"
#include "support/errors.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace quendril::testing {

// The next line of a channel as a text, and stored into a slot by the slot rule (the rest of a
// long line dropped): read_line_into's line, as the tables of cases want it.
inline Text read_line(ChannelRegistry& registry, int number) {
    std::string line;
    read_line_into(registry, number, line);
    return Text(line);
}

inline void read_line(ChannelRegistry& registry, int number, LineSlot& slot) {
    std::string line;
    read_line_into(registry, number, line);
    store_fixed(fixed_view(slot), line);
}

// C: is a scratch directory and the current directory; the file system is the real one, with
// faults switched on by the tests that want them.
class ChannelsTest : public ::testing::Test {
  protected:
    std::vector<std::string> read_all(int number) {
        std::vector<std::string> lines;
        std::string line;
        while (at_end_of_file(files, number) == 0) {
            read_line_into(files, number, line);
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> lines_of(const std::string& bytes) {
        dir.write("IN.TXT", bytes);
        open_channel(files, "IN.TXT", 1, ChannelMode::Input);
        std::vector<std::string> lines = read_all(1);
        close_channels(files, {1});
        return lines;
    }
    void write_file(const Text& name, ChannelMode mode, const std::vector<std::string>& lines,
                    OpenOptions options = {}) {
        open_channel(files, name, 1, mode, -1, options);
        for (const std::string& line : lines) write_line(files, 1, line);
        close_channels(files, {1});
    }

    TempDir dir;
    FaultyFileSystem fs;
    ChannelRegistry files{fs, testing::drives_at(dir.path())};
};

using Lines = std::vector<std::string>;

// Opens `name` as channel `number` to be replaced at its close, holding the old file to carry
// over what others append to it, as a run replaces a log it has read unread.
inline void open_carrying_replacement(ChannelRegistry& registry, const Text& name, int number) {
    open_channel(registry, name, number, ChannelMode::Input);
    HeldFile held = close_holding(registry, number, CarryFrom::Unread);
    OpenOptions replace;
    replace.replace_on_close = true;
    open_channel(registry, name, number, ChannelMode::Output, -1, replace);
    carry_into(registry, number, std::move(held));
}

}  // namespace quendril::testing
