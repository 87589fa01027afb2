#include "net/paths.h"

#include "platform/winpath.h"

namespace kibrax::net {

std::string join_path(const std::string& base, const std::string& rel_backslash) {
    if (base.empty() || base.front() != '/') return winpath::join(base, rel_backslash);
    std::string rel = rel_backslash;
    for (char& c : rel)
        if (c == '\\') c = '/';
    return base.back() == '/' ? base + rel : base + "/" + rel;
}

}  // namespace kibrax::net
