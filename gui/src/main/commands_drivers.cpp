// Driver package commands: list, export and install through pnputil.
#include "main/commands.h"

#include <nlohmann/json.hpp>

#include "drivers/drivers.h"
#include "main/outputs.h"
#include "util/text.h"
#include "util/json.h"

namespace kibrax::gui {

Answer cmd_drivers_list(CommandContext&) {
    const auto entries = KX_TRY(drivers::list_drivers());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(json::to_ordered_value(e));
    return answer_json(out);
}

Answer cmd_drivers_export(CommandContext& c) {
    const std::string to = KX_TRY(c.args.text("to"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The export takes the folder trimmed, and names a blank one itself.
    if (const std::string_view folder = trim_unicode(to); !folder.empty()) KX_TRY(require_full_output(folder));
    return answer_json(json::to_ordered_value(KX_TRY(drivers::export_drivers(to, !for_real))));
}

Answer cmd_drivers_restore(CommandContext& c) {
    const std::string from = KX_TRY(c.args.text("from"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    return answer_json(json::to_ordered_value(KX_TRY(drivers::restore_drivers(from, !for_real))));
}

}  // namespace kibrax::gui
