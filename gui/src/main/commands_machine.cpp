// Machine, drive list, program list and path suggestion commands.
#include "main/commands.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "main/machine_info.h"
#include "main/program_list.h"
#include "platform/machine_queries.h"

namespace kibrax::gui {

Answer cmd_list_drives(CommandContext&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const platform::DriveInfo& d : platform::list_drives()) {
        nlohmann::ordered_json drive;
        drive["root"] = d.root;
        drive["label"] = d.label;
        // A drive whose file system is not known is still listed, with null in this field.
        drive["filesystem"] = d.filesystem ? nlohmann::ordered_json(*d.filesystem) : nlohmann::ordered_json(nullptr);
        drive["kind"] = d.kind;
        drive["total_bytes"] = d.total_bytes;
        drive["free_bytes"] = d.free_bytes;
        out.push_back(std::move(drive));
    }
    // The ordered JSON type keeps the keys in the order they were set above; the plain one would
    // sort them by name.
    return answer_json(out);
}

Answer cmd_machine_info(CommandContext&) { return answer_json(to_json(gather_machine_info())); }

Answer cmd_scan_programs(CommandContext& c) {
    const bool movable_only = KX_TRY(c.args.boolean("movableOnly"));
    return answer_json(program_entries_json(movable_only));
}

Answer cmd_suggest_paths(CommandContext& c) {
    const std::string folder = KX_TRY(c.args.text("folder"));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which becomes 0 so that no minus sign enters
    // the names. The three names share this one reading: for 1700000000 the bundle is
    // kibrax-1700000000.kbx and the journal is kibrax-journal-1700000000.json.
    const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    // Used exactly as received: one backslash is always added.
    nlohmann::json out = {
        {"plan", fmt::format("{}\\kibrax-plano-{}.json", folder, secs)},
        {"bundle", fmt::format("{}\\kibrax-{}.kbx", folder, secs)},
        {"journal", fmt::format("{}\\kibrax-journal-{}.json", folder, secs)},
    };
    // These are only suggestions: nothing here looks at whether the folder or the files exist, or
    // creates them.
    return answer_json(out);
}

}  // namespace kibrax::gui
