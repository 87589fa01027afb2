// The plan builder: selected programs, their folders, services, vendor keys
// and definition-file targets, plus extra folders and registry subtrees, as
// one migration plan. It only reads, and never fails: every problem becomes
// a warning, a note or a silent skip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bundle/plan.h"
#include "scan/installed_program.h"

namespace kibrax::bundle {

struct PlanExtras {
    std::vector<std::string> extra_dirs;   // folders, as typed
    std::vector<std::string> extra_regs;   // "HIVE\PATH", as typed
    std::vector<std::string> definitions;  // definition files, or folders of them
};

Plan plan_build(const std::vector<scan::InstalledProgram>& programs, const PlanExtras& extras);

// The text without its leading and trailing characters that are neither
// letters nor digits.
std::string trim_non_alphanumeric(std::string_view text);

}  // namespace kibrax::bundle
