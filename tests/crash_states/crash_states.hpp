#pragma once
// What a crash of the host can leave of a board, from a trace of the calls a run made: the
// model of the ALICE study (OSDI 2014). A write that no sync of its file covers yet may be
// lost, or kept only in part (a prefix of it, or zeros in its place); a creation, rename or
// removal that no sync of its directory covers yet may be lost; what a sync covered stays.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crash_states/syscall_trace.hpp"

namespace quendril::testing {

// A file as a state holds it.
struct FileImage {
    std::string bytes;
    unsigned mode = 0644;
    std::uint64_t device = 0, inode = 0;  // the file's identity where it was read or traced
    int file = -1;                        // the traced run's model file it is, when known

    friend bool operator==(const FileImage&, const FileImage&) = default;
};

// The regular files below a board, by their path below it ("DATA/CALLERS.LST").
using BoardImage = std::map<std::string, FileImage>;

// The board below root as it is now, with the identity of each file.
BoardImage image_of_board(const std::string& root);

// One operation of a traced run on the board, as the model sees it.
struct ModelOperation {
    enum Kind { Write, Truncate, FileSync, Create, Rename, Unlink, DirectorySync, Chmod };
    Kind kind = Write;
    int file = -1;            // the model's file, for Write, Truncate, FileSync, Create, Chmod
    std::string name;         // below the board: created, removed, renamed from; a synced directory
    std::string name2;        // renamed to
    std::int64_t offset = 0;  // Write: where; Truncate: the length
    std::string bytes;        // Write
    unsigned mode = 0;        // Chmod, Create
    std::size_t event = 0;    // the trace event it came from
};

// The calls of one traced run of the program, seen as operations on the board's files; the
// board as it was before the run is the starting point.
class TracedRun {
  public:
    // root: the board the run worked on; before: image_of_board(root) before it ran.
    TracedRun(const std::string& root, const BoardImage& before,
              const std::vector<TraceEvent>& events);

    const std::vector<ModelOperation>& operations() const { return operations_; }
    const std::vector<TraceEvent>& events() const { return events_; }
    const BoardImage& before() const { return before_; }
    // The model file a traced identity stood for when operation `at` came (the latest created
    // before it); for `at` past the last operation, the one the board held before the run; -1
    // for none.
    int file_of_identity(std::uint64_t device, std::uint64_t inode, std::size_t at) const;
    // The identity of a model file in the traced run.
    std::pair<std::uint64_t, std::uint64_t> identity_of(int file) const;

  private:
    std::string root_;
    BoardImage before_;
    std::vector<TraceEvent> events_;
    std::vector<ModelOperation> operations_;
    struct ModelFile {
        std::uint64_t device = 0, inode = 0;
        std::size_t born = 0;  // the operation that created it; 0 for the board's own
        bool initial = false;
    };
    std::vector<ModelFile> files_;
    std::map<std::string, int> initial_names_;
    friend class CrashStates;
};

// A state a crash can leave: the board's files, and how it came about.
struct CrashState {
    std::string how;
    BoardImage files;
};

// The states a crash can leave at each instant of a traced run: every instant between two
// operations; at each, everything kept (what kill -9 leaves), everything not yet synced lost,
// each pending operation lost alone, the pending directory changes kept in their order up to
// each one, and each pending write kept in part (a prefix, or zeros). States alike are given
// once; at most `limit` of them, taken evenly over the run when there are more.
std::vector<CrashState> crash_states(const TracedRun& run, std::size_t limit);

// The state that kill -9 leaves right before operation `at` (everything done so far kept).
CrashState state_before(const TracedRun& run, std::size_t at);

// Makes `root` (an empty directory) hold the state: its directories as the board had them
// before the run, its files with their bytes and modes. A recovery record that the state holds
// names the files by device and inode; those are translated to the files made here, so that
// it speaks of them as it spoke of the traced run's (a file the state no longer holds matches
// none).
void materialise(const TracedRun& run, const CrashState& state, const std::string& root);

// The order doc/logs.md promises, checked on a traced run: each replacement's data synced
// before its rename and its directory synced before the next change; the recovery record
// synced, renamed and its directory synced before the first byte appended to NETCALLS.LST; the
// append synced before CALLERS.LST is replaced; both logs durable before the record goes and
// when the run ends. One line for each breach, empty when there is none.
std::vector<std::string> durability_breaches(const TracedRun& run);

}  // namespace quendril::testing
