// Passport commands: this PC's passport previewed or saved, an old PC's
// passport opened, its winget plan and the winget installs.
#include "main/commands.h"

#include <set>

#include <nlohmann/json.hpp>

#include "main/outputs.h"
#include "passport/builder.h"
#include "passport/passport.h"
#include "passport/summary.h"
#include "passport/winget_plan.h"
#include "scan/installed_program.h"
#include "util/format.h"
#include "util/json.h"
#include "util/text.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

// The page's view of a passport; its keys leave sorted.
json passport_summary_json(const passport::Passport& p) {
    json disks = json::array();
    for (const auto& d : p.disks)
        disks.push_back({{"free_bytes", d.free_bytes}, {"kind", d.kind}, {"label", d.label}, {"root", d.root},
                         {"total_bytes", d.total_bytes}});
    json keys = json::array();
    // A key without a masked text is sent with null, so every row has the same three fields and
    // the page need not test for a missing one.
    for (const auto& k : p.keys)
        keys.push_back({{"masked", k.masked.has_value() ? json(*k.masked) : json(nullptr)}, {"note", k.note},
                        {"source", k.source}});
    // created goes out twice, raw under created and as readable text under when. The callers add
    // their own keys to this object afterwards, so a new key here must not clash with path,
    // suggested_path, ja_existem_aqui or de_outro_pc.
    return {{"arch", p.arch},
            {"counts", kibrax::json::to_value(p.counts)},
            {"created", p.created},
            {"disks", std::move(disks)},
            {"host", p.host},
            {"keys", std::move(keys)},
            {"machine_id", p.machine_id},
            {"notes", p.notes},
            {"os", p.os},
            {"summary", passport::passport_summary(p)},
            {"text", passport::passport_report(p)},
            {"user", p.user},
            {"when", format_utc_minutes(p.created)}};
}

// No rows give an empty array, not null.
template <class Record>
Answer answer_records(const std::vector<Record>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rows) out.push_back(kibrax::json::to_ordered_value(r));
    return answer_json(out);
}

}  // namespace

Answer cmd_passport_preview(CommandContext&) {
    json view = passport_summary_json(passport::passport_build());
    view["suggested_path"] = passport::default_passport_path();
    return answer_json(view);
}

// The path is refused before the passport is built. One passport is both written and shown, so the
// page sees what went into the file; a second build could differ. A failed write returns its error
// and no view.
Answer cmd_passport_save(CommandContext& c) {
    const std::string out = KX_TRY(c.args.text("out"));
    KX_TRY(require_full_output(out));
    const passport::Passport p = passport::passport_build();
    KX_TRY(passport::passport_write(p, out));
    json view = passport_summary_json(p);
    view["path"] = out;
    return answer_json(view);
}

Answer cmd_passport_open(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const passport::Passport p = KX_TRY(passport::passport_load(path));
    // Names are compared in lower case on both sides, so a difference in case alone does not hide
    // a match.
    std::set<std::string> here;
    for (const auto& prog : scan::list_installed_programs()) here.insert(unicode_lower(prog.name));
    uint64_t already = 0;
    // Counts passport rows, not distinct names: with git installed here, a passport listing Git,
    // GIT and Vim gives 2.
    for (const auto& prog : p.programs) already += here.contains(unicode_lower(prog.name)) ? 1 : 0;
    json view = passport_summary_json(p);
    view["ja_existem_aqui"] = already;
    // True when the passport's machine id differs from this PC's; the host name plays no part.
    view["de_outro_pc"] = p.machine_id != passport::machine_identity();
    return answer_json(view);
}

Answer cmd_passport_winget_plan(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const passport::Passport p = KX_TRY(passport::passport_load(path));
    return answer_records(passport::winget_plan_here(p));
}

Answer cmd_passport_winget_reinstall(CommandContext& c) {
    const auto ids = KX_TRY(c.args.pairs("ids"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The sense flips here: forReal true becomes DryRun::No. A missing forReal was already
    // rejected above, so it can never pass for either choice.
    return answer_records(passport::winget_reinstall(ids, for_real ? passport::DryRun::No : passport::DryRun::Yes));
}

}  // namespace kibrax::gui
