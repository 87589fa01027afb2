/*
 * Builds the JSON list of installed programs for the page. A fresh scan, cut down to the movable
 * programs when asked, is walked in order, and each record is turned into one object with help
 * from the scan and icon modules.
 */
#include "main/program_list.h"

#include <nlohmann/json.hpp>

#include "icons/display_icon.h"
#include "platform/fs.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

// An absent value becomes null instead of a missing key, so every entry carries the same eleven
// keys.
json optional_text(const std::optional<std::string>& v) { return v.has_value() ? json(*v) : json(nullptr); }

}  // namespace

json program_entry_json(const scan::InstalledProgram& p) {
    std::optional<std::string> icon;
    if (p.display_icon.has_value()) {
        icon = icons::display_icon_path(*p.display_icon);
        // A path that cannot be found on disk is dropped, so the page gets null and not a broken
        // image.
        if (icon.has_value() && !fs::stat(*icon).has_value()) icon.reset();
    }
    return {{"name", p.name},
            {"version", optional_text(p.version)},
            {"publisher", optional_text(p.publisher)},
            {"arch", p.arch},
            {"size_kb", p.estimated_size_kb.has_value() ? json(*p.estimated_size_kb) : json(nullptr)},
            {"root", optional_text(scan::find_install_dir(p))},
            {"icon", optional_text(icon)},
            {"hive", p.hive},
            {"key_path", p.key_path},
            {"needs_admin", scan::needs_admin_to_move(p)},
            {"relocate_blocker", optional_text(scan::relocate_blocker_text(p))}};
}

json program_entries_json(bool movable_only) {
    std::vector<scan::InstalledProgram> programs = scan::list_installed_programs();
    if (movable_only) programs = scan::movable_programs(programs);
    // Made an array up front: an empty scan then gives [] and not null.
    json out = json::array();
    for (const scan::InstalledProgram& p : programs) out.push_back(program_entry_json(p));
    return out;
}

}  // namespace kibrax::gui
