// Parsing the texts that name a registry key.
#include "registry/place.h"

#include <fmt/format.h>

#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::registry {

// Turns hive, path and view texts into a Place and derives other texts and places from it. The
// hive is the one part that can fail to parse; an unknown view text falls back to the 64-bit view.
// A Place keeps its path as given, so child, is_own_child and key_id each drop trailing
// backslashes themselves before they join or compare.
std::optional<Hive> parse_hive(std::string_view text) {
    const std::string t = winpath::ascii_lower(trim_unicode(text));
    if (t == "hklm" || t == "hkey_local_machine") return Hive::LocalMachine;
    if (t == "hkcu" || t == "hkey_current_user") return Hive::CurrentUser;
    if (t == "hku" || t == "hkey_users") return Hive::Users;
    return std::nullopt;
}

uint32_t parse_reg_view(std::string_view text) {
    const std::string t = winpath::ascii_lower(text);
    return (t == "32" || t == "x86" || t == "x32") ? kKeyWow64_32Key : kKeyWow64_64Key;
}

View view_of(std::string_view text) {
    return parse_reg_view(text) == kKeyWow64_32Key ? View::Bits32 : View::Bits64;
}

namespace {

// The path as the store takes it: trailing backslashes name the same key.
std::string_view without_trailing_backslashes(std::string_view path) {
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return path;
}

}  // namespace

Result<Place> Place::parse(std::string_view hive, std::string_view path, std::string_view view) {
    const std::optional<Hive> h = parse_hive(hive);
    if (!h.has_value()) return fail("unsupported hive: {}", hive);
    return Place{*h, std::string(path), view_of(view), std::string(hive), std::string(view)};
}

Place Place::child(std::string_view name) const {
    const std::string_view base = without_trailing_backslashes(path);
    Place out = *this;
    // The hive root needs its own case, or the child's path would begin with a backslash: "" and
    // "b" give "b", while "a\" and "b" give "a\b".
    out.path = base.empty() ? std::string(name) : fmt::format("{}\\{}", base, name);
    return out;
}

bool Place::is_own_child(std::string_view name) const {
    const std::string_view base = without_trailing_backslashes(path);
    return hive == Hive::LocalMachine && view == View::Bits32 && platform::reg::folded_name(base) == "software" &&
           platform::reg::folded_name(name) == "wow6432node";
}

std::string Place::key_id() const {
    const std::string_view base = without_trailing_backslashes(path);
    // Built from the parsed hive and view, not their texts, so "HKLM" with "32" and
    // "hkey_local_machine" with "x86" share one id for the same path.
    return fmt::format("{}|{}|{}", static_cast<int>(hive), static_cast<int>(view), platform::reg::folded_name(base));
}

std::string Place::shown() const { return fmt::format("{}\\{}", hive_name, path); }

}  // namespace kibrax::registry
