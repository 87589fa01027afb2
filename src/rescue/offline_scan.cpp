/*
 * Reads a Windows installation from a disk that is not running: the users' folders by listing
 * them, and the system's name, masked key, machine GUID and programs from its SOFTWARE hive file.
 * scan_offline_windows drives both parts and fills one OfflineScan. Only an unusable root is an
 * error; later trouble becomes a note in the scan, so a damaged hive still leaves the user folders
 * to rescue. read_offline_software opens the hive from bytes already in memory and passes its
 * nodes to the helpers, which share offline_string_value for reading text.
 */
#include "rescue/offline_scan.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "passport/product_keys.h"
#include "platform/fs.h"
#include "transfer/folder_scan.h"
#include "platform/winpath.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax::rescue {
namespace {

using Clock = std::chrono::steady_clock;
using platform::OfflineHive;

// Shared by the folders of all users. At the full 450 ms each, eleven folders take 4.95 s, so on a
// slow disk the later ones are cut short or not measured.
constexpr auto kUsersBudget = std::chrono::seconds(5);
constexpr auto kFolderBudget = std::chrono::milliseconds(450);
// A registry hive file begins with a 4096-byte base block, so anything shorter cannot be whole.
constexpr size_t kMinHiveBytes = 4096;
constexpr size_t kMaxProductIdBytes = 4096;
constexpr const char* kFolders[] = {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music"};

// Compares against the room left instead of adding first, since the sum would wrap. With a one
// below the maximum and b = 2, the room is 1, so the answer is the maximum and not 0.
uint64_t add_sat(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_passed_over_profile(std::string_view name) {
    const std::string lower = winpath::ascii_lower(name);
    return lower == "public" || lower == "default" || lower == "all users" || lower == "default user";
}

// The folder's deadline is the earlier of its own budget and the overall one: with 200 ms left
// overall, it gets 200 ms and not 450.
OfflineUserFolder measure(const std::string& path, const char* name, Clock::time_point overall) {
    OfflineUserFolder f{name, path, 0, 0, false};
    const auto now = Clock::now();
    // Once the overall time is spent, the folder is still listed, with zeros and marked partial,
    // so that it is not taken for an empty one.
    if (now >= overall) {
        f.partial = true;
        return f;
    }
    const transfer::FolderMeasure m = transfer::measure_folder(path, std::min(now + kFolderBudget, overall));
    f.bytes = m.bytes;
    f.files = m.files;
    f.partial = m.partial;
    return f;
}

// Every way out leaves scan usable: a missing or unreadable Users folder adds a note and no users.
void scan_users(const std::string& root, OfflineScan& scan) {
    const std::string users = winpath::join(root, "Users");
    if (!fs::is_dir(users)) {
        scan.notes.push_back(fmt::format("Pasta Users não encontrada em {}.", root));
        return;
    }
    auto entries = fs::list(users);
    if (!entries.has_value()) {
        scan.notes.push_back(
            fmt::format("Sem permissão para listar {} (tente abrir o Kibrax como administrador).", users));
        return;
    }
    const auto overall = Clock::now() + kUsersBudget;
    for (const auto& e : *entries) {
        // Files and built-in profiles are passed over. The profile names are compared whole, so a
        // user called "Public2" is kept.
        if (e.kind != fs::Kind::Dir || is_passed_over_profile(e.name)) continue;
        OfflineUser u;
        u.name = e.name;
        u.path = winpath::join(users, e.name);
        for (const char* folder : kFolders) {
            const std::string path = winpath::join(u.path, folder);
            if (!fs::is_dir(path)) continue;
            OfflineUserFolder f = measure(path, folder, overall);
            // A partial folder adds only what was measured, which makes the user's totals lower
            // bounds in that case.
            u.total_bytes = add_sat(u.total_bytes, f.bytes);
            u.total_files = add_sat(u.total_files, f.files);
            u.folders.push_back(std::move(f));
        }
        scan.users.push_back(std::move(u));
    }
    std::stable_sort(scan.users.begin(), scan.users.end(),
                     [](const OfflineUser& a, const OfflineUser& b) { return is_less_name_nocase(a.name, b.name); });
}

// Newer values are preferred, with older ones as fallback: DisplayVersion before ReleaseId,
// CurrentBuild before CurrentBuildNumber. Each part may be missing, and the text is built from
// what there is.
std::optional<std::string> os_name_of(const OfflineHive& hive, OfflineHive::Node cv) {
    auto product = offline_string_value(hive, cv, "ProductName");
    auto display = offline_string_value(hive, cv, "DisplayVersion");
    if (!display) display = offline_string_value(hive, cv, "ReleaseId");
    auto build = offline_string_value(hive, cv, "CurrentBuild");
    if (!build) build = offline_string_value(hive, cv, "CurrentBuildNumber");
    if (product) {
        std::string name = *product;
        uint32_t n = 0;
        // Ten digits at most keep stoull within 64 bits, so it cannot throw; a value such as
        // 9999999999 passes this test and is then refused by the 32-bit check.
        bool numeric = build && !build->empty() && build->size() <= 10 &&
                       std::all_of(build->begin(), build->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            uint64_t v = std::stoull(*build);
            numeric = v <= std::numeric_limits<uint32_t>::max();
            n = static_cast<uint32_t>(v);
        }
        // Windows 11 still stores "Windows 10" in ProductName, and its builds start at 22000.
        // "Windows 10 Pro" with "23H2" and "22631" becomes "Windows 11 Pro 23H2 (build 22631)".
        if (numeric && n >= 22000)
            if (size_t at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
        if (display) name += " " + *display;
        if (build) name += fmt::format(" (build {})", *build);
        return name;
    }
    if (display && build) return fmt::format("Windows {} (build {})", *display, *build);
    // Without a product name the build is the least that is needed; a display version alone gives
    // nothing.
    if (build) return fmt::format("Windows (build {})", *build);
    return std::nullopt;
}

}  // namespace

// A failed read, a missing value and a blank text all come back as nothing, so callers have one
// case to handle. Invalid UTF-8 is replaced and does not cause a failure.
std::optional<std::string> offline_string_value(const OfflineHive& hive, OfflineHive::Node key, std::string_view name) {
    auto v = hive.value_text(key, name);
    if (!v.has_value() || !v->has_value()) return std::nullopt;
    std::string text(trim_unicode(utf8_lossy(**v)));
    if (text.empty()) return std::nullopt;
    return text;
}

// Adds the programs under one Uninstall key to out. A missing or unreadable key adds nothing and
// is not reported, since an installation may lack one of the two views.
void offline_uninstall_entries(const OfflineHive& hive, OfflineHive::Node root, std::string_view path,
                               std::string_view arch, TakenPairs& taken, std::vector<OfflineProgram>& out) {
    auto key = hive.find(root, path);
    if (!key.has_value() || !key->has_value()) return;
    auto subkeys = hive.children(**key, kMaxUninstallEntries);
    if (!subkeys.has_value()) return;
    for (OfflineHive::Node entry : *subkeys) {
        auto component = hive.value_dword(entry, "SystemComponent");
        // Entries marked as system components, and those with a parent (usually updates of another
        // program), are not programs a person would reinstall.
        if (component.has_value() && *component == 1u) continue;
        if (offline_string_value(hive, entry, "ParentKeyName")) continue;
        auto name = offline_string_value(hive, entry, "DisplayName");
        if (!name) continue;
        // The first entry with a given name and architecture wins, whatever the letter case. The
        // architecture is part of the pair, so a program present as both x64 and x86 is listed
        // twice.
        if (!taken.insert({winpath::ascii_lower(*name), std::string(arch)}).second) continue;
        OfflineProgram p;
        p.name = *name;
        p.version = offline_string_value(hive, entry, "DisplayVersion");
        p.publisher = offline_string_value(hive, entry, "Publisher");
        p.arch = std::string(arch);
        p.install_location = offline_string_value(hive, entry, "InstallLocation");
        if (auto size = hive.value_dword(entry, "EstimatedSize"); size.has_value() && size->has_value())
            p.estimated_size_kb = **size;
        out.push_back(std::move(p));
    }
}

void read_offline_software(std::string_view bytes, OfflineScan& scan) {
    auto hive = OfflineHive::open(bytes, OfflineHive::Check::Strict);
    if (!hive.has_value()) {
        // The strict check is tried first so that the note appears just when the hive needed the
        // lenient one. If that fails as well, root stays empty and the second note follows.
        hive = OfflineHive::open(bytes, OfflineHive::Check::Lenient);
        scan.notes.push_back(
            "Hive SOFTWARE não estava limpo (desligamento abrupto ou hibernação); lido em modo só-leitura de "
            "recuperação.");
    }
    std::optional<OfflineHive::Node> root;
    if (hive.has_value())
        if (auto r = hive->root(); r.has_value()) root = *r;
    if (!root) {
        scan.notes.push_back("Hive SOFTWARE corrompido: nó raiz ilegível.");
        return;
    }
    // Each part below is optional: a key or value that cannot be read leaves its field unset and
    // the reading goes on.
    if (auto cv = hive->find(*root, "Microsoft\\Windows NT\\CurrentVersion"); cv.has_value() && cv->has_value()) {
        scan.os_name = os_name_of(*hive, **cv);
        // The decoded key is masked in the same statement, so the scan holds only the masked form.
        if (auto id = hive->value_bytes(**cv, "DigitalProductId", kMaxProductIdBytes); id.has_value() && id->has_value())
            if (auto key = passport::decode_digital_product_id(**id)) scan.windows_key_masked = passport::mask_product_key(*key);
    }
    if (auto crypto = hive->find(*root, "Microsoft\\Cryptography"); crypto.has_value() && crypto->has_value())
        scan.machine_guid = offline_string_value(*hive, **crypto, "MachineGuid");
    // One set serves both calls, and the sort waits until both have added their programs.
    TakenPairs taken;
    offline_uninstall_entries(*hive, *root, "Microsoft\\Windows\\CurrentVersion\\Uninstall", "x64", taken, scan.programs);
    offline_uninstall_entries(*hive, *root, "WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "x86", taken,
                              scan.programs);
    std::stable_sort(scan.programs.begin(), scan.programs.end(),
                     [](const OfflineProgram& a, const OfflineProgram& b) { return is_less_name_nocase(a.name, b.name); });
}

// Trims the root before using it, and fails just for a blank root or one that is not a folder. A
// root without a Windows folder is still scanned for users, as on a data partition.
Result<OfflineScan> scan_offline_windows(std::string_view root_text) {
    const std::string root(trim_unicode(root_text));
    if (root.empty()) return fail("informe a letra ou pasta raiz do disco offline (ex.: E:\\)");
    if (!fs::is_dir(root)) return fail("unidade ou pasta não encontrada: {}", root);
    OfflineScan scan;
    scan.root = root;
    scan.windows_found = fs::is_dir(winpath::join(root, "Windows"));
    if (!scan.windows_found)
        scan.notes.push_back(
            fmt::format("Pasta Windows\\ não encontrada em {} — verifique se esta é a partição do sistema.", root));
    scan_users(root, scan);

    if (scan.windows_found) {
        const std::string hive = winpath::join(root, "Windows\\System32\\config\\SOFTWARE");
        // A lambda called on the spot: its returns give up on the hive alone, and the closing note
        // and the user folders are kept.
        [&] {
            if (!fs::is_file(hive)) {
                scan.notes.push_back(fmt::format(
                    "Hive SOFTWARE não encontrado em {} (somente pastas de usuários serão resgatáveis).", hive));
                return;
            }
            auto st = fs::stat_follow(hive);
            if (!st.has_value()) {
                scan.notes.push_back(fmt::format("Não foi possível acessar {}: {} (tente executar como administrador).",
                                                 hive, st.error().message()));
                return;
            }
            // Refuses an oversized file by its measured size, before any of it is loaded.
            if (st->size > fs::kOfflineHiveLimit) {
                scan.notes.push_back(fmt::format("Hive SOFTWARE excede o limite de segurança ({} bytes).", st->size));
                return;
            }
            // Bounded again while read: the file may grow, or be swapped for a device, after it was measured.
            auto bytes = fs::read_document(hive, fs::kOfflineHiveLimit);
            if (!bytes.has_value()) {
                scan.notes.push_back(fmt::format(
                    "Falha ao ler {} em modo só-leitura: {} (se for o disco do Windows em execução, ele fica "
                    "bloqueado pelo sistema).",
                    hive, bytes.error().message()));
                return;
            }
            // Checked before parsing, so a file that is not a hive gets its own note and is not
            // reported as a corrupt one.
            if (bytes->size() < kMinHiveBytes || !bytes->starts_with("regf")) {
                scan.notes.push_back(
                    "Arquivo SOFTWARE não parece ser um hive válido do Windows (assinatura 'regf' ausente ou truncado).");
                return;
            }
            read_offline_software(*bytes, scan);
        }();
    }
    scan.notes.push_back("Varredura realizada 100% em modo só-leitura: nenhum byte foi alterado no disco de origem.");
    return scan;
}

}  // namespace kibrax::rescue
