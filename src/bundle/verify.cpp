// Bundle opening and verification.
#include "bundle/verify.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "util/digest.h"
#include "util/format.h"

namespace kibrax::bundle {

namespace {

constexpr size_t kVerifyBuffer = 256 * 1024;

Error opening_error(std::string_view path, archive::OpenError e) {
    switch (e.what) {
        case archive::OpenFailure::Open: return Error(fmt::format("cannot open {}", path), std::move(e.error));
        case archive::OpenFailure::NotZip: return Error("not a movable bundle (zip)", std::move(e.error));
        case archive::OpenFailure::UnsafeName: break;
    }
    return std::move(e.error);
}

// Inflating a member (with the reader's CRC-32 check) and digesting it take
// about as long as each other, so for a large member the digest runs on a
// thread of its own, a few pieces behind the reads. Every piece read is
// digested, in order. A member that holds more than `most` bytes is not read
// further than one byte past them: no digest (nullopt), as the apply would
// not write it either.
class MemberDigest {
public:
    Result<std::optional<std::string>> run(archive::MemberStream& member, uint64_t declared, uint64_t most) {
        most_ = most;
        total_ = 0;
        if (declared <= kOverlapFrom) return inline_digest(member);
        for (auto& p : pieces_)
            if (!p.data) p.data = std::make_unique<char[]>(kVerifyBuffer);
        filled_ = hashed_ = 0;
        end_ = false;
        sha_.reset();
        std::thread hasher([this] { digest_pieces(); });
        Status read = read_pieces(member);
        {
            std::lock_guard lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        hasher.join();
        if (!read.has_value()) return fail(std::move(read.error()));
        if (total_ > most_) return std::nullopt;
        return sha_.finish_hex();
    }

private:
    static constexpr size_t kPieces = 4;
    static constexpr uint64_t kOverlapFrom = 4 * kVerifyBuffer;
    struct Piece {
        std::unique_ptr<char[]> data;
        size_t len = 0;
    };

    // One read, never asking for more than one byte past `most`.
    Result<size_t> read_some(archive::MemberStream& member, char* into) {
        if (total_ > most_) return size_t(0);
        const size_t ask = size_t(std::min<uint64_t>(kVerifyBuffer, most_ - total_ + 1));
        const size_t n = KX_TRY(member.read(into, ask));
        total_ += n;
        return n;
    }

    Result<std::optional<std::string>> inline_digest(archive::MemberStream& member) {
        Piece& p = pieces_[0];
        if (!p.data) p.data = std::make_unique<char[]>(kVerifyBuffer);
        sha_.reset();
        for (;;) {
            size_t n = KX_TRY(read_some(member, p.data.get()));
            if (total_ > most_) return std::nullopt;
            if (n == 0) return sha_.finish_hex();
            sha_.update(p.data.get(), n);
        }
    }

    Status read_pieces(archive::MemberStream& member) {
        for (size_t k = 0;; ++k) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return filled_ - hashed_ < kPieces; });
            }
            Piece& p = pieces_[k % kPieces];
            p.len = KX_TRY(read_some(member, p.data.get()));
            if (p.len == 0 || total_ > most_) return {};
            {
                std::lock_guard lock(mutex_);
                ++filled_;
            }
            changed_.notify_all();
        }
    }

    void digest_pieces() {
        for (size_t k = 0;; ++k) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return hashed_ < filled_ || end_; });
                if (hashed_ == filled_) return;
            }
            const Piece& p = pieces_[k % kPieces];
            sha_.update(p.data.get(), p.len);
            {
                std::lock_guard lock(mutex_);
                ++hashed_;
            }
            changed_.notify_all();
        }
    }

    std::array<Piece, kPieces> pieces_;
    uint64_t most_ = 0;
    uint64_t total_ = 0;
    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t filled_ = 0, hashed_ = 0;
    bool end_ = false;
};

Result<Bundle> read_manifest(const archive::ZipReader& zip) {
    std::optional<size_t> index = zip.find(kManifestName);
    if (!index.has_value()) return fail(Error("bundle has no manifest.json", Error("no member manifest.json")));
    std::string text = KX_TRY(zip.read_all(*index, fs::kBundleDocumentLimit));
    return with_context(deserialize_bundle(text), "manifest.json is not readable");
}

}  // namespace

Result<archive::ZipReader> open_bundle_zip(std::string_view path) {
    // Refused as every document the user picks is: a pipe would block the
    // open, a device would never end.
    if (auto st = fs::stat_follow(path); st.has_value() && st->kind != fs::Kind::File)
        return fail("{} is not a file", path);
    auto zip = archive::ZipReader::open(path);
    if (!zip.has_value()) return fail(opening_error(path, std::move(zip.error())));
    return std::move(*zip);
}

Result<Bundle> open_bundle(std::string_view path) {
    archive::ZipReader zip = KX_TRY(open_bundle_zip(path));
    return read_manifest(zip);
}

Result<BundleCheck> bundle_info(std::string_view path, const std::function<void(uint64_t done, uint64_t total)>& progress) {
    BundleCheck check;
    check.bundle = KX_TRY(open_bundle(path));
    auto reopened = archive::ZipReader::open(path);
    if (!reopened.has_value()) return fail(std::move(reopened.error().error));
    const archive::ZipReader& zip = *reopened;

    MemberDigest digest;
    uint64_t done = 0, total = 0;
    if (progress) {
        auto add = [&](const std::string& name) {
            if (std::optional<size_t> index = zip.find(name)) total += zip.entries()[*index].size;
        };
        for (const BundleFile& f : check.bundle.files) add(payload_entry_name(f));
        for (const BundleFile& r : check.bundle.registry) add(registry_entry_name(r.item_id));
        progress(0, total);
    }
    // A member is whole when it holds no more than the apply writes of it
    // (a file its declared size, a snapshot the snapshot limit) and its
    // digest is the manifest's.
    auto verify = [&](const std::string& name, const std::string& expected, uint64_t most) -> Status {
        std::optional<size_t> index = zip.find(name);
        if (!index.has_value()) {
            check.missing.push_back(name);
            return {};
        }
        archive::MemberStream member = KX_TRY(zip.open_member(*index));
        std::optional<std::string> got = KX_TRY(digest.run(member, zip.entries()[*index].size, most));
        ++check.checked;
        if (progress) {
            done += zip.entries()[*index].size;
            progress(done, total);
        }
        if (got != expected) check.mismatched.push_back(name);
        return {};
    };
    for (const BundleFile& f : check.bundle.files) KX_TRY(verify(payload_entry_name(f), f.sha256, f.size));
    for (const BundleFile& r : check.bundle.registry)
        KX_TRY(verify(registry_entry_name(r.item_id), r.sha256, kSnapshotLimit));
    return check;
}

std::string bundle_summary(const Bundle& bundle) {
    uint64_t bytes = 0;
    for (const BundleFile& f : bundle.files) bytes += f.size;
    return fmt::format("{} app(s), {} file(s) ({}), {} registry subtree(s)", bundle.plan.apps.size(),
                       bundle.files.size(), format_bytes(bytes), bundle.registry.size());
}

}  // namespace kibrax::bundle
