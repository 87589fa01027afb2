#include "net/chunk_worker.h"

#include <cstring>

#include "util/digest.h"

namespace kibrax::net {

ChunkWorker::ChunkWorker(size_t slots, size_t slot_size) {
    for (size_t i = 0; i < slots; ++i) {
        buffers_.emplace_back(slot_size);
        free_.push_back(i);
    }
    thread_ = std::thread([this] { loop(); });
}

ChunkWorker::~ChunkWorker() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ChunkWorker::begin(Job job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    error_.reset();
}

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
    }
    cv_.notify_all();
}

Status ChunkWorker::finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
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
        cv_.wait(lock, [&] { return quit_ || !queued_.empty(); });
        if (queued_.empty()) return;  // quit with nothing left
        auto [index, len] = queued_.front();
        queued_.pop_front();
        ++busy_;
        bool run = !error_.has_value();
        Job& job = job_;
        lock.unlock();
        Status st = run ? job(std::span<const uint8_t>(buffers_[index].data(), len)) : Status{};
        lock.lock();
        if (!st.has_value() && !error_) error_ = std::move(st.error());
        --busy_;
        free_.push_back(index);
        cv_.notify_all();
    }
}

}  // namespace kibrax::net

namespace kibrax::net {

DigestWorker::DigestWorker(size_t slots, size_t slot_size) : slot_size_(slot_size) {
    for (size_t i = 0; i < slots; ++i) {
        buffers_.emplace_back(slot_size);
        free_.push_back(i);
    }
    thread_ = std::thread([this] { loop(); });
}

DigestWorker::~DigestWorker() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void DigestWorker::push(Item item) {
    {
        std::lock_guard lock(mu_);
        queued_.push_back(std::move(item));
    }
    cv_.notify_all();
}

void DigestWorker::begin() { push(Item{Item::Kind::Begin}); }

std::span<uint8_t> DigestWorker::acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    acquired_ = free_.front();
    free_.pop_front();
    return buffers_[acquired_];
}

void DigestWorker::submit(size_t n) {
    size_t slot = std::exchange(acquired_, SIZE_MAX);
    push(Item{Item::Kind::Data, slot, n});
}

void DigestWorker::add(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        std::span<uint8_t> buf = acquire();
        size_t n = std::min(bytes.size(), buf.size());
        std::memcpy(buf.data(), bytes.data(), n);
        submit(n);
        bytes = bytes.subspan(n);
    }
}

void DigestWorker::end(Done done) { push(Item{Item::Kind::End, 0, 0, std::move(done)}); }

void DigestWorker::wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_.empty() && !busy_; });
}

void DigestWorker::loop() {
    Sha256 sha;
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !queued_.empty(); });
        if (queued_.empty()) return;  // quit with nothing left
        Item item = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        lock.unlock();
        switch (item.kind) {
            case Item::Kind::Begin: sha.reset(); break;
            case Item::Kind::Data: sha.update(buffers_[item.slot].data(), item.len); break;
            case Item::Kind::End: item.done(sha.finish_hex()); break;
        }
        lock.lock();
        busy_ = false;
        if (item.kind == Item::Kind::Data) free_.push_back(item.slot);
        cv_.notify_all();
    }
}

}  // namespace kibrax::net
