/*
 * Turns bracketed folder tokens into paths from the machine's environment. The expander walks the
 * text once from left to right, handing what stands between brackets to the resolver and copying
 * the rest. The resolver compares lowercased names, so its literals must be lowercase, and falls
 * back to a fixed default or an empty text when a variable is unusable.
 */
#include "platform/folder_tokens.h"

#include "platform/env_text.h"
#include "platform/winpath.h"

namespace kibrax::platform {

std::optional<std::string> resolve_folder_token(std::string_view token) {
    const std::string t = winpath::ascii_lower(token);
    // Lambdas, so that a variable is read only once a token needs it.
    const auto program_files = [] { return env_text("ProgramFiles").value_or("C:\\Program Files"); };
    const auto windows = [] { return env_text("windir").value_or("C:\\Windows"); };
    const auto profile = [] { return env_text("USERPROFILE").value_or(""); };
    const auto appdata = [] { return env_text("APPDATA").value_or(""); };
    const auto programdata = [] { return env_text("ProgramData").value_or("C:\\ProgramData"); };

    if (t == "programfilesfolder" || t == "programfiles64folder") return program_files();
    if (t == "programfilesx86folder") return env_text("ProgramFiles(x86)").value_or("C:\\Program Files (x86)");
    if (t == "windowsfolder") return windows();
    if (t == "windowsvolume") {
        const std::string w = windows();
        // Two characters, not two bytes: a non-ASCII first letter stays whole.
        size_t cut = 0;
        // "C:\Windows" gives "C:". With a two-byte first letter the inner loop skips its
        // continuation byte, and the cut lands at 3.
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
    if (t == "localappdatafolder") return env_text("LOCALAPPDATA").value_or("");
    if (t == "commonappdatafolder") return programdata();
    if (t == "commondesktopfolder") return programdata() + "\\Desktop";
    if (t == "commonprogramsfolder" || t == "commonstartmenufolder" ||
        t == "commonprogramsmenufolder")
        return programdata() + "\\Microsoft\\Windows\\Start Menu\\Programs";
    if (t == "tempfolder") return env_text("TEMP").value_or("");
    // Differs from an empty value: a known token with no value vanishes from the path, an unknown
    // one stays.
    return std::nullopt;
}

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
            // An unclosed bracket ends the scan; the tail, bracket included, is copied after the
            // loop.
            pos = open;
            break;
        }
        const std::string_view token = path.substr(open + 1, close - open - 1);
        if (auto value = resolve_folder_token(token); value.has_value()) {
            // The value is not scanned again, so brackets inside it stay as they are.
            out += *value;
        } else {
            out.append(path.substr(open, close - open + 1));
        }
        pos = close + 1;
    }
    if (pos < path.size()) out.append(path.substr(pos));
    return out;
}

}  // namespace kibrax::platform
