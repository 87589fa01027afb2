// A second thread for the per-chunk work of a transfer (digest, file write)
// and a task that may go ahead of it (a temporary file to make),
// so it overlaps with encryption and the socket on the connection's thread.
#pragma once

#include <atomic>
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

#include "platform/fs.h"
#include "util/digest.h"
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
    // Runs task on the worker thread, ahead of any chunk queued after it;
    // settle() waits until it has run. One task at a time.
    void post(std::function<void()> task);
    void settle();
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
    std::function<void()> task_;
    bool quit_ = false;
    // Chunks and tasks queued or under way, looked at without the lock by
    // the spins of both threads.
    std::atomic<size_t> pending_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace kibrax::net

namespace kibrax::net {

// Reads a file ahead of the sending thread and digests what it reads, each
// on a thread of its own: the sending thread only encrypts and sends, and
// the digest, the slowest of the three, has a core to itself. Chunks come
// out in file order, each from one read.
class ReadAhead {
public:
    ReadAhead(size_t slots, size_t slot_size);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading `size` bytes of `file` from its position, at most
    // `chunk` bytes (no more than slot_size) per read. The file must stay
    // open until end().
    void begin(fs::File& file, uint64_t size, size_t chunk);
    // The next chunk: its bytes, empty when the file ended early, or the
    // read's error. Valid until the next call of next() or end().
    Result<std::span<const uint8_t>> next();
    // Stops reading, waits until the file is no longer used, and gives the
    // digest of every byte read (all of the file when next() took it all).
    std::string end();
    // Takes every chunk left, then end(): the digest of the whole run, or
    // the first read error.
    Result<std::string> digest_rest();

private:
    struct Chunk {
        size_t slot = 0;
        size_t len = 0;
        std::optional<Error> error;
        bool hashed = false;
        bool released = false;  // the sending thread is done with it
    };
    void read_loop();
    void hash_loop();
    // Frees the slots of the chunks at the front that both sides are done
    // with, and wakes the reader when it gave it any.
    void reclaim();
    Chunk* at(uint64_t seq) { return seq - base_ < chunks_.size() ? &chunks_[seq - base_] : nullptr; }

    std::vector<std::vector<uint8_t>> buffers_;
    std::deque<size_t> free_;
    std::deque<Chunk> chunks_;  // in file order; the first has sequence number base_
    uint64_t base_ = 0;
    uint64_t hash_seq_ = 0;  // the next chunk to digest
    uint64_t take_seq_ = 0;  // the next chunk next() hands out
    bool taken_ = false;     // next() handed out take_seq_ - 1 and it is not released
    fs::File* file_ = nullptr;
    uint64_t left_ = 0;
    size_t chunk_ = 0;
    bool reading_ = false;  // a run is on and has not met its end
    bool read_busy_ = false;
    bool hash_busy_ = false;
    bool quit_ = false;
    Sha256 sha_;
    std::mutex mu_;
    // One each, so that an event wakes only the thread it concerns.
    std::condition_variable reader_cv_, hasher_cv_, caller_cv_;
    std::thread reader_;
    std::thread hasher_;
};

}  // namespace kibrax::net

namespace kibrax::net {

// Digests one buffer at a time on a thread of its own, so that a small
// file's digest is made while the sending thread waits for the receiver.
class DigestWorker {
public:
    DigestWorker();
    ~DigestWorker();
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // Starts the digest of `bytes`, which stay unchanged until result();
    // waits for the one before, if any, first.
    void start(std::span<const uint8_t> bytes);
    // The digest of the bytes start() was given last; waits for it.
    std::string result();

private:
    void loop();

    std::span<const uint8_t> bytes_;
    bool busy_ = false;     // bytes_ not yet digested
    bool quit_ = false;
    std::string digest_;
    Sha256 sha_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::thread thread_;
};

}  // namespace kibrax::net
