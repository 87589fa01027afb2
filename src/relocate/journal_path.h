// Where a program move keeps its journal: "move-{slug}-{seconds}.json" in the
// journal folder, never a name another move already holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kibrax::relocate {

// Every character that is not alphabetic or numeric by its Unicode
// properties becomes one "-" (accented and non-Latin letters stay).
std::string slug_name(std::string_view text);
// slug_name with the outer "-" trimmed and the rest lower-cased (full Unicode).
std::string journal_slug(std::string_view name);

// folder\{prefix}{slug}-{seconds}.json, where prefix is "move-" (or
// "kibrax-move-" in a fallback folder). When that journal or its ".files"
// folder already exists (another program with the same slug moved in the
// same second), "-2", "-3", ... is added before ".json" until the name is free.
std::string unique_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                uint64_t seconds);

}  // namespace kibrax::relocate
