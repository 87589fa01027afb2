// Emptying chosen junk places: the files and links inside them go, then the
// folders that became empty; the places themselves always stay and nothing
// outside them is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/junk.h"

namespace kibrax::cleanup {

struct CleanOutcome {
    std::vector<std::string> locked;   // entries inside the places that could not be deleted
    std::vector<std::string> refused;  // entries met that lie strictly below no chosen place
    uint64_t files = 0;                // files and links deleted (a dry run: that would be)
    uint64_t bytes = 0;                // their sizes as the entries report them
    bool dry_run = true;
};

// True when path lies strictly below the path of one of the entries,
// component by component: drive letters without case, every other component
// byte for byte, doubled and trailing separators not counting. A path with a
// ".." step is below nothing.
bool is_inside_junk_roots(std::string_view path, const std::vector<JunkEntry>& chosen);

// Walks each chosen place that is an existing folder, contents first, links
// never followed, and deletes (or, in a dry run, counts) every file and link
// strictly below a chosen place, then removes the plain folders that became
// empty. A place that is itself a link or junction is not cleaned through it:
// its path is refused, and so is a place that is or holds a profile or user
// folder at this moment. Never fails: every problem is skipped or listed.
CleanOutcome clean_junk_paths(const std::vector<JunkEntry>& chosen, bool dry_run);

}  // namespace kibrax::cleanup
