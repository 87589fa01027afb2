#include "transfer/small_files.h"

#include <algorithm>

namespace kibrax::transfer {

namespace {

size_t worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<size_t>(n == 0 ? 2 : n / 2, 2, 8);
}

// Copies a queue holds: a whole folder of a typical tree, so that the caller
// goes on to the next folder (and thread) while this one is copied.
constexpr size_t kQueued = 256;
// A queue longer than this is shared with an idle thread.
constexpr size_t kShared = 32;

}  // namespace

SmallFilePool::SmallFilePool(bool verify, const std::atomic<bool>& cancel) : verify_(verify), cancel_(cancel) {
    const size_t n = worker_count();
    waiting_.resize(n);
    work_cv_.reset(new std::condition_variable[n]);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
}

SmallFilePool::~SmallFilePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    for (size_t i = 0; i < threads_.size(); ++i) work_cv_[i].notify_all();
    for (std::thread& t : threads_) t.join();
}

void SmallFilePool::submit(SmallFileJob job) {
    std::unique_lock lock(mutex_);
    // The caller takes back what is done after each submit: only the queues
    // of copies not begun yet need a bound.
    const size_t owner = job.folder % waiting_.size();
    std::deque<SmallFileJob>& queue = waiting_[owner];
    room_cv_.wait(lock, [&] { return queue.size() < kQueued; });
    queue.push_back(std::move(job));
    ++out_;
    work_cv_[owner].notify_one();
    if (queue.size() > kShared)
        for (size_t i = 0; i < waiting_.size(); ++i)
            if (i != owner && waiting_[i].empty()) work_cv_[i].notify_one();
}

std::deque<SmallFileJob>* SmallFilePool::queue_for(size_t self) {
    if (!waiting_[self].empty()) return &waiting_[self];
    std::deque<SmallFileJob>* longest = nullptr;
    for (auto& q : waiting_)
        if (q.size() > kShared && (longest == nullptr || q.size() > longest->size())) longest = &q;
    return longest;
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

void SmallFilePool::work(size_t self) {
    CopyBuffers buffers;
    for (;;) {
        SmallFileJob job;
        {
            std::unique_lock lock(mutex_);
            std::deque<SmallFileJob>* queue = nullptr;
            work_cv_[self].wait(lock, [&] { return (queue = queue_for(self)) != nullptr || stop_; });
            if (queue == nullptr) return;
            // Another thread's queue is taken from the back, away from the
            // copy its own thread is on.
            if (queue == &waiting_[self]) {
                job = std::move(queue->front());
                queue->pop_front();
            } else {
                job = std::move(queue->back());
                queue->pop_back();
            }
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
