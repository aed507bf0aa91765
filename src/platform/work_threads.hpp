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

// The parts [begin, end) of `count` items that part `index` of `parts` takes: as even as can be,
// in order.
inline std::size_t part_begin(std::size_t count, int parts, int index) {
    return count / static_cast<std::size_t>(parts) * static_cast<std::size_t>(index) +
           std::min(count % static_cast<std::size_t>(parts), static_cast<std::size_t>(index));
}

}  // namespace quendril
