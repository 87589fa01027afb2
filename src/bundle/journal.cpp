// Reading and writing apply journals through the typed-record layer.
#include "bundle/journal.h"

namespace kibrax::bundle {

Result<Journal> deserialize_journal(std::string_view text) { return json::read<Journal>(text); }
std::string serialize_journal(const Journal& journal) { return json::write_pretty(journal); }

}  // namespace kibrax::bundle
