/*
 * Spreads work over threads in three ways: one task on a whole crew, one job on its own thread,
 * and a stream of pieces through a ring of slots. A crew's run publishes the task under the lock
 * and raises the round number; helpers wake on that, and the last to finish wakes the caller. The
 * ordered run uses one such round: index 0 leads, the others follow, sharing one Pipeline's
 * counters under its lock, which is released while a stage runs.
 */
#include "platform/work_threads.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"

namespace quendril {

int work_threads_available() {
    return std::clamp(usable_processors(), 1, max_work_threads);
}

WorkCrew::WorkCrew(int threads) {
    // Asking for 40 threads gives 7 helpers, as the calling thread is the eighth.
    const int wanted = std::clamp(threads, 1, max_work_threads) - 1;
    try {
        helpers_.reserve(static_cast<std::size_t>(wanted));
        for (int i = 1; i <= wanted; ++i) helpers_.emplace_back([this, i] { serve(i); });
    } catch (const std::system_error&) {
        // The host gave no more threads: the crew is smaller, the work the same.
    } catch (const std::bad_alloc&) {
    }
}

WorkCrew::~WorkCrew() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so a helper cannot test the flag, miss the change and sleep through
        // the wake-up.
        ending_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkCrew::serve(int index) {
    // Equals the crew's first round number, so a helper that gets going only after run raised it
    // still takes that round.
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return ending_ || round_ != seen; });
            if (ending_) return;
            seen = round_;
            task = task_;
        }
        std::exception_ptr thrown;
        try {
            (*task)(index);
        } catch (...) {
            thrown = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (thrown && !failure_) failure_ = thrown;
        if (--running_ == 0) done_.notify_all();
    }
}

void WorkCrew::run(const std::function<void(int)>& task) {
    if (helpers_.empty()) {
        task(0);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Only the address is kept; it stays valid because run does not return before running_ is
        // 0. These fields hold a single round, so runs must not overlap.
        task_ = &task;
        running_ = static_cast<int>(helpers_.size());
        failure_ = nullptr;
        ++round_;
    }
    start_.notify_all();
    // A throw from task 0 is held back until the helpers are done, since they still use the
    // caller's task.
    std::exception_ptr own;
    try {
        task(0);
    } catch (...) {
        own = std::current_exception();
    }
    std::exception_ptr other;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
        other = failure_;
        task_ = nullptr;
    }
    if (own) std::rethrow_exception(own);
    if (other) std::rethrow_exception(other);
}

BackgroundWork::BackgroundWork(std::function<void()> work) {
    const auto guarded = [](const std::function<void()>& task) {
        try {
            task();
        } catch (...) {
        }
    };
    try {
        // Passes a copy of work, so the function is still whole for the handlers below when no
        // thread starts.
        thread_ = std::thread(guarded, work);
    } catch (const std::system_error&) {
        guarded(work);
    } catch (const std::bad_alloc&) {
        guarded(work);
    }
}

BackgroundWork::~BackgroundWork() {
    if (thread_.joinable()) thread_.join();
}

namespace {

// The state of one run of an OrderedPipeline, under its lock.
class Pipeline {
  public:
    // Zero slots become 1, which keeps the modulo defined.
    Pipeline(std::size_t slots, const OrderedPipeline::Stages& stages)
        : slots_(std::max<std::size_t>(slots, 1)), stages_(stages), worked_(slots_, 0) {}

    // The calling thread: gives out, takes in and works, in that order of preference.
    void lead() {
        std::unique_lock<std::mutex> lock(mutex_);
        // With 2 slots and one thread: take in 0 and 1, work on 0, give out 0, take in 2, work on
        // 1, give out 1. The wait is reached only while another thread works on the oldest piece.
        while (!stopped_) {
            if (given_ < taken_ && worked_[given_ % slots_] != 0) {
                give_out(lock);
            } else if (taking_done_ && given_ == taken_) {
                break;
            } else if (!taking_done_ && taken_ < given_ + slots_) {
                take_in(lock);
            } else if (!work_on_one(lock)) {
                // Only the oldest piece's work, or the end, lets the calling thread go on.
                for_lead_.wait(lock);
            }
        }
        stop(lock);
    }

    // Every other thread: works on pieces as they are taken in.
    void follow() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for_work_.wait(lock, [&] { return stopped_ || next_work_ < taken_ || taking_done_; });
            if (stopped_) return;
            // Leaves once no piece is left to start and none will come; others finish theirs.
            if (!work_on_one(lock) && taking_done_) return;
        }
    }

    std::size_t given() const { return given_; }
    std::exception_ptr failure() const { return failure_; }

  private:
    // Runs a stage with the lock given back; false when it stopped the pipeline.
    template <class Stage>
    bool outside(std::unique_lock<std::mutex>& lock, Stage stage) {
        // Other threads move on while the stage runs, so shared state read before may be out of
        // date afterwards.
        lock.unlock();
        bool going_on = false;
        std::exception_ptr thrown;
        try {
            going_on = stage();
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        if (thrown && !failure_) failure_ = thrown;
        if (!going_on) stop(lock);
        return going_on;
    }

    void stop(std::unique_lock<std::mutex>&) {
        stopped_ = true;
        for_work_.notify_all();
        for_lead_.notify_all();
    }

    void give_out(std::unique_lock<std::mutex>& lock) {
        const std::size_t piece = given_;
        if (!outside(lock, [&] { return stages_.give_out(piece, piece % slots_); })) return;
        worked_[piece % slots_] = 0;
        ++given_;
    }

    void take_in(std::unique_lock<std::mutex>& lock) {
        const std::size_t piece = taken_;
        OrderedPipeline::Taken taken = OrderedPipeline::Taken::None;
        if (!outside(lock, [&] {
                taken = stages_.take_in(piece, piece % slots_);
                return true;
            })) {
            return;
        }
        if (taken != OrderedPipeline::Taken::None) ++taken_;
        // Last counts its piece and ends the taking in; None ends it without one. Each follower
        // must see the end to leave, so all are woken.
        if (taken != OrderedPipeline::Taken::Piece) {
            taking_done_ = true;
            for_work_.notify_all();
        } else {
            for_work_.notify_one();
        }
    }

    // Works on the next piece taken in, if there is one; false when there is none.
    bool work_on_one(std::unique_lock<std::mutex>& lock) {
        if (stopped_ || next_work_ >= taken_) return false;
        // Claimed before the lock is released, so no two threads get the same piece.
        const std::size_t piece = next_work_++;
        if (outside(lock, [&] { return stages_.work(piece, piece % slots_); })) {
            worked_[piece % slots_] = 1;
            if (piece == given_) for_lead_.notify_one();
        }
        // True even after a stop, so that lead tests stopped_ again instead of waiting for a
        // wake-up already sent.
        return true;
    }

    const std::size_t slots_;
    const OrderedPipeline::Stages& stages_;
    std::mutex mutex_;
    std::condition_variable for_work_;  // a piece to work on, the last taken in, or the end
    std::condition_variable for_lead_;  // the oldest piece worked on, or the end
    std::vector<char> worked_;          // by slot: its piece is worked on
    // Under the lock, given_ <= next_work_ <= taken_ <= given_ + slots_. With taken_ 5, next_work_
    // 4 and given_ 3, piece 3 is with a thread or ready to give out, and piece 4 waits for a
    // thread.
    std::size_t taken_ = 0;
    std::size_t next_work_ = 0;
    std::size_t given_ = 0;
    bool taking_done_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::size_t OrderedPipeline::run(WorkCrew& crew, int threads, std::size_t slots,
                                 const Stages& stages) {
    Pipeline pipeline(slots, stages);
    const int workers = std::clamp(threads, 1, crew.size());
    if (workers == 1) {
        pipeline.lead();
    } else {
        crew.run([&](int index) {
            if (index == 0) {
                pipeline.lead();
            } else if (index < workers) {
                pipeline.follow();
            }
        });
    }
    // Read without the lock, as every thread has left the pipeline by now.
    if (pipeline.failure()) std::rethrow_exception(pipeline.failure());
    return pipeline.given();
}

}  // namespace quendril
