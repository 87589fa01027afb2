// The programs the page ticked, found again by their selection keys (name,
// arch and key path joined by "||", as the page builds them) in a fresh scan
// of the uninstall keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/installed_program.h"

namespace kibrax::gui {

// Scans the movable programs now (nothing is cached) and, key by key in the
// order given, takes the first program whose name equals the key's first
// piece and, when they are not empty, whose arch and key path equal the
// second and third pieces (exact bytes; pieces after the third are ignored).
// Keys that match nothing are dropped; a key given twice gives its program
// twice. Never fails: an empty result means nothing matched.
std::vector<scan::InstalledProgram> resolve_selection(const std::vector<std::string>& keys);
// The same over a given scan, in its order (tests, and callers that scanned).
std::vector<scan::InstalledProgram> resolve_selection_in(const std::vector<scan::InstalledProgram>& movable,
                                                         const std::vector<std::string>& keys);

// An independent copy of the record.
scan::InstalledProgram clone_program(const scan::InstalledProgram& program);

// The programs with repeats left out (same hive, registry view and key
// path), first occurrence kept: a program ticked under two keys is still
// one program to plan or move.
std::vector<scan::InstalledProgram> distinct_programs(std::vector<scan::InstalledProgram> programs);

}  // namespace kibrax::gui
