/*
 * Copies small files on a few threads, each with its own queue chosen by the job's folder number.
 * A job goes from submit into a queue, is taken out and copied by work, and waits in a done list
 * until take_done hands it back. One mutex guards the queues, the done list and the counters, and
 * is released during the copy itself. The bookkeeping expects a single caller that submits and
 * takes back. A second, global mutex guards the list of live pools used for the state report.
 */
#include "transfer/small_files.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace kibrax::transfer {

namespace {

// The pools alive, for small_file_pools_state.
std::mutex g_pools_mutex;
std::vector<SmallFilePool*> g_pools;

// Half the hardware threads, kept between 2 and 8: 12 give 6, 32 give 8, and an unknown count (0)
// gives 2.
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

SmallFilePool::SmallFilePool(bool verify, StopToken cancel) : verify_(verify), cancel_(cancel) {
    // Queues, names and condition variables get their final size before the first thread starts,
    // since work indexes them by thread number.
    const size_t n = worker_count();
    waiting_.resize(n);
    copying_.resize(n);
    work_cv_.reset(new std::condition_variable[n]);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    std::lock_guard lock(g_pools_mutex);
    g_pools.push_back(this);
}

// The pool leaves the global list first, so small_file_pools_state cannot reach it while it is
// torn down. Setting stop_ does not discard jobs: each thread empties its own queue before it
// returns, so the joins wait for copies still queued unless the cancel flag is set.
SmallFilePool::~SmallFilePool() {
    {
        std::lock_guard lock(g_pools_mutex);
        g_pools.erase(std::find(g_pools.begin(), g_pools.end(), this));
    }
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
    caller_waits_ = long(owner);
    // A removal from any queue signals room_cv_, so the wait checks this queue's own length again.
    room_cv_.wait(lock, [&] { return queue.size() < kQueued; });
    caller_waits_ = -1;
    queue.push_back(std::move(job));
    ++out_;
    work_cv_[owner].notify_one();
    // Idle threads sleep on their own condition variables and would not notice a long queue
    // elsewhere. From the 33rd waiting copy on, those with empty queues are woken to help.
    if (queue.size() > kShared)
        for (size_t i = 0; i < waiting_.size(); ++i)
            if (i != owner && waiting_[i].empty()) work_cv_[i].notify_one();
}

// The pointer is good only while the lock is held. A queue of 32 or fewer is left to its own
// thread.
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
        caller_waits_ = long(waiting_.size());
        // out_ also counts the results lying in done_, so equal numbers mean that nothing is
        // queued or being copied. With nothing submitted this returns at once.
        done_cv_.wait(lock, [&] { return done_.size() == out_; });
        caller_waits_ = -1;
        waiting_all_ = false;
    }
    std::vector<SmallFileDone> out = std::move(done_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before threads
    // add to it again.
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
            // The predicate stores the queue it found, and a found queue wins over stop_. It is
            // therefore null only when the pool stops and nothing is left for this thread.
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
            copying_[self] = job.rel;
        }
        room_cv_.notify_one();
        FileCopyResult r;
        // A cancelled job still passes through done_; if it were dropped, done_ would never reach
        // out_ and take_done(true) would wait forever.
        if (cancel_.stopped())
            r.outcome = FileCopyOutcome::Cancelled;
        else
            r = copy_file_verified(job.source, job.target, verify_, cancel_, buffers, job.replace, {}, job.folder_id);
        std::lock_guard lock(mutex_);
        copying_[self].clear();
        done_.push_back({std::move(job), std::move(r)});
        if (waiting_all_ && done_.size() == out_) done_cv_.notify_one();
    }
}

std::string SmallFilePool::state() {
    std::unique_lock lock(mutex_, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls instead of blocking, so that a lock that never comes free is reported and does not
    // hang the report too.
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() > give_up) return "small-file pool: its lock stays held";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = fmt::format("small-file pool: {} copies out, {} done not taken back; the caller ", out_,
                                  done_.size());
    if (caller_waits_ < 0) out += "waits for nothing here";
    else if (size_t(caller_waits_) == waiting_.size()) out += "waits for every copy out";
    else out += fmt::format("waits for room in queue {}", caller_waits_);
    for (size_t i = 0; i < waiting_.size(); ++i)
        out += fmt::format("\n  thread {}: {} queued, {}", i, waiting_[i].size(),
                           copying_[i].empty() ? std::string("copies nothing") : "copies " + copying_[i]);
    if (stop_) out += "\n  stopping";
    return out;
}

std::string small_file_pools_state() {
    // Held during every state() call: a pool's destructor needs this mutex first, so no listed
    // pool can go away meanwhile.
    std::lock_guard lock(g_pools_mutex);
    if (g_pools.empty()) return "no small-file pool";
    std::string out;
    for (SmallFilePool* pool : g_pools) {
        if (!out.empty()) out += '\n';
        out += pool->state();
    }
    return out;
}

}  // namespace kibrax::transfer
