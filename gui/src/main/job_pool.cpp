// A growing pool of detached worker threads.
#include "main/job_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace kibrax::gui {

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(10);
}

JobPool::JobPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

JobPool::~JobPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
}

JobPool& JobPool::shared() {
    // Never destroyed: jobs may still run while the process exits.
    static JobPool* pool = new JobPool();
    return *pool;
}

bool JobPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return true;
    }
    try {
        std::thread([this] { worker(); }).detach();
        ++threads_;
    } catch (const std::system_error&) {
        // The threads there are will take it in turn; with none, nobody would.
        if (threads_ > 0) return true;
        queue_.pop_back();
        return false;
    }
    return true;
}

void JobPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, kIdleLimit, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --threads_;
    gone_.notify_all();
}

}  // namespace kibrax::gui
