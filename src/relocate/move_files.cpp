/*
 * Maps a path from one root to another and copies a single file with verification, turning the
 * copy's outcome into a Status.
 */
#include "relocate/move_files.h"

#include <atomic>

#include "platform/winpath.h"
#include "transfer/file_copy.h"
#include "util/stop_token.h"

namespace kibrax::relocate {

std::optional<std::string> rebase_path(std::string_view path, std::string_view from_root,
                                       std::string_view to_root) {
    if (!winpath::is_within(path, from_root)) return std::nullopt;
    const std::vector<std::string> all = winpath::components(path);
    // For C:\Apps\Foo\bin\a.dll with from_root C:\Apps\Foo and to_root D:\Foo, the components left
    // after the skip are bin and a.dll, which gives D:\Foo\bin\a.dll.
    const size_t skip = winpath::components(from_root).size();
    std::string out = winpath::trim_trailing_separators(to_root);
    for (size_t i = skip; i < all.size(); ++i) out = winpath::join(out, all[i]);
    return out;
}

Status copy_file_with_time(std::string_view src, std::string_view dst) {
    transfer::CopyBuffers buffers;
    transfer::FileCopyResult r = transfer::copy_file_verified(src, dst, true, StopToken{}, buffers);
    switch (r.outcome) {
        case transfer::FileCopyOutcome::Copied:
            return {};
        case transfer::FileCopyOutcome::Mismatch:
            return fail("{}: hash mismatch after copy", dst);
        // Any other outcome is a failure even when it carries no error, so the caller never takes
        // an unfinished copy for a good one.
        default:
            if (r.error.has_value()) return fail(*r.error);
            return fail("{}: cópia não concluída", dst);
    }
}

}  // namespace kibrax::relocate
