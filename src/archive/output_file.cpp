// The ZIP writer's output file, written in order from a thread of its own.
#include "archive/output_file.h"

#include <algorithm>

namespace kibrax::archive::detail {

namespace {

// Gathers written bytes in a buffer and passes full ones through a queue to a writer thread, which
// puts each at its own offset. The caller fills buf_ and moves the positions; queue_, spare_,
// busy_ and failure_ are shared under the mutex, with one condition variable for both directions.
// begin() comes first, and commit() or abandon() ends the work.
constexpr size_t kWriteBlock = 1024 * 1024;
constexpr size_t kQueuedBuffers = 8;

}  // namespace

OutputFile::OutputFile(fs::File file) : file_(std::move(file)) {}

OutputFile::~OutputFile() { abandon(); }

Status OutputFile::begin() {
    KX_TRY(file_->truncate(0));
    KX_TRY(file_->seek(0));
    pos_ = len_ = file_pos_ = at_ = 0;
    buf_.clear();
    buf_.reserve(kWriteBlock);
    return {};
}

Status OutputFile::write(const char* data, size_t len) {
    buf_.append(data, len);
    pos_ += len;
    if (buf_.size() >= kWriteBlock) return flush();
    return {};
}

// Both positions move together, so buf_ must be empty: bytes still in it would land at the new
// offset.
void OutputFile::move_to(uint64_t offset) { pos_ = file_pos_ = offset; }

Status OutputFile::write_at(uint64_t offset, const std::string& bytes) {
    // The seek is skipped when the file already stands there, the usual case for consecutive
    // buffers.
    if (offset != at_) KX_TRY(file_->seek(offset));
    KX_TRY(file_->write_all(bytes.data(), bytes.size()));
    at_ = offset + bytes.size();
    return {};
}

void OutputFile::work() {
    for (;;) {
        Pending p;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            p = std::move(queue_.front());
            queue_.pop_front();
            // After a failure the rest of the queue is taken out and dropped, so nothing is
            // written past the gap.
            if (failure_.has_value()) continue;
            busy_ = true;
        }
        Status done = write_at(p.offset, p.bytes);
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (!done.has_value() && !failure_.has_value()) failure_ = std::move(done.error());
            // clear() keeps the capacity, so flush() can reuse the buffer without allocating.
            p.bytes.clear();
            spare_.push_back(std::move(p.bytes));
        }
        changed_.notify_all();
    }
}

Status OutputFile::thread_failure(std::unique_lock<std::mutex>&) const {
    if (failure_.has_value()) return fail(*failure_);
    return {};
}

// Hands the buffer to the thread, waiting while it is a few behind. A short
// one (cut by a seek) is written here when nothing is queued, so that an
// archive of small members is not handed over piece by piece.
Status OutputFile::flush() {
    if (buf_.empty()) return {};
    const uint64_t size = buf_.size();
    {
        std::unique_lock lock(mutex_);
        KX_TRY(thread_failure(lock));
        // With the queue empty and the thread idle, the file can be used from here. Only this
        // caller adds to the queue, so that stays true after unlocking.
        if (size < kWriteBlock && queue_.empty() && !busy_) {
            lock.unlock();
            KX_TRY(write_at(file_pos_, buf_));
            buf_.clear();
            file_pos_ += size;
            // Going back does not shrink the length: 30 bytes rewritten at offset 0 of a 5000-byte
            // file leave it at 5000.
            len_ = std::max(len_, file_pos_);
            return {};
        }
        if (!thread_.joinable()) {
            // stop() leaves this true, and a new thread would see it and end as soon as the queue
            // ran empty.
            quit_ = false;
            thread_ = std::thread([this] { work(); });
        }
        changed_.wait(lock, [&] { return queue_.size() < kQueuedBuffers || failure_.has_value(); });
        KX_TRY(thread_failure(lock));
        queue_.push_back(Pending{file_pos_, std::move(buf_)});
        buf_.clear();
        if (!spare_.empty()) {
            buf_ = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    changed_.notify_all();
    buf_.reserve(kWriteBlock);
    file_pos_ += size;
    len_ = std::max(len_, file_pos_);
    return {};
}

// Everything flushed is in the file, or the write that failed is known.
Status OutputFile::drain() {
    KX_TRY(flush());
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last buffer may have left it and still be being written.
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || failure_.has_value(); });
    return thread_failure(lock);
}

void OutputFile::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

Status OutputFile::commit() {
    KX_TRY(drain());
    stop();
    // Sync and close come after the thread has ended, so nothing else uses the file. If an earlier
    // step fails, the file stays open until abandon().
    KX_TRY(file_->sync());
    Status closed = file_->close();
    file_.reset();
    return closed;
}

void OutputFile::abandon() {
    stop();
    if (file_.has_value()) {
        (void)file_->close();
        file_.reset();
    }
}

}  // namespace kibrax::archive::detail
