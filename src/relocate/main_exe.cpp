#include "relocate/main_exe.h"

#include "icons/display_icon.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"

namespace kibrax::relocate {

namespace {

// The extension of a file name, as Windows and the file dialogs see it: the
// text after the last dot, none for a name without a dot or a dot only at
// its start.
std::optional<std::string_view> extension_of(std::string_view file) {
    const size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file.substr(dot + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int score_of(std::string_view stem, std::string_view key) {
    if (stem == key) return 3;
    if (!key.empty() && (contains(stem, key) || contains(key, stem))) return 2;
    if (contains(stem, "launcher") || contains(stem, "start")) return 0;
    return 1;
}

}  // namespace

std::optional<std::string> find_main_exe(const std::optional<std::string>& folder, std::string_view name) {
    if (!folder || !fs::is_dir(*folder)) return std::nullopt;
    const std::string key = winpath::ascii_lower(name);

    struct Best {
        std::string path;
        int score;
        uint64_t size;
    };
    std::optional<Best> best;
    fs::WalkOptions options;
    options.include_root = false;
    options.max_depth = 2;
    // A walk that fails at the root leaves no candidate: no result.
    (void)fs::walk(*folder, options, [&](const fs::WalkEntry& e) {
        if (e.kind != fs::Kind::File || e.depth > 2) return true;
        const std::string file = winpath::file_name(e.path);
        auto ext = extension_of(file);
        if (!ext || !winpath::iequals_ascii(*ext, "exe")) return true;
        const std::string stem = winpath::ascii_lower(std::string_view(file).substr(0, file.size() - 4));
        const int score = score_of(stem, key);
        if (!best || score > best->score || (score == best->score && e.size > best->size))
            best = Best{e.path, score, e.size};
        return true;
    });
    if (!best) return std::nullopt;
    return best->path;
}

std::optional<std::string> find_main_exe(const std::optional<std::string>& display_icon,
                                         const std::optional<std::string>& folder, std::string_view name) {
    if (display_icon) {
        if (auto path = icons::display_icon_path(*display_icon); path && fs::exists(*path)) return path;
    }
    return find_main_exe(folder, name);
}

}  // namespace kibrax::relocate
