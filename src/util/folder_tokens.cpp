/*
 * Replaces bracketed folder names in a path with folders of the running machine. The expansion
 * scans from left to right and asks the resolver about the name between two brackets; a name the
 * resolver does not know keeps its place, brackets included. The resolver builds its answers from
 * environment variables, some with a fixed default and some with an empty one.
 */
#include "util/folder_tokens.h"

#include "platform/machine.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax {

namespace {

// A variable that is unset or not valid Unicode takes the fallback; an empty
// value stays empty.
std::string var_or(std::string_view name, std::string_view fallback) {
    auto v = platform::env(name);
    if (!v.has_value() || !is_valid_utf8(*v)) return std::string(fallback);
    return *v;
}

}  // namespace

std::optional<std::string> resolve_folder_token(std::string_view token) {
    // Lowercasing first lets the comparisons below ignore ASCII case: "TempFolder" and
    // "TEMPFOLDER" match alike.
    const std::string t = winpath::ascii_lower(token);
    const auto program_files = [] { return var_or("ProgramFiles", "C:\\Program Files"); };
    const auto windows = [] { return var_or("windir", "C:\\Windows"); };
    const auto profile = [] { return var_or("USERPROFILE", ""); };
    const auto appdata = [] { return var_or("APPDATA", ""); };
    const auto programdata = [] { return var_or("ProgramData", "C:\\ProgramData"); };

    if (t == "programfilesfolder" || t == "programfiles64folder") return program_files();
    if (t == "programfilesx86folder") return var_or("ProgramFiles(x86)", "C:\\Program Files (x86)");
    if (t == "windowsfolder") return windows();
    if (t == "windowsvolume") {
        // With windir at "C:\Windows" the loop takes "C" and ":", so the result is "C:" without a
        // backslash.
        const std::string w = windows();
        // Two characters, not two bytes: a non-ASCII first letter stays whole.
        size_t cut = 0;
        for (int chars = 0; chars < 2 && cut < w.size(); ++chars) {
            ++cut;
            while (cut < w.size() && (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) ++cut;
        }
        return w.substr(0, cut);
    }
    if (t == "systemfolder" || t == "system64folder") return windows() + "\\System32";
    if (t == "systemx86folder") return windows() + "\\SysWOW64";
    if (t == "userprofilefolder" || t == "personalfolder") return profile();
    if (t == "desktopfolder") return profile() + "\\Desktop";
    if (t == "appdatafolder") return appdata();
    if (t == "programmenufolder") return appdata() + "\\Microsoft\\Windows\\Start Menu\\Programs";
    if (t == "localappdatafolder") return var_or("LOCALAPPDATA", "");
    if (t == "commonappdatafolder") return programdata();
    if (t == "commondesktopfolder") return programdata() + "\\Desktop";
    if (t == "commonprogramsfolder" || t == "commonstartmenufolder" ||
        t == "commonprogramsmenufolder")
        return programdata() + "\\Microsoft\\Windows\\Start Menu\\Programs";
    if (t == "tempfolder") return var_or("TEMP", "");
    return std::nullopt;
}

// With windir at "C:\Windows", "[WindowsFolder]\x" becomes "C:\Windows\x".
std::string expand_folder_tokens(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t pos = 0;
    while (pos < path.size()) {
        const size_t open = path.find('[', pos);
        if (open == std::string_view::npos) break;
        out.append(path.substr(pos, open - pos));
        const size_t close = path.find(']', open);
        if (close == std::string_view::npos) {
            // An unclosed bracket ends the search. Going back to it lets the copy after the loop
            // keep the rest as written.
            pos = open;
            break;
        }
        const std::string_view token = path.substr(open + 1, close - open - 1);
        if (auto value = resolve_folder_token(token); value.has_value()) {
            out += *value;
        } else {
            out.append(path.substr(open, close - open + 1));
        }
        // The scan goes on in the source path, so brackets inside an inserted value are not
        // expanded again.
        pos = close + 1;
    }
    if (pos < path.size()) out.append(path.substr(pos));
    return out;
}

}  // namespace kibrax
