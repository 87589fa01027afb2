// The rules a bundle's target paths follow.
#include "bundle/target_paths.h"

#include <vector>

#include <fmt/format.h>

#include "bundle/plan_paths.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/destination.h"
#include "util/text.h"

namespace kibrax::bundle {

using winpath::kMaxNameUnits;
using winpath::kMaxPathUnits;
using winpath::utf16_units;

// The length is judged on the expanded text, since a short token can grow into a long path, while
// the errors name dest as the bundle gave it.
Result<std::string> item_destination(std::string_view dest) {
    std::string expanded = expand_plan_path(dest);
    KX_TRY(transfer::require_full_destination(expanded, dest));
    if (!winpath::within_windows_limits(expanded)) return fail("path too long in bundle: {}", dest);
    return expanded;
}

Result<std::string> safe_join(std::string_view root, std::string_view rel) {
    const std::string_view trimmed = trim_unicode(rel);
    auto safe = winpath::safe_relative_path(trimmed, winpath::EmptySteps::PassOver);
    // A bad step is held back until the length check below, so a path that is both too long and
    // holds a bad step is reported as too long.
    if (!safe.has_value() && safe.error() != winpath::RelativeFault::Step)
        return fail("unsafe path refused in bundle: {}", rel);
    // Checked on the text first: a hostile name must not cost a join per piece.
    if (utf16_units(root) + utf16_units(trimmed) >= kMaxPathUnits) return fail("path too long in bundle: {}", rel);
    if (!safe.has_value()) return fail("unsafe path component refused in bundle: {}", rel);
    std::string out(root);
    size_t start = 0;
    // For a\b, of size 3, start goes 0, 2, 4: the pieces are a and b, and 4 is past the size,
    // which ends the loop.
    while (start <= safe->size()) {
        size_t end = safe->find('\\', start);
        if (end == std::string::npos) end = safe->size();
        const std::string_view piece = std::string_view(*safe).substr(start, end - start);
        start = end + 1;
        if (utf16_units(piece) > kMaxNameUnits) return fail("path too long in bundle: {}", rel);
        if (out.empty() || !winpath::is_separator(out.back())) out += '\\';
        out += piece;
    }
    return out;
}
namespace {

// A path cut into its growing prefixes: prefix(0) is the root, prefix(i)
// the root and the first i components.
struct Prefixes {
    explicit Prefixes(std::string_view path) {
        const winpath::Parsed p = winpath::parse(path);
        text = p.root;
        ends.push_back(text.size());
        for (const std::string& c : winpath::components(p.rest)) {
            if (!text.empty() && !winpath::is_separator(text.back())) text += '\\';
            text += c;
            ends.push_back(text.size());
        }
    }
    size_t count() const { return ends.size() - 1; }
    std::string prefix(size_t i) const { return text.substr(0, ends[i]); }
    std::string text;
    std::vector<size_t> ends;
};

}  // namespace

std::optional<std::string> outermost_missing(std::string_view path) {
    const Prefixes p(path);
    if (fs::exists(p.text)) return std::nullopt;
    // The search relies on nothing existing below a missing folder. With four components of which
    // two exist, mid 2 moves lo to 2, mid 3 moves hi to 3, and prefix(3) is the answer.
    size_t lo = 0, hi = p.count();  // prefix(lo) exists (the root), prefix(hi) does not
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fs::exists(p.prefix(mid)))
            lo = mid;
        else
            hi = mid;
    }
    return p.prefix(hi);
}

}  // namespace kibrax::bundle
