/*
 * Vets relative paths, joins them to a base folder in the separator style of that base, and walks
 * them one step at a time to find links in the way.
 */
#include "net/paths.h"

#include <cerrno>

#include "platform/winpath.h"

namespace kibrax::net {

Result<std::string> check_relative_path(std::string_view text) {
    auto rel = winpath::safe_relative_path(text, winpath::EmptySteps::Refuse);
    if (!rel.has_value()) return fail("caminho recusado: {}", text);
    return std::move(*rel);
}

std::string join_path(const std::string& base, const std::string& rel_backslash) {
    // Only a base starting with "/" gets forward slashes: "/srv/in" and "a\b" give "/srv/in/a/b".
    if (base.empty() || base.front() != '/') return winpath::join(base, rel_backslash);
    std::string rel = rel_backslash;
    for (char& c : rel)
        if (c == '\\') c = '/';
    return base.back() == '/' ? base + rel : base + "/" + rel;
}

std::optional<Landing> land_without_links(const std::string& target, const std::string& rel, LastLink last_link) {
    Landing out{target, {}, false};
    size_t start = 0;
    for (;;) {
        size_t end = rel.find('\\', start);
        if (end == std::string::npos) end = rel.size();
        const bool last = end == rel.size();
        out.path = join_path(out.path, rel.substr(start, end - start));
        auto st = fs::stat(out.path);
        if (!st.has_value() || st->kind == fs::Kind::Missing) {
            // Nothing exists from here on; what is created is ours.
            out.path = join_path(target, rel);
            // True only if the missing step is the last one: for "a\b\c" with b missing it stays
            // false. ENOENT is plain absence; another error is handed over in blocked.
            out.parent_exists = last;
            if (!st.has_value() && st.error().os_code() != ENOENT) out.blocked = std::move(st.error());
            return out;
        }
        // A link in the middle always refuses the path; one at the end passes only when the caller
        // allows it.
        if (st->kind == fs::Kind::Link && !(last && last_link == LastLink::Allowed)) return std::nullopt;
        if (last) {
            out.last = *st;
            out.parent_exists = true;
            return out;
        }
        start = end + 1;
    }
}

}  // namespace kibrax::net
