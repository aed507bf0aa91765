// What a run cut short after its append left, and what happened to the board between the
// crash and the next run, settled by the built program: every call ends in exactly one log,
// whole, whatever became of the files' identities, and a record can only undo its own run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "files/channels.hpp"
#include "support/board.hpp"
#include "support/live_board.hpp"
#include "support/run_program.hpp"

namespace quendril::testing {
namespace {

const std::string net_a = call(30, "NET A", "@1:1/1");
const std::string net_b = call(10, "NET B", "@1:1/3");
const std::string kept = call(20, "KEPT", "Town");
const std::string old_net = call(25, "OLD", "@1:9/9");

std::string appended_bytes() {
    return net_a + crlf + net_b + crlf;
}

// The record of an append about to start at the end of NETCALLS.LST, for the board as it is.
std::string record_of(const ScratchBoard& board, bool other_numbers) {
    ChannelRegistry files(host_file_system(), drives_at(board.path()));
    const FileSnapshot before = take_snapshot(files, "DATA\\NETCALLS.LST");
    FileStatus netcalls, callers;
    EXPECT_EQ(host_file_system().status(board.netcalls_path(), true, netcalls), 0);
    EXPECT_EQ(host_file_system().status(board.callers_path(), true, callers), 0);
    if (other_numbers) {
        ++netcalls.device;
        ++callers.device;
    }
    return encode_record(
        make_record(before, netcalls, callers, board.callers().substr(0, record_head_bytes)));
}

// A board as a run cut short after `appended` of its moved calls reached NETCALLS.LST leaves it;
// with other_numbers, its record knows both logs by other device numbers than they have now,
// as after a restore, or with the disk back under another device number.
void crash_after_append(const ScratchBoard& board, const std::string& appended,
                        bool other_numbers = false) {
    board.write("DATA/QUENDRIL.JNL", record_of(board, other_numbers));
    write_file(board.netcalls_path(), board.netcalls() + appended);
}

std::multiset<std::string> every_call() {
    return {net_a, net_b, kept, old_net};
}

ProgramOptions quick() {
    ProgramOptions options;
    options.environment = {{"QUENDRIL_BUSY_WAIT", "0"}};
    return options;
}

// Rewrites a file as sed -i does: a new file of the same bytes put in its place.
void rewrite_as_a_new_file(const std::string& path, const std::string& bytes) {
    write_file(path + ".new", bytes);
    std::filesystem::rename(path + ".new", path);
}

struct Case {
    const char* name;
    std::function<void(const ScratchBoard&)> after_crash;
    std::multiset<std::string> calls = every_call();
    bool other_numbers = false;  // the disk came back under another device number
};

TEST(CrashSettle, EveryCallOnceWhateverBecameOfTheFilesIdentities) {
    const std::string late = call(40, "LATE", "@1:4/4");
    const std::vector<Case> cases = {
        {"nothing", [](const ScratchBoard&) {}},
        {"CALLERS.LST rewritten as a new file with the same lines (sed -i)",
         [](const ScratchBoard& b) { rewrite_as_a_new_file(b.callers_path(), b.callers()); }},
        {"a kept line of CALLERS.LST edited into a new file",
         [](const ScratchBoard& b) {
             std::string edited = b.callers();
             edited.replace(edited.find("KEPT"), 4, "Kept");
             rewrite_as_a_new_file(b.callers_path(), edited);
         },
         {net_a, net_b, call(20, "Kept", "Town"), old_net}},
        {"both logs rewritten as new files",
         [](const ScratchBoard& b) {
             rewrite_as_a_new_file(b.callers_path(), b.callers());
             rewrite_as_a_new_file(b.netcalls_path(), b.netcalls());
         }},
        {"a call logged since",
         [&](const ScratchBoard& b) { write_file(b.callers_path(), b.callers() + late + crlf); },
         {net_a, net_b, kept, old_net, late}},
        {"the disk under another device number", [](const ScratchBoard&) {}, every_call(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchBoard board(lines_of({net_a, kept, net_b}), lines_of({old_net}, true));
        crash_after_append(board, appended_bytes(), c.other_numbers);
        c.after_crash(board);
        const ProgramRun run = run_program(board.path(), quick());
        EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
        const CallTally tally = tally_board(board, c.calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
    }
}

TEST(CrashSettle, ABoardCopiedAfterTheCrashKeepsEveryCallOnce) {
    const ScratchBoard board(lines_of({net_a, kept, net_b}), lines_of({old_net}, true));
    crash_after_append(board, appended_bytes());
    const TempDir copy;
    std::filesystem::copy(board.path(), copy.file("BOARD"),
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(board.file("DATA"));  // the original is gone: a restore
    std::filesystem::copy(copy.file("BOARD/DATA"), board.file("DATA"),
                          std::filesystem::copy_options::recursive);
    const ProgramRun run = run_program(board.path(), quick());
    EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
    const CallTally tally = tally_board(board, every_call());
    EXPECT_TRUE(tally.clean()) << describe(tally);
}

TEST(CrashSettle, WhatTheAppendLeftIsTakenOutWhateverItWas) {
    struct Leftover {
        const char* name;
        std::string appended;
        std::string others;  // what another program appended after the run's bytes
    };
    const std::string theirs = call(50, "THEIRS", "@1:5/5");
    const std::vector<Leftover> leftovers = {
        {"every moved call", appended_bytes(), ""},
        {"a call cut short", net_a + crlf + net_b.substr(0, 9), ""},
        {"zeros where a lost write was", net_a + crlf + std::string(40, '\0'), ""},
        {"nothing of the run's", "", ""},
        {"another program's line after the run's", appended_bytes(), theirs + crlf},
    };
    for (const Leftover& l : leftovers) {
        SCOPED_TRACE(l.name);
        const ScratchBoard board(lines_of({net_a, kept, net_b}), lines_of({old_net}, true));
        crash_after_append(board, l.appended + l.others);
        const ProgramRun run = run_program(board.path(), quick());
        EXPECT_NE(run.output.find(report::done), std::string::npos) << run.output;
        std::multiset<std::string> calls = every_call();
        if (!l.others.empty()) calls.insert(theirs);
        const CallTally tally = tally_board(board, calls);
        EXPECT_TRUE(tally.clean()) << describe(tally);
    }
}

// Records that another user wrote, as the program would have, to make a run undo what no run
// did: a run never lengthens a log by more than the tail an append cut, and takes out only
// bytes that are still in CALLERS.LST, so no call is lost or doubled.
TEST(CrashSettle, AForgedRecordLosesAndDoublesNoCall) {
    struct Forgery {
        const char* name;
        std::function<FileSnapshot(const ScratchBoard&)> before;
    };
    const std::vector<Forgery> forgeries = {
        {"an append said to start at the log's first byte",
         [](const ScratchBoard& b) {
             FileSnapshot before;
             before.existed = true;
             before.length = static_cast<std::int64_t>(b.netcalls().size());
             before.start = 0;
             before.tail = b.netcalls().substr(0, 128);
             before.length = static_cast<std::int64_t>(before.tail.size());
             return before;
         }},
        {"a log said to have been 1 TiB long",
         [](const ScratchBoard&) {
             FileSnapshot before;
             before.existed = true;
             before.length = std::int64_t{1} << 40;
             before.start = before.length - 2;
             before.tail = "\n\n";
             return before;
         }},
        {"a tail of other bytes than the log's",
         [](const ScratchBoard& b) {
             FileSnapshot before;
             before.existed = true;
             before.length = static_cast<std::int64_t>(b.netcalls().size());
             before.start = before.length - 20;
             before.tail = std::string(20, 'X');
             return before;
         }},
        {"a log said not to have been there", [](const ScratchBoard&) { return FileSnapshot(); }},
    };
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        const ScratchBoard board(lines_of({net_a, kept}), lines_of({old_net, net_b}, true));
        FileStatus netcalls, callers;
        ASSERT_EQ(host_file_system().status(board.netcalls_path(), true, netcalls), 0);
        ASSERT_EQ(host_file_system().status(board.callers_path(), true, callers), 0);
        FileSnapshot before = f.before(board);
        before.tail.resize(std::min<std::size_t>(
            before.tail.size(), static_cast<std::size_t>(before.length - before.start)));
        board.write("DATA/QUENDRIL.JNL",
                    encode_record(make_record(before, netcalls, callers,
                                              board.callers().substr(0, record_head_bytes))));
        const std::size_t longest = board.netcalls().size() + board.callers().size() + 128;
        const ProgramRun run = run_program(board.path(), quick());
        // Looked at before it is read: a log grown by a put-back could be too large to read.
        ASSERT_LE(std::filesystem::file_size(board.netcalls_path()), longest);
        const CallTally tally = tally_board(board, {net_a, kept, old_net, net_b});
        EXPECT_TRUE(tally.clean()) << describe(tally) << run.output;
    }
}

}  // namespace
}  // namespace quendril::testing
