/*
 * Turns the uninstall keys of the registry into program records and answers questions about one
 * record from its stored texts alone. Each source key is read in one go and every named subkey
 * becomes a record; the three lists are then joined, sorted by name and freed of neighbouring
 * duplicates. The questions about moving a program start from the folder that find_install_dir
 * works out, then compare its lowered text and the machine's environment folders with known
 * places. No state is kept between calls, so registry and environment are read afresh each time.
 */
#include "scan/installed_program.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/machine.h"
#include "platform/winpath.h"
#include "registry/key_read.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax::scan {

namespace {

std::string key_of(std::string_view subkey) { return fmt::format("{}\\{}", kUninstallKey, subkey); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Removes whole runs of quotes from either end, paired or not. The result is a view into the
// caller's text and must not outlive it.
std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The folder that holds a file path by Windows rules; nothing for a text
// without a parent (empty, or a drive root).
std::optional<std::string> parent_folder(std::string_view file) {
    if (file.empty()) return std::nullopt;
    const auto parsed = winpath::parse(file);
    if (parsed.rest.empty() && !parsed.root.empty()) return std::nullopt;  // a root
    return winpath::parent(file);
}

// The first token of a text split at Unicode white space.
std::string_view first_token(std::string_view s) {
    // Trimming first keeps leading white space from ending the token at once, which would give an
    // empty one.
    s = trim_unicode(s);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative c for malformed UTF-8; such bytes stay part of the token. It
        // has also moved i past the character, so the cut uses start, the offset before it.
        if (c >= 0 && u_isUWhiteSpace(c)) return s.substr(0, static_cast<size_t>(start));
    }
    return s;
}

// The machine's own Program Files and Windows folders from the environment;
// blank or relative values left out.
std::vector<std::string> env_folders(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (auto name : names) {
        auto v = platform::env(name);
        if (!v) continue;
        std::string folder(trim_unicode(*v));
        if (!winpath::is_absolute(folder)) continue;
        out.push_back(std::move(folder));
    }
    return out;
}

bool under_any(std::string_view folder, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        if (winpath::is_within(folder, root)) return true;
    return false;
}

// lower must be the ASCII-lowered text of the same folder. The fixed prefix holds whatever the
// environment says; the variables add a Windows folder on another drive.
bool in_windows_folder(std::string_view folder, std::string_view lower) {
    return lower.starts_with("c:\\windows") || under_any(folder, env_folders({"windir", "SystemRoot"}));
}

bool in_program_files(std::string_view folder, std::string_view lower) {
    return lower.starts_with("c:\\program files") ||
           under_any(folder, env_folders({"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}));
}

// A string value as trimmed text (a REG_MULTI_SZ as its lines); absent when
// missing, of another type, or blank.
std::optional<std::string> string_of(const registry::Key& key, std::string_view name) {
    std::optional<std::string> text = registry::read_text(key, name);
    if (!text.has_value()) text = registry::read_lines(key, name);
    if (!text.has_value()) return std::nullopt;
    std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Accepts null, so the result of a value lookup can be passed straight in. The bytes 01 00 00 00
// give 1 as a kDword but 16777216 as a kDwordBigEndian; data of any other length gives nothing.
std::optional<uint32_t> dword_of(const registry::RegValue* v) {
    if (v == nullptr || v->data.size() != 4) return std::nullopt;
    const auto& d = v->data;
    if (v->vtype == registry::kDword)
        return static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
               (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24);
    if (v->vtype == registry::kDwordBigEndian)
        return static_cast<uint32_t>(d[3]) | (static_cast<uint32_t>(d[2]) << 8) |
               (static_cast<uint32_t>(d[1]) << 16) | (static_cast<uint32_t>(d[0]) << 24);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reg_read_string(std::string_view hive, std::string_view key_path,
                                           std::string_view view, std::string_view value_name) {
    const auto key = registry::read_present_key(hive, key_path, view, 0);
    if (!key.has_value()) return std::nullopt;
    return string_of(*key, value_name);
}

std::vector<InstalledProgram> read_uninstall_entries(std::string_view hive, std::string_view arch,
                                                     std::string_view view) {
    std::vector<InstalledProgram> out;
    // The uninstall key and every entry's values in one read.
    const auto uninstall = registry::read_present_key(hive, kUninstallKey, view, 1);
    if (!uninstall.has_value()) return out;
    // The entries are pointers into uninstall, which therefore has to live until the loop ends.
    for (const registry::Key* entry : registry::subkeys_by_name(*uninstall)) {
        auto text = [&](std::string_view name) { return string_of(*entry, name); };
        auto name = text("DisplayName");
        if (!name) continue;
        InstalledProgram p;
        p.name = std::move(*name);
        // ParentKeyName decides alone when present; ReleaseType is looked at only without it. A
        // ReleaseType of "Security Update" is lowered and matches, while one with none of the
        // three words leaves the record a normal program.
        if (text("ParentKeyName")) {
            p.is_update = true;
        } else if (auto release = text("ReleaseType")) {
            const std::string lower = winpath::ascii_lower(*release);
            p.is_update = contains(lower, "update") || contains(lower, "hotfix") || contains(lower, "security");
        }
        p.version = text("DisplayVersion");
        p.publisher = text("Publisher");
        p.install_location = text("InstallLocation");
        p.uninstall_string = text("UninstallString");
        p.display_icon = text("DisplayIcon");
        if (auto size = dword_of(entry->value("EstimatedSize"))) p.estimated_size_kb = *size;
        auto component = dword_of(entry->value("SystemComponent"));
        p.system_component = component.has_value() && *component == 1;
        p.hive = std::string(hive);
        p.arch = std::string(arch);
        p.key_path = key_of(entry->name());
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<InstalledProgram> list_installed_programs() {
    std::vector<InstalledProgram> all = read_uninstall_entries("HKLM", "x64", "x64");
    // The elements of a braced list are const, so the records are copied here, not moved.
    for (auto&& source : {read_uninstall_entries("HKLM", "x86", "x86"),
                          read_uninstall_entries("HKCU", "x64", "x64")})
        all.insert(all.end(), source.begin(), source.end());

    // Stability matters: records with equal names keep the reading order, HKLM x64, HKLM x86,
    // HKCU, and that decides which duplicate survives below.
    std::stable_sort(all.begin(), all.end(), [](const InstalledProgram& a, const InstalledProgram& b) {
        return is_less_name_nocase(a.name, b.name);
    });

    std::vector<InstalledProgram> out;
    out.reserve(all.size());
    for (auto& p : all) {
        if (!out.empty()) {
            // Only the last record kept is compared, so versions 1, 2, 1 of one name in a row all
            // stay. The hive is not compared: an HKCU entry that directly follows its HKLM x64
            // twin is dropped.
            const InstalledProgram& kept = out.back();
            if (winpath::iequals_ascii(kept.name, p.name) && kept.version == p.version &&
                kept.key_path == p.key_path && kept.arch == p.arch)
                continue;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// A from at or past the end comes back unchanged, so callers test the result with "<" before
// indexing.
size_t next_movable_program(const std::vector<InstalledProgram>& programs, size_t from) {
    while (from < programs.size() && (programs[from].system_component || programs[from].is_update)) ++from;
    return from;
}

std::vector<InstalledProgram> collect_movable_programs(const std::vector<InstalledProgram>& programs) {
    std::vector<InstalledProgram> out;
    // Starting again at i + 1 steps past the record just copied. For movable, update, movable the
    // indexes are 0, 2 and then 3, the size, which ends the loop.
    for (size_t i = next_movable_program(programs, 0); i < programs.size();
         i = next_movable_program(programs, i + 1))
        out.push_back(programs[i]);
    return out;
}

std::vector<InstalledProgram> movable_programs(const std::vector<InstalledProgram>& programs) {
    return collect_movable_programs(programs);
}

std::optional<std::string> find_install_dir(const InstalledProgram& program) {
    if (program.install_location) {
        // White space goes before quotes, since outer blanks would hide the quotes. A location of
        // only quotes ends up empty and falls through to the uninstall text.
        std::string_view loc = trim_quotes(trim_unicode(*program.install_location));
        if (!loc.empty()) return std::string(loc);
    }
    if (!program.uninstall_string) return std::nullopt;
    std::string_view un = *program.uninstall_string;
    const size_t q1 = un.find('"');
    const size_t q2 = q1 == std::string_view::npos ? q1 : un.find('"', q1 + 1);
    if (q2 != std::string_view::npos) return parent_folder(un.substr(q1 + 1, q2 - q1 - 1));
    std::string_view token = first_token(un);
    const std::string lower = winpath::ascii_lower(token);
    // An unquoted path with a space in a folder name is cut at that space, so its token lacks .exe
    // and gives nothing. An msiexec command names the installer service's program, not the folder
    // of this one.
    if (!lower.ends_with(".exe") || contains(lower, "msiexec")) return std::nullopt;
    return parent_folder(token);
}

bool needs_admin_to_move(const InstalledProgram& program) {
    // The hive settles it before any folder is worked out. An entry of another hive without a
    // known folder counts as not needing admin rights.
    if (winpath::iequals_ascii(program.hive, "HKLM")) return true;
    auto dir = find_install_dir(program);
    if (!dir) return false;
    const std::string lower = winpath::ascii_lower(*dir);
    return in_program_files(*dir, lower) || in_windows_folder(*dir, lower);
}

// The first match gives the reason, so the order of the tests picks the text shown. A program with
// no known folder is blocked only by its system component flag.
std::optional<std::string> relocate_blocker_text(const InstalledProgram& program) {
    if (program.system_component) return "é componente do próprio Windows";
    auto dir = find_install_dir(program);
    if (!dir) return std::nullopt;
    const std::string lower = winpath::ascii_lower(*dir);
    if (contains(lower, "windowsapps")) return "veio da Microsoft Store: o Windows controla essa pasta";
    // The separators around steam demand a folder of exactly that name; a folder such as
    // SteamTools does not match.
    if (contains(lower, "steamapps") || contains(lower, "\\steam\\"))
        return "está numa biblioteca do Steam: quem move é o Steam";
    if (in_windows_folder(*dir, lower)) return "está dentro da pasta do Windows";
    if (contains(lower, "\\programdata\\package cache")) return "é cache de instalador, não o programa";
    return std::nullopt;
}

}  // namespace kibrax::scan
