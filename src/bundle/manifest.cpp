// Manifest names and JSON forms.
#include "bundle/manifest.h"

#include <algorithm>

#include <fmt/format.h>

namespace kibrax::bundle {

std::string payload_entry_name(const BundleFile& file) {
    std::string rel = file.rel;
    // Only the copy is changed, so file.rel keeps its backslashes: item "x1" with rel
    // "Profiles\a.ini" gives "payload/x1/Profiles/a.ini", while the manifest still records
    // "Profiles\a.ini".
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return fmt::format("payload/{}/{}", file.item_id, rel);
}

std::string registry_entry_name(std::string_view item_id) { return fmt::format("registry/{}.json", item_id); }

std::string serialize_bundle(const Bundle& bundle) { return json::write_pretty(bundle); }
Result<Bundle> deserialize_bundle(std::string_view text) { return json::read<Bundle>(text); }

}  // namespace kibrax::bundle
