/*
 * Turns a loaded passport into plain text for people, without changing it or reading anything
 * else. passport_summary gives one line; passport_report uses it as its first line, then adds
 * identity, disks, keys, programs and notes, collected as separate lines and joined at the end.
 */
#include "passport/summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/format.h"

namespace kibrax::passport {

std::string passport_summary(const Passport& p) {
    std::string out = fmt::format("{} · {} · {} · {} programa(s), {} migrável(is)", p.host, p.user, p.os,
                                  p.counts.installed, p.counts.movable);
    // Left out when the count is 0, so the summary mentions administrator rights only where they
    // matter.
    if (p.counts.needs_admin != 0) out += fmt::format(" · {} dos migráveis precisam de administrador", p.counts.needs_admin);
    return out;
}

std::string passport_report(const Passport& p) {
    std::vector<std::string> lines;
    lines.push_back("passaporte : " + passport_summary(p));
    lines.push_back(fmt::format("de         : {} ({}) · {} · {}", p.host, p.user, p.os, format_utc_minutes(p.created)));
    lines.push_back("máquina    : " + p.machine_id);
    for (const auto& d : p.disks)
        lines.push_back(fmt::format("disco      : {} {} — {} livres de {} ({})", d.root, d.label,
                                    format_bytes(d.free_bytes), format_bytes(d.total_bytes), d.kind));
    for (const auto& k : p.keys)
        lines.push_back(fmt::format("chave      : {} = {}", k.source, k.masked.value_or("não encontrada")));
    const auto fixed = static_cast<size_t>(
        std::count_if(p.programs.begin(), p.programs.end(), [](const Program& x) { return !x.movable; }));
    const auto with_winget = static_cast<size_t>(std::count_if(
        p.programs.begin(), p.programs.end(), [](const Program& x) { return x.winget_id.has_value(); }));
    lines.push_back(fmt::format("programas  : {} listados, {} migráveis, {} não migráveis ({} com reinstalação via winget)",
                                p.programs.size(), p.counts.movable, fixed, with_winget));
    // At most ten programs that cannot be moved are named, in list order, and the line after the
    // loop counts the rest: with 13 of them, ten are named and 3 are left to "e mais". The limit
    // of 10 appears in three places that must change together.
    size_t shown = 0;
    for (const auto& x : p.programs) {
        if (x.movable || shown == 10) continue;
        lines.push_back(fmt::format("  não leva : {} ({})", x.name, x.note.value_or("sem motivo declarado")));
        ++shown;
    }
    if (fixed > 10) lines.push_back(fmt::format("  ... e mais {} assim", fixed - 10));
    for (const auto& n : p.notes) lines.push_back("nota       : " + n);

    std::string out;
    // The break goes before every line but the first, so the text ends without one.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace kibrax::passport
