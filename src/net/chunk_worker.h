// A second thread for the per-chunk work of a transfer (digest, file write),
// so it overlaps with encryption and the socket on the connection's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "util/error.h"

namespace kibrax::net {

class ChunkWorker {
public:
    using Job = std::function<Status(std::span<const uint8_t>)>;

    ChunkWorker(size_t slots, size_t slot_size);
    ~ChunkWorker();
    ChunkWorker(const ChunkWorker&) = delete;
    ChunkWorker& operator=(const ChunkWorker&) = delete;

    // Starts a run of chunks, each handed to job on the worker thread in order.
    void begin(Job job);
    // A free buffer of slot_size bytes; waits while every buffer is queued.
    std::span<uint8_t> acquire();
    // Queues the first n bytes of the buffer acquire() gave.
    void submit(size_t n);
    // Waits until every queued chunk is done; the first error of the run, if any
    // (chunks after an error are skipped).
    Status finish();

    // Calls finish() when a scope ends early, so no queued job outlives what it uses.
    struct Guard {
        ChunkWorker& worker;
        ~Guard() { (void)worker.finish(); }
    };

private:
    void loop();

    std::vector<std::vector<uint8_t>> buffers_;
    std::deque<size_t> free_;
    std::deque<std::pair<size_t, size_t>> queued_;  // buffer index, length
    size_t acquired_ = SIZE_MAX;
    size_t busy_ = 0;
    Job job_;
    std::optional<Error> error_;
    bool quit_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace kibrax::net

namespace kibrax::net {

// SHA-256 digests computed on a thread of their own, off the path of the
// bytes: chunks go in as they are sent or stored, and each digest's text is
// handed to a callback on the worker thread when its last chunk is done. The
// result is only needed later (verification, resume), so nobody waits for it
// until then.
class DigestWorker {
public:
    using Done = std::function<void(std::string hex)>;

    DigestWorker(size_t slots, size_t slot_size);
    ~DigestWorker();  // finishes what is queued
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // The chunks queued from now on belong to a new digest.
    void begin();
    // A free buffer of slot_size bytes; waits while every buffer is queued.
    std::span<uint8_t> acquire();
    // Adds the first n bytes of the buffer acquire() gave to the digest.
    void submit(size_t n);
    // Copies bytes into buffers and adds them.
    void add(std::span<const uint8_t> bytes);
    // Closes the current digest; done gets its text on the worker thread.
    void end(Done done);
    // Waits until everything queued is done.
    void wait_idle();
    size_t slot_size() const { return slot_size_; }

private:
    struct Item {
        enum class Kind { Begin, Data, End } kind;
        size_t slot = 0;
        size_t len = 0;
        Done done;
    };
    void push(Item item);
    void loop();

    size_t slot_size_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::deque<size_t> free_;
    std::deque<Item> queued_;
    size_t acquired_ = SIZE_MAX;
    bool busy_ = false;
    bool quit_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace kibrax::net
