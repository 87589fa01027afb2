// Building a migration plan.
#include "bundle/builder.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "bundle/plan_paths.h"
#include "defs/definition.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/machine_queries.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "relocate/main_exe.h"
#include "update/update_check.h"
#include "util/clock.h"
#include "util/text.h"

namespace kibrax::bundle {

namespace {

// Turns selected programs into a migration plan by reading the disk, the registry and definition
// files; nothing on the machine is changed. Definitions are loaded first and indexed by
// application name, then each program becomes one app whose items are gathered in turn: install
// folder and its services, uninstall entry, vendor keys, matching definitions. Extra folders and
// registry subtrees follow as one more app, and the machine's description is filled in last.
// Problems end up as warnings on the plan or notes on the app, or the target is dropped. Item ids
// are built from the size of the growing item list, so the order of the pushes matters.
constexpr std::array<std::string_view, 14> kSharedVendorNames = {
    "amd",     "adobe",    "intel",    "common",   "google",      "nvidia",     "windows",
    "classes", "clients",  "realtek",  "policies", "microsoft",   "defaultuser", "wow6432node"};

// "app.exe (pid 1)", "app.exe (pid 2)" -> "app.exe (2 processos)"; otherwise the names joined.
std::string holder_text(const std::vector<std::string>& holders) {
    // Names must be sorted before the duplicates go, since std::unique only drops neighbours. The
    // count comes from the holders, not the names: two processes of one program give "app.exe (2
    // processos)", while two of a.exe and one of b.exe give "a.exe, b.exe" with no counts.
    std::vector<std::string> names;
    for (const std::string& h : holders) names.push_back(std::string(trim_unicode(std::string_view(h).substr(0, h.find(" (pid")))));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() == 1 && holders.size() > 1) return fmt::format("{} ({} processos)", names[0], holders.size());
    return fmt::format("{}", fmt::join(names, ", "));
}

// m is the app's item count before the push, so the number is the item's position, not a count per
// kind: after app0-tree0 the first service gives app0-svc1 and app0-svcreg2.
std::string item_id_at(size_t n, std::string_view what, size_t m) { return fmt::format("app{}-{}{}", n, what, m); }

// A COMPONENTSREG value: "HIVE,path" or "HIVE\path".
std::optional<std::pair<std::string, std::string>> split_components_reg(std::string_view value) {
    // The comma is tried first, so "HKLM,SOFTWARE\Foo" keeps the backslash in its path; without a
    // comma, the first backslash ends the hive. A value with no separator, or with either half
    // blank, gives nothing.
    size_t cut = value.find(',');
    if (cut == std::string_view::npos) cut = value.find('\\');
    if (cut == std::string_view::npos) return std::nullopt;
    std::string hive(trim_unicode(value.substr(0, cut)));
    std::string path(trim_unicode(value.substr(cut + 1)));
    if (hive.empty() || path.empty()) return std::nullopt;
    return std::pair{std::move(hive), std::move(path)};
}

}  // namespace

// Walks the UTF-8 text once, noting the byte offset of the first letter or digit and the offset
// just past the last one. Both fall on character boundaries, so the cut never splits a character,
// and punctuation in between stays: "(Foo Inc.)" gives start 1, end 8 and "Foo Inc".
std::string trim_non_alphanumeric(std::string_view text) {
    auto alnum_at = [&](int32_t i, int32_t& next) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, int32_t(text.size()), c);
        next = i;
        // U8_NEXT sets c negative for malformed bytes, which therefore count as trimmable. The
        // numeric type also admits characters such as fractions, which are neither alphabetic nor
        // decimal digits.
        return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
    };
    int32_t start = 0;
    int32_t end = 0;
    bool found = false;
    for (int32_t i = 0; i < int32_t(text.size());) {
        int32_t next = i;
        if (alnum_at(i, next)) {
            if (!found) start = i;
            found = true;
            end = next;
        }
        i = next;
    }
    if (!found) return {};
    return std::string(text.substr(size_t(start), size_t(end - start)));
}

Plan plan_build(const std::vector<scan::InstalledProgram>& programs, const PlanExtras& extras) {
    // The same name serves the folder tokens of every destination and the plan's source record.
    const std::string user = platform::env_text("USERNAME").value_or("user");
    Plan plan;
    plan.schema = std::string(kPlanSchema);

    // Keyed by the application name in ASCII lower case; the vector keeps every definition sharing
    // a name, and all of them are applied to a matching program.
    std::map<std::string, std::vector<defs::AppDefinition>> definitions;
    for (const std::string& path : extras.definitions) {
        std::vector<defs::AppDefinition> found;
        // A path that cannot be read adds nothing, and the plan says why.
        auto not_read = [&](const Error& e) {
            // The path is added only when the error carries an OS code; otherwise the message
            // stands by itself.
            plan.warnings.push_back(e.os_code() == 0 ? fmt::format("definitions not read: {}", e.message())
                                                     : fmt::format("definitions not read: {}: {}", path, e.message()));
        };
        if (fs::is_dir(path)) {
            if (auto all = defs::load_defs(path); all.has_value()) found = std::move(*all);
            else not_read(all.error());
        } else if (auto one = defs::read_definition_file(path); one.has_value()) {
            found.push_back(std::move(*one));
        } else {
            not_read(one.error());
        }
        // A definition without an application name can match no program, so it is dropped here
        // without a warning.
        for (defs::AppDefinition& d : found)
            if (d.app_name.has_value()) definitions[winpath::ascii_lower(*d.app_name)].push_back(std::move(d));
    }

    for (size_t n = 0; n < programs.size(); ++n) {
        const scan::InstalledProgram& p = programs[n];
        PlannedApp app{p.name, p.version, p.publisher, p.arch, fmt::format("{}\\{}", p.hive, p.key_path), {}, {}, {}};
        auto m = [&] { return app.items.size(); };

        std::optional<std::string> dir = scan::find_install_dir(p);
        if (dir.has_value() && fs::is_dir(*dir)) {
            if (std::optional<std::string> exe = relocate::find_main_exe(dir, p.name)) {
                // Only the main executable is checked for holders, and a running program is still
                // planned; the user is just told to close it before packing.
                const std::vector<std::string> holders = platform::lock_holders(*exe);
                if (!holders.empty())
                    plan.warnings.push_back(fmt::format(
                        "{}: está aberto agora ({}) — feche antes de empacotar, arquivo em uso não é copiado", p.name,
                        holder_text(holders)));
            }
            TokenizedPath dest = path_to_folder_token(*dir, user);
            if (dest.warning.has_value()) plan.warnings.push_back(fmt::format("{}: {}", p.name, *dest.warning));
            app.evidence.push_back(fmt::format("directory exists on disk: {}", *dir));
            app.items.push_back(TreeItem{fmt::format("app{}-tree0", n), *dir, dest.path, "install directory"});
            // Each service gives two items: the service itself and the registry key holding its
            // definition.
            for (const registry::ServiceEntry& s : registry::services_under_folder(*dir)) {
                app.evidence.push_back(fmt::format("service found: {} -> {}", s.name, s.image_path));
                app.items.push_back(ServiceItem{item_id_at(n, "svc", m()), s.name,
                                                fmt::format("image {}; definition moves with the registry, starting it needs elevation", s.image_path)});
                app.items.push_back(RegTreeItem{item_id_at(n, "svcreg", m()), "HKLM",
                                                fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}", s.name), std::string(kDefaultView),
                                                "service/driver definition (applying needs admin)"});
            }
        } else {
            app.notes.push_back("no install directory found in the uninstall entry; registry targets only");
        }

        // The fixed id reg0 cannot clash with the vendor items' ids: this entry is already in the
        // list by then, so their numbers start at 1 or above. The key is taken in the program's
        // own view rather than the default one.
        app.items.push_back(RegTreeItem{fmt::format("app{}-reg0", n), p.hive, p.key_path, p.arch, "uninstall entry"});
        app.evidence.push_back(fmt::format("Windows uninstall key: {}", app.uninstall_key));

        if (!p.publisher.has_value()) {
            app.notes.push_back("no publisher recorded; vendor registry branch not searched");
        } else {
            const std::string vendor = trim_non_alphanumeric(trim_unicode(*p.publisher));
            // Lowered only for the comparison with the shared names, which are stored in lower
            // case; the key path keeps the publisher's spelling.
            const std::string lower = winpath::ascii_lower(vendor);
            // Names under three bytes are passed over silently. This also covers a publisher made
            // of punctuation alone, whose empty name would otherwise make the path "SOFTWARE\".
            if (vendor.size() < 3) {
            } else if (std::find(kSharedVendorNames.begin(), kSharedVendorNames.end(), lower) != kSharedVendorNames.end()) {
                plan.warnings.push_back(fmt::format(
                    "{}: chave de fabricante {} não entra no pacote (raiz compartilhada do Windows)", p.name, vendor));
            } else {
                for (std::string_view hive : {"HKLM", "HKCU"}) {
                    for (std::string_view base : {"SOFTWARE", "SOFTWARE\\WOW6432Node"}) {
                        const std::string path = fmt::format("{}\\{}", base, vendor);
                        const Result<registry::Key> key =
                            registry::read_key(registry::Place::parse(hive, path, registry::kView64).value(), 0);
                        // A key that cannot be read is treated like an absent one, and the next
                        // base is tried.
                        if (!key.has_value() || !key->present()) continue;
                        app.items.push_back(RegTreeItem{item_id_at(n, "reg", m()), std::string(hive), path, std::string(kDefaultView),
                                                        "vendor branch (heuristic)"});
                        app.evidence.push_back(fmt::format("vendor branch found: {}\\{}", hive, path));
                        // Leaves only the inner loop, so each hive gives at most one vendor
                        // branch, with the plain SOFTWARE path preferred over WOW6432Node.
                        break;
                    }
                }
            }
        }

        if (auto found = definitions.find(winpath::ascii_lower(p.name)); found != definitions.end()) {
            for (const defs::AppDefinition& d : found->second) {
                const defs::DefinitionTargets targets = defs::definition_targets(d);
                const std::string note = fmt::format("imported from definition {}", d.path);
                for (const std::string& value : targets.registry)
                    if (auto hp = split_components_reg(value))
                        app.items.push_back(
                            RegTreeItem{item_id_at(n, "imported", m()), hp->first, hp->second, std::string(kDefaultView), note});
                for (const std::string& target : targets.paths) {
                    // A folder is carried whole, as a tree; destinations are tokenised as tree ones are.
                    const std::string dest = path_to_folder_token(target, user).path;
                    const std::string path_note = fmt::format("imported path target from definition {}", d.path);
                    // Whatever is not an existing folder is planned as a file, including a target
                    // that is absent.
                    if (fs::is_dir(target))
                        app.items.push_back(TreeItem{item_id_at(n, "importedtree", m()), target, dest, path_note});
                    else
                        app.items.push_back(FileItem{item_id_at(n, "importedfile", m()), target, dest, path_note});
                }
                app.evidence.push_back(fmt::format("definition imported: {}", d.path));
            }
        }
        // Added even when no install folder was found, since the uninstall entry is always among
        // its items.
        plan.apps.push_back(std::move(app));
    }

    if (!extras.extra_dirs.empty() || !extras.extra_regs.empty()) {
        PlannedApp extra{"Extra targets", std::nullopt, std::nullopt, "-", "", {}, {"requested on the command line"}, {}};
        for (const std::string& dir : extras.extra_dirs) {
            if (!fs::is_dir(dir)) {
                plan.warnings.push_back(fmt::format("extra directory does not exist: {}", dir));
                continue;
            }
            TokenizedPath dest = path_to_folder_token(dir, user);
            if (dest.warning.has_value()) plan.warnings.push_back(fmt::format("extra directory {}: {}", dir, *dest.warning));
            // Folders and registry subtrees share one counter, so one of each gives extra0-tree
            // and extra1-reg; a refused folder uses up no number.
            extra.items.push_back(TreeItem{fmt::format("extra{}-tree", extra.items.size()), dir, dest.path,
                                           "requested extra directory"});
        }
        for (const std::string& reg : extras.extra_regs) {
            const size_t cut = reg.find('\\');
            // Both halves must be non-empty: "\Foo" has its cut at 0, and "HKLM\" has cut 4 with
            // cut + 1 equal to its size of 5, so both are refused with a warning.
            if (cut == std::string::npos || cut == 0 || cut + 1 == reg.size()) {
                plan.warnings.push_back(fmt::format("unparsable registry target (want HIVE\\PATH): {}", reg));
                continue;
            }
            extra.items.push_back(RegTreeItem{fmt::format("extra{}-reg", extra.items.size()), reg.substr(0, cut),
                                              reg.substr(cut + 1), std::string(kDefaultView), "requested extra registry subtree"});
        }
        // When every extra was refused no app is added, but the warnings remain in the plan.
        if (!extra.items.empty()) plan.apps.push_back(std::move(extra));
    }

    plan.source = SourceInfo{platform::env_text("COMPUTERNAME").value_or("unknown"), user, platform::windows_name(),
                             std::string(update::kOwnVersion), unix_now()};
    return plan;
}

}  // namespace kibrax::bundle
