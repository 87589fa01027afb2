// Where a registry key is: its hive, its path below the hive and the view it
// is seen in, parsed once from the texts that callers and stored files name
// it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"
#include "util/error.h"

namespace kibrax::registry {

using platform::reg::Hive;
using platform::reg::View;

// The view access flags of the Windows registry API.
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;

// "HKLM"/"HKEY_LOCAL_MACHINE", "HKCU"/"HKEY_CURRENT_USER", "HKU"/"HKEY_USERS",
// trimmed and without ASCII case; anything else (HKCR included) is absent.
std::optional<Hive> parse_hive(std::string_view text);
// kKeyWow64_32Key for "32", "x86" and "x32" (ASCII case folded, not
// trimmed), kKeyWow64_64Key for every other text.
uint32_t parse_reg_view(std::string_view text);
View view_of(std::string_view text);
// The view the system's own places are read in, named one way.
inline constexpr std::string_view kView64 = "x64";

struct Place {
    Hive hive = Hive::LocalMachine;
    std::string path;  // below the hive, as given; "" is the hive's root
    View view = View::Bits64;
    // The texts the place was named with, as messages quote them.
    std::string hive_name;
    std::string view_name;

    // Hive and view texts as parse_hive and view_of read them; the path is
    // taken as it is (the store refuses one with an empty name inside).
    // Error: "unsupported hive: {}" with the hive text as given.
    static Result<Place> parse(std::string_view hive, std::string_view path, std::string_view view);
    // The subkey of this key named name, in the same hive and view (the
    // path's trailing backslashes dropped first).
    Place child(std::string_view name) const;
    // True when the child of that name is this very key: HKLM\SOFTWARE in
    // the 32-bit view already is HKLM\SOFTWARE\WOW6432Node.
    bool is_own_child(std::string_view name) const;
    // The same text for two places that name the same key in the same way
    // (hive, view, and the path without case or trailing backslashes): a key
    // to keep what was read of a place by.
    std::string key_id() const;
    // "{hive}\{path}" in the texts it was named with.
    std::string shown() const;
};

}  // namespace kibrax::registry
