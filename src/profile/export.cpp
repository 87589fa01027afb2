// Profile export.
#include "profile/export.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "profile/browsers.h"
#include "profile/profile_files.h"
#include "registry/key_read.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/text.h"

namespace kibrax::profile {

namespace {

// The key's values in byte order of their names.
std::vector<SectionValue> section_values(const registry::Key& key) {
    std::vector<SectionValue> out;
    out.reserve(key.values().size());
    for (const auto& v : key.values()) out.push_back({v.name, v.value.vtype, to_hex(v.value.data)});
    // A fixed order makes the written section independent of the order in which the key holds its
    // values.
    std::sort(out.begin(), out.end(), [](const SectionValue& a, const SectionValue& b) { return a.name < b.name; });
    return out;
}

// At most one wallpaper: the WallPaper value when it names an existing file.
void keep_wallpaper(const registry::Key& key, const std::string& companion, std::vector<FileRef>& files) {
    std::optional<std::string> text = registry::read_text(key, "WallPaper");
    if (!text.has_value()) text = registry::read_lines(key, "WallPaper");
    if (!text.has_value()) return;
    const std::string origin(trim_unicode(*text));
    // Only the file is passed over here; export_profile still records the WallPaper value itself
    // with the section.
    if (origin.empty() || !fs::is_file(origin)) return;
    std::string name = winpath::file_name(origin);
    if (name.empty()) name = "wallpaper.bin";
    const std::string stored = "wallpaper-" + name;
    // The folder is made only once there is an image to copy, and the FileRef is added only after
    // the copy succeeded, so the profile lists no image that was not stored.
    if (fs::create_dirs(companion).has_value() && copy_replacing(origin, winpath::join(companion, stored)))
        files.push_back({origin, stored});
}

// Picks fonts by extension from the user's folder; each one is handled alone, so a failed copy
// skips that font and the loop goes on.
void keep_fonts(const std::string& companion, std::vector<FileRef>& files) {
    const auto dir = user_fonts_dir();
    if (!dir.has_value()) return;
    auto entries = fs::list(*dir);
    if (!entries.has_value()) return;
    for (const auto& e : *entries) {
        const std::string origin = winpath::join(*dir, e.name);
        const size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string ext = winpath::ascii_lower(std::string_view(e.name).substr(dot + 1));
        if (ext != "ttf" && ext != "otf" && ext != "ttc" && ext != "fon") continue;
        if (!fs::is_file(origin)) continue;
        // Import strips these five characters again: "arial.ttf" is stored as "font-arial.ttf" and
        // goes back as "arial.ttf", unless a different file holds that name.
        const std::string stored = "font-" + e.name;
        if (!fs::create_dirs(companion).has_value()) continue;
        if (!copy_replacing(origin, winpath::join(companion, stored))) continue;
        files.push_back({origin, stored});
    }
}

}  // namespace

std::optional<std::string> user_fonts_dir() {
    auto local = platform::env_text("LOCALAPPDATA");
    if (!local.has_value()) return std::nullopt;
    return winpath::join(*local, "Microsoft\\Windows\\Fonts");
}

Result<ProfileImage> export_profile(std::string_view path, bool all) {
    ProfileImage image;
    // Import calls companion_folder on the profile path too, so a FileRef needs only the stored
    // name to find its copy.
    const std::string companion = companion_folder(path);
    for (const auto& section : profile_sections()) {
        if (section.machine_specific && !all) continue;
        // The section's key and its subkeys in one read.
        auto place = registry::Place::parse(section.hive, section.path, registry::kView64);
        if (!place.has_value()) continue;
        auto key = registry::read_key(*place, section.subkey_depth);
        // An absent key is skipped like an unreadable one, not recorded as an empty section.
        if (!key.has_value() || !key->present()) continue;
        std::vector<FileRef> files;
        // Both sections may carry the image; each then gets its own FileRef with the same stored
        // name.
        if (section.id == "desktop" || section.id == "wallpaper") keep_wallpaper(*key, companion, files);
        if (section.id == "user-fonts") keep_fonts(companion, files);
        // Braces fill the members in declaration order; the empty pair is subkeys, filled by the
        // loop below.
        SectionSnapshot snap{section.id, section.title, section.description, section.hive, section.path,
                             section.machine_specific, section_values(*key), {}, std::move(files)};
        // Names are kept relative to the section; import joins them to its path with a backslash.
        for (const registry::Key* sub : registry::subkeys_by_name(*key))
            snap.subkeys.emplace_back(sub->name(), section_values(*sub));
        image.sections.push_back(std::move(snap));
    }
    image.created = unix_now();
    image.host = platform::env_text("COMPUTERNAME").value_or("PC");
    image.user = platform::env_text("USERNAME").value_or("user");
    image.extras.browsers = collect_browser_profiles();
    image.extras.user_tasks = list_user_tasks();
    // Written last, so the files its text refers to are already in the companion folder.
    KX_TRY_CTX(fs::write_file_atomic(path, profile_text(image)), "gravando {}", path);
    return image;
}

size_t section_value_count(const SectionSnapshot& section) {
    size_t n = section.values.size();
    // With 3 values of its own and subkeys holding 2 and 4, a section counts 9.
    for (const auto& [name, values] : section.subkeys) n += values.size();
    return n;
}

std::string summarize_profile(const ProfileImage& image) {
    size_t values = 0;
    for (const auto& s : image.sections) values += section_value_count(s);
    // A section without values still counts as a section.
    return fmt::format("{} seção(ões), {} valor(es)", image.sections.size(), values);
}

}  // namespace kibrax::profile
