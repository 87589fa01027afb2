#include "net/read_back.h"

#include <algorithm>

namespace kibrax::net {
namespace {

constexpr size_t kReadChunk = 1 << 20;
// Files waiting to be read back, each holding a descriptor: the writer waits
// beyond this.
constexpr size_t kMaxQueued = 64;
// Digests kept for one connection; past this a verification reads the disk.
constexpr size_t kMaxKept = 200'000;

}  // namespace

ReadBack::ReadBack() : buf_(kReadChunk) {
    random_bytes(mac_key_.data(), mac_key_.size());
    thread_ = std::thread([this] { loop(); });
}

ReadBack::~ReadBack() {
    drop_growing();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    work_cv_.notify_all();
    thread_.join();
}

void ReadBack::begin_growing(fs::File& file, uint64_t size) {
    drop_growing();
    std::lock_guard lock(mu_);
    growing_ = &file;
    growing_size_ = size;
    growing_written_ = growing_read_ = 0;
    growing_error_.reset();
    growing_sha_.reset();
    ++mac_count_;
    for (size_t i = 0; i < 8; ++i) growing_iv_[4 + i] = static_cast<uint8_t>(mac_count_ >> (56 - 8 * i));
    growing_mac_.begin(mac_key_, growing_iv_);
}

void ReadBack::written(uint64_t total) {
    {
        std::lock_guard lock(mu_);
        growing_written_ = total;
    }
    work_cv_.notify_all();
}

Result<ReadBack::Grown> ReadBack::finish_growing() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return !growing_busy_ && (growing_error_ || growing_read_ == growing_size_); });
    growing_ = nullptr;
    if (growing_error_) return fail(*std::exchange(growing_error_, std::nullopt));
    return Grown{growing_sha_.finish_hex(), growing_iv_, growing_mac_.finish()};
}

void ReadBack::queue_confirm(std::string key, fs::File file, fs::FileVersion placed, Grown grown) {
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back({std::move(key), std::move(file), placed, std::move(grown)});
    }
    work_cv_.notify_all();
}

void ReadBack::drop_growing() {
    std::unique_lock lock(mu_);
    if (growing_ == nullptr) return;
    growing_size_ = growing_read_;  // nothing more is wanted
    done_cv_.wait(lock, [&] { return !growing_busy_; });
    growing_ = nullptr;
}

void ReadBack::queue_whole(std::string key, fs::File file, fs::FileVersion version) {
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back({std::move(key), std::move(file), version});
    }
    work_cv_.notify_all();
}

void ReadBack::keep_locked(const std::string& key, const fs::FileVersion& version, std::string digest) {
    if (kept_.size() >= kMaxKept && !kept_.contains(key)) return;
    kept_[key] = Kept{version, std::move(digest)};
}

std::optional<std::string> ReadBack::digest_of(const std::string& key, std::string_view path) {
    std::optional<Kept> kept;
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.empty() && !whole_busy_; });
        auto it = kept_.find(key);
        if (it == kept_.end()) return std::nullopt;
        kept = it->second;
    }
    // Looked at after the digest was read: a file changed or replaced since
    // has another version.
    if (fs::version_at(path) != kept->version) return std::nullopt;
    return std::move(kept->digest);
}

void ReadBack::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        auto growing_ready = [&] {
            return growing_ != nullptr && !growing_error_ && growing_read_ < std::min(growing_written_, growing_size_);
        };
        work_cv_.wait(lock, [&] { return quit_ || growing_ready() || !queue_.empty(); });
        if (quit_) return;
        if (growing_ready()) {
            // What is already stored of the file being received.
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(std::min(growing_written_, growing_size_) - growing_read_, buf_.size()));
            const uint64_t at = growing_read_;
            fs::File* file = growing_;
            growing_busy_ = true;
            lock.unlock();
            Result<size_t> got = file->pread(buf_.data(), want, at);
            if (got.has_value() && *got > 0) {
                growing_sha_.update(buf_.data(), *got);
                growing_mac_.update(buf_.data(), *got);
            }
            lock.lock();
            growing_busy_ = false;
            if (!got.has_value()) {
                growing_error_ = std::move(got.error());
            } else if (*got == 0) {
                growing_error_ = Error(fmt::format("{}: o arquivo encolheu enquanto era lido", file->path()));
            } else {
                growing_read_ += *got;
            }
            done_cv_.notify_all();
            continue;
        }
        Whole job = std::move(queue_.front());
        queue_.pop_front();
        whole_busy_ = true;
        done_cv_.notify_all();  // room in the queue
        lock.unlock();
        // Read after its version was taken, then looked at again: a change
        // while it was read leaves nothing kept.
        Sha256 sha;
        Gmac mac;
        if (job.confirm) mac.begin(mac_key_, job.confirm->iv);
        bool read_all = true;
        for (uint64_t at = 0; at < job.version.size;) {
            auto got = job.file.pread(buf_.data(), static_cast<size_t>(std::min<uint64_t>(buf_.size(), job.version.size - at)), at);
            if (!got.has_value() || *got == 0) {
                read_all = false;
                break;
            }
            if (job.confirm) mac.update(buf_.data(), *got);
            else sha.update(buf_.data(), *got);
            at += *got;
        }
        auto after = fs::version_of(job.file);
        std::optional<std::string> digest;
        if (!job.confirm) digest = sha.finish_hex();
        else if (read_all && mac.finish() == job.confirm->tag) digest = std::move(job.confirm->digest);
        (void)job.file.close();
        lock.lock();
        whole_busy_ = false;
        if (read_all && digest && after.has_value() && *after == job.version)
            keep_locked(job.key, job.version, std::move(*digest));
        done_cv_.notify_all();
    }
}

}  // namespace kibrax::net
