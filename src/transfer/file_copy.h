// Copying one file: the SHA-256 is computed from the very blocks that are
// written, and the optional read-back reads the copy through a descriptor of
// its own and sets it byte for byte against those blocks (stricter than a
// second digest, and a second SHA-256 pass would be the slowest stage of a
// large copy). Large files run as a pipeline (reading, hashing, writing and
// checking, each on its own thread); small ones on the caller's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_version.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::transfer {

inline constexpr size_t kBlockSize = 4 * 1024 * 1024;

// Block buffers and digest states kept from one file to the next within one
// copy: small files would otherwise spend more on setting them up than on
// their bytes.
class CopyBuffers {
public:
    // Blocks in flight in the pipeline, and their size: small enough that a
    // block is still in the processor's cache when the hasher and the writer
    // take it from the reader (4 MiB blocks measured a third slower), and
    // enough of them that a stage held up for a moment (a busy machine, a
    // page cache that has to grow) does not stall the others: 8 measured
    // a third slower than 16 on a loaded machine.
    static constexpr size_t kRing = 16;
    static constexpr size_t kSlotSize = 1024 * 1024;
    // Block i < kRing read from the source (the first holds kBlockSize bytes,
    // the others kSlotSize), and the block a copy is read back into
    // (kBlockSize bytes).
    char* ring(size_t i);
    char* check();
    Sha256& copy_sha() { return copy_sha_; }
    Sha256& check_sha() { return check_sha_; }

private:
    std::unique_ptr<char[]> ring_[kRing];
    std::unique_ptr<char[]> check_;
    Sha256 copy_sha_;
    Sha256 check_sha_;
};

enum class FileCopyOutcome {
    Copied,          // in place at the target, complete (and confirmed when verifying)
    Mismatch,        // the copy read back differed from what was written; the target is left as it was
    ReadBackFailed,  // the copy could not be read back; the target is left as it was
    Failed,          // not copied; the target is left as it was
    Cancelled,       // stopped by the flag; the target is left as it was
    Exists,          // without replace, an entry stood at the target (it stays)
};

struct FileCopyResult {
    FileCopyOutcome outcome = FileCopyOutcome::Failed;
    uint64_t bytes = 0;          // bytes written (to the file beside the target)
    std::string digest;          // with verify: SHA-256 of the bytes copied, hex
    std::optional<Error> error;  // for Failed and ReadBackFailed
    // For Copied: where the copy stands (dst, or the name it took in
    // another case) and the file put there, so that a caller can tell later
    // whether what stands there is still it.
    std::string placed_at;
    std::optional<fs::FileVersion> placed;
};

// Why a copy whose folder stopped being the one it was given was not put in place.
inline constexpr std::string_view kFolderReplaced =
    "its destination folder was replaced during the copy, not written through";

// Told the bytes of a large file written so far, on the caller's thread,
// while the copy runs (at least once a block), so that a copy of one large
// file shows its progress.
using WrittenFn = std::function<void(uint64_t bytes)>;

// Copies src to dst (its folder must exist) through a new file beside dst
// that is renamed over dst only once complete and, with verify, once it
// reads back as exactly the bytes written; until then dst
// keeps what it held. Without replace an entry at dst, even one that
// appeared during the copy, is never replaced. The copy takes the source's
// last-write time. The paths are used as given (the caller applies long_path).
// written, when given, follows a file larger than one block as it is written.
// folder, when given, is the folder dst must be put into: a copy whose way
// there changed (a folder above replaced by a link) is not put in place,
// and one found elsewhere just after is taken back (Failed, kFolderReplaced).
// Two names differing only in case are never left: when another process
// makes dst's name in another case as the copy is put in place, the copy
// takes that name's place with replace, and without it is taken back (Exists).
FileCopyResult copy_file_verified(std::string_view src, std::string_view dst, bool verify,
                                  StopToken cancel, CopyBuffers& buffers, bool replace = true,
                                  const WrittenFn& written = {},
                                  const std::optional<fs::FolderId>& folder = std::nullopt);

}  // namespace kibrax::transfer
