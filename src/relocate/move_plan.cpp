/*
 * Works out what moving a program involves by reading its folder, the registry and the drives.
 * plan_move settles the old and new roots first, because the scans search for the one and write
 * the other into their results. It then measures the folder, gathers registry, shortcut, link and
 * config references, and checks free space and whether the main executable is in use. A condition
 * that rules the move out ends it with a failure, while a lesser one is added to plan.warnings and
 * planning goes on.
 */
#include "relocate/move_plan.h"

#include <algorithm>
#include <set>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/key_read.h"
#include "relocate/main_exe.h"
#include "relocate/rewrite.h"
#include "util/digest.h"
#include "util/drive_letter.h"
#include "util/format.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax::relocate {

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::string_view kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// find_config_refs loads each candidate whole and decodes it twice, so larger files are left out.
constexpr uint64_t kMaxConfigBytes = 2 * 1024 * 1024;

std::string_view trim_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

// The last component, a trailing backslash not counting.
std::string_view final_name(std::string_view path) {
    path = trim_backslashes(path);
    const size_t cut = path.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.size() == 2 && name[1] == ':') return {};  // "C:" is a drive, not a name
    return name;
}

// A missing value, a value that is not a readable string and a text that replace_root_prefix does
// not change add nothing, so callers can pass the result of a lookup straight in.
void add_value_ref(std::string_view hive, std::string_view path, std::string_view view, std::string_view name,
                   const registry::RegValue* value, std::string_view old_root, std::string_view new_root,
                   std::vector<RegRef>& out) {
    if (value == nullptr) return;
    auto text = reg_string_value(value->vtype, value->data);
    if (!text.has_value()) return;
    auto changed = replace_root_prefix(*text, old_root, new_root);
    if (!changed.has_value()) return;
    out.push_back(RegRef{std::string(hive), std::string(path), std::string(name), std::string(view),
                         std::move(*text), std::move(*changed)});
}

// Counts matches that do not overlap. needle must not be empty: the search would then find the
// same position again and never end, which is why find_config_refs returns early for an empty
// root.
size_t count_occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

bool is_config_extension(std::string_view file_name) {
    static constexpr std::string_view kExtensions[] = {
        "sh",   "ini",  "cfg",  "xml",  "yml",  "txt",   "bat",    "cmd",       "ps1",
        "reg",  "json", "conf", "yaml", "toml", "json5", "config", "properties"};
    // A dot at the start counts here, so a file named just ".ini" is taken as a config file.
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string ext = winpath::ascii_lower(file_name.substr(dot + 1));
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

}  // namespace

std::optional<std::string> reg_string_value(uint32_t vtype, std::span<const uint8_t> data) {
    if (vtype != registry::kSz && vtype != registry::kExpandSz) return std::nullopt;
    // Registry text is UTF-16, two bytes to a unit, so an odd length cannot be whole text.
    if (data.size() % 2 != 0) return std::nullopt;
    return registry::sz_text(std::vector<uint8_t>(data.begin(), data.end()));
}

std::vector<uint8_t> reg_sz_bytes(std::string_view text) { return registry::sz_bytes(text); }

// The destination may be the parent or the new folder itself. With old_root C:\Apps\Foo,
// "D:\Games\" gives D:\Games\Foo, "D:\" gives D:\Foo, and "D:\foo" stays D:\foo because its last
// name already matches without case. An empty destination gives old_root back, which plan_move
// then refuses as the same folder.
std::string plan_new_root(std::string_view old_root, std::string_view destination) {
    const std::string_view dest = trim_backslashes(trim_unicode(destination));
    if (dest.empty()) return std::string(old_root);
    const std::string_view old_name = final_name(old_root);
    if (old_name.empty()) return std::string(dest);
    if (winpath::iequals_ascii(old_name, final_name(dest))) return std::string(dest);
    return fmt::format("{}\\{}", dest, old_name);
}

namespace {

// The references in a key read with its subkeys: its values in byte order of
// their names, then each subkey's, in byte order of theirs.
void key_refs(const registry::Key& key, std::string_view hive, std::string_view path, std::string_view view,
              std::string_view old_root, std::string_view new_root, uint32_t depth, std::vector<RegRef>& out) {
    // Pointers into key are sorted instead of copies of the values, so key must stay alive and
    // unchanged during the call.
    std::vector<const registry::NamedValue*> values;
    for (const registry::NamedValue& v : key.values()) values.push_back(&v);
    std::sort(values.begin(), values.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const registry::NamedValue* v : values) add_value_ref(hive, path, view, v->name, &v->value, old_root, new_root, out);
    // depth is the number of subkey levels still to visit; at 0 only the key's own values are
    // looked at. scan_key_refs reads the key with the same depth, so the recursion goes as deep as
    // the data loaded.
    if (depth == 0) return;
    for (const registry::Key* sub : registry::subkeys_by_name(key))
        key_refs(*sub, hive, fmt::format("{}\\{}", path, sub->name()), view, old_root, new_root, depth - 1, out);
}

}  // namespace

void scan_key_refs(std::string_view hive, std::string_view path, std::string_view view,
                   std::string_view old_root, std::string_view new_root, uint32_t depth,
                   std::vector<RegRef>& out) {
    if (auto key = registry::read_present_key(hive, path, view, depth))
        key_refs(*key, hive, path, view, old_root, new_root, depth, out);
}

std::vector<RegRef> find_registry_refs(const scan::InstalledProgram& program, std::string_view old_root,
                                       std::string_view new_root) {
    std::vector<RegRef> refs;
    scan_key_refs(program.hive, program.key_path, program.arch, old_root, new_root, 3, refs);
    // The SYSTEM part of the registry is not split into 32-bit and 64-bit views, so one view is
    // enough here, unlike for the App Paths keys under SOFTWARE below.
    if (auto services = registry::read_present_key("HKLM", kServicesKey, registry::kView64, 1)) {
        for (const registry::Key* svc : registry::subkeys_by_name(*services)) {
            const std::string key = fmt::format("{}\\{}", kServicesKey, svc->name());
            for (const char* name : {"ImagePath", "ServiceDll"})
                add_value_ref("HKLM", key, registry::kView64, name, svc->value(name), old_root, new_root, refs);
        }
    }
    for (const char* hive : {"HKLM", "HKCU"}) {
        for (const char* view : {"x64", "x86"}) {
            auto app_paths = registry::read_present_key(hive, kAppPathsKey, view, 1);
            if (!app_paths.has_value()) continue;
            for (const registry::Key* sub : registry::subkeys_by_name(*app_paths)) {
                const std::string key = fmt::format("{}\\{}", kAppPathsKey, sub->name());
                // The empty name is the key's default value, where App Paths keeps the full path
                // of the executable.
                add_value_ref(hive, key, view, "", sub->value(""), old_root, new_root, refs);
            }
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first; being stable,
    // it leaves entries that compare equal in the order they were found.
    std::stable_sort(refs.begin(), refs.end(), [](const RegRef& a, const RegRef& b) { return is_less_reg_ref(a, b); });
    auto same = [](const RegRef& a, const RegRef& b) {
        return a.hive == b.hive && a.path == b.path && a.name == b.name;
    };
    refs.erase(std::unique(refs.begin(), refs.end(), same), refs.end());
    return refs;
}

std::vector<ConfigRef> find_config_refs(std::string_view old_root, std::string_view new_root,
                                        std::string_view backup_folder) {
    std::vector<ConfigRef> refs;
    const std::string_view root = trim_backslashes(old_root);
    if (root.empty()) return refs;
    // Both the needle and the file's text are lower-cased, so a config that spells the folder in
    // another case is still found.
    const std::string needle = winpath::ascii_lower(root);
    std::set<std::string> used;  // backup names, ASCII lower-cased
    fs::WalkOptions options;
    options.max_depth = 6;
    (void)fs::walk(root, options, [&](const fs::WalkEntry& e) {
        if (e.kind != fs::Kind::File || e.size == 0 || e.size > kMaxConfigBytes) return true;
        if (!is_config_extension(winpath::file_name(e.path))) return true;
        auto content = fs::read_file(e.path);
        // A file that cannot be read is passed over and does not stop the scan.
        if (!content.has_value()) return true;
        const uint64_t occurrences = count_occurrences(winpath::ascii_lower(utf8_lossy(*content)), needle) +
                                     count_occurrences(winpath::ascii_lower(latin1_to_utf8(*content)), needle);
        if (occurrences == 0) return true;
        std::string flat = e.rel;
        std::replace(flat.begin(), flat.end(), '\\', '_');
        std::replace(flat.begin(), flat.end(), '/', '_');
        std::string name = flat;
        // Flattening can give two files one name: "conf\app.ini" and a root file "conf_app.ini"
        // both become "conf_app.ini". The later one gets the first 8 hex digits of its path's
        // SHA-256 added, so neither backup overwrites the other. Names are compared in lower case
        // because Windows file names normally ignore case.
        if (used.contains(winpath::ascii_lower(name))) {
            const std::string digest = sha256_bytes_hex(e.path).substr(0, 8);
            name = fmt::format("{}-{}", flat, digest);
            // Still taken (a file really named like that): count up until free.
            for (int n = 2; used.contains(winpath::ascii_lower(name)); ++n)
                name = fmt::format("{}-{}-{}", flat, digest, n);
        }
        used.insert(winpath::ascii_lower(name));
        // The text was read under the old root, but the entry names the file's place under the new
        // one, where the copy will be.
        refs.push_back(ConfigRef{winpath::join(trim_backslashes(new_root), e.rel), occurrences,
                                 fmt::format("{}.bak", winpath::join(backup_folder, name))});
        return true;
    });
    // Sorting by path keeps the list independent of the order in which the walk met the files.
    std::sort(refs.begin(), refs.end(), [](const ConfigRef& a, const ConfigRef& b) { return a.file < b.file; });
    return refs;
}

// A path without a drive letter, such as a network share, or a letter not among the listed drives
// gives nothing, and plan_move then skips its space check.
std::optional<platform::DriveInfo> check_free_space(std::string_view path) {
    const auto letter = parse_drive_letter(path);
    if (!letter.has_value()) return std::nullopt;
    for (platform::DriveInfo& d : platform::list_drives())
        if (parse_drive_letter(d.root) == letter) return std::move(d);
    return std::nullopt;
}

Result<MovePlan> plan_move(const scan::InstalledProgram& program, std::string_view destination,
                           const MoveOptions& options, std::string_view journal_path) {
    // A folder given in the options wins, and the search for the install folder is not run.
    std::optional<std::string> found = options.from.has_value() ? options.from : scan::find_install_dir(program);
    if (!found.has_value()) return fail("cannot tell where '{}' is installed from", program.name);
    MovePlan plan;
    plan.app = program.name;
    plan.old_root = std::move(*found);
    if (!fs::is_dir(plan.old_root)) return fail("install folder does not exist: {}", plan.old_root);
    plan.new_root = plan_new_root(plan.old_root, destination);
    if (winpath::iequals_ascii(trim_backslashes(plan.old_root), trim_backslashes(plan.new_root)))
        return fail("destination is the same as the current folder");

    (void)fs::walk(plan.old_root, fs::WalkOptions{}, [&](const fs::WalkEntry& e) {
        // Only regular files count; folders and links add neither to the number nor to the bytes
        // that the space check uses.
        if (e.kind == fs::Kind::File) {
            ++plan.files;
            plan.bytes += e.size;
        }
        return true;
    });

    // This is the same ".files" name that unique_journal_path tests, so a journal path obtained
    // there has a backup folder not yet in use.
    const std::string backup_folder = fmt::format("{}.files", journal_path);
    plan.registry = find_registry_refs(program, plan.old_root, plan.new_root);
    // A failed shortcut search costs only a warning, as the program can be moved without it.
    if (auto shortcuts = find_shortcut_refs(plan.old_root, plan.new_root); shortcuts.has_value()) {
        plan.shortcuts = std::move(*shortcuts);
    } else {
        plan.warnings.push_back(fmt::format(
            "não consegui verificar os atalhos desta máquina ({}); atalhos podem continuar apontando para a pasta "
            "antiga",
            shortcuts.error().message()));
    }
    plan.links = find_link_refs(plan.old_root, plan.new_root);
    if (options.fix_configs) plan.configs = find_config_refs(plan.old_root, plan.new_root, backup_folder);

    if (auto drive = check_free_space(plan.new_root)) {
        // Adds a margin of 5 percent in whole numbers. For 2000 bytes need is 2100: 2000 free
        // fails, 3000 free passes with the warning below, and 4200 free passes without it.
        const uint64_t need = plan.bytes + plan.bytes / 20;
        if (drive->free_bytes < need)
            return fail("espaço insuficiente em {}: precisa {} (com folga), tem {} livres", drive->root,
                        format_bytes(need), format_bytes(drive->free_bytes));
        if (drive->free_bytes / 2 < need)  // free < 2 × need, without overflow
            plan.warnings.push_back(fmt::format("o destino vai ficar apertado: {} livres em {} para {} de programa",
                                                format_bytes(drive->free_bytes), drive->root,
                                                format_bytes(plan.bytes)));
    }

    // Only the main executable is asked about, and a program still running gives a warning, not a
    // failure. When no executable is found the check is left out.
    if (auto exe = find_main_exe(std::optional<std::string>(plan.old_root), program.name)) {
        const std::vector<std::string> holders = platform::lock_holders(*exe);
        if (!holders.empty()) {
            std::string name = winpath::file_name(*exe);
            if (name.empty()) name = *exe;
            std::string joined;
            for (const std::string& h : holders) joined += (joined.empty() ? "" : ", ") + h;
            plan.warnings.push_back(fmt::format("{} está em uso por {} — feche antes de mover", name, joined));
        }
    }
    return plan;
}

}  // namespace kibrax::relocate
