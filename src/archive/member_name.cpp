// The one test of a member name before it reaches a path.
#include "archive/member_name.h"

#include "platform/winpath.h"

namespace kibrax::archive {

Status check_member_name(std::string_view name) {
    if (!winpath::safe_relative_path(name, winpath::EmptySteps::PassOver).has_value())
        return fail("unsafe member name: {}", name);
    return {};
}

}  // namespace kibrax::archive
