// Registry access by hive, key path and view texts, over the machine's store.
#include "registry/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::registry {

namespace reg = platform::reg;

namespace {

constexpr uint32_t kMaxType = 11;

using winpath::ascii_lower;
using winpath::ascii_upper;

}  // namespace

std::optional<Hive> parse_hive(std::string_view text) {
    const std::string t = ascii_upper(trim_unicode(text));
    if (t == "HKLM" || t == "HKEY_LOCAL_MACHINE") return Hive::LocalMachine;
    if (t == "HKCU" || t == "HKEY_CURRENT_USER") return Hive::CurrentUser;
    if (t == "HKU" || t == "HKEY_USERS") return Hive::Users;
    return std::nullopt;
}

uint32_t parse_reg_view(std::string_view text) {
    const std::string t = ascii_lower(text);
    return (t == "32" || t == "x86" || t == "x32") ? kKeyWow64_32Key : kKeyWow64_64Key;
}

View view_of(std::string_view text) {
    return parse_reg_view(text) == kKeyWow64_32Key ? View::Bits32 : View::Bits64;
}

std::optional<RegValue> reg_read_value(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return std::nullopt;
    auto v = reg::get_value(*h, path, view_of(view), name);
    if (!v.has_value() || v->type > kMaxType) return std::nullopt;
    return RegValue{v->type, std::move(v->data)};
}

std::optional<std::string> reg_read_sz(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view) {
    auto v = reg_read_value(hive, path, name, view);
    if (!v.has_value() || (v->vtype != reg::kSz && v->vtype != reg::kExpandSz)) return std::nullopt;
    return reg::sz_text(v->data);
}

Status reg_write_value(std::string_view hive, std::string_view path, std::string_view name,
                       uint32_t vtype, std::span<const uint8_t> data, std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return fail("unsupported hive: {}", hive);
    const View v = view_of(view);
    if (auto created = reg::create_key(*h, path, v); !created.has_value()) {
        Error cause = std::move(created.error());
        // The whole chain: a store that cannot be written names its file and the host's error.
        std::string msg = fmt::format("cannot create {}\\{} (view {}): {}", hive, path, view,
                                      cause.chain());
        return fail(Error(std::move(msg), std::move(cause)));
    }
    reg::RawValue raw{std::string(name), vtype > kMaxType ? reg::kBinary : vtype,
                      std::vector<uint8_t>(data.begin(), data.end())};
    if (auto set = reg::set_value(*h, path, v, raw); !set.has_value())
        return fail(Error(fmt::format("cannot write value {} in {}\\{}", name, hive, path),
                          std::move(set.error())));
    return {};
}

bool reg_delete_value(std::string_view hive, std::string_view path, std::string_view name,
                      std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return false;
    return reg::delete_value(*h, path, view_of(view), name).has_value();
}

bool reg_delete_key(std::string_view hive, std::string_view path, std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return false;
    // An empty path names the hive root, whose contents are never deleted.
    if (path.find_first_not_of('\\') == std::string_view::npos) return false;
    const View v = view_of(view);
    auto deleted = reg::delete_tree(*h, path, v);
    if (deleted.has_value()) return true;
    // Already gone counts as deleted; a key that is still there (denied) does not.
    return reg::error_code(deleted.error()) == reg::kErrorFileNotFound;
}

std::vector<std::string> reg_list_subkeys(std::string_view hive, std::string_view path,
                                          std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return {};
    auto names = reg::subkeys(*h, path, view_of(view));
    if (!names.has_value()) return {};
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

bool reg_key_exists(std::string_view hive, std::string_view path, std::string_view view) {
    const auto h = parse_hive(hive);
    return h.has_value() && reg::key_exists(*h, path, view_of(view));
}

bool reg_key_absent(std::string_view hive, std::string_view path, std::string_view view) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return true;
    auto listed = reg::subkeys(*h, path, view_of(view));
    return !listed.has_value() && reg::error_code(listed.error()) == reg::kErrorFileNotFound;
}

}  // namespace kibrax::registry
