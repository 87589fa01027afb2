#include "net/read_back.h"

#include <algorithm>
#include <cstring>

#include "net/channel.h"

namespace kibrax::net {
namespace {

constexpr size_t kReadChunk = 1 << 20;
// Copies of a growing file's bytes waiting for the digest, each up to one
// data frame: the writer waits beyond this.
constexpr size_t kGrowingSlots = 16;
// Files waiting to be read back, each holding a descriptor: the writer waits
// beyond this.
constexpr size_t kMaxQueued = 64;
// Digests kept for one connection; past this a verification reads the disk.
constexpr size_t kMaxKept = 200'000;

}  // namespace

ReadBack::ReadBack() : buf_(kReadChunk) {
    random_bytes(mac_key_.data(), mac_key_.size());
    for (size_t i = 0; i < kGrowingSlots; ++i) {
        slots_.emplace_back(kMaxPlaintext);
        free_slots_.push_back(i);
    }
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

void ReadBack::begin_growing(uint64_t) {
    drop_growing();
    std::lock_guard lock(mu_);
    growing_sha_.reset();
    ++mac_count_;
    for (size_t i = 0; i < 8; ++i) growing_iv_[4 + i] = static_cast<uint8_t>(mac_count_ >> (56 - 8 * i));
    growing_mac_.begin(mac_key_, growing_iv_);
}

void ReadBack::fed(std::span<const uint8_t> bytes) {
    growing_mac_.update(bytes.data(), bytes.size());
    while (!bytes.empty()) {
        size_t slot = 0;
        {
            std::unique_lock lock(mu_);
            done_cv_.wait(lock, [&] { return !free_slots_.empty(); });
            slot = free_slots_.front();
            free_slots_.pop_front();
        }
        const size_t n = std::min(bytes.size(), slots_[slot].size());
        std::memcpy(slots_[slot].data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        {
            std::lock_guard lock(mu_);
            fed_.emplace_back(slot, n);
        }
        work_cv_.notify_all();
    }
}

ReadBack::Grown ReadBack::finish_growing() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return fed_.empty() && !growing_busy_; });
    return Grown{growing_sha_.finish_hex(), growing_iv_, growing_mac_.finish()};
}

void ReadBack::drop_growing() {
    std::unique_lock lock(mu_);
    for (const auto& [slot, len] : fed_) free_slots_.push_back(slot);
    fed_.clear();
    done_cv_.wait(lock, [&] { return !growing_busy_; });
}

void ReadBack::queue_confirm(std::string key, fs::File file, fs::FileVersion placed, Grown grown) {
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back({std::move(key), std::move(file), placed, std::move(grown)});
    }
    work_cv_.notify_all();
}

void ReadBack::queue_whole(std::string key, fs::File file, fs::FileVersion version) {
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back({std::move(key), std::move(file), version, std::nullopt});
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

// Read after its version was taken, then looked at again: a change while it
// was read leaves nothing kept. A grown file is only checked against what
// was fed of it.
void ReadBack::read_whole(Whole& job) {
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
    std::lock_guard lock(mu_);
    if (read_all && digest && after.has_value() && *after == job.version)
        keep_locked(job.key, job.version, std::move(*digest));
}

void ReadBack::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return quit_ || !fed_.empty() || !queue_.empty(); });
        if (quit_) return;
        if (!fed_.empty()) {
            // The growing file's bytes first: its writer may wait for room.
            auto [slot, len] = fed_.front();
            fed_.pop_front();
            growing_busy_ = true;
            lock.unlock();
            growing_sha_.update(slots_[slot].data(), len);
            lock.lock();
            growing_busy_ = false;
            free_slots_.push_back(slot);
            done_cv_.notify_all();
            continue;
        }
        Whole job = std::move(queue_.front());
        queue_.pop_front();
        whole_busy_ = true;
        done_cv_.notify_all();  // room in the queue
        lock.unlock();
        read_whole(job);
        lock.lock();
        whole_busy_ = false;
        done_cv_.notify_all();
    }
}

}  // namespace kibrax::net
