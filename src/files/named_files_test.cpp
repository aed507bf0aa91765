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
        std::function<void(const std::string&)> make;  // makes the log of that name
        bool refuse_hidden;
        int error;
    };
    const std::string hidden = "\x1A" + std::string(200, 'z');
    const std::vector<Case> cases = {
        {"an ordinary log", [&](const std::string& log) { dir.write(log, "A\r\n"); }, true, 0},
        {"no log", [](const std::string&) {}, false, err::file_not_found},
        {"a read-only log",
         [&](const std::string& log) {
             dir.write(log, "A\r\n");
             dir.set_mode(log, 0444);
         },
         false, err::path_file_access_error},
        {"a directory in its place", [&](const std::string& log) { dir.make_directory(log); },
         false, err::path_file_access_error},
        {"data hidden behind a 0x1A, asked about",
         [&](const std::string& log) { dir.write(log, hidden); }, true,
         err::path_file_access_error},
        {"data hidden behind a 0x1A, not asked about",
         [&](const std::string& log) { dir.write(log, hidden); }, false, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = "LOG" + std::to_string(++number) + ".LST";
        c.make(log);
        const auto before = tree_state(dir.path());
        EXPECT_EQ(error_of([&] { check_replaceable(files, Text(log), c.refuse_hidden); }), c.error);
        EXPECT_EQ(tree_state(dir.path()), before);
    }
}

}  // namespace
}  // namespace quendril::testing
