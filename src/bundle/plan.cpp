// Reading and writing plans through the typed-record layer.
#include "bundle/plan.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace kibrax::bundle {

const std::string& item_id(const Item& item) {
    // The explicit return type keeps the id a reference into item instead of a copy, so the result
    // is valid only while item lives and holds the same alternative.
    return std::visit([](const auto& i) -> const std::string& { return i.id; },
                      static_cast<const Item::variant&>(item));
}

Result<Plan> deserialize_plan(std::string_view text) {
    // A text of exactly the limit still passes; deserialize_plan_value has no size check of its
    // own.
    if (text.size() > fs::kBundleDocumentLimit) return fail("plan text is larger than {} bytes", fs::kBundleDocumentLimit);
    return json::read<Plan>(text);
}
Result<Plan> deserialize_plan_value(const nlohmann::json& value) { return json::read_value<Plan>(value); }
std::string serialize_plan(const Plan& plan) { return json::write_pretty(plan); }
nlohmann::json plan_to_value(const Plan& plan) { return json::to_value(plan); }

}  // namespace kibrax::bundle
