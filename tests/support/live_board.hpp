#pragma once
// A board that is live while the program runs: other nodes appending calls, and what became of
// every call once the runs are over.

#include <set>
#include <string>
#include <vector>
#if defined(_WIN32)
#include <atomic>
#include <thread>
#endif

#include "files/channels.hpp"
#include "frame/run_state.hpp"
#include "platform/file_system.hpp"
#include "support/board.hpp"

namespace quendril::testing {

// What became of a board's calls, counted over both logs.
struct CallTally {
    long calls = 0;     // calls the board should hold
    long lost = 0;      // calls in neither log
    long doubled = 0;   // extra copies of calls, in either log
    long cut = 0;       // lines that are no whole call (cut short, glued on), and logs that do
                        // not end at a line end
    long leftover = 0;  // entries in the data directory besides the two logs
    std::string leftover_names;  // their names, for a failure's message

    CallTally& operator+=(const CallTally& other);
    bool clean() const { return lost == 0 && doubled == 0 && cut == 0 && leftover == 0; }
};

// The lines of a log without the blanks that fill them out; empty lines are left out.
std::multiset<std::string> calls_in(const std::string& log);

// Counts, for the board as it is now, what became of `calls` (the lines as they were logged).
CallTally tally_board(const ScratchBoard& board, const std::multiset<std::string>& calls);

// Entries in the board's data directory besides the two logs.
long files_beside_the_logs(const ScratchBoard& board);

// "lost 0, doubled 0, cut 0, leftover 0 of 1234 calls"
std::string describe(const CallTally& tally);

// How a node appends its line.
enum class NodeWay {
    OpenAppend,  // opened for appending (O_APPEND, as fopen("a") and a shell's >> do)
    // as DOS programs do: opened for reading and writing without O_APPEND, read from its
    // start to its end, a pause of 0 to 2 ms, the line written where the reading ended
    Dos,
    // opened once for appending and kept open, each line written on its own, until stopped
    KeepsOpen,
};

// A node of the board in a process of its own (a thread of its own on Windows): it appends one
// line at a time to a log (open, append, close, as boards log their callers), about
// `per_second` lines a second, until stopped. Each line is made by line_for(i) for i from 0.
// On Windows the opens share reading and writing but not deleting, as the C library's are, and
// a node that keeps the log open is there on POSIX hosts only.
class Appender {
  public:
    Appender(std::string path, int per_second, std::string (*line_for)(long),
             NodeWay way = NodeWay::OpenAppend);
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // Stops the process once its line in hand is written; the lines it wrote, in order.
    std::vector<std::string> stop();
#if !defined(_WIN32)
    // The node's process.
    int pid() const { return pid_; }
#endif

  private:
#if defined(_WIN32)
    std::thread node_;
    std::atomic<bool> stopping_{false};
    long written_ = 0;
#else
    int pid_ = -1;
    int count_pipe_ = -1;
#endif
    std::string (*line_for_)(long);
};

#if !defined(_WIN32)
// How a viewer watches a log.
enum class ViewerWay {
    Keeps,    // opened for reading once and kept, read on as it grows (tail -f, less)
    Reopens,  // the name opened again every few hundred milliseconds (tail -F)
};

// A program that only reads a log, in a process of its own, until it is destroyed: what a
// sysop's tail or a backup does beside the board. Started once it has the log open.
class Viewer {
  public:
    Viewer(const std::string& path, ViewerWay way);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

  private:
    int pid_ = -1;
};
#endif

// Runs the whole sequence in this process on the board through fs, with the state the caller
// prepared (console target, command line); a fatal report goes nowhere.
void run_in_process(const ScratchBoard& board, FileSystem& fs, RunState& state,
                    std::size_t buffer_size = channel_buffer_size);

// The same with the report as a byte stream; gives the report.
std::string run_in_process(const ScratchBoard& board, FileSystem& fs,
                           std::size_t buffer_size = channel_buffer_size);

// Whether some process holds the lock on the board's lock file now.
bool board_held(const ScratchBoard& board);

// Whether the soak variants are asked for (QUENDRIL_SOAK set and not empty).
bool soak();

}  // namespace quendril::testing
