#include "net/chunk_worker.h"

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
