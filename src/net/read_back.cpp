#include "net/read_back.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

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
// Complete files wake the reading threads this many at a time: a wake-up a
// file costs the connection's thread more than the reading saves. A
// verification that asks for a digest wakes them at once.
constexpr size_t kWakeEvery = 8;
// Digests kept for one connection; past this a verification reads the disk.
constexpr size_t kMaxKept = 200'000;
// A grown file is checked in parts of this size, several at once.
constexpr uint64_t kPart = 64 << 20;
constexpr size_t kMaxCheckThreads = 4;

}  // namespace

ReadBack::ReadBack() {
    random_bytes(mac_key_.data(), mac_key_.size());
    for (size_t i = 0; i < std::size(threads_); ++i) threads_[i] = std::thread([this, i] { loop(i); });
}

ReadBack::~ReadBack() {
    drop_growing();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void ReadBack::begin_growing() {
    drop_growing();
    std::lock_guard lock(mu_);
    // Made for the first large file: a connection of small ones needs none.
    for (size_t i = slots_.size(); i < kGrowingSlots; ++i) {
        slots_.emplace_back(kMaxPlaintext);
        free_slots_.push_back(i);
    }
    growing_sha_.reset();
    ++mac_count_;
    growing_tags_.clear();
    growing_part_filled_ = 0;
    growing_mac_.begin(mac_key_, part_iv(mac_count_, 0));
}

Gmac::Iv ReadBack::part_iv(uint64_t file_number, uint64_t part) const {
    Gmac::Iv iv{};
    for (size_t i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(part >> (24 - 8 * i));
    for (size_t i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(file_number >> (56 - 8 * i));
    return iv;
}

void ReadBack::fed(std::span<const uint8_t> bytes) {
    for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rest.size(), kPart - growing_part_filled_));
        growing_mac_.update(rest.data(), n);
        rest = rest.subspan(n);
        growing_part_filled_ += n;
        if (growing_part_filled_ == kPart) {
            growing_tags_.push_back(growing_mac_.finish());
            growing_mac_.begin(mac_key_, part_iv(mac_count_, growing_tags_.size()));
            growing_part_filled_ = 0;
        }
    }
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
    if (growing_part_filled_ > 0 || growing_tags_.empty()) growing_tags_.push_back(growing_mac_.finish());
    return Grown{growing_sha_.finish_hex(), mac_count_, std::exchange(growing_tags_, {})};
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
        queue_.push_back({std::move(key), std::move(file), placed, std::move(grown), ++queued_count_});
    }
    work_cv_.notify_all();
}

void ReadBack::queue_whole(std::string key, fs::File file, fs::FileVersion version) {
    bool wake = false;
    {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back({std::move(key), std::move(file), version, std::nullopt, ++queued_count_});
        // A busy thread takes the next file without being woken.
        wake = queue_.size() >= kWakeEvery;
    }
    if (wake) work_cv_.notify_all();
}

void ReadBack::keep_locked(const Whole& job, std::string digest) {
    auto it = kept_.find(job.key);
    if (it == kept_.end()) {
        if (kept_.size() < kMaxKept) kept_.emplace(job.key, Kept{job.version, std::move(digest), job.order});
        return;
    }
    if (it->second.order < job.order) it->second = Kept{job.version, std::move(digest), job.order};
}

std::optional<std::string> ReadBack::digest_of(const std::string& key, std::string_view path) {
    std::optional<Kept> kept;
    {
        std::unique_lock lock(mu_);
        if (!queue_.empty()) work_cv_.notify_all();
        done_cv_.wait(lock, [&] { return queue_.empty() && whole_busy_ == 0; });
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
void ReadBack::read_whole(Whole& job, std::vector<char>& buf) {
    bool read_all = true;
    std::optional<std::string> digest;
    if (job.confirm) {
        read_all = confirm_parts(job.file, job.version.size, *job.confirm, buf);
        if (read_all) digest = std::move(job.confirm->digest);
    } else {
        Sha256 sha;
        for (uint64_t at = 0; at < job.version.size;) {
            auto got = job.file.pread(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), job.version.size - at)), at);
            if (!got.has_value() || *got == 0) {
                read_all = false;
                break;
            }
            sha.update(buf.data(), *got);
            at += *got;
        }
        digest = sha.finish_hex();
    }
    auto after = fs::version_of(job.file);
    (void)job.file.close();
    std::lock_guard lock(mu_);
    if (read_all && digest && after.has_value() && *after == job.version)
        keep_locked(job, std::move(*digest));
}

bool ReadBack::confirm_parts(fs::File& file, uint64_t size, const Grown& grown, std::vector<char>& buf) {
    const uint64_t parts = (size + kPart - 1) / kPart;
    if (parts != grown.tags.size()) return false;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> same{true};
    auto check = [&](std::vector<char>& buf) {
        for (uint64_t part; same.load() && (part = next.fetch_add(1)) < parts;) {
            Gmac mac;
            mac.begin(mac_key_, part_iv(grown.file_number, part));
            const uint64_t end = std::min(size, (part + 1) * kPart);
            for (uint64_t at = part * kPart; at < end;) {
                auto got = file.pread(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at)), at);
                if (!got.has_value() || *got == 0) {
                    same.store(false);
                    return;
                }
                mac.update(buf.data(), *got);
                at += *got;
            }
            if (mac.finish() != grown.tags[part]) same.store(false);
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t i = 1; i < std::min<uint64_t>(parts, kMaxCheckThreads); ++i)
            helpers.emplace_back([&] {
                std::vector<char> buf(kReadChunk);
                check(buf);
            });
    } catch (const std::exception&) {
        // No thread to spare: the parts left are checked here.
    }
    check(buf);
    for (auto& t : helpers) t.join();
    return same.load();
}

void ReadBack::loop(size_t index) {
    const bool takes_fed = index == 0;
    std::vector<char> buf(kReadChunk);
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return quit_ || (takes_fed && !fed_.empty()) || !queue_.empty(); });
        if (quit_) return;
        if (takes_fed && !fed_.empty()) {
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
        whole_busy_ += 1;
        done_cv_.notify_all();  // room in the queue
        lock.unlock();
        read_whole(job, buf);
        lock.lock();
        whole_busy_ -= 1;
        done_cv_.notify_all();
    }
}

}  // namespace kibrax::net
