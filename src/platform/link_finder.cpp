#include "platform/link_finder.h"

#include <vector>

#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::fs {

std::optional<std::string> LinkFinder::first_link(std::string_view target) {
    std::vector<std::string> walked;
    for (std::string at(target); !at.empty(); at = winpath::parent(at)) {
        std::string key = winpath::ascii_lower(at);
        if (clear_.contains(key)) break;
        if (is_reparse_point(at)) return at;
        walked.push_back(std::move(key));
    }
    // The target itself is not remembered: it is what the run writes.
    for (size_t i = 1; i < walked.size(); ++i) clear_.insert(std::move(walked[i]));
    return std::nullopt;
}

}  // namespace kibrax::fs
