// Junk cleanup and big-file commands.
#include "main/commands.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "cleanup/big_files.h"
#include "cleanup/clean.h"
#include "cleanup/junk.h"
#include "platform/winpath.h"
#include "transfer/folder_claims.h"
#include "util/json.h"

namespace kibrax::gui {

namespace {

// The catalogue entries that one of the requested paths names exactly, up
// to ASCII letter case, in catalogue order.
std::vector<cleanup::JunkEntry> select_junk_entries(const std::vector<cleanup::JunkEntry>& entries,
                                                    const std::vector<std::string>& paths) {
    // The result holds the catalogue's own entries, never the texts received, so a path that is
    // not in the catalogue is dropped without an error and cannot reach the cleaning.
    std::vector<cleanup::JunkEntry> out;
    for (const auto& e : entries) {
        for (const auto& p : paths) {
            if (winpath::iequals_ascii(p, e.path)) {
                out.push_back(e);
                // One match is enough: without the break, an entry named twice in the request
                // would be selected twice.
                break;
            }
        }
    }
    return out;
}

}  // namespace

Answer cmd_list_junk(CommandContext&) {
    const cleanup::JunkCatalogue catalogue = cleanup::junk_catalogue();
    const auto groups = cleanup::junk_sizes(catalogue.entries);
    // The second sum includes the first. With an enabled group of 300 bytes and a disabled one of
    // 200, "safe_bytes" is 300 and "all_bytes" is 500.
    uint64_t safe = 0;
    uint64_t all = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& g : groups) {
        all += g.bytes;
        if (g.enabled_by_default) safe += g.bytes;
        list.push_back(json::to_value(g));
    }
    // Entries left out of the catalogue are listed with their reason but add nothing to either
    // sum.
    nlohmann::json left_out = nlohmann::json::array();
    for (const auto& l : catalogue.left_out)
        left_out.push_back({{"category", l.category}, {"name", l.name}, {"path", l.path}, {"reason", l.reason}});
    return answer_json(nlohmann::json{
        {"all_bytes", all}, {"groups", std::move(list)}, {"left_out", std::move(left_out)}, {"safe_bytes", safe}});
}

Answer cmd_clean_junk(CommandContext& c) {
    const auto paths = KX_TRY(c.args.text_list("paths"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The catalogue is built anew for each request, so the selection is checked against the
    // present one and not against the list the page was shown.
    const auto selected = select_junk_entries(cleanup::junk_catalogue().entries, paths);
    if (selected.empty()) return fail("nada escolhido");
    // Two cleanings, or a cleaning and a copy or move, never change
    // overlapping folders at once.
    std::vector<std::string> folders;
    if (for_real)
        for (const auto& e : selected) folders.push_back(e.path);
    // A dry run claims an empty list of folders. The claim stays in a named variable so that it
    // lives past the cleaning below.
    auto claim = KX_TRY(transfer::FolderClaim::take(folders));
    const auto outcome = cleanup::clean_junk_paths(selected, !for_real);
    return answer_json(nlohmann::json{{"bytes", outcome.bytes},
                                      {"dry_run", outcome.dry_run},
                                      {"files", outcome.files},
                                      {"locked", outcome.locked.size()},
                                      {"refused", outcome.refused.size()}});
}

Answer cmd_find_big(CommandContext& c) {
    const std::string drive = KX_TRY(c.args.text("drive"));
    const uint64_t min_mb = KX_TRY(c.args.unsigned64("minMb"));
    const uint64_t seconds = KX_TRY(c.args.unsigned64("seconds"));
    const uint64_t limit = KX_TRY(c.args.unsigned64("limit"));
    // A relative text would walk whatever folder the program runs in.
    if (!winpath::is_absolute(drive)) return fail("a pasta precisa ser um caminho completo: {}", drive);
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // Sizes too large for 64 bits stop at the maximum instead of wrapping round to a small
    // threshold. 100 gives 104857600 bytes; 17592186044415 is the largest value still multiplied,
    // and one more gives UINT64_MAX.
    const uint64_t min_bytes = min_mb > UINT64_MAX / kMiB ? UINT64_MAX : min_mb * kMiB;
    using seconds_t = std::chrono::seconds;
    // The comparison is made in unsigned form before the cast, as a value beyond the signed range
    // would otherwise turn into a negative time budget.
    const seconds_t budget = seconds > uint64_t(seconds_t::max().count()) ? seconds_t::max() : seconds_t(int64_t(seconds));
    const auto found = cleanup::find_big_files(drive, min_bytes, budget, size_t(limit));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : found) out.push_back(json::to_ordered_value(f));
    return answer_json(out);
}

}  // namespace kibrax::gui
