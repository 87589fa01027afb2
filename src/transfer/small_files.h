// Small files copied side by side: for them the time goes to the file
// system's work on each name (create, rename, times) rather than to their
// bytes, and a few copies at once keep the disk and the processors busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/file_copy.h"

namespace kibrax::transfer {

// Files up to this size go to the pool.
inline constexpr uint64_t kSmallFileSize = 1024 * 1024;

struct SmallFileJob {
    std::string rel;
    std::string source;  // as the file routine opens it
    std::string target;
    uint64_t size = 0;   // as listed
    int64_t mtime_ns = 0;
    bool replace = true;
};

struct SmallFileDone {
    SmallFileJob job;
    FileCopyResult result;
};

// A few threads, each with block buffers of its own, running
// copy_file_verified. The caller submits, then takes back what is done, in
// any order; a set cancel flag ends the copies still waiting as cancelled.
class SmallFilePool {
public:
    SmallFilePool(bool verify, const std::atomic<bool>& cancel);
    ~SmallFilePool();
    SmallFilePool(const SmallFilePool&) = delete;
    SmallFilePool& operator=(const SmallFilePool&) = delete;

    // Waits while many copies wait for a thread.
    void submit(SmallFileJob job);
    // The copies done so far; with all, waits for every one submitted.
    std::vector<SmallFileDone> take_done(bool all);

private:
    void work();

    const bool verify_;
    const std::atomic<bool>& cancel_;
    std::mutex mutex_;
    std::condition_variable work_cv_;  // a copy waits for a thread, or the pool stops
    std::condition_variable room_cv_;  // the queue has room again
    std::condition_variable done_cv_;  // every copy out is done
    bool waiting_all_ = false;
    std::deque<SmallFileJob> waiting_;
    std::vector<SmallFileDone> done_;
    size_t out_ = 0;  // submitted, not yet taken back
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kibrax::transfer
