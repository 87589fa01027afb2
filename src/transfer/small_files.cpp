#include "transfer/small_files.h"

#include <algorithm>

namespace kibrax::transfer {

namespace {

size_t worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<size_t>(n == 0 ? 2 : n / 2, 2, 4);
}

}  // namespace

SmallFilePool::SmallFilePool(bool verify, const std::atomic<bool>& cancel) : verify_(verify), cancel_(cancel) {
    const size_t n = worker_count();
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

SmallFilePool::~SmallFilePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void SmallFilePool::submit(SmallFileJob job) {
    std::unique_lock lock(mutex_);
    // The caller takes back what is done after each submit: only the queue
    // of copies not begun yet needs a bound.
    room_cv_.wait(lock, [&] { return waiting_.size() < 2 * threads_.size(); });
    waiting_.push_back(std::move(job));
    ++out_;
    work_cv_.notify_one();
}

std::vector<SmallFileDone> SmallFilePool::take_done(bool all) {
    std::unique_lock lock(mutex_);
    if (all) {
        waiting_all_ = true;
        done_cv_.wait(lock, [&] { return done_.size() == out_; });
        waiting_all_ = false;
    }
    std::vector<SmallFileDone> out = std::move(done_);
    done_.clear();
    out_ -= out.size();
    return out;
}

void SmallFilePool::work() {
    CopyBuffers buffers;
    for (;;) {
        SmallFileJob job;
        {
            std::unique_lock lock(mutex_);
            work_cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        room_cv_.notify_one();
        FileCopyResult r;
        if (cancel_.load(std::memory_order_relaxed))
            r.outcome = FileCopyOutcome::Cancelled;
        else
            r = copy_file_verified(job.source, job.target, verify_, cancel_, buffers, job.replace);
        std::lock_guard lock(mutex_);
        done_.push_back({std::move(job), std::move(r)});
        if (waiting_all_ && done_.size() == out_) done_cv_.notify_one();
    }
}

}  // namespace kibrax::transfer
