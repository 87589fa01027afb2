// One file copied with its digest taken from the written blocks.
#include "transfer/file_copy.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "util/digest.h"

namespace kibrax::transfer {

namespace {

char* lazy(std::unique_ptr<char[]>& p, size_t i) {
    if (!p) p.reset(new char[i == 0 ? kBlockSize : CopyBuffers::kSlotSize]);
    return p.get();
}

FileCopyResult failed(Error e, uint64_t bytes = 0) {
    FileCopyResult r;
    r.outcome = FileCopyOutcome::Failed;
    r.bytes = bytes;
    r.error = std::move(e);
    return r;
}

struct Written {
    uint64_t bytes = 0;
    bool cancelled = false;
    std::optional<Error> error;  // reading the source, writing or closing the target
};

// Small files: everything on the caller's thread, one block at a time. A
// read shorter than asked that reaches the size the file had when opened is
// its end (a regular file reads short only there): no read is spent to see 0.
// The target stays open, for its read-back.
Written copy_serial(fs::File& in, fs::File& out, Sha256* sha, const std::atomic<bool>& cancel,
                    char* buf) {
    Written w;
    const uint64_t size = in.opened_stat().size;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            w.cancelled = true;
            return w;
        }
        auto n = in.read(buf, kBlockSize);
        if (!n.has_value()) {
            w.error = std::move(n.error());
            return w;
        }
        if (*n == 0) break;
        if (sha != nullptr) sha->update(buf, *n);
        if (auto s = out.write_all(buf, *n); !s.has_value()) {
            w.error = std::move(s.error());
            return w;
        }
        w.bytes += *n;
        if (*n < kBlockSize && w.bytes >= size) break;
    }
    return w;
}

// The digest of what a small copy wrote, read back through its own
// descriptor from the start; reading on past the bytes written would show
// anything more.
Result<std::string> read_back(fs::File& out, uint64_t written, char* buf, Sha256& sha) {
    sha.reset();
    uint64_t pos = 0;
    for (;;) {
        size_t n = KX_TRY(out.pread(buf, kBlockSize, pos));
        if (n == 0) break;
        sha.update(buf, n);
        pos += n;
        if (n < kBlockSize && pos >= written) break;
    }
    return sha.finish_hex();
}

// Large files: the caller's thread reads blocks into a ring; one thread hashes
// them, one writes them. A ring slot is reused only once it is both hashed
// and written, so the digest is exactly that of the bytes handed to the
// writer. When verifying, two more threads read the copy back behind the
// writer through their own descriptor and hash it; once the target is closed
// they read on to its end, so anything beyond what was written counts too.
class Pipeline {
public:
    // sha null: nothing to hash (the copy is not verified).
    Pipeline(fs::File& in, fs::File& out, Sha256* sha, fs::File* check, Sha256* check_sha,
             CopyBuffers& buffers)
        : in_(in), out_(out), sha_(sha), check_(check), check_sha_(check_sha), buffers_(buffers) {}

    Written run(const std::atomic<bool>& cancel) {
        std::thread hasher([this] { hash_loop(); });
        std::thread writer([this] { write_loop(); });
        std::thread check_reader, check_hasher;
        if (check_ != nullptr) {
            check_reader = std::thread([this] { check_read_loop(); });
            check_hasher = std::thread([this] { check_hash_loop(); });
        }
        read_loop(cancel);
        hasher.join();
        writer.join();

        Written w;
        w.bytes = written_bytes_;
        w.cancelled = cancelled_;
        if (error_.has_value()) w.error = std::move(error_);
        if (!w.cancelled && !w.error.has_value()) {
            if (auto s = out_.close(); !s.has_value()) w.error = std::move(s.error());
        }
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            if (w.cancelled || w.error.has_value()) abort_ = true;
        }
        cv_.notify_all();
        if (check_reader.joinable()) check_reader.join();
        if (check_hasher.joinable()) check_hasher.join();
        return w;
    }

    // The read-back error, if the copy could not be read back.
    std::optional<Error> check_error() { return std::move(check_error_); }

private:
    static constexpr uint64_t kRing = CopyBuffers::kRing;
    static constexpr size_t kSlot = CopyBuffers::kSlotSize;

    void stop_with(Error e) {
        std::lock_guard lock(mu_);
        if (!error_.has_value()) error_ = std::move(e);
        abort_ = true;
        cv_.notify_all();
    }

    void read_loop(const std::atomic<bool>& cancel) {
        for (;;) {
            uint64_t slot;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abort_ || produced_ - std::min(hashed_, written_) < kRing; });
                if (abort_) break;
                slot = produced_ % kRing;
            }
            if (cancel.load(std::memory_order_relaxed)) {
                std::lock_guard lock(mu_);
                cancelled_ = true;
                abort_ = true;
                break;
            }
            auto n = in_.read(buffers_.ring(slot), kSlot);
            if (!n.has_value()) {
                stop_with(std::move(n.error()));
                return;
            }
            std::lock_guard lock(mu_);
            if (*n == 0) {
                eof_ = true;
                break;
            }
            len_[slot] = *n;
            ++produced_;
            cv_.notify_all();
        }
        cv_.notify_all();
    }

    // Waits for source block `done`; false when the consumer is to stop.
    bool wait_block(uint64_t done) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return abort_ || done < produced_ || eof_; });
        return !abort_ && done < produced_;
    }

    void hash_loop() {
        while (wait_block(hashed_)) {
            size_t slot = hashed_ % kRing;
            if (sha_ != nullptr) sha_->update(buffers_.ring(slot), len_[slot]);
            std::lock_guard lock(mu_);
            ++hashed_;
            cv_.notify_all();
        }
    }

    void write_loop() {
        while (wait_block(written_)) {
            size_t slot = written_ % kRing;
            if (auto s = out_.write_all(buffers_.ring(slot), len_[slot]); !s.has_value()) {
                stop_with(std::move(s.error()));
                return;
            }
            std::lock_guard lock(mu_);
            written_bytes_ += len_[slot];
            ++written_;
            cv_.notify_all();
        }
    }

    void check_done(std::optional<Error> error) {
        std::lock_guard lock(mu_);
        if (error.has_value()) check_error_ = std::move(error);
        check_eof_ = true;
        cv_.notify_all();
    }

    void check_read_loop() {
        uint64_t pos = 0;
        bool stalled = false;  // read back shorter than written: wait for the close
        for (;;) {
            uint64_t slot, limit;
            bool closed;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] {
                    return abort_ || (check_produced_ - check_hashed_ < kRing &&
                                      (closed_ || (!stalled && pos < written_bytes_)));
                });
                if (abort_) break;
                slot = check_produced_ % kRing;
                limit = written_bytes_;
                closed = closed_;
            }
            size_t want = closed ? kSlot : size_t(std::min<uint64_t>(kSlot, limit - pos));
            auto n = check_->pread(buffers_.check(slot), want, pos);
            if (!n.has_value()) {
                check_done(std::move(n.error()));
                return;
            }
            if (*n == 0) {
                if (closed) break;
                stalled = true;
                continue;
            }
            pos += *n;
            std::lock_guard lock(mu_);
            check_len_[slot] = *n;
            ++check_produced_;
            cv_.notify_all();
        }
        check_done(std::nullopt);
    }

    void check_hash_loop() {
        for (;;) {
            size_t slot;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abort_ || check_hashed_ < check_produced_ || check_eof_; });
                if (abort_ || check_hashed_ >= check_produced_) return;
                slot = check_hashed_ % kRing;
            }
            check_sha_->update(buffers_.check(slot), check_len_[slot]);
            std::lock_guard lock(mu_);
            ++check_hashed_;
            cv_.notify_all();
        }
    }

    fs::File& in_;
    fs::File& out_;
    Sha256* sha_;
    fs::File* check_;
    Sha256* check_sha_;
    CopyBuffers& buffers_;

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t produced_ = 0, hashed_ = 0, written_ = 0;
    uint64_t written_bytes_ = 0;
    size_t len_[kRing] = {};
    bool eof_ = false, abort_ = false, cancelled_ = false, closed_ = false;
    std::optional<Error> error_;
    uint64_t check_produced_ = 0, check_hashed_ = 0;
    size_t check_len_[kRing] = {};
    bool check_eof_ = false;
    std::optional<Error> check_error_;
};

}  // namespace

char* CopyBuffers::ring(size_t i) { return lazy(ring_[i], i); }
char* CopyBuffers::check(size_t i) { return lazy(check_[i], i); }

Result<std::string> digest_file(std::string_view path, char* buf, size_t len) {
    Sha256 sha;
    return *KX_TRY(digest_file(path, buf, len, sha, nullptr));
}

Result<std::optional<std::string>> digest_file(std::string_view path, char* buf, size_t len, Sha256& sha,
                                               const std::atomic<bool>* cancel) {
    sha.reset();
    fs::File file = KX_TRY(fs::File::open(path, fs::File::Mode::Read));
    file.advise_sequential();
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::nullopt;
        size_t n = KX_TRY(file.read(buf, len));
        if (n == 0) break;
        sha.update(buf, n);
    }
    return sha.finish_hex();
}

FileCopyResult copy_file_verified(std::string_view src, std::string_view dst, bool verify,
                                  const std::atomic<bool>& cancel, CopyBuffers& buffers, bool replace) {
    auto in = fs::File::open(src, fs::File::Mode::Read);
    if (!in.has_value()) return failed(std::move(in.error()));
    const fs::Stat meta = in->opened_stat();
    if (meta.size > kBlockSize) in->advise_sequential();

    // Written beside the target and renamed over it only once complete and
    // confirmed: the target (which may be another job's source, or a hard
    // link with other names) never holds a half-written or unverified copy.
    auto out = fs::File::create_beside(dst);
    if (!out.has_value()) return failed(std::move(out.error()));
    const std::string temp = out->path();

    Sha256& sha = buffers.copy_sha();
    sha.reset();
    Written w;
    std::optional<Error> check_error;
    std::optional<std::string> check_digest;
    bool small = meta.size <= kBlockSize;
    if (small) {
        w = copy_serial(*in, *out, verify ? &sha : nullptr, cancel, buffers.ring(0));
        if (verify && !w.cancelled && !w.error.has_value()) {
            auto d = read_back(*out, w.bytes, buffers.check(), buffers.check_sha());
            if (d.has_value()) check_digest = std::move(*d);
            else check_error = std::move(d.error());
        }
    } else {
        std::optional<fs::File> check;
        Sha256& check_sha = buffers.check_sha();
        check_sha.reset();
        if (verify) {
            auto c = out->reopen_read();
            if (c.has_value()) check.emplace(std::move(*c));
            else check_error = std::move(c.error());
        }
        Pipeline pipe(*in, *out, verify ? &sha : nullptr, check ? &*check : nullptr, &check_sha, buffers);
        w = pipe.run(cancel);
        if (check.has_value()) {
            if (auto e = pipe.check_error(); e.has_value()) check_error = std::move(e);
            else check_digest = check_sha.finish_hex();
        }
    }
    (void)in->close();
    const bool ended = !w.cancelled && !w.error.has_value() && !check_error.has_value();
    if (small && ended) {
        (void)out->set_mtime(meta.mtime_ns);
        if (auto s = out->close(); !s.has_value()) w.error = std::move(s.error());
    } else {
        (void)out->close();
    }

    FileCopyResult r;
    r.bytes = w.bytes;
    auto discard = [&](FileCopyOutcome outcome, std::optional<Error> error) {
        (void)fs::remove_file(temp);
        r.outcome = outcome;
        r.error = std::move(error);
        return std::move(r);
    };
    if (w.cancelled) return discard(FileCopyOutcome::Cancelled, std::nullopt);
    if (w.error.has_value()) return discard(FileCopyOutcome::Failed, std::move(w.error));
    if (verify) {
        if (check_error.has_value()) return discard(FileCopyOutcome::ReadBackFailed, std::move(check_error));
        r.digest = sha.finish_hex();
        if (*check_digest != r.digest) return discard(FileCopyOutcome::Mismatch, std::nullopt);
    }
    if (!small) (void)fs::set_mtime(temp, meta.mtime_ns);
    // Most targets are new: a rename that never replaces needs no look at
    // what stands there; only a taken name goes the replacing way.
    Status placed = fs::rename_new(temp, dst);
    if (!placed.has_value() && replace && placed.error().os_code() == EEXIST) placed = fs::rename(temp, dst);
    if (!placed.has_value()) {
        const bool taken = !replace && placed.error().os_code() == EEXIST;
        return discard(taken ? FileCopyOutcome::Exists : FileCopyOutcome::Failed,
                       taken ? std::nullopt : std::optional<Error>(std::move(placed.error())));
    }
    r.outcome = FileCopyOutcome::Copied;
    return r;
}

}  // namespace kibrax::transfer
