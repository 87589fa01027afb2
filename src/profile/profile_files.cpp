// Copies of the profile's files.
#include "profile/profile_files.h"

#include <atomic>
#include <memory>

#include "platform/fs.h"
#include "transfer/file_copy.h"

namespace kibrax::profile {

namespace {

bool copy(std::string_view src, std::string_view dst, bool replace) {
    const std::atomic<bool> never{false};
    auto buffers = std::make_unique<transfer::CopyBuffers>();
    return transfer::copy_file_verified(src, dst, /*verify=*/true, never, *buffers, replace).outcome ==
           transfer::FileCopyOutcome::Copied;
}

bool same_content(std::string_view a, std::string_view b) {
    auto buf = std::make_unique<char[]>(transfer::kBlockSize);
    auto da = transfer::digest_file(a, buf.get(), transfer::kBlockSize);
    auto db = transfer::digest_file(b, buf.get(), transfer::kBlockSize);
    return da.has_value() && db.has_value() && *da == *db;
}

}  // namespace

bool copy_replacing(std::string_view src, std::string_view dst) { return copy(src, dst, true); }

bool copy_keeping(std::string_view src, std::string_view dst) {
    if (fs::exists(dst)) return fs::is_file(dst) && same_content(src, dst);
    // An entry that appears meanwhile is not replaced either.
    return copy(src, dst, false) || (fs::is_file(dst) && same_content(src, dst));
}

}  // namespace kibrax::profile
