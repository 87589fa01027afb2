#include "transfer/file_digest.h"

#include <future>
#include <memory>

#include "platform/fs.h"
#include "transfer/copy_tree.h"

namespace kibrax::transfer {

namespace {

// Callers add their own context, so only the system's error is kept.
Error bare(const Error& e) { return e.os_code() != 0 ? Error::os(e.os_code()) : e; }

// Blocks of a whole-file digest: large enough that reading costs few calls,
// small enough to stay cheap for the many small files a check meets.
constexpr size_t kDigestBlock = 1 << 20;

// What file holds from where it stands to its end, through buf; nothing
// when cancel is set between blocks.
Result<std::optional<std::string>> digest_rest(fs::File& file, char* buf, size_t len, Sha256& sha, StopToken cancel) {
    sha.reset();
    for (;;) {
        if (cancel.stopped()) return std::nullopt;
        const size_t n = KX_TRY(file.read(buf, len));
        if (n == 0) return sha.finish_hex();
        sha.update(buf, n);
    }
}

}  // namespace

Result<std::optional<std::string>> file_sha256(std::string_view path, char* buf, size_t len, Sha256& sha,
                                               StopToken cancel) {
    auto file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return fail(bare(file.error()));
    file->advise_sequential();
    auto digest = digest_rest(*file, buf, len, sha, cancel);
    if (!digest.has_value()) return fail(bare(digest.error()));
    return digest;
}

Result<std::string> file_sha256(fs::File& file) {
    auto buf = std::make_unique_for_overwrite<char[]>(kDigestBlock);
    Sha256 sha;
    return *KX_TRY(digest_rest(file, buf.get(), kDigestBlock, sha, {}));
}

Result<std::string> file_sha256(std::string_view path) {
    // Not zeroed: for a small file, clearing the block would cost more than hashing.
    auto buf = std::make_unique_for_overwrite<char[]>(kDigestBlock);
    Sha256 sha;
    return *KX_TRY(file_sha256(long_path(path), buf.get(), kDigestBlock, sha, {}));
}

bool same_content(std::string_view a, std::string_view b) {
    auto sa = fs::stat_follow(a), sb = fs::stat_follow(b);
    if (!sa.has_value() || !sb.has_value() || sa->size != sb->size) return false;
    const std::atomic<bool> never{false};
    CopyBuffers buffers;
    return same_content(long_path(a), long_path(b), sa->size, buffers, never).answer == Sameness::Same;
}

ContentCheck same_content(std::string_view a, std::string_view b, uint64_t size, CopyBuffers& buffers,
                          StopToken cancel) {
    auto digest_a = [&] { return file_sha256(a, buffers.ring(0), kBlockSize, buffers.copy_sha(), cancel); };
    auto digest_b = [&] { return file_sha256(b, buffers.check(), kBlockSize, buffers.check_sha(), cancel); };
    Result<std::optional<std::string>> da = std::nullopt, db = std::nullopt;
    if (size > kBlockSize) {
        auto other = std::async(std::launch::async, digest_b);
        da = digest_a();
        db = other.get();
    } else {
        da = digest_a();
        if (da.has_value() && da->has_value()) db = digest_b();
    }
    if (cancel.stopped()) return {Sameness::Cancelled, {}};
    const bool same = da.has_value() && db.has_value() && da->has_value() && db->has_value() && **da == **db;
    if (!same) return {Sameness::Differ, {}};
    return {Sameness::Same, std::move(**da)};
}

}  // namespace kibrax::transfer
