/*
 * Turns definition files made of "KEY: value" lines into AppDefinition records and draws from them
 * the paths and registry keys they name. load_defs chooses files in a folder by extension and
 * hands each to read_definition_file, which reads it under a size limit, decodes the bytes to
 * UTF-8 and parses the lines. definition_targets then works on the parsed entries alone. Entries
 * keep their values as written; folder tokens are expanded only in app_dir and in the path
 * targets. A folder that cannot be listed fails the load, whereas a single unreadable file is
 * reported on stderr and skipped.
 */
#include "defs/definition.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/folder_tokens.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::defs {

namespace {

constexpr size_t kMaxKeyBytes = 32;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// UTF-16LE bytes (a last odd byte ignored) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16le_lossy(std::string_view b) {
    std::vector<uint16_t> units;
    units.reserve(b.size() / 2);
    // The low byte comes first: 41 00 becomes 0x0041.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        units.push_back(static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
    return utf16_to_utf8(units);
}

// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    const size_t n = b.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t need = 0;
        // These bounds apply to the second byte only. The narrowed ones refuse overlong forms
        // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        // A stray continuation byte, or a lead byte that no valid sequence has (C0, C1, F5 and
        // up), is replaced alone.
        if (need == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const uint8_t lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
            if (j >= n || p[j] < lo_k || p[j] > hi_k) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(b.substr(i, need + 1));
        else out += kReplacement;
        // After a failure j stands on the offending byte, which is then read afresh as a possible
        // start: E2 82 41 gives one U+FFFD and then "A".
        i = j;
    }
    return out;
}

// Text after the last dot of a file name; none without a dot, or with only a
// leading one.
std::optional<std::string_view> extension_of(std::string_view file) {
    const size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file.substr(dot + 1);
}

using winpath::ascii_upper;

// Upper-cased so that kinds compare without case: "app.inc" gives "INC", while "app" and ".inc"
// give "UNKNOWN".
std::string kind_of(std::string_view path) {
    const std::string name = winpath::file_name(path);
    auto ext = extension_of(name);
    return ext ? ascii_upper(*ext) : "UNKNOWN";
}

// Follows the causes to the last one, so the skip message shows the root reason without the
// wrapping texts.
std::string innermost(const Error& e) {
    const Error* last = &e;
    while (last->cause() != nullptr) last = last->cause();
    return last->message();
}

std::string_view strip_leading_bom(std::string_view s) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (s.starts_with(bom)) s.remove_prefix(bom.size());
    return s;
}

// Keys whose values are file system paths, which definition_targets must expand; COMPONENTSREG is
// handled apart.
bool is_path_key(std::string_view key) {
    for (auto k : {"APPDIR", "COMPONENTSDIR", "COMPONENTSFILE", "APPENDCOMPONENTSDIR", "COMPONENTSDELETEFILE"})
        if (winpath::iequals_ascii(key, k)) return true;
    return false;
}

}  // namespace

std::string decode_definition_text(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return utf16le_lossy(bytes.substr(2));
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    const size_t head = std::min<size_t>(bytes.size(), 256);
    size_t zeros = 0;
    // Without a mark the encoding is guessed from zero bytes. Plain ASCII text in UTF-16LE has 128
    // of them in a 256-byte head, well over the 64 allowed; an empty input has none and goes on as
    // UTF-8.
    for (size_t i = 0; i < head; ++i) zeros += bytes[i] == '\0';
    if (zeros > head / 4) return utf16le_lossy(bytes);
    return utf8_lossy(bytes);
}

AppDefinition parse_definition(std::string path, std::string kind, std::string_view text) {
    AppDefinition def;
    def.path = std::move(path);
    def.kind = std::move(kind);
    uint64_t number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        // Counted before any line is skipped, so an entry carries its true line number in the
        // text, starting at 1.
        ++number;
        line = strip_leading_bom(trim_unicode(line));
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Splitting at the first colon leaves later ones in the value: "APPDIR: C:\App" gives
        // "C:\App".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim_unicode(line.substr(0, colon));
        if (key.empty() || key.size() > kMaxKeyBytes) continue;
        def.entries.push_back({std::string(key), std::string(trim_unicode(line.substr(colon + 1))), number});
    }
    // For a repeated key the earliest entry wins; the others remain in def.entries.
    auto first = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& e : def.entries)
            if (winpath::iequals_ascii(e.key, key)) return e.value;
        return std::nullopt;
    };
    def.app_name = first("APPNAME");
    def.app_key = first("APPKEY");
    def.app_version = first("APPVERSION");
    def.app_dir = first("APPDIR");
    if (def.app_dir) def.app_dir = platform::expand_folder_tokens(*def.app_dir);
    def.subapp_key = first("SUBAPPKEY");
    return def;
}

// Unlike the single fields of AppDefinition, this takes every occurrence of a key, in file order
// and with duplicates kept.
DefinitionTargets definition_targets(const AppDefinition& def) {
    DefinitionTargets out;
    for (const auto& e : def.entries) {
        if (e.value.empty()) continue;
        if (is_path_key(e.key)) out.paths.push_back(platform::expand_folder_tokens(e.value));
        else if (winpath::iequals_ascii(e.key, "COMPONENTSREG")) out.registry.push_back(e.value);
    }
    return out;
}

Result<AppDefinition> read_definition_file(std::string_view path) {
    const std::string bytes = KX_TRY(fs::read_document(path, fs::kDefinitionLimit));
    return parse_definition(std::string(path), kind_of(path), decode_definition_text(bytes));
}

Result<std::vector<AppDefinition>> load_defs(std::string_view folder) {
    const auto listing = KX_TRY(fs::list(folder));
    std::vector<AppDefinition> out;
    for (const auto& entry : listing) {
        const std::string path = winpath::join(folder, entry.name);
        // A link counts only when it leads to a file.
        const bool file = entry.kind == fs::Kind::File || (entry.kind == fs::Kind::Link && fs::is_file(path));
        if (!file) continue;
        const std::string kind = kind_of(entry.name);
        // Tested before reading, so other files in the folder are neither opened nor reported.
        if (kind != "INC" && kind != "EXC" && kind != "INCEX") continue;
        auto def = read_definition_file(path);
        if (!def.has_value()) {
            std::fputs(fmt::format("skip {}: {}\n", path, innermost(def.error())).c_str(), stderr);
            continue;
        }
        out.push_back(std::move(*def));
    }
    return out;
}

}  // namespace kibrax::defs
