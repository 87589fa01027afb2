/*
 * Turns folder paths into keys of a root and a list of names, so that overlap is decided name by
 * name and not by text prefix. key_of works on the text alone, while canonical_key has the file
 * system resolve the path first. resolve_destination extends this to folders still to be made, and
 * within compares two keys.
 */
#include "transfer/path_key.h"

#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/copy_tree.h"

namespace kibrax::transfer {

PathKey key_of(std::string_view path) {
    std::string plain = winpath::strip_verbatim(path);
    winpath::Parsed parsed = winpath::parse(plain);
    PathKey key;
    // Only the root is folded here; the parts keep their case, and within ignores it when
    // comparing.
    for (char c : parsed.root) key.root += winpath::is_separator(c) ? '\\' : c;
    key.root = winpath::ascii_lower(key.root);
    key.parts = winpath::components(plain);
    return key;
}

bool within(const PathKey& inner, const PathKey& outer) {
    // The size test also keeps inner.parts[i] below in range.
    if (inner.root != outer.root || inner.parts.size() < outer.parts.size()) return false;
    for (size_t i = 0; i < outer.parts.size(); ++i)
        if (!winpath::iequals_ascii(inner.parts[i], outer.parts[i])) return false;
    return true;
}

std::optional<PathKey> canonical_key(std::string_view path) {
    auto c = fs::canonical(long_path(path));
    if (!c.has_value()) return std::nullopt;
    return key_of(*c);
}

std::optional<PathKey> resolve_destination(std::string_view dst) {
    if (fs::exists(long_path(dst))) return canonical_key(dst);
    std::string absolute(winpath::strip_verbatim(dst));
    if (!winpath::is_absolute(absolute)) {
        auto cwd = fs::canonical(".");
        if (!cwd.has_value()) return std::nullopt;
        absolute = winpath::join(*cwd, absolute);
    }
    winpath::Parsed parsed = winpath::parse(absolute);
    std::vector<std::string> parts;
    for (std::string& part : winpath::components(absolute)) {
        if (part == ".") continue;
        // A ".." at the root has nothing to remove and is dropped.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    // The test runs before the decrement, so keep goes from parts.size() down to 0, the bare root.
    // For C:\a\b\c where only C:\a exists, 3 and 2 fail, 1 succeeds, and b and c are appended.
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix = parsed.root;
        for (size_t i = 0; i < keep; ++i) prefix = winpath::join(prefix, parts[i]);
        if (!fs::exists(long_path(prefix))) continue;
        auto base = canonical_key(prefix);
        if (!base.has_value()) return std::nullopt;
        for (size_t i = keep; i < parts.size(); ++i) base->parts.push_back(parts[i]);
        return base;
    }
    return std::nullopt;
}

}  // namespace kibrax::transfer
