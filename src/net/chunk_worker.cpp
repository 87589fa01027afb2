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

ReadAhead::ReadAhead(size_t slots, size_t slot_size) {
    for (size_t i = 0; i < slots; ++i) {
        buffers_.emplace_back(slot_size);
        free_.push_back(i);
    }
    thread_ = std::thread([this] { loop(); });
}

ReadAhead::~ReadAhead() {
    (void)end();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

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
    cv_.notify_all();
}

Result<std::span<const uint8_t>> ReadAhead::next() {
    std::unique_lock lock(mu_);
    if (taken_) {
        free_.push_back(*taken_);
        taken_.reset();
        cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !filled_.empty() || (!reading_ && !busy_); });
    if (filled_.empty()) return std::span<const uint8_t>();
    Filled f = std::move(filled_.front());
    filled_.pop_front();
    if (f.error) {
        free_.push_back(f.slot);
        cv_.notify_all();
        return fail(std::move(*f.error));
    }
    taken_ = f.slot;
    return std::span<const uint8_t>(buffers_[f.slot].data(), f.len);
}

std::string ReadAhead::end() {
    std::unique_lock lock(mu_);
    reading_ = false;
    cv_.wait(lock, [&] { return !busy_; });
    for (const Filled& f : filled_) free_.push_back(f.slot);
    filled_.clear();
    if (taken_) free_.push_back(*std::exchange(taken_, std::nullopt));
    file_ = nullptr;
    cv_.notify_all();
    return sha_.finish_hex();
}

void ReadAhead::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || (reading_ && !free_.empty()); });
        if (quit_) return;
        const size_t slot = free_.front();
        free_.pop_front();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, chunk_));
        busy_ = true;
        lock.unlock();
        // Only this thread touches the file and the digest while a run reads.
        Result<size_t> got = want == 0 ? Result<size_t>(0) : file_->read(reinterpret_cast<char*>(buffers_[slot].data()), want);
        if (got.has_value() && *got > 0) sha_.update(buffers_[slot].data(), *got);
        lock.lock();
        busy_ = false;
        if (!reading_) {
            free_.push_back(slot);  // ended meanwhile: the bytes are not wanted
        } else if (!got.has_value()) {
            filled_.push_back({slot, 0, std::move(got.error())});
            reading_ = false;
        } else if (*got == 0) {
            free_.push_back(slot);
            reading_ = false;
        } else {
            filled_.push_back({slot, *got, std::nullopt});
            left_ -= *got;
            if (left_ == 0) reading_ = false;
        }
        cv_.notify_all();
    }
}

}  // namespace kibrax::net
