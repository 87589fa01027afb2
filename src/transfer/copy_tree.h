// The verified copy engine: the one routine that copies folder trees for
// program moves and their undo, folder copies, user folders, rescue and packs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/stop_token.h"

namespace kibrax::transfer {

struct TransferOptions {
    // SHA-256 of each file computed while copying and compared with a fresh
    // read of the written copy.
    bool verify = true;
    // Replace files that exist at the destination; when off they are skipped.
    bool overwrite = false;
    // After a complete, clean copy, remove what was copied from the source.
    bool delete_source = false;
    // A destination file with the source's size and SHA-256 counts as copied;
    // one that differs is copied again whatever overwrite says.
    bool resume = false;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("TransferOptions", field("verify", &TransferOptions::verify),
                      field("overwrite", &TransferOptions::overwrite),
                      field("delete_source", &TransferOptions::delete_source),
                      field("resume", &TransferOptions::resume));
    }
};

// A file whose copy at the destination was confirmed, and its SHA-256.
struct CopiedDigest {
    std::string rel;
    std::string sha256;
};

struct TransferStats {
    std::vector<std::string> failed;  // relative paths whose copy did not match
    std::vector<std::string> errors;  // one text per problem
    uint64_t files = 0;     // copied completely, plus accepted by resume
    uint64_t bytes = 0;     // bytes of the files counted in files
    uint64_t dirs = 0;      // sub-folders present at the destination
    uint64_t skipped = 0;   // existing files left alone, plus links
    uint64_t resumed = 0;
    uint64_t links = 0;     // symbolic links and junctions met (never copied)
    uint64_t verified = 0;  // files whose digest was confirmed
    bool cancelled = false;
    // Every confirmed file (verified copies and resumed ones), for callers
    // that keep the digests; not part of the record's JSON form.
    std::vector<CopiedDigest> digests;

    // Nothing missing, nothing different: what a caller needs before it
    // changes anything outside the destination.
    bool complete_and_clean() const {
        return !cancelled && errors.empty() && failed.empty() && skipped == 0 && links == 0;
    }

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("TransferStats", field("failed", &TransferStats::failed),
                      field("errors", &TransferStats::errors), field("files", &TransferStats::files),
                      field("bytes", &TransferStats::bytes), field("dirs", &TransferStats::dirs),
                      field("skipped", &TransferStats::skipped), field("resumed", &TransferStats::resumed),
                      field("links", &TransferStats::links), field("verified", &TransferStats::verified),
                      field("cancelled", &TransferStats::cancelled));
    }
};

struct CopyProgress {
    uint64_t files_done = 0;   // files handled so far, whatever became of them
    uint64_t files_total = 0;  // files counted before the copy
    uint64_t bytes_done = 0;   // bytes written plus sizes of resumed files
    uint64_t bytes_total = 0;
    std::string current;       // relative path of the file being copied, valid UTF-8

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("CopyProgress", field("files_done", &CopyProgress::files_done),
                      field("files_total", &CopyProgress::files_total),
                      field("bytes_done", &CopyProgress::bytes_done),
                      field("bytes_total", &CopyProgress::bytes_total),
                      field("current", &CopyProgress::current));
    }
};

using ProgressFn = std::function<void(const CopyProgress&)>;

// Minimum time between two progress reports (the first and the last report
// are always made).
inline constexpr int64_t kProgressIntervalNs = 120'000'000;

// The clock the reports are timed by; tests give their own.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// Copies the contents of src into dst (dst receives the entries of src, not
// src itself), creating dst as needed. Fails before anything is copied with
// "source is not a folder: {}", "source and destination are the same folder",
// "destination cannot be inside source folder" (both judged on canonical
// paths) or "creating {}" (dst could not be created, the system error
// beneath). Every other problem is collected in the stats and the copy goes
// on: "dir {}: {}", "{}: {}" (a file, or a folder the walk could not read),
// "{}: hash mismatch after copy" (also in failed), "{}: destination file lies
// inside the source folder" (a link at the destination that leads back into
// the source is never written through), "{}: a link stands at the
// destination, not written through" (a link where a file or folder lands,
// without overwrite; counted in skipped; with overwrite the link entry itself
// is replaced, never its target), "{}: not a regular file, not copied",
// "{}: its destination folder was replaced during the copy, not written
// through" (a destination folder, or one above it, swapped for a link or
// moved while the copy ran: nothing more is written below it, and a file
// that landed elsewhere is neither counted nor left there while it is ours).
// Names at the destination are looked up through the platform's case
// index, so a name another program made in any case, also while the copy
// runs, is the target's name; two names differing only in case are never
// left.
// Each file is written beside its target and renamed over it only once
// complete and confirmed: a failed, cancelled or mismatched copy leaves the
// target as it was, and without overwrite a file that appears at the target
// during the copy is never replaced (it counts in skipped). A read-only
// target file is never replaced ("{}: {}", access denied). A job whose
// folders overlap those of a copy or move running on another thread is
// refused before anything is made (see FolderClaim). With delete_source and
// a complete, clean copy, the files copied are removed from the source,
// except those that changed since or, when verified, whose digest read again
// differs from the copy's ("{}: changed during the copy, kept in the
// source"; a copy of a file unchanged on disk whose digest read again
// differs holds bytes the file never held: it leaves the target's name and
// is counted in failed instead), then the emptied folders. Temporary files
// that killed copies left in destination folders found there are removed. The cancel flag is
// read before every entry and between blocks; progress is called on this
// thread at the start, after copied files and during the copy of a large
// file (bytes_done then counting its bytes written so far) at most every
// 120 ms, and at the end.
Result<TransferStats> copy_tree_verified(std::string_view src, std::string_view dst,
                                         const TransferOptions& options,
                                         StopToken cancel,
                                         const ProgressFn& progress,
                                         const ProgressClock& clock = std::chrono::steady_clock::now);

// A path of 250 bytes or more as a verbatim path: "\\?\" before it, or
// "\\?\UNC\" in place of the "\\" of a network path. Shorter paths, paths
// already verbatim and host paths ("/...", which have no verbatim form) are
// returned unchanged.
std::string long_path(std::string_view path);

}  // namespace kibrax::transfer
