// Digests of the files a receiver writes, read back from what is stored on a
// thread of their own: a large file is read back while its bytes still
// arrive, a small one right after it is in place. A verification then needs
// no second digest pass over the file, yet every digest is of the stored
// bytes, and one is answered only while the file is still the version that
// was read. A large file's own writes move its version while it is read
// back, so a change by another hand meanwhile would not show: once in place
// it is read again for a keyed check (far cheaper than the digest) that it
// still holds what was digested.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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

    // A file of `size` bytes being written: its bytes are read back and
    // digested as written() says they are stored. The file must stay open
    // until finish_growing() or drop_growing().
    void begin_growing(fs::File& file, uint64_t size);
    // All bytes up to `total` are written (called from the writing thread).
    void written(uint64_t total);
    // What the read-back of a grown file found.
    struct Grown {
        std::string digest;
        Gmac::Iv iv{};
        Gmac::Tag tag{};
    };
    // Waits until every byte is read back: its digest and check, or the read's error.
    Result<Grown> finish_growing();
    // A grown file now in place at `placed`: read once more for the check,
    // and its digest kept for `key` if it still holds what was digested.
    void queue_confirm(std::string key, fs::File file, fs::FileVersion placed, Grown grown);
    // Stops reading the growing file and forgets it.
    void drop_growing();

    // A complete file in place at `version`, read back and digested on the
    // reading thread; its digest is kept for `key` if the file is still at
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
    };
    struct Kept {
        fs::FileVersion version;
        std::string digest;
    };
    void loop();
    void keep_locked(const std::string& key, const fs::FileVersion& version, std::string digest);

    std::vector<char> buf_;
    // The growing file.
    fs::File* growing_ = nullptr;
    uint64_t growing_size_ = 0;
    uint64_t growing_written_ = 0;
    uint64_t growing_read_ = 0;
    std::optional<Error> growing_error_;
    bool growing_busy_ = false;
    Sha256 growing_sha_;
    Gmac growing_mac_;
    Gmac::Iv growing_iv_{};
    // The check's key, new for every receiver connection; each file takes
    // the next IV.
    Gmac::Key mac_key_{};
    uint64_t mac_count_ = 0;
    // Complete files waiting, and the one being read.
    std::deque<Whole> queue_;
    bool whole_busy_ = false;
    std::unordered_map<std::string, Kept> kept_;
    bool quit_ = false;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::thread thread_;
};

}  // namespace kibrax::net
