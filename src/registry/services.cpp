// The services whose program lies in a folder, and the reading of the state
// that "sc query" prints.
#include "registry/registry.h"

#include <charconv>

#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::registry {

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

using winpath::ascii_lower;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return n;
}

}  // namespace

bool sc_output_running(std::string_view output) {
    const std::string text = platform::reg::detail::lossy_utf8(output);
    const std::string_view all = text;
    for (size_t pos = 0;;) {
        const size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming the end too does not change what the line starts with.
        const std::string_view body = trim_unicode(line);
        if (body.size() >= 5 && ascii_lower(body.substr(0, 5)) == "state") {
            for (size_t i = 0; i < line.size();) {
                while (i < line.size() && is_ascii_space(line[i])) ++i;
                size_t j = i;
                while (j < line.size() && !is_ascii_space(line[j])) ++j;
                if (j > i) {
                    if (auto n = parse_u32(line.substr(i, j - i)); n.has_value()) return *n == 4;
                }
                i = j;
            }
            return false;
        }
        if (nl == std::string_view::npos) return false;
        pos = nl + 1;
    }
}

std::string image_folder(std::string_view image_path) {
    std::string_view t = trim_unicode(image_path);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    if (const size_t q = t.find('"'); q != std::string_view::npos) t = t.substr(0, q);
    std::string lower = ascii_lower(t);
    if (const size_t bs = lower.rfind('\\'); bs != std::string::npos) lower.resize(bs);
    return lower;
}

std::vector<ServiceEntry> services_under_folder(std::string_view folder) {
    while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
    if (folder.empty()) return {};
    const std::string prefix = ascii_lower(folder);
    // One read of every service key with its values.
    const Result<Key> services = read_key(Place::parse("HKLM", kServicesKey, kView64).value(), 1);
    if (!services.has_value()) return {};
    std::vector<ServiceEntry> out;
    for (const Key* service : subkeys_by_name(*services)) {
        std::optional<std::string> image = read_text(*service, "ImagePath");
        if (!image.has_value()) continue;
        const std::string dir = image_folder(*image);
        // The folder itself or below it: the prefix must end at a backslash,
        // so that C:\App does not take C:\Apps\svc.exe.
        const bool inside = dir.starts_with(prefix) &&
                            (dir.size() == prefix.size() || dir[prefix.size()] == '\\');
        if (inside) out.push_back(ServiceEntry{service->name(), std::move(*image)});
    }
    return out;
}

}  // namespace kibrax::registry
