#include <filesystem>
#include <functional>

#include "support/board.hpp"
#include "support/channels_fixture.hpp"

namespace quendril::testing {
namespace {

// What a run's Append open and replacement of a log would meet, asked ahead of the run: the
// same refusals, and nothing made or changed on the way.
TEST_F(ChannelsTest, CheckReplaceableRefusesWhatTheRunWouldAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool refuse_hidden;
        int error;
    };
    const std::vector<Case> cases = {
        {"an ordinary log", [&] { dir.write("LOG.LST", "A\r\n"); }, true, 0},
        {"no log", [] {}, false, err::file_not_found},
        {"a read-only log",
         [&] {
             dir.write("LOG.LST", "A\r\n");
             dir.set_mode("LOG.LST", 0444);
         },
         false, err::path_file_access_error},
        {"a directory in its place", [&] { dir.make_directory("LOG.LST"); }, false,
         err::path_file_access_error},
        {"data hidden behind a 0x1A, asked about",
         [&] { dir.write("LOG.LST", "\x1A" + std::string(200, 'z')); }, true,
         err::path_file_access_error},
        {"data hidden behind a 0x1A, not asked about",
         [&] { dir.write("LOG.LST", "\x1A" + std::string(200, 'z')); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("LOG.LST"));
        c.make();
        const auto before = tree_state(dir.path());
        EXPECT_EQ(error_of([&] { check_replaceable(files, "LOG.LST", c.refuse_hidden); }), c.error);
        EXPECT_EQ(tree_state(dir.path()), before);
    }
}

}  // namespace
}  // namespace quendril::testing
