// Copies of the profile's files.
#include "profile/profile_files.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/file_copy.h"
#include "transfer/file_digest.h"
#include "util/stop_token.h"

namespace kibrax::profile {

namespace {

bool copy(std::string_view src, std::string_view dst, bool replace) {
    auto buffers = std::make_unique<transfer::CopyBuffers>();
    return transfer::copy_file_verified(src, dst, /*verify=*/true, StopToken{}, *buffers, replace).outcome ==
           transfer::FileCopyOutcome::Copied;
}

// "name (n).ext", the extension being what follows the last dot of a name
// that does not begin with it.
std::string numbered(std::string_view name, int n) {
    const size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return fmt::format("{} ({}){}", stem, n, ext);
}

}  // namespace

bool copy_replacing(std::string_view src, std::string_view dst) { return copy(src, dst, true); }

std::optional<std::string> copy_to_free_name(std::string_view src, std::string_view folder, std::string_view name) {
    constexpr int kMaxNumber = 1000;
    for (int n = 1; n <= kMaxNumber; ++n) {
        const std::string dst = winpath::join(folder, n == 1 ? std::string(name) : numbered(name, n));
        if (fs::exists(dst)) {
            if (fs::is_file(dst) && transfer::same_content(src, dst)) return dst;
            continue;
        }
        // An entry that appears meanwhile is not replaced either.
        if (copy(src, dst, false)) return dst;
        if (!fs::exists(dst)) return std::nullopt;  // the copy itself failed
        if (fs::is_file(dst) && transfer::same_content(src, dst)) return dst;
    }
    return std::nullopt;
}

}  // namespace kibrax::profile
