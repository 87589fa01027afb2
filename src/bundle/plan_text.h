// The plan as the page shows it: a summary line, a full report, one line per
// item and the files and bytes an item stands for. None of them fails.
#pragma once

#include <cstdint>
#include <string>

#include "bundle/plan.h"

namespace kibrax::bundle {

// "{} app(s), {} item(s), {} warning(s)".
std::string plan_summary(const Plan& plan);
// "dir  SRC  ->  DEST", "file SRC  ->  DEST", "reg  HIVE\PATH", "svc  NAME".
std::string plan_item_line(const Item& item);
// The multi-line listing, every line ending in a line feed; with_sizes adds
// each app's file count and bytes from tree_size.
std::string plan_report(const Plan& plan, bool with_sizes);

struct TreeSize {
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool operator==(const TreeSize&) const = default;
};
// Tree: the files below src (the start followed when it is a link, links
// below it neither followed nor counted; src itself when it is a file).
// File: (1, size) for a regular file, else (0, 0). RegTree, Service: (0, 0).
TreeSize tree_size(const Item& item);

}  // namespace kibrax::bundle
