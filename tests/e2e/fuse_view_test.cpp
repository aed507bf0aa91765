// The board seen through a FUSE view (bindfs), as a DOS emulator and the host may see one
// board by different mounts: the program runs in the view while a node appends to the logs
// underneath. A lease there is granted and protects nothing (the node's opens never meet it),
// so the run takes none; a node that appends with O_APPEND must still find every line of its
// own once, whole, after the runs. A DOS-way node is not served there (the README says what it
// gets): its figures are only shown. Skipped, with the reason, where bindfs or /dev/fuse is
// missing or the view cannot be mounted. QUENDRIL_SOAK=1 runs the larger variant.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#if defined(QUENDRIL_SYSCALL_RECORDER)
#include "crash_states/syscall_trace.hpp"
#endif
#endif

namespace quendril::testing {
namespace {

#if !defined(__linux__)
TEST(FuseView, ANodeAppendingUnderneathLosesNoLine) {
    GTEST_SKIP() << "the FUSE view is checked on Linux";
}
#else

constexpr long fuse_magic = 0x65735546;

std::string program_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

bool is_fuse_mount(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == fuse_magic;
}

// bindfs in the foreground, the view of `directory` at `view` until destroyed; mounted() says
// whether it came up, and why not in `why`.
class BindView {
  public:
    BindView(const std::string& bindfs, const std::string& directory, const std::string& view)
        : view_(view) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execl(bindfs.c_str(), "bindfs", "-f", directory.c_str(), view.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up once the view is a FUSE mount, or never when bindfs ends first.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (!is_fuse_mount(view_) && std::chrono::steady_clock::now() < give_up) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "bindfs ended without mounting the view (status " + std::to_string(status) +
                       ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mounted_ = is_fuse_mount(view_);
        if (!mounted_) why_ = "the view was not mounted in time";
    }
    ~BindView() {
        if (pid_ <= 0) return;
        // The view goes, and bindfs with it once it has let go of every file it held.
        if (mounted_) {
            const std::string unmount =
                "fusermount -u '" + view_ + "' 2>/dev/null || umount '" + view_ + "'";
            if (std::system(unmount.c_str()) != 0) ::kill(pid_, SIGTERM);
        } else {
            ::kill(pid_, SIGTERM);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BindView(const BindView&) = delete;
    BindView& operator=(const BindView&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::string view_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string why_;
};

std::string arriving_caller(long i) {
    return i % 3 == 0 ? call(500000 + static_cast<int>(i), "ARRIVED " + std::to_string(i), "Town")
                      : call(500000 + static_cast<int>(i), "ARRIVED " + std::to_string(i),
                             "@1:7/" + std::to_string(i));
}

std::string arriving_net_call(long i) {
    return call(700000 + static_cast<int>(i), "LATE NET " + std::to_string(i), "@1:8/8");
}

struct Node {
    const char* log;
    NodeWay way;
    const char* name;
    bool served;  // the README promises it every line once, whole
};

TEST(FuseView, ANodeAppendingUnderneathLosesNoLine) {
    const std::string bindfs = program_on_path("bindfs");
    if (bindfs.empty()) GTEST_SKIP() << "bindfs is not installed: the FUSE view is not checked";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is missing or not usable here: the FUSE view is not checked";
    }
    const int lines = soak() ? 40000 : 8000;
    const int runs = soak() ? 20 : 3;
    std::vector<std::string> in_callers, in_netcalls;
    for (int i = 0; i < lines; ++i) {
        in_callers.push_back(i % 9 != 0 ? call(100000 + i, "NET " + std::to_string(i), "@1:3/3")
                                        : call(100000 + i, "CALLER " + std::to_string(i), "Town"));
        in_netcalls.push_back(call(i, "OLD " + std::to_string(i), "@1:4/4"));
    }
    std::vector<std::string> kept_only;
    for (int i = 0; i < 400; ++i) kept_only.push_back(call(100000 + i, "KEPT", "Town"));
    const Node nodes[] = {
        {"CALLERS.LST", NodeWay::OpenAppend, "CALLERS.LST, appended to underneath", true},
        {"NETCALLS.LST", NodeWay::OpenAppend, "NETCALLS.LST, appended to underneath", true},
        {"CALLERS.LST", NodeWay::Dos, "CALLERS.LST, the DOS way underneath", false},
    };
    for (const Node& node : nodes) {
        SCOPED_TRACE(node.name);
        CallTally total;
        long arrived = 0;
        for (int run = 0; run < runs; ++run) {
            // NETCALLS.LST is the program's own log while the split appends to it: a node that
            // appends to it is served while the ordering alone rewrites it, with no call to move.
            const bool net_calls = std::string(node.log) == "NETCALLS.LST";
            const std::vector<std::string>& callers = net_calls ? kept_only : in_callers;
            const ScratchBoard board(lines_of(callers), lines_of(in_netcalls, true));
            std::multiset<std::string> calls(callers.begin(), callers.end());
            calls.insert(in_netcalls.begin(), in_netcalls.end());
            const TempDir view;
            {
                const BindView mount(bindfs, board.path(), view.path());
                if (!mount.mounted()) GTEST_SKIP() << "no FUSE view here: " << mount.why();
                Appender appender(board.file(std::string("DATA/") + node.log), 1000,
                                  net_calls ? arriving_net_call : arriving_caller, node.way);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const ProgramRun result = run_program(view.path());
                EXPECT_NE(result.output.find(report::done), std::string::npos) << result.output;
                EXPECT_EQ(result.output.find(report::error), std::string::npos) << result.output;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (const std::string& line : appender.stop()) {
                    calls.insert(line);
                    ++arrived;
                }
            }
            const CallTally tally = tally_board(board, calls);
            if (node.served) {
                EXPECT_TRUE(tally.clean()) << describe(tally);
            }
            total += tally;
        }
        const std::string figures = std::to_string(runs) + " runs in the view, " +
                                    std::to_string(arrived) +
                                    " lines appended underneath: " + describe(total);
        std::cout << "[ figures  ] " << node.name << ": " << figures << "\n";
        ::testing::Test::RecordProperty(node.name, figures);
    }
}

// The skips of the tests below, or "" where a view can be had.
std::string no_view_here(const std::string& bindfs) {
    if (bindfs.empty()) return "bindfs is not installed: the FUSE view is not checked";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse is missing or not usable here: the FUSE view is not checked";
    }
    return "";
}

// A lease in the view is granted by the kernel and met by no write underneath: none is taken
// there, of either kind, while one is on the board itself.
TEST(FuseView, NoLeaseIsTakenInTheView) {
    const std::string bindfs = program_on_path("bindfs");
    if (const std::string skip = no_view_here(bindfs); !skip.empty()) GTEST_SKIP() << skip;
    const TempDir board;
    board.write("LOG", "one\r\n");
    const TempDir view;
    const BindView mount(bindfs, board.path(), view.path());
    if (!mount.mounted()) GTEST_SKIP() << "no FUSE view here: " << mount.why();
    // On the board itself first: the view's opens hold the file underneath for a while.
    for (const LeaseKind kind : {LeaseKind::Read, LeaseKind::Write}) {
        File direct;
        ASSERT_EQ(host_file_system().open(board.file("LOG"), FileAccess::Read, direct), 0);
        EXPECT_EQ(direct.take_lease(kind, std::chrono::milliseconds(0)), 0);
        EXPECT_EQ(direct.give_back_lease(), 0);
    }
    for (const LeaseKind kind : {LeaseKind::Read, LeaseKind::Write}) {
        File seen;
        ASSERT_EQ(host_file_system().open(view.file("LOG"), FileAccess::Read, seen), 0);
        EXPECT_EQ(seen.take_lease(kind, std::chrono::milliseconds(0)), EOPNOTSUPP);
    }
}

#if defined(QUENDRIL_SYSCALL_RECORDER)
// Instants right after the caller log's rename in the view, placed by the recorder: a node
// underneath appends a line to the new log by name, and a node that had opened the old log
// before the rename writes its line there. The view last saw the old log without that line
// and the new one without the other: the run must ask the file system for both ends, find the
// old log's line and put it after the other node's, never over it; also when the lines come
// after the first of its looks after the rename (its first pause, on the recorder's clock
// where each millisecond counts as a second), for no lease tells it that nobody writes there.
TEST(FuseView, LinesWrittenUnderneathRightAfterTheRenameAreKept) {
    const std::string bindfs = program_on_path("bindfs");
    if (const std::string skip = no_view_here(bindfs); !skip.empty()) GTEST_SKIP() << skip;
    const std::vector<std::string> callers = {call(1, "NET", "@1:1/1"), call(2, "KEPT", "Town")};
    const std::vector<std::string> netcalls = {call(0, "OLD", "@1:1/0")};
    const std::string old_line = call(3, "INTO THE OLD FILE", "@1:3/3");
    const std::string new_line = call(4, "INTO THE NEW FILE", "Town");
    for (const char* stop : {"after rename .CALLERS.LST.* 1", "after sleep * 1"}) {
        SCOPED_TRACE(stop);
        const ScratchBoard board(lines_of(callers), lines_of(netcalls, true));
        const TempDir view;
        {
            const BindView mount(bindfs, board.path(), view.path());
            if (!mount.mounted()) GTEST_SKIP() << "no FUSE view here: " << mount.why();
            const int node = ::open(board.callers_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(node, 0);
            const TempDir outputs;
            Recording recording;
            recording.stop = stop;
            recording.virtual_clock = true;
            recording.clock_scale = 1000;
            const int run =
                start_program(view.path(), outputs.file("out"), recorded({}, recording));
            ASSERT_TRUE(wait_until_stopped(run));
            const int by_name =
                ::open(board.callers_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::string new_bytes = new_line + crlf;
            ASSERT_EQ(::write(by_name, new_bytes.data(), new_bytes.size()),
                      static_cast<ssize_t>(new_bytes.size()));
            ::close(by_name);
            const std::string old_bytes = old_line + crlf;
            ASSERT_EQ(::write(node, old_bytes.data(), old_bytes.size()),
                      static_cast<ssize_t>(old_bytes.size()));
            ::close(node);
            continue_program(run);
            EXPECT_EQ(wait_for_program(run), 0);
            EXPECT_EQ(outputs.read("out").find(report::error), std::string::npos)
                << outputs.read("out");
        }
        std::multiset<std::string> calls(callers.begin(), callers.end());
        calls.insert(netcalls.begin(), netcalls.end());
        calls.insert(old_line);
        calls.insert(new_line);
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally) << "\n" << board.callers();
        EXPECT_EQ(board.callers(),
                  lines_of({call(2, "KEPT", "Town")}, true) + new_line + crlf + old_line + crlf);
    }
}
#endif
#endif

}  // namespace
}  // namespace quendril::testing
