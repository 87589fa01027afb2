// The bundle manifest "manifest.json" ("kibrax/bundle/1"): the plan that was
// packed and every member with its SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/plan.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::bundle {

inline constexpr std::string_view kBundleSchema = "kibrax/bundle/1";
inline constexpr std::string_view kManifestName = "manifest.json";
// The largest registry snapshot member a bundle may hold.
inline constexpr uint64_t kSnapshotLimit = uint64_t(256) << 20;

struct BundleFile {
    std::string item_id;
    std::string rel;      // Tree: path below the folder, "\"-separated; File: its name; registry: "HIVE\path"
    uint64_t size = 0;
    std::string sha256;   // 64 lowercase hexadecimal digits
    bool operator==(const BundleFile&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("BundleFile", field("item_id", &BundleFile::item_id), field("rel", &BundleFile::rel),
                      field("size", &BundleFile::size), field("sha256", &BundleFile::sha256));
    }
};

// A file of a Tree item that could not be read while packing.
struct LockedEntry {
    std::string item_id;
    std::string rel;
    std::vector<std::string> locked_by;
    bool operator==(const LockedEntry&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("LockedEntry", field("item_id", &LockedEntry::item_id), field("rel", &LockedEntry::rel),
                      field("locked_by", &LockedEntry::locked_by));
    }
};

struct Bundle {
    std::string schema;
    std::string engine;
    uint64_t created_unix = 0;
    Plan plan;
    std::vector<BundleFile> files;
    std::vector<BundleFile> registry;
    std::vector<LockedEntry> locked;
    bool operator==(const Bundle&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Bundle", field("schema", &Bundle::schema), field("engine", &Bundle::engine),
                      field("created_unix", &Bundle::created_unix), field("plan", &Bundle::plan),
                      field("files", &Bundle::files), field("registry", &Bundle::registry),
                      defaulted("locked", &Bundle::locked));
    }
};

// "payload/{item_id}/{rel with every backslash turned into /}".
std::string payload_entry_name(const BundleFile& file);
// "registry/{item_id}.json".
std::string registry_entry_name(std::string_view item_id);

// The pretty text of manifest.json.
std::string serialize_bundle(const Bundle& bundle);
// manifest.json's bytes by the strict record rules.
Result<Bundle> deserialize_bundle(std::string_view text);

}  // namespace kibrax::bundle
