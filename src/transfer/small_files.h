// Small files copied side by side: for them the time goes to the file
// system's work on each name (create, rename, times) rather than to their
// bytes, and a few copies at once keep the disk and the processors busy.
// Copies into one folder queue for one thread: threads creating and
// renaming names in the same folder wait on its lock in turn, and measured
// no faster than one thread alone, while each in a folder of its own scale.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/file_copy.h"
#include "util/stop_token.h"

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
    uint64_t folder = 0;  // the same number for every file of one target folder
    std::optional<fs::FolderId> folder_id;  // the folder target must be put into
};

struct SmallFileDone {
    SmallFileJob job;
    FileCopyResult result;
};

// A few threads, each with block buffers of its own and a queue of its own,
// running copy_file_verified. The caller submits, then takes back what is
// done, in any order; a set cancel flag ends the copies still waiting as
// cancelled. A thread with nothing to do takes over copies from the longest
// queue only when it is long: one large folder is then copied side by side.
class SmallFilePool {
public:
    SmallFilePool(bool verify, StopToken cancel);
    ~SmallFilePool();
    SmallFilePool(const SmallFilePool&) = delete;
    SmallFilePool& operator=(const SmallFilePool&) = delete;

    // Waits while the queue of the job's folder is full.
    void submit(SmallFileJob job);
    // The copies done so far; with all, waits for every one submitted.
    std::vector<SmallFileDone> take_done(bool all);

    // What the pool and its caller are waiting for, in a line or two: the
    // copies out and done, each queue's length, each thread's copy. For a
    // test that must fail with more than a time-out.
    std::string state();

private:
    void work(size_t self);
    // Under the lock: the queue a thread takes its next copy from, or none.
    std::deque<SmallFileJob>* queue_for(size_t self);

    const bool verify_;
    const StopToken cancel_;
    std::mutex mutex_;
    std::unique_ptr<std::condition_variable[]> work_cv_;  // a thread's: a copy waits, or the pool stops
    std::condition_variable room_cv_;  // a queue has room again
    std::condition_variable done_cv_;  // every copy out is done
    bool waiting_all_ = false;
    std::vector<std::deque<SmallFileJob>> waiting_;  // one queue a thread
    std::vector<SmallFileDone> done_;
    size_t out_ = 0;  // submitted, not yet taken back
    bool stop_ = false;
    std::vector<std::thread> threads_;
    // For state(): what each thread copies (empty: none) and where the
    // caller waits (-1: nowhere; a queue number: for room in it; the number
    // of queues: for every copy out).
    std::vector<std::string> copying_;
    long caller_waits_ = -1;
};

// state() of every pool alive in this process, one after the other; a pool
// whose lock stays held for a second says so instead.
std::string small_file_pools_state();

}  // namespace kibrax::transfer
