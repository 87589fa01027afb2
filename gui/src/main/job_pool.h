// The blocking pool: threads of our own that run the commands' blocking jobs.
// It grows while every thread is busy (a LAN receiver holds one for as long
// as it runs) and lets idle threads go after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kibrax::gui {

class JobPool {
public:
    explicit JobPool(size_t max_threads = 512);
    ~JobPool();  // waits for queued jobs to finish
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Queues a job. Jobs must not throw (the dispatcher catches for them).
    // False when no thread can be started to run it (the job is dropped).
    bool submit(std::function<void()> job);

    // The pool of the process.
    static JobPool& shared();

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    size_t max_threads_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kibrax::gui
