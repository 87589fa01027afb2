/*
 * Judges whether a program's folder can be moved, in two steps that stay apart. risk_facts reads
 * the services and the administrator state and hands them to gather_risk_facts, which ties
 * services to the program, walks its folder and asks who holds its main executable.
 * check_relocation_risk then works on the resulting RiskFacts alone, so its rules can be run on
 * facts made by hand. Each rule that fires adds a finding through push_finding, and the verdict is
 * taken from the worst level found once the rules have run. risk_verdict_text counts those same
 * findings again for the one-line answer.
 */
#include "relocate/risk.h"

#include <algorithm>

#include "platform/machine_queries.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "relocate/main_exe.h"
#include "util/format.h"
#include "util/text.h"

namespace kibrax::relocate {

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Entries must be lower case: contains_any lowers the text it searches but not the words it looks
// for.
const std::vector<std::string_view>& anti_cheat_table() {
    static const std::vector<std::string_view> table = {"easyanticheat", "battleye", "beclient", "vanguard",
                                                        "vgk.sys",       "xgk",      "denuvo",   "xigncode",
                                                        "punkbuster",    "equ8",     "nprotect"};
    return table;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits on each character that is not an ASCII letter or digit, and runs of separators give no
// empty words. Bytes above 127 are separators too, so an accented letter in UTF-8 cuts a word in
// two.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (is_word_char(c)) {
            cur += c;
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            // A moved-from string has no promised content, so it is cleared before the next word
            // is collected.
            cur.clear();
        }
    }
    // Text that ends inside a word has no separator after it to push that last word.
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// Stops after limit items without marking the cut, so a caller that shortens a list has to give
// the full count itself.
std::string join(const std::vector<std::string>& items, std::string_view sep, size_t limit = SIZE_MAX) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

void push_finding(RiskReport& report, Level level, std::string code, std::string message, std::string advice) {
    report.findings.push_back(RiskFinding{level, std::move(code), std::move(message), std::move(advice)});
}

// The four-character minimum keeps short words from matching unrelated services. "VLC media
// player" gives "media", since "vlc" has three characters; "7-Zip" gives nothing, and such a
// program is tied to services by path alone.
std::optional<std::string> name_words(std::string_view name) {
    for (std::string& w : words_of(winpath::ascii_lower(name)))
        if (w.size() >= 4) return std::move(w);
    return std::nullopt;
}

// Compares whole words because several makers' names are short or begin other words: "Intel
// Corporation" matches through "intel", while "IntelliJ IDEA" gives "intellij" and "idea" and does
// not. The answer is the lower-cased word, which is also how it appears in the finding's message.
std::optional<std::string> hardware_vendor_in(std::string_view text) {
    static constexpr std::string_view kMakers[] = {"amd",     "msi",      "asus",     "intel",    "razer",
                                                   "nvidia",  "elgato",   "realtek",  "corsair",  "broadcom",
                                                   "qualcomm", "mediatek", "gigabyte", "logitech"};
    for (std::string& w : words_of(winpath::ascii_lower(text)))
        if (std::find(std::begin(kMakers), std::end(kMakers), w) != std::end(kMakers)) return std::move(w);
    return std::nullopt;
}

// A plain substring search, unlike hardware_vendor_in, so a word is also found in the middle of a
// path or file name. An empty list of words matches nothing.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
    const std::string lower = winpath::ascii_lower(text);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool anti_cheat_in(std::string_view text) { return contains_any(text, anti_cheat_table()); }

// Looks at the image path and not at the service's name; the first match is returned whole, to be
// quoted in the finding.
std::optional<std::string> anti_cheat_service_in(const std::vector<ServiceHit>& services) {
    for (const ServiceHit& s : services)
        if (contains_any(s.image_path, anti_cheat_table())) return s.image_path;
    return std::nullopt;
}

RiskFacts risk_facts(const scan::InstalledProgram& program, std::string_view folder, RiskWalk walk) {
    std::vector<std::pair<std::string, std::string>> services;
    // Every service's values in one read.
    const registry::Place services_key = *registry::Place::parse("HKLM", kServicesKey, registry::kView64);
    // When the key cannot be read the list stays empty and the other facts are still gathered. A
    // service without a readable ImagePath is left out.
    if (auto all = registry::read_key(services_key, 1); all.has_value())
        for (const registry::Key* service : registry::subkeys_by_name(*all))
            if (auto image = registry::read_text(*service, "ImagePath"); image.has_value())
                services.emplace_back(service->name(), std::move(*image));
    return gather_risk_facts(program, folder, services, platform::is_admin(), walk);
}

// Takes the service list and the administrator state as arguments, so both can be supplied without
// reading this machine. The folder walk, the state of the matched services and the lock holders
// are still asked of the system.
RiskFacts gather_risk_facts(const scan::InstalledProgram& program, std::string_view folder,
                            const std::vector<std::pair<std::string, std::string>>& services, bool is_admin,
                            RiskWalk walk) {
    RiskFacts facts;
    facts.is_admin = is_admin;
    const std::string lower_folder = winpath::ascii_lower(folder);
    const std::optional<std::string> key = name_words(program.name);
    for (const auto& [name, image] : services) {
        const std::string lname = winpath::ascii_lower(name), limage = winpath::ascii_lower(image);
        // A blank folder is inside every path: it ties no service by path.
        const bool by_path = !is_blank(lower_folder) && limage.find(lower_folder) != std::string::npos;
        // A match on the name is weaker evidence than one on the path, so services whose name
        // starts with "Microsoft" are left out of it: a common word in a program's name could tie
        // them by chance. They still count when their image lies in the folder.
        const bool by_name = key.has_value() &&
                             (lname.find(*key) != std::string::npos || limage.find(*key) != std::string::npos) &&
                             !name.starts_with("Microsoft");
        if (!by_path && !by_name) continue;
        // Asked after the filter, so the system is queried for the matching services and not for
        // the whole list.
        const registry::ServiceFacts sf = registry::service_type_and_state(name);
        facts.services.push_back(ServiceHit{name, image, sf.service_type, sf.running});
    }

    fs::WalkOptions options;
    options.include_root = false;
    // The limit bounds the time spent on big trees. Files below it are in neither the size nor the
    // count, and a driver there is not seen.
    options.max_depth = walk == RiskWalk::Deep ? 4 : 2;
    (void)fs::walk(folder, options, [&](const fs::WalkEntry& e) {
        // Returning true keeps the walk going; directories are passed over here but still
        // descended into.
        if (e.kind != fs::Kind::File) return true;
        if (walk == RiskWalk::Deep) ++facts.files;
        facts.size_bytes += e.size;
        const std::string lname = winpath::ascii_lower(winpath::file_name(e.path));
        // The cap is on the list alone: after ten drivers the walk goes on, because the byte and
        // file totals need the remaining files.
        if (lname.ends_with(".sys") && facts.kernel_drivers.size() < 10) facts.kernel_drivers.push_back(e.path);
        return true;
    });

    if (auto exe = find_main_exe(std::optional<std::string>(std::string(folder)), program.name)) {
        facts.running = platform::lock_holders(*exe);
        // unique drops only neighbouring duplicates, so the names are sorted first; a program with
        // several processes of one name is then listed once.
        std::sort(facts.running.begin(), facts.running.end());
        facts.running.erase(std::unique(facts.running.begin(), facts.running.end()), facts.running.end());
    }
    return facts;
}

// The rules are independent and several can fire for one program, with findings kept in rule
// order. The size comes from the size_bytes argument and not from facts.size_bytes, so the caller
// decides which measurement is reported.
RiskReport check_relocation_risk(const scan::InstalledProgram& program, const std::optional<std::string>& folder,
                                 uint64_t size_bytes, const RiskFacts& facts) {
    RiskReport r;
    r.app = program.name;
    r.root = folder;
    r.size_bytes = size_bytes;
    // The later rules read the folder's text, so without one the report ends here with a single
    // finding and its verdict set by hand.
    if (!folder.has_value()) {
        push_finding(r, Level::blocker, "no-root", "não sei onde este programa está instalado",
                     "use --from <pasta> para dizer onde ele está e eu calculo o resto");
        r.verdict = MoveVerdict::donotmove;
        return r;
    }
    const std::string lower = winpath::ascii_lower(*folder);

    if (lower.find("windowsapps") != std::string::npos)
        push_finding(r, Level::blocker, "store-package",
                     "é um aplicativo da Microsoft Store (a pasta é gerenciada pelo Windows)",
                     "reinstale pela Store no mesmo PC ou no novo; mover quebra a assinatura do pacote");

    // The publisher is asked first, then the folder, then the program's name; the first maker
    // found is the one named, so there is at most one such finding.
    std::optional<std::string> maker = hardware_vendor_in(program.publisher.value_or(""));
    if (!maker.has_value()) maker = hardware_vendor_in(*folder);
    if (!maker.has_value()) maker = hardware_vendor_in(program.name);
    if (maker.has_value())
        push_finding(r, Level::attention, "hardware-vendor",
                     fmt::format("é da {} (fabricante de hardware) e esse tipo de programa instala driver", *maker),
                     "confira antes: driver não sobrevive à troca de pasta; se ele instala driver, reinstale no PC novo");

    if (!facts.kernel_drivers.empty())
        push_finding(r, Level::blocker, "kernel-driver",
                     fmt::format("traz driver de kernel ({} arquivo(s), ex.: {})", facts.kernel_drivers.size(),
                                 facts.kernel_drivers.front()),
                     "driver registra caminho na inicialização: reinstale o programa no PC novo");

    // Looks for one piece of evidence to quote, in the order folder, driver files, service images,
    // and stops at the first. A program with several signs still gets one finding.
    std::optional<std::string> cheat;
    if (anti_cheat_in(*folder)) cheat = *folder;
    if (!cheat.has_value())
        for (const std::string& d : facts.kernel_drivers)
            if (anti_cheat_in(d)) {
                cheat = d;
                break;
            }
    if (!cheat.has_value()) cheat = anti_cheat_service_in(facts.services);
    if (cheat.has_value())
        push_finding(r, Level::blocker, "anti-cheat", fmt::format("tem anti-cheat instalado ({})", *cheat),
                     "jogos com anti-cheat precisam ser instalados de novo; mover faz eles pararem de abrir");

    if (lower.find("steamapps") != std::string::npos || lower.find("\\steam\\") != std::string::npos)
        push_finding(r, Level::attention, "steam-library", "está dentro de uma biblioteca do Steam",
                     "use o próprio Steam (Configurações > Armazenamento > Mover) para o Steam continuar sabendo onde "
                     "está");

    if (!facts.services.empty()) {
        std::vector<std::string> names;
        for (const ServiceHit& s : facts.services) names.push_back(s.name);
        // At most three names are quoted, to keep the message short.
        const std::string quoted = join(names, ", ", 3);
        // One kernel or file-system driver among the services is enough to turn the whole group
        // into a blocker; the milder "service" finding is then not added as well.
        const auto kernel = std::count_if(facts.services.begin(), facts.services.end(),
                                          [](const ServiceHit& s) { return s.service_type == 1 || s.service_type == 2; });
        if (kernel > 0) {
            push_finding(r, Level::blocker, "kernel-service",
                         fmt::format("registra {} serviço(s) de kernel ({})", kernel, quoted),
                         "serviço de kernel amarrado ao caminho: reinstale o programa");
        } else {
            const auto running = std::count_if(facts.services.begin(), facts.services.end(),
                                               [](const ServiceHit& s) { return s.running; });
            const std::string running_text = running > 0 ? fmt::format(", {} rodando agora", running) : "";
            push_finding(r, Level::attention, "service",
                         fmt::format("instala {} serviço(s) do Windows ({}){}", facts.services.size(), quoted,
                                     running_text),
                         "pare o serviço e rode o Kibrax como administrador para o caminho do serviço ser reescrito");
        }
    }

    if (!facts.running.empty())
        push_finding(r, Level::attention, "running", fmt::format("está rodando agora ({})", join(facts.running, ", ")),
                     "feche o programa antes de mover; arquivo em uso não é copiado");

    // An elevated process skips this rule. Otherwise either sign is enough: an uninstall entry in
    // HKLM, or a folder in a system area. "\program files" has no closing backslash, so it also
    // covers "Program Files (x86)".
    if (!facts.is_admin && (winpath::iequals_ascii(program.hive, "HKLM") ||
                            lower.find("\\program files") != std::string::npos ||
                            lower.find("\\windows\\") != std::string::npos))
        push_finding(r, Level::attention, "needs-elevation",
                     "as referências dele ficam em áreas que precisam de administrador",
                     "abra o Kibrax como administrador, senão o registro continua apontando para o lugar antigo");

    // A size of zero is taken as not measured and gives no finding. The finding is informational
    // and leaves the verdict alone.
    if (size_bytes > 0)
        push_finding(r, Level::info, "size", fmt::format("{} em {} arquivo(s)", format_bytes(size_bytes), facts.files),
                     "o tempo de cópia é proporcional ao tamanho; a verificação por hash soma mais um pouco. A "
                     "contagem vem de uma varredura de até 4 níveis de pasta, então pasta mais profunda pode não "
                     "entrar");

    const auto has = [&](Level l) {
        return std::any_of(r.findings.begin(), r.findings.end(), [&](const RiskFinding& f) { return f.level == l; });
    };
    // Has to come after the last rule. One blocker outweighs any number of attentions: two
    // attentions give withcare, and adding a blocker makes it donotmove.
    r.verdict = has(Level::blocker) ? MoveVerdict::donotmove
                : has(Level::attention) ? MoveVerdict::withcare
                                        : MoveVerdict::ready;
    return r;
}

// Counts only the findings of the level that decided the verdict, so a report with one blocker and
// three attentions speaks of one impediment.
std::string risk_verdict_text(const RiskReport& report) {
    const auto count = [&](Level l) {
        return std::count_if(report.findings.begin(), report.findings.end(),
                             [&](const RiskFinding& f) { return f.level == l; });
    };
    switch (report.verdict) {
        case MoveVerdict::ready:
            return "pode mover";
        case MoveVerdict::withcare:
            return fmt::format("pode mover, com {} cuidado(s)", count(Level::attention));
        case MoveVerdict::donotmove:
            break;
    }
    return fmt::format("não mova: {} impedimento(s)", count(Level::blocker));
}

}  // namespace kibrax::relocate
