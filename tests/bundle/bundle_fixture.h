// Plans and bundle files for the bundle tests.
#pragma once

#include <string>
#include <vector>

#include "bundle/plan.h"

namespace kibrax::bundle::testing {

inline Plan plan_of(std::vector<PlannedApp> apps, std::vector<std::string> warnings = {}) {
    return Plan{std::string(kPlanSchema), SourceInfo{"PC-ANA", "ana", "Windows 11 Pro", "0.6.1", 1700000000},
                std::move(apps), std::move(warnings)};
}

inline PlannedApp app_of(std::string name, std::vector<Item> items) {
    return PlannedApp{std::move(name), "1.0", "Vendor", "x64", "HKLM\\SOFTWARE\\Uninstall\\X", std::move(items), {}, {}};
}

}  // namespace kibrax::bundle::testing
