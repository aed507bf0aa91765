#pragma once
// Work spread over threads of the process: a crew of threads that run one task at a time, each
// thread with its own index, the calling thread among them. The tasks only compute: the file
// layer is called from the calling thread alone (the test file systems and the dry run's view
// are not made for several threads at once).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quendril {

// The most threads one piece of work is spread over.
inline constexpr int max_work_threads = 8;

// How many threads the work of a run may use: the processors it may run on, at most
// max_work_threads.
int work_threads_available();

class WorkCrew {
  public:
    // Starts threads - 1 threads beside the calling one (fewer when the host refuses more).
    explicit WorkCrew(int threads);
    // Ends the crew's threads once they are idle.
    ~WorkCrew();
    WorkCrew(const WorkCrew&) = delete;
    WorkCrew& operator=(const WorkCrew&) = delete;

    // The threads of the crew, the calling one included: at least 1.
    int size() const { return static_cast<int>(helpers_.size()) + 1; }

    // Runs task(0) .. task(size() - 1) at once, task(0) on the calling thread, and returns once
    // every one has ended; what a task threw is thrown here then (the first one's, task 0 first).
    void run(const std::function<void(int)>& task);

  private:
    void serve(int index);

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int)>* task_ = nullptr;
    std::uint64_t round_ = 0;  // counts the tasks handed out, so that a thread runs each once
    int running_ = 0;
    bool ending_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> helpers_;
};

// One piece of work on a thread of its own, from its making to its destruction, which waits for
// it to end. Where the host gives no thread, the work is done at once, in the making. What the
// work throws is dropped: it must not throw.
class BackgroundWork {
  public:
    explicit BackgroundWork(std::function<void()> work);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

  private:
    std::thread thread_;
};

// Pieces of work that pass through a ring of slots in order: the calling thread takes each one
// in (into the slot piece % slots), any thread of the crew works on it, and the calling thread
// gives each one out once it and every piece before it are worked on. At most `slots` pieces
// are between their taking in and their giving out; the calling thread works on pieces too
// while it has nothing to take in or give out.
class OrderedPipeline {
  public:
    // What a taking in found: a piece, the last piece, or none (the pieces ended before it).
    enum class Taken { Piece, Last, None };
    struct Stages {
        // On the calling thread, in order.
        std::function<Taken(std::size_t piece, std::size_t slot)> take_in;
        // On any thread; false stops the pipeline: nothing more is taken in, worked on or
        // given out.
        std::function<bool(std::size_t piece, std::size_t slot)> work;
        // On the calling thread, in order; false stops the pipeline.
        std::function<bool(std::size_t piece, std::size_t slot)> give_out;
    };

    // Runs the stages on the first `threads` threads of the crew (the calling one included)
    // until every piece taken in is given out or a stage stopped it; gives the pieces given
    // out. What a stage threw stops the pipeline and is thrown here once every thread is out
    // of it (the first one's).
    static std::size_t run(WorkCrew& crew, int threads, std::size_t slots, const Stages& stages);
};

// The parts [begin, end) of `count` items that part `index` of `parts` takes: as even as can be,
// in order.
inline std::size_t part_begin(std::size_t count, int parts, int index) {
    return count / static_cast<std::size_t>(parts) * static_cast<std::size_t>(index) +
           std::min(count % static_cast<std::size_t>(parts), static_cast<std::size_t>(index));
}

}  // namespace quendril
