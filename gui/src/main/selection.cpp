/*
 * Turns the page's selection keys back into program records. Each key is cut into name, arch and
 * key path, these are compared with the movable programs in scan order, and the first match is
 * copied out. Repeated keys survive that step; distinct_programs is a separate pass for callers
 * that must handle a program only once.
 */
#include "main/selection.h"

#include <utility>

namespace kibrax::gui {

namespace {

constexpr std::string_view kSeparator = "||";

struct KeyPieces {
    std::string_view name;
    std::string_view arch;
    std::string_view key_path;
};

// "App||x64" gives the name "App", the arch "x64" and an empty key path, which matches() takes as
// no condition. The pieces are views into the key, so the key must outlive them.
KeyPieces split_key(std::string_view key) {
    std::string_view pieces[3];
    size_t count = 0;
    while (count < 3) {
        const size_t cut = key.find(kSeparator);
        if (cut == std::string_view::npos) {
            pieces[count++] = key;
            break;
        }
        pieces[count++] = key.substr(0, cut);
        key.remove_prefix(cut + kSeparator.size());
    }
    return {pieces[0], pieces[1], pieces[2]};
}

bool matches(const scan::InstalledProgram& p, const KeyPieces& k) {
    // The name has no such exception: an empty one matches only a program without a name.
    if (p.name != k.name) return false;
    if (!k.arch.empty() && p.arch != k.arch) return false;
    if (!k.key_path.empty() && p.key_path != k.key_path) return false;
    return true;
}

}  // namespace

std::vector<scan::InstalledProgram> resolve_selection_in(const std::vector<scan::InstalledProgram>& movable,
                                                         const std::vector<std::string>& keys) {
    std::vector<scan::InstalledProgram> out;
    for (const std::string& key : keys) {
        const KeyPieces pieces = split_key(key);
        for (const scan::InstalledProgram& p : movable) {
            if (!matches(p, pieces)) continue;
            out.push_back(clone_program(p));
            break;
        }
    }
    return out;
}

std::vector<scan::InstalledProgram> resolve_selection(const std::vector<std::string>& keys) {
    return resolve_selection_in(scan::movable_programs(scan::list_installed_programs()), keys);
}

scan::InstalledProgram clone_program(const scan::InstalledProgram& program) { return program; }

std::vector<scan::InstalledProgram> distinct_programs(std::vector<scan::InstalledProgram> programs) {
    std::vector<scan::InstalledProgram> out;
    for (scan::InstalledProgram& p : programs) {
        bool seen = false;
        // Compared with out, not with the input, whose earlier records may already be moved from.
        for (const scan::InstalledProgram& q : out)
            if (q.hive == p.hive && q.arch == p.arch && q.key_path == p.key_path) seen = true;
        if (!seen) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace kibrax::gui
