// The cleaning walk and its safety rule.
#include "cleanup/clean.h"

#include <algorithm>

#include "folders/user_folders.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"

namespace kibrax::cleanup {

namespace {

constexpr size_t kOpenDirs = 10;

// The root and components of a path as the platform compares them: the root
// with its drive letter folded and its separators as "\", the components as
// written.
struct Split {
    std::string root;
    std::vector<std::string> parts;
};

Split split(std::string_view path) {
    winpath::Parsed p = winpath::parse(path);
    Split s;
    for (char c : p.root) s.root += winpath::is_separator(c) ? '\\' : c;
    if (p.drive.has_value()) {
        const size_t colon = s.root.find(':');
        if (colon != std::string::npos && colon > 0) s.root[colon - 1] = *p.drive;
    }
    s.parts = winpath::components(path);
    return s;
}

bool has_dot_step(const Split& s) {
    return std::any_of(s.parts.begin(), s.parts.end(), [](const std::string& c) { return c == "." || c == ".."; });
}

bool strictly_below(const Split& path, const Split& place) {
    if (path.root != place.root || path.parts.size() <= place.parts.size()) return false;
    return std::equal(place.parts.begin(), place.parts.end(), path.parts.begin());
}

bool same_path(const Split& a, const Split& b) { return a.root == b.root && a.parts == b.parts; }

}  // namespace

bool is_inside_junk_roots(std::string_view path, const std::vector<JunkEntry>& chosen) {
    const Split p = split(path);
    if (has_dot_step(p)) return false;
    return std::any_of(chosen.begin(), chosen.end(), [&](const JunkEntry& e) {
        const Split place = split(e.path);
        return !has_dot_step(place) && strictly_below(p, place);
    });
}

CleanOutcome clean_junk_paths(const std::vector<JunkEntry>& chosen, bool dry_run) {
    CleanOutcome out;
    out.dry_run = dry_run;
    // Asked again now: a folder variable or a user folder may have changed
    // since the places were listed.
    const std::vector<std::string> owned = folders::user_owned_places();
    for (const JunkEntry& place : chosen) {
        auto own = fs::stat(place.path);
        if (!own.has_value()) continue;
        if (user_place_held(place.path, owned).has_value()) {
            out.refused.push_back(place.path);
            continue;
        }
        // Cleaning through a link would empty whatever folder it points at.
        if (own->kind == fs::Kind::Link) {
            out.refused.push_back(place.path);
            continue;
        }
        if (own->kind != fs::Kind::Dir) continue;
        const Split root = split(place.path);
        fs::WalkOptions options;
        options.order = fs::WalkOrder::ContentsFirst;
        options.include_root = false;
        options.max_open_dirs = kOpenDirs;
        (void)fs::walk(place.path, options, [&](const fs::WalkEntry& e) {
            const Split at = split(e.path);
            if (same_path(at, root)) return true;
            if (e.kind == fs::Kind::Dir) {
                // A folder still holding a locked or refused entry stays.
                if (!dry_run && is_inside_junk_roots(e.path, chosen)) (void)fs::remove_dir(e.path);
                return true;
            }
            if (e.kind != fs::Kind::File && e.kind != fs::Kind::Link) return true;
            if (!is_inside_junk_roots(e.path, chosen)) {
                out.refused.push_back(e.path);
                return true;
            }
            if (!dry_run && !fs::remove_file(e.path).has_value()) {
                out.locked.push_back(e.path);
                return true;
            }
            ++out.files;
            out.bytes += e.size;
            return true;
        });
    }
    return out;
}

}  // namespace kibrax::cleanup
