// One file copied with its digest taken from the written blocks.
#include "transfer/file_copy.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/case_index.h"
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

// Small files: everything on the caller's thread. A file that fits one block
// is read into it whole (a read shorter than asked that reaches the size the
// file had when opened is its end: no read is spent to see 0), so that its
// read-back can be set against the very bytes written; a file that grew past
// one block while being read goes on block by block. So with no more than
// one block's bytes written, buf still holds them all. The target stays
// open, for its read-back.
Written copy_serial(fs::File& in, fs::File& out, Sha256* sha, StopToken cancel, char* buf) {
    Written w;
    const uint64_t size = in.opened_stat().size;
    for (;;) {
        if (cancel.stopped()) {
            w.cancelled = true;
            return w;
        }
        size_t filled = 0;
        bool end = false;
        while (filled < kBlockSize) {
            auto n = in.read(buf + filled, kBlockSize - filled);
            if (!n.has_value()) {
                w.error = std::move(n.error());
                return w;
            }
            filled += *n;
            if (*n == 0 || w.bytes + filled >= size) {
                end = *n == 0 || filled < kBlockSize;
                break;
            }
        }
        if (filled == 0) break;
        if (sha != nullptr) sha->update(buf, filled);
        if (auto s = out.write_all(buf, filled); !s.has_value()) {
            w.error = std::move(s.error());
            return w;
        }
        w.bytes += filled;
        if (end) break;
    }
    return w;
}

// Reads len bytes at pos, or fewer only where the file ends.
Result<size_t> pread_full(fs::File& file, char* buf, size_t len, uint64_t pos) {
    size_t got = 0;
    while (got < len) {
        size_t n = KX_TRY(file.pread(buf + got, len - got, pos + got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Whether a small copy holds exactly what was written, read back through
// its own descriptor from the start, one byte further than written so that
// anything more shows. One block is set byte for byte against `wrote`, which
// still holds it; a copy that grew past one block is compared by digest with
// `digest`, that of the bytes written.
Result<bool> read_back(fs::File& out, const Written& w, const char* wrote, const std::string& digest, char* buf,
                       Sha256& sha) {
    if (w.bytes <= kBlockSize) {
        size_t n = KX_TRY(pread_full(out, buf, size_t(w.bytes), 0));
        char more;
        size_t beyond = KX_TRY(out.pread(&more, 1, w.bytes));
        return n == w.bytes && beyond == 0 && std::memcmp(buf, wrote, n) == 0;
    }
    sha.reset();
    uint64_t pos = 0;
    for (;;) {
        size_t n = KX_TRY(out.pread(buf, kBlockSize, pos));
        if (n == 0) break;
        sha.update(buf, n);
        pos += n;
    }
    return pos == w.bytes && sha.finish_hex() == digest;
}

// Large files: the caller's thread reads blocks into a ring; one thread hashes
// them, one writes them. When verifying, one more thread reads each written
// block back through its own descriptor and sets it byte for byte against the
// ring slot it was written from; once the target is closed it reads on past
// the end, so anything beyond what was written counts too. A ring slot is
// reused only once it is hashed, written and checked, so the digest is
// exactly that of the bytes handed to the writer and the check compares the
// copy with those same bytes.
class Pipeline {
public:
    // sha null: nothing to hash (the copy is not verified).
    Pipeline(fs::File& in, fs::File& out, Sha256* sha, fs::File* check, CopyBuffers& buffers,
             const WrittenFn& written)
        : in_(in), out_(out), sha_(sha), check_(check), buffers_(buffers), written_fn_(written) {}

    Written run(StopToken cancel) {
        std::thread hasher([this] { hash_loop(); });
        std::thread writer([this] { write_loop(); });
        std::thread checker;
        if (check_ != nullptr) checker = std::thread([this] { check_loop(); });
        read_loop(cancel);
        follow_writer();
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
        if (checker.joinable()) checker.join();
        return w;
    }

    // After run, with a check: what it found.
    bool matched() const { return matched_; }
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

    // Blocks done by every stage that still needs them.
    uint64_t released() const {
        uint64_t done = std::min(hashed_, written_);
        return check_ != nullptr && !checked_out_ ? std::min(done, checked_) : done;
    }

    void read_loop(StopToken cancel) {
        for (;;) {
            uint64_t slot;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abort_ || produced_ - released() < kRing; });
                if (abort_) break;
                slot = produced_ % kRing;
            }
            if (cancel.stopped()) {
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
            uint64_t written;
            {
                std::lock_guard lock(mu_);
                if (*n == 0) {
                    eof_ = true;
                    break;
                }
                len_[slot] = *n;
                ++produced_;
                written = written_bytes_;
            }
            cv_.notify_all();
            if (written_fn_) written_fn_(written);
        }
        cv_.notify_all();
    }

    // Once everything is read, the writer still has up to a ring of blocks
    // to go: the caller's thread follows it block by block.
    void follow_writer() {
        if (!written_fn_) return;
        std::unique_lock lock(mu_);
        for (;;) {
            const uint64_t seen = written_;
            if (abort_ || !eof_ || seen >= produced_) return;
            cv_.wait(lock, [&] { return abort_ || written_ != seen; });
            const uint64_t bytes = written_bytes_;
            lock.unlock();
            written_fn_(bytes);
            lock.lock();
        }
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

    // Once the check has ended (the copy found different or unreadable, or
    // checked to its end) the ring no longer waits for it.
    void check_ended(bool matched, std::optional<Error> error) {
        std::lock_guard lock(mu_);
        matched_ = matched;
        check_error_ = std::move(error);
        checked_out_ = true;
        cv_.notify_all();
    }

    void check_loop() {
        char* buf = buffers_.check();
        uint64_t pos = 0;
        for (;;) {
            size_t slot = 0, want = 1;  // past the end: one byte more than written is one too many
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abort_ || checked_ < written_ || closed_; });
                if (abort_) return;
                if (checked_ < written_) {
                    slot = checked_ % kRing;
                    want = len_[slot];
                } else {
                    want = 0;
                }
            }
            auto n = pread_full(*check_, buf, want == 0 ? 1 : want, pos);
            if (!n.has_value()) return check_ended(false, std::move(n.error()));
            if (want == 0) return check_ended(*n == 0, std::nullopt);
            if (*n != want || std::memcmp(buf, buffers_.ring(slot), want) != 0)
                return check_ended(false, std::nullopt);
            pos += want;
            std::lock_guard lock(mu_);
            ++checked_;
            cv_.notify_all();
        }
    }

    fs::File& in_;
    fs::File& out_;
    Sha256* sha_;
    fs::File* check_;
    CopyBuffers& buffers_;
    const WrittenFn& written_fn_;

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t produced_ = 0, hashed_ = 0, written_ = 0, checked_ = 0;
    uint64_t written_bytes_ = 0;
    size_t len_[kRing] = {};
    bool eof_ = false, abort_ = false, cancelled_ = false, closed_ = false;
    std::optional<Error> error_;
    bool checked_out_ = false;  // the check has ended
    bool matched_ = false;
    std::optional<Error> check_error_;
};

// The folder part of a path, host or Windows.
std::string folder_of(std::string_view path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut == 0 ? 1 : cut));
}

bool way_holds(std::string_view dst, const std::optional<TargetFolder>& folder) {
    return !folder.has_value() || fs::folder_id(folder_of(dst)) == folder->id;
}

bool same_file(const std::optional<fs::FileVersion>& a, const std::optional<fs::FileVersion>& b) {
    return a.has_value() && b.has_value() && a->device == b->device && a->inode == b->inode;
}

// Windows never holds two names that differ only in case; a process of
// this host can make one between the lookup of a name and the rename that
// puts a copy there. The copy at host (just placed; ours is the file it
// was before its rename) then takes the other name's place with replace,
// or goes without. Another process may move the copy meanwhile (a rename
// to another case): it is followed by its identity. names, when given, is
// the copy's folder held open. Where the copy stands at the end; nothing
// when it went.
Result<std::optional<std::string>> settle_case_twins(std::string host, bool replace,
                                                     const std::optional<fs::FileVersion>& ours,
                                                     const fs::CaseFolder* names) {
    const size_t cut = host.rfind('/');
    if (cut == std::string::npos) return host;
    const std::string_view name = std::string_view(host).substr(cut + 1);
    const std::vector<std::string> same =
        names != nullptr ? names->names(name) : fs::names_without_case(host.substr(0, cut == 0 ? 1 : cut), name);
    auto is_ours = [&](const std::string& at) { return same_file(fs::version_at(at), ours); };
    for (const std::string& other : same) {
        const std::string there = host.substr(0, cut + 1) + other;
        if (there == host) continue;
        if (is_ours(there)) {
            host = there;
            continue;
        }
        Status done = replace ? fs::rename(host, there) : fs::remove_file(host);
        if (!done.has_value()) {
            if (done.error().os_code() != ENOENT) return fail(std::move(done.error()));
            // Moved away meanwhile: followed where it went, if in this folder.
            if (!is_ours(there)) return fail(std::move(done.error()));
            host = there;
            continue;
        }
        if (!replace) return std::nullopt;
        host = there;
    }
    return host;
}

}  // namespace

char* CopyBuffers::ring(size_t i) { return lazy(ring_[i], i); }
char* CopyBuffers::check() { return lazy(check_, 0); }

FileCopyResult copy_file_verified(std::string_view src, std::string_view dst, bool verify,
                                  StopToken cancel, CopyBuffers& buffers, bool replace,
                                  const WrittenFn& written, const std::optional<TargetFolder>& folder) {
    auto in = fs::File::open(src, fs::File::Mode::Read);
    if (!in.has_value()) return failed(std::move(in.error()));
    const fs::Stat meta = in->opened_stat();
    if (meta.size > kBlockSize) in->advise_sequential();

    // Not even a temporary file goes through a folder swapped for a link.
    if (!way_holds(dst, folder)) return failed(Error(std::string(kFolderReplaced)));
    // Written beside the target and renamed over it only once complete and
    // confirmed: the target (which may be another job's source, or a hard
    // link with other names) never holds a half-written or unverified copy.
    auto out = fs::File::create_beside(dst);
    if (!out.has_value()) {
        // A folder moved away just now (a link not yet in its place) is what failed it.
        if (!way_holds(dst, folder)) return failed(Error(std::string(kFolderReplaced)));
        return failed(std::move(out.error()));
    }
    const std::string temp = out->path();

    Sha256& sha = buffers.copy_sha();
    sha.reset();
    Written w;
    std::optional<Error> check_error;
    bool same = false;  // with verify: the copy read back holds exactly the bytes written
    bool small = meta.size <= kBlockSize;
    std::string digest;
    if (small) {
        w = copy_serial(*in, *out, verify ? &sha : nullptr, cancel, buffers.ring(0));
        if (verify && !w.cancelled && !w.error.has_value()) {
            digest = sha.finish_hex();
            auto d = read_back(*out, w, buffers.ring(0), digest, buffers.check(), buffers.check_sha());
            if (d.has_value()) same = *d;
            else check_error = std::move(d.error());
        }
    } else {
        std::optional<fs::File> check;
        if (verify) {
            auto c = out->reopen_read();
            if (c.has_value()) check.emplace(std::move(*c));
            else check_error = std::move(c.error());
        }
        Pipeline pipe(*in, *out, verify ? &sha : nullptr, check ? &*check : nullptr, buffers, written);
        w = pipe.run(cancel);
        if (check.has_value()) {
            if (auto e = pipe.check_error(); e.has_value()) check_error = std::move(e);
            else same = pipe.matched();
        }
        if (verify) digest = sha.finish_hex();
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
        // A folder moved away under the copy is what failed it.
        if (outcome == FileCopyOutcome::Failed && !way_holds(dst, folder)) error = Error(std::string(kFolderReplaced));
        r.error = std::move(error);
        return std::move(r);
    };
    if (w.cancelled) return discard(FileCopyOutcome::Cancelled, std::nullopt);
    if (w.error.has_value()) return discard(FileCopyOutcome::Failed, std::move(w.error));
    if (verify) {
        if (check_error.has_value()) return discard(FileCopyOutcome::ReadBackFailed, std::move(check_error));
        if (!same) return discard(FileCopyOutcome::Mismatch, std::nullopt);
        r.digest = std::move(digest);
    }
    if (!small) (void)fs::set_mtime(temp, meta.mtime_ns);
    if (!way_holds(dst, folder)) return discard(FileCopyOutcome::Failed, Error(std::string(kFolderReplaced)));
    const std::optional<fs::FileVersion> ours = fs::version_at(temp);
    // Most targets are new: a rename that never replaces needs no look at
    // what stands there; only a taken name goes the replacing way.
    Status placed = fs::rename_new(temp, dst);
    if (!placed.has_value() && replace && placed.error().os_code() == EEXIST) placed = fs::rename(temp, dst);
    if (!placed.has_value()) {
        const bool taken = !replace && placed.error().os_code() == EEXIST;
        return discard(taken ? FileCopyOutcome::Exists : FileCopyOutcome::Failed,
                       taken ? std::nullopt : std::optional<Error>(std::move(placed.error())));
    }
    if (!way_holds(dst, folder)) {
        // Swapped between the look and the rename: the copy landed wherever
        // the way leads now; what is still ours there is taken back.
        if (same_file(fs::version_at(dst), ours)) (void)fs::remove_file(dst);
        r.outcome = FileCopyOutcome::Failed;
        r.error = Error(std::string(kFolderReplaced));
        return r;
    }
    std::string at(dst);
    if (auto host = fs::host_path(dst); host.has_value()) {
        Result<std::optional<std::string>> kept = settle_case_twins(*host, replace, ours, folder.has_value() ? folder->names.get() : nullptr);
        if (!kept.has_value()) {
            // Beside a name it could not take (a folder, say), the copy would be half of a pair.
            if (same_file(fs::version_at(*host), ours)) (void)fs::remove_file(*host);
            r.outcome = FileCopyOutcome::Failed;
            r.error = std::move(kept.error());
            return r;
        }
        if (!kept->has_value()) {
            r.outcome = FileCopyOutcome::Exists;
            return r;
        }
        at = std::move(**kept);
    }
    r.outcome = FileCopyOutcome::Copied;
    r.placed = fs::version_at(at);
    r.placed_at = std::move(at);
    return r;
}

}  // namespace kibrax::transfer
