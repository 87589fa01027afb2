/*
 * Moves file work off the calling thread through three helpers, each guarding its state with one
 * mutex and handing work over by condition variables. ChunkWorker runs a job over buffers the
 * caller fills, in the order acquire, fill, submit, with begin before and finish after; it also
 * runs single posted tasks. ReadAhead works the other way round: one thread reads a file into
 * slots, a second hashes them, and the caller takes the same chunks from next until end returns
 * the digest. DigestWorker hashes one caller-owned span at a time. The threads do their slow work
 * with the mutex released, so slots and spans must stay untouched while in use.
 */
#include "net/chunk_worker.h"

#include <cstring>

#include "net/spin.h"
#include "util/digest.h"

namespace kibrax::net {
namespace {

// Work comes in bursts (the frames of one file, then the next file's
// temporary file a few replies later): the worker spins this long for it
// before it sleeps, and a caller this long for the work's end.
constexpr std::chrono::microseconds kWorkerSpin{100};

}  // namespace

ChunkWorker::ChunkWorker(size_t slots, size_t slot_size) {
    for (size_t i = 0; i < slots; ++i) {
        buffers_.emplace_back(slot_size);
        free_.push_back(i);
    }
    // Started last, when the buffers and the free list it works on are complete.
    thread_ = std::thread([this] { loop(); });
}

// Work already submitted is not dropped: loop leaves only when quit_ is set and neither a task nor
// a queued chunk remains.
ChunkWorker::~ChunkWorker() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Must not be called while chunks of an earlier job are pending, because loop calls job_ by
// reference without the lock. finish makes sure of that.
void ChunkWorker::begin(Job job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    error_.reset();
}

// Blocks while all slots are in use, which holds a fast caller back to the worker's pace. Only one
// slot is remembered in acquired_, so each acquire needs its submit before the next.
std::span<uint8_t> ChunkWorker::acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    acquired_ = free_.front();
    free_.pop_front();
    return buffers_[acquired_];
}

void ChunkWorker::submit(size_t n) {
    {
        std::lock_guard lock(mu_);
        queued_.emplace_back(acquired_, n);
        acquired_ = SIZE_MAX;
        // Raised under the same lock as the queue entry, so a worker that sees it while spinning
        // finds the entry once it holds the lock.
        pending_.fetch_add(1);
    }
    cv_.notify_all();
}

void ChunkWorker::post(std::function<void()> task) {
    // There is room for a single task, so the one before must have ended. Exceeding the spin time
    // is harmless, as the wait in settle is what guarantees it.
    settle();
    {
        std::lock_guard lock(mu_);
        task_ = std::move(task);
        pending_.fetch_add(1);
    }
    cv_.notify_all();
}

void ChunkWorker::settle() {
    (void)spin_until([&] { return pending_.load() == 0; }, kWorkerSpin);
    std::unique_lock lock(mu_);
    // Waits for the task alone, not for queued chunks. loop clears task_ after running it, so an
    // empty task_ means finished and not merely started.
    cv_.wait(lock, [&] { return !task_; });
}

Status ChunkWorker::finish() {
    (void)spin_until([&] { return pending_.load() == 0; }, kWorkerSpin);
    std::unique_lock lock(mu_);
    // An empty queue is not enough: loop removes a chunk before running the job on it, and busy_
    // covers that time.
    cv_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
    // A slot acquired but never submitted goes back here, otherwise the pool would shrink by one.
    if (acquired_ != SIZE_MAX) {
        free_.push_back(acquired_);
        acquired_ = SIZE_MAX;
    }
    job_ = nullptr;
    if (error_) return fail(*std::exchange(error_, std::nullopt));
    return {};
}

void ChunkWorker::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        // Spins without the lock so that callers can hand in work meanwhile; pending_ is read
        // again after that only through the wait below.
        if (pending_.load() == 0 && !quit_) {
            lock.unlock();
            (void)spin_until([&] { return pending_.load() != 0; }, kWorkerSpin);
            lock.lock();
        }
        cv_.wait(lock, [&] { return quit_ || task_ || !queued_.empty(); });
        if (task_) {
            lock.unlock();
            task_();
            lock.lock();
            task_ = nullptr;
            pending_.fetch_sub(1);
            cv_.notify_all();
            continue;
        }
        if (queued_.empty()) return;  // quit with nothing left
        auto [index, len] = queued_.front();
        queued_.pop_front();
        ++busy_;
        // After the first error the remaining chunks are not run, but they still pass through here
        // so their slots return and a caller blocked in acquire goes on. The error itself comes
        // out of finish.
        bool run = !error_.has_value();
        Job& job = job_;
        lock.unlock();
        Status st = run ? job(std::span<const uint8_t>(buffers_[index].data(), len)) : Status{};
        lock.lock();
        if (!st.has_value() && !error_) error_ = std::move(st.error());
        --busy_;
        free_.push_back(index);
        pending_.fetch_sub(1);
        cv_.notify_all();
    }
}

}  // namespace kibrax::net

namespace kibrax::net {

ReadAhead::ReadAhead(size_t slots, size_t slot_size) {
    for (size_t i = 0; i < slots; ++i) {
        buffers_.emplace_back(slot_size);
        free_.push_back(i);
    }
    reader_ = std::thread([this] { read_loop(); });
    hasher_ = std::thread([this] { hash_loop(); });
}

ReadAhead::~ReadAhead() {
    (void)end();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    reader_cv_.notify_one();
    hasher_cv_.notify_one();
    reader_.join();
    hasher_.join();
}

// Ends any earlier run first, so its file is no longer in use. The new file must stay open until
// end, since the reader keeps its address.
void ReadAhead::begin(fs::File& file, uint64_t size, size_t chunk) {
    (void)end();
    {
        std::lock_guard lock(mu_);
        sha_.reset();
        file_ = &file;
        left_ = size;
        chunk_ = std::min(chunk, buffers_.front().size());
        reading_ = true;
    }
    reader_cv_.notify_one();
}

// Needs mu_ held. A slot is reused only when the hasher and the caller are both done with it, and
// only from the front, so base_ can count the removed chunks and sequence numbers stay valid.
void ReadAhead::reclaim() {
    bool freed = false;
    while (!chunks_.empty() && chunks_.front().hashed && chunks_.front().released) {
        free_.push_back(chunks_.front().slot);
        chunks_.pop_front();
        ++base_;
        freed = true;
    }
    if (freed) reader_cv_.notify_one();
}

// Each call gives back the chunk of the call before, so a span is valid until the next call or
// end. An empty span means the end of the run. A read error waits its turn behind the good chunks
// read before it.
Result<std::span<const uint8_t>> ReadAhead::next() {
    std::unique_lock lock(mu_);
    if (taken_) {
        at(take_seq_ - 1)->released = true;
        taken_ = false;
        reclaim();
    }
    caller_cv_.wait(lock, [&] { return at(take_seq_) != nullptr || (!reading_ && !read_busy_); });
    Chunk* c = at(take_seq_);
    if (c == nullptr) return std::span<const uint8_t>();
    ++take_seq_;
    if (c->error) {
        c->released = true;
        // Copied first, because reclaim may remove the chunk that c points to.
        Error e = *c->error;
        reclaim();
        return fail(std::move(e));
    }
    taken_ = true;
    return std::span<const uint8_t>(buffers_[c->slot].data(), c->len);
}

// Stops the reader, lets the hasher finish the chunks already listed, and returns the digest of
// those. It covers the whole file only if next had reached the end. Without a run the result is
// empty.
std::string ReadAhead::end() {
    std::unique_lock lock(mu_);
    // Nothing running: the workers need not be woken.
    if (file_ == nullptr) return {};
    reading_ = false;
    caller_cv_.wait(lock, [&] { return !read_busy_ && !hash_busy_ && at(hash_seq_) == nullptr; });
    for (const Chunk& c : chunks_) free_.push_back(c.slot);
    chunks_.clear();
    base_ = hash_seq_ = take_seq_ = 0;
    taken_ = false;
    file_ = nullptr;
    return sha_.finish_hex();
}

// Takes and drops the remaining chunks so that reading goes on to the end; calling end directly
// would cut the digest short.
Result<std::string> ReadAhead::digest_rest() {
    for (;;) {
        auto chunk = next();
        if (!chunk.has_value()) {
            (void)end();
            return fail(std::move(chunk.error()));
        }
        if (chunk->empty()) return end();
    }
}

void ReadAhead::read_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        reader_cv_.wait(lock, [&] { return quit_ || (reading_ && !free_.empty()); });
        if (quit_) return;
        const size_t slot = free_.front();
        free_.pop_front();
        // The minimum is taken in 64 bits before narrowing. A size of 10 with chunks of 4 gives
        // reads of 4, 4 and 2, after which left_ is 0 and no further read is made.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, chunk_));
        read_busy_ = true;
        lock.unlock();
        // Only this thread reads the file while a run is on.
        Result<size_t> got = want == 0 ? Result<size_t>(0) : file_->read(reinterpret_cast<char*>(buffers_[slot].data()), want);
        lock.lock();
        read_busy_ = false;
        // Tested first, so bytes or an error arriving after end was called are dropped. A read of
        // 0 also covers an empty file and one shorter than announced.
        if (!reading_ || (got.has_value() && *got == 0)) {
            free_.push_back(slot);  // the end, or ended meanwhile: the bytes are not wanted
            reading_ = false;
        } else if (!got.has_value()) {
            chunks_.push_back({slot, 0, std::move(got.error())});
            reading_ = false;
            hasher_cv_.notify_one();
        } else {
            chunks_.push_back({slot, *got, std::nullopt});
            left_ -= *got;
            if (left_ == 0) reading_ = false;
            hasher_cv_.notify_one();
        }
        caller_cv_.notify_one();
    }
}

void ReadAhead::hash_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        hasher_cv_.wait(lock, [&] { return quit_ || at(hash_seq_) != nullptr; });
        if (quit_) return;
        Chunk* c = at(hash_seq_);
        // An error chunk has nothing to hash but is still marked hashed, or its slot would never
        // be reclaimed and end would wait forever.
        const size_t slot = c->slot, len = c->error ? 0 : c->len;
        hash_busy_ = true;
        lock.unlock();
        // The sending thread only reads the slot too.
        if (len > 0) sha_.update(buffers_[slot].data(), len);
        lock.lock();
        hash_busy_ = false;
        at(hash_seq_)->hashed = true;
        ++hash_seq_;
        reclaim();
        if (at(hash_seq_) == nullptr) caller_cv_.notify_one();  // end() may wait for the last digest
    }
}

}  // namespace kibrax::net

namespace kibrax::net {

DigestWorker::DigestWorker() { thread_ = std::thread([this] { loop(); }); }

DigestWorker::~DigestWorker() {
    {
        std::unique_lock lock(mu_);
        // Waiting before quit_ is set matters: loop tests quit_ first and would leave a started
        // digest undone.
        done_cv_.wait(lock, [&] { return !busy_; });
        quit_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
}

// Keeps only the span, not the bytes: they must stay valid and unchanged until result returns. A
// second start waits for the first and replaces its digest.
void DigestWorker::start(std::span<const uint8_t> bytes) {
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return !busy_; });
        bytes_ = bytes;
        busy_ = true;
    }
    work_cv_.notify_one();
}

std::string DigestWorker::result() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return !busy_; });
    return digest_;
}

void DigestWorker::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return quit_ || busy_; });
        if (quit_) return;
        const std::span<const uint8_t> bytes = bytes_;
        lock.unlock();
        sha_.reset();
        sha_.update(bytes.data(), bytes.size());
        std::string digest = sha_.finish_hex();
        lock.lock();
        digest_ = std::move(digest);
        // Cleared under the same lock that stores the digest, so result cannot return the previous
        // one.
        busy_ = false;
        done_cv_.notify_all();
    }
}

}  // namespace kibrax::net
