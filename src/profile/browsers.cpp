// Browser profiles and user tasks.
#include "profile/browsers.h"

#include <algorithm>
#include <set>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::profile {

namespace {

// Finds browser profile folders and the user's own scheduled tasks. collect_browser_profiles turns
// two environment variables into roots for find_browser_profiles, which walks the Chromium table
// and then the Firefox folder, keeping folders whose contents look like a profile. list_user_tasks
// runs schtasks and hands its output to parse_schtasks_csv, which filters and orders the names.
// The functions share no mutable state, and a folder that cannot be listed or a command that
// cannot run simply adds nothing.
struct ChromiumBrowser {
    std::string_view name;
    // Relative to the local app data folder, onto which find_browser_profiles joins it.
    std::string_view folder;
};
constexpr ChromiumBrowser kChromium[] = {
    {"Google Chrome", "Google\\Chrome\\User Data"},
    {"Microsoft Edge", "Microsoft\\Edge\\User Data"},
    {"Brave", "BraveSoftware\\Brave-Browser\\User Data"},
};

std::string name_or(std::string_view path, std::string_view fallback) {
    std::string name = winpath::file_name(path);
    return name.empty() ? std::string(fallback) : name;
}

// Entries of dir (already in one folder) by name, byte order.
std::vector<std::string> sorted(std::vector<std::string> paths) {
    // The paths share one parent, so comparing them whole compares names: "Profile 10" comes
    // before "Profile 2".
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string extension_lower(std::string_view name) {
    const size_t dot = name.rfind('.');
    // Only the last dot counts, and a leading one does not: "a.b.XPI" gives "xpi", ".xpi" gives
    // nothing.
    if (dot == std::string_view::npos || dot == 0) return "";
    return winpath::ascii_lower(name.substr(dot + 1));
}

uint64_t chromium_extensions(std::string_view profile_dir) {
    auto entries = fs::list(winpath::join(profile_dir, "Extensions"));
    if (!entries.has_value()) return 0;
    uint64_t n = 0;
    for (const auto& e : *entries)
        if (e.kind == fs::Kind::Dir && !winpath::iequals_ascii(e.name, "Temp")) ++n;
    return n;
}

uint64_t firefox_extensions(std::string_view profile_dir) {
    auto entries = fs::list(winpath::join(profile_dir, "extensions"));
    if (!entries.has_value()) return 0;
    uint64_t n = 0;
    // An add-on may be a folder or a packed .xpi file, so either counts as one.
    for (const auto& e : *entries)
        if (e.kind == fs::Kind::Dir || extension_lower(e.name) == "xpi") ++n;
    return n;
}

}  // namespace

bool probe_browser_profile_dir(std::string_view dir) {
    if (!fs::is_dir(dir)) return false;
    const std::string name = winpath::file_name(dir);
    if (name.empty()) return false;
    // The second test is case-sensitive and needs the space: "Profile 1" passes, "profile 1" and
    // "Profiles" do not.
    if (!winpath::iequals_ascii(name, "default") && !name.starts_with("Profile ")) return false;
    return fs::is_file(winpath::join(dir, "Bookmarks")) || fs::is_file(winpath::join(dir, "Preferences")) ||
           fs::is_dir(winpath::join(dir, "Extensions"));
}

std::vector<std::string> list_profile_dirs(std::string_view dir) {
    std::vector<std::string> out;
    for (auto& p : list_subfolders(dir))
        if (probe_browser_profile_dir(p)) out.push_back(std::move(p));
    return out;
}

std::vector<std::string> list_subfolders(std::string_view dir) {
    std::vector<std::string> out;
    auto entries = fs::list(dir);
    if (!entries.has_value()) return out;
    for (const auto& e : *entries) {
        std::string path = winpath::join(dir, e.name);
        if (fs::is_dir(path)) out.push_back(std::move(path));
    }
    return out;
}

std::vector<BrowserProfileInfo> find_browser_profiles(std::string_view local_app_data,
                                                      std::string_view roaming_app_data) {
    std::vector<BrowserProfileInfo> out;
    for (const auto& b : kChromium) {
        const std::string user_data = winpath::join(local_app_data, b.folder);
        // Without a User Data folder the list is empty and the browser adds no entry.
        for (const auto& p : sorted(list_profile_dirs(user_data)))
            out.push_back({std::string(b.name), name_or(p, "Default"), p,
                           fs::is_file(winpath::join(p, "Bookmarks")), chromium_extensions(p),
                           std::string(kDpapiNote)});
    }
    const std::string firefox = winpath::join(roaming_app_data, "Mozilla\\Firefox\\Profiles");
    for (const auto& p : sorted(list_subfolders(firefox))) {
        const bool places = fs::is_file(winpath::join(p, "places.sqlite"));
        const uint64_t count = firefox_extensions(p);
        // Firefox folder names follow no fixed pattern, so the contents decide; prefs.js is looked
        // for only when neither places.sqlite nor an extension was found.
        if (!places && count == 0 && !fs::is_file(winpath::join(p, "prefs.js"))) continue;
        out.push_back({"Mozilla Firefox", name_or(p, "default"), p, places, count, std::string(kDpapiNote)});
    }
    return out;
}

std::vector<BrowserProfileInfo> collect_browser_profiles() {
    const std::string local = utf8_lossy(platform::env("LOCALAPPDATA").value_or(""));
    const std::string roaming = utf8_lossy(platform::env("APPDATA").value_or(""));
    return find_browser_profiles(local, roaming);
}

std::vector<std::string> list_user_tasks() {
    platform::Command cmd{.program = "schtasks", .args = {"/Query", "/FO", "CSV", "/NH"},
                          .window = platform::Window::Shown};
    auto out = platform::run(cmd);
    if (!out.has_value()) return {};
    // A failing exit code alone does not discard the output: whatever was printed is still parsed.
    if (!out->success() && out->out.empty()) return {};
    return parse_schtasks_csv(utf8_lossy(out->out));
}

std::vector<std::string> parse_schtasks_csv(std::string_view text) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) continue;
        std::string field;
        if (line.front() == '"') {
            const size_t close = line.find('"', 1);
            if (close == std::string_view::npos) continue;
            field = line.substr(1, close - 1);
        } else {
            // Without a comma find gives npos and substr takes the whole line.
            field = trim_unicode(line.substr(0, line.find(',')));
        }
        if (field.empty() || field.front() != '\\') continue;
        const std::string lower = winpath::ascii_lower(field);
        // The closing backslash in the prefix keeps tasks such as "\MicrosoftEdgeUpdate", which
        // merely begin alike.
        if (lower.starts_with("\\microsoft\\") || lower == "\\microsoft") continue;
        // The folded name is only the key for duplicates; the first spelling met is the one
        // returned.
        if (!seen.insert(lower).second) continue;
        names.push_back(std::move(field));
    }
    // Original case counts here, so "\Zeta" sorts before "\alpha".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kibrax::profile
