// Digests of the files a receiver writes, kept for the verification that
// follows, and each one of the stored bytes: a small file is read back and
// digested once it is in place; a large one is digested from the bytes
// handed to the disk while it arrives (a copy of them goes to the digest's
// thread), and once in place it is read again for a keyed check (far
// cheaper than the digest, and made on several threads, part by part) that
// the disk holds exactly those bytes. A digest is answered only while the
// file is still the version it stands for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/crypto.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "util/digest.h"
#include "util/error.h"

namespace kibrax::net {

class ReadBack {
public:
    ReadBack();
    ~ReadBack();
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // A file being written: fed() hands over its bytes in order.
    void begin_growing();
    // The next bytes of the growing file, just written (called from the
    // writing thread): checked there, digested on this object's thread.
    // Waits while the digest is far behind.
    void fed(std::span<const uint8_t> bytes);
    // What was handed over of a grown file: its digest, and the keyed check
    // of each of its parts.
    struct Grown {
        std::string digest;
        uint64_t file_number = 0;
        std::vector<Gmac::Tag> tags;
    };
    // Waits until every byte fed is digested.
    Grown finish_growing();
    // Forgets the growing file.
    void drop_growing();
    // A grown file now in place at `placed`: read once for the check, and its
    // digest kept for `key` if it holds exactly what was fed.
    void queue_confirm(std::string key, fs::File file, fs::FileVersion placed, Grown grown);

    // A complete file in place at `version`, read back and digested on the
    // reading threads (a few files at a time, or at once when a digest is
    // asked for); its digest is kept for `key` if the file is still at
    // `version` once read.
    void queue_whole(std::string key, fs::File file, fs::FileVersion version);

    // The kept digest of `key`, when the regular file at `path` is still the
    // version that was read; waits for the files queued before.
    std::optional<std::string> digest_of(const std::string& key, std::string_view path);

private:
    struct Whole {
        std::string key;
        fs::File file;
        fs::FileVersion version;
        std::optional<Grown> confirm;  // a grown file: check it, its digest is known
        uint64_t order = 0;            // in the order queued
    };
    struct Kept {
        fs::FileVersion version;
        std::string digest;
        uint64_t order = 0;
    };
    // Reading thread `index`; the first also digests the growing file.
    void loop(size_t index);
    void read_whole(Whole& job, std::vector<char>& buf);
    // True when the file holds, part by part, what the tags were made of.
    bool confirm_parts(fs::File& file, uint64_t size, const Grown& grown, std::vector<char>& buf);
    Gmac::Iv part_iv(uint64_t file_number, uint64_t part) const;
    // Keeps a digest unless one of a file queued later for key is kept:
    // the two threads may finish out of order.
    void keep_locked(const Whole& job, std::string digest);

    // The growing file: copies of its bytes waiting for the digest.
    std::vector<std::vector<uint8_t>> slots_;
    std::deque<size_t> free_slots_;
    std::deque<std::pair<size_t, size_t>> fed_;  // slot, length
    bool growing_busy_ = false;
    Sha256 growing_sha_;
    // The writing thread's alone while the file grows.
    Gmac growing_mac_;
    uint64_t growing_part_filled_ = 0;
    std::vector<Gmac::Tag> growing_tags_;
    // The check's key, new for every receiver connection; each file takes
    // the next IV.
    Gmac::Key mac_key_{};
    uint64_t mac_count_ = 0;
    // Complete files waiting, and how many are being read.
    std::deque<Whole> queue_;
    uint64_t queued_count_ = 0;
    size_t whole_busy_ = 0;
    std::unordered_map<std::string, Kept> kept_;
    bool quit_ = false;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    // Two, so that reading back small files, a digest each, keeps up with
    // a connection that stores them faster than one core digests.
    std::thread threads_[2];
};

}  // namespace kibrax::net
