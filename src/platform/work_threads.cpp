#include "platform/work_threads.hpp"

#include <algorithm>
#include <system_error>

#include "platform/environment.hpp"

namespace quendril {

int work_threads_available() {
    return std::clamp(usable_processors(), 1, max_work_threads);
}

WorkCrew::WorkCrew(int threads) {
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
        ending_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkCrew::serve(int index) {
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
        task_ = &task;
        running_ = static_cast<int>(helpers_.size());
        failure_ = nullptr;
        ++round_;
    }
    start_.notify_all();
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

}  // namespace quendril
