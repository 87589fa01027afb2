// The migration plan "kibrax/plan/1": what goes from the old PC to the new
// one, program by program. One declaration per record gives the strict
// reader and the writers (pretty text in declared order for the bundle
// manifest, a key-sorted value for the build_plan answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::bundle {

inline constexpr std::string_view kPlanSchema = "kibrax/plan/1";
// The view a RegTree item (or a registry step) without one reads as.
inline constexpr std::string_view kDefaultView = "native";

struct SourceInfo {
    std::string host;
    std::string user;
    std::optional<std::string> os;
    std::string engine;
    uint64_t created_unix = 0;
    bool operator==(const SourceInfo&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("SourceInfo", field("host", &SourceInfo::host), field("user", &SourceInfo::user),
                      field("os", &SourceInfo::os), field("engine", &SourceInfo::engine),
                      field("created_unix", &SourceInfo::created_unix));
    }
};

// A folder tree: src on the old PC, dest (a folder-token path or an absolute
// one) on the new PC.
struct TreeItem {
    std::string id;
    std::string src;
    std::string dest;
    std::optional<std::string> note;
    bool operator==(const TreeItem&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Tree", field("id", &TreeItem::id), field("src", &TreeItem::src),
                      field("dest", &TreeItem::dest), field("note", &TreeItem::note));
    }
};

struct FileItem {
    std::string id;
    std::string src;
    std::string dest;
    std::optional<std::string> note;
    bool operator==(const FileItem&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("File", field("id", &FileItem::id), field("src", &FileItem::src),
                      field("dest", &FileItem::dest), field("note", &FileItem::note));
    }
};

struct RegTreeItem {
    std::string id;
    std::string hive;
    std::string path;
    std::string view = std::string(kDefaultView);
    std::optional<std::string> note;
    bool operator==(const RegTreeItem&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("RegTree", field("id", &RegTreeItem::id), field("hive", &RegTreeItem::hive),
                      field("path", &RegTreeItem::path), defaulted("view", &RegTreeItem::view, kDefaultView),
                      field("note", &RegTreeItem::note));
    }
};

// A Windows service by name: reported, never carried.
struct ServiceItem {
    std::string id;
    std::string name;
    std::optional<std::string> note;
    bool operator==(const ServiceItem&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Service", field("id", &ServiceItem::id), field("name", &ServiceItem::name),
                      field("note", &ServiceItem::note));
    }
};

// One target of a planned program, tagged by "kind" (written first).
struct Item : std::variant<TreeItem, FileItem, RegTreeItem, ServiceItem> {
    using variant::variant;
    static constexpr auto json_tagged() { return kibrax::json::tagged("Item", "kind"); }
};

const std::string& item_id(const Item& item);

struct PlannedApp {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::string arch;
    std::string uninstall_key;
    std::vector<Item> items;
    std::vector<std::string> evidence;
    std::vector<std::string> notes;
    bool operator==(const PlannedApp&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("PlannedApp", field("name", &PlannedApp::name), field("version", &PlannedApp::version),
                      field("publisher", &PlannedApp::publisher), field("arch", &PlannedApp::arch),
                      field("uninstall_key", &PlannedApp::uninstall_key), field("items", &PlannedApp::items),
                      field("evidence", &PlannedApp::evidence), field("notes", &PlannedApp::notes));
    }
};

struct Plan {
    std::string schema;
    SourceInfo source;
    std::vector<PlannedApp> apps;
    std::vector<std::string> warnings;
    bool operator==(const Plan&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Plan", field("schema", &Plan::schema), field("source", &Plan::source),
                      field("apps", &Plan::apps), field("warnings", &Plan::warnings));
    }
};

// A whole plan text (pack_plan's planJson) by the strict rules: the complete
// plan or the first fault, "{message} at line {} column {}"; only white
// space may follow it. A text over fs::kBundleDocumentLimit is refused unread.
Result<Plan> deserialize_plan(std::string_view text);
// A plan value already parsed (a command argument); messages carry no position.
Result<Plan> deserialize_plan_value(const nlohmann::json& value);
// Pretty text, two-space indent, keys in declared order, absent values null.
std::string serialize_plan(const Plan& plan);
// The key-sorted value of the build_plan answer.
nlohmann::json plan_to_value(const Plan& plan);

}  // namespace kibrax::bundle
