// What a settings profile cannot carry, listed for the user to take by hand:
// the browser profiles of the current user and their own scheduled tasks.
// Read only; nothing here fails (a problem gives fewer entries).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profile/profile_format.h"

namespace kibrax::profile {

inline constexpr std::string_view kDpapiNote =
    "Favoritos e lista de extensões podem ser levados; senhas salvas são criptografadas com DPAPI desta máquina e "
    "exigem sincronização da conta ou exportação manual pelo navegador.";

// The profiles under LOCALAPPDATA and APPDATA (an unset variable counts as "").
std::vector<BrowserProfileInfo> collect_browser_profiles();
// Chrome, Edge and Brave in that order, then Firefox.
std::vector<BrowserProfileInfo> find_browser_profiles(std::string_view local_app_data,
                                                      std::string_view roaming_app_data);
// A Chromium profile folder: "Default" (any case) or "Profile ...", holding
// Bookmarks, Preferences or an Extensions folder.
bool probe_browser_profile_dir(std::string_view dir);
std::vector<std::string> list_profile_dirs(std::string_view dir);
std::vector<std::string> list_subfolders(std::string_view dir);

// The user's scheduled tasks from "schtasks /Query /FO CSV /NH".
std::vector<std::string> list_user_tasks();
// The task paths of schtasks CSV output: first fields beginning with "\",
// those under \Microsoft left out, once each (ASCII case folded), byte order.
std::vector<std::string> parse_schtasks_csv(std::string_view text);

}  // namespace kibrax::profile
