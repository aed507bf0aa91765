// The built program on logs of another owner or group: a replaced log keeps both, where the
// run may set them, so that the board can still write it.

#if !defined(_WIN32)  // owners and groups as a POSIX host keeps them

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

TEST(ReplacedLogs, KeepTheirOwnerAndGroupWhereTheRunMaySetThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner or group";
    struct Case {
        const char* name;
        unsigned owner, group;
    };
    const Case cases[] = {
        {"only the group differs", 0, 100},
        {"only the owner differs", 65534, 0},
        {"both differ", 65534, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of({call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")}),
                                 lines_of({call(0, "OLD", "@1:1/0")}, true));
        for (const std::string& log : {board.callers_path(), board.netcalls_path()}) {
            ASSERT_EQ(::chown(log.c_str(), c.owner, c.group), 0);
        }
        const ProgramRun run = run_program(board.path());
        ASSERT_NE(run.output.find(report::done), std::string::npos) << run.output;
        ASSERT_EQ(board.callers(), padded(call(2, "KEPT", "Town")) + crlf) << "not replaced";
        for (const std::string& log : {board.callers_path(), board.netcalls_path()}) {
            struct stat st {};
            ASSERT_EQ(::stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.owner) << log;
            EXPECT_EQ(st.st_gid, c.group) << log;
        }
    }
}

}  // namespace
}  // namespace quendril::testing

#endif
