// The one test of a member name before it reaches a path.
#include "archive/member_name.h"

namespace kibrax::archive {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool climbs(std::string_view name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Status check_member_name(std::string_view name) {
    const bool rooted = !name.empty() && (name[0] == '/' || name[0] == '\\');
    const bool drive = name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
    if (name.empty() || rooted || drive || climbs(name)) return fail("unsafe member name: {}", name);
    return {};
}

}  // namespace kibrax::archive
