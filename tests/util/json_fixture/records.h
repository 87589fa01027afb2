// Records shaped like the system's migration plan, apply journal and settings
// profile, declared the way their owners declare them: the reader and writer
// tests run on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.h"

namespace kibrax::json_fixture {

using kibrax::json::defaulted;
using kibrax::json::field;
using kibrax::json::record;

// The order inside json_record is part of the format: the array form takes its elements in that
// order, and a missing-field message names the first absent member in it. Braced initialisers in
// the tests follow the order of the data members instead, so keep the two alike.
struct SourceInfo {
    std::string host;
    std::string user;
    // An absent key and a null both read as nullopt. In the array form null has to hold the place:
    // ["h","u",null,"e"] is refused with length 4, as created_unix is still missing.
    std::optional<std::string> os;
    std::string engine;
    std::uint64_t created_unix = 0;
    bool operator==(const SourceInfo&) const = default;
    static constexpr auto json_record() {
        return record("SourceInfo", field("host", &SourceInfo::host), field("user", &SourceInfo::user),
                      field("os", &SourceInfo::os), field("engine", &SourceInfo::engine),
                      field("created_unix", &SourceInfo::created_unix));
    }
};

struct TreeItem {
    std::string id, src, dest;
    std::optional<std::string> note;
    bool operator==(const TreeItem&) const = default;
    static constexpr auto json_record() {
        // "Tree" is the text that stands under the "kind" key of an Item, so changing it changes
        // which documents are accepted.
        return record("Tree", field("id", &TreeItem::id), field("src", &TreeItem::src), field("dest", &TreeItem::dest),
                      field("note", &TreeItem::note));
    }
};

struct FileItem {
    std::string id, src, dest;
    std::optional<std::string> note;
    bool operator==(const FileItem&) const = default;
    static constexpr auto json_record() {
        return record("File", field("id", &FileItem::id), field("src", &FileItem::src), field("dest", &FileItem::dest),
                      field("note", &FileItem::note));
    }
};

struct RegTreeItem {
    // view is an empty string in a fresh RegTreeItem; "native" comes in when the reader finds the
    // member absent.
    std::string id, hive, path, view;
    std::optional<std::string> note;
    bool operator==(const RegTreeItem&) const = default;
    static constexpr auto json_record() {
        // Absence is forgiven but null is not: a null view fails with "expected a string".
        return record("RegTree", field("id", &RegTreeItem::id), field("hive", &RegTreeItem::hive),
                      field("path", &RegTreeItem::path), defaulted("view", &RegTreeItem::view, "native"),
                      field("note", &RegTreeItem::note));
    }
};

struct ServiceItem {
    std::string id, name;
    std::optional<std::string> note;
    bool operator==(const ServiceItem&) const = default;
    static constexpr auto json_record() {
        return record("Service", field("id", &ServiceItem::id), field("name", &ServiceItem::name),
                      field("note", &ServiceItem::note));
    }
};

// The inherited constructors let a TreeItem or one of its siblings turn into an Item, and == falls
// back on the variant's own, which compares the alternative held and then its contents. An
// unknown-variant message lists the names in the order of the alternatives.
struct Item : std::variant<TreeItem, FileItem, RegTreeItem, ServiceItem> {
    using variant::variant;
    // The tag key may stand anywhere in the object; in the array form the tag is the first element
    // and the key name is not written.
    static constexpr auto json_tagged() { return kibrax::json::tagged("Item", "kind"); }
};

struct PlannedApp {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::string arch;
    std::string uninstall_key;
    // Required even when empty: an absent list is an error unless it is declared with defaulted.
    std::vector<Item> items;
    std::vector<std::string> evidence;
    std::vector<std::string> notes;
    bool operator==(const PlannedApp&) const = default;
    static constexpr auto json_record() {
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
        return record("Plan", field("schema", &Plan::schema), field("source", &Plan::source),
                      field("apps", &Plan::apps), field("warnings", &Plan::warnings));
    }
};

// The registry type and the bytes as hexadecimal text.
using PreviousValue = std::pair<std::uint32_t, std::string>;

struct FileWritten {
    std::string path;
    bool created = false;
    bool operator==(const FileWritten&) const = default;
    static constexpr auto json_record() {
        return record("FileWritten", field("path", &FileWritten::path), field("created", &FileWritten::created));
    }
};

struct DirCreated {
    std::string path;
    bool operator==(const DirCreated&) const = default;
    static constexpr auto json_record() { return record("DirCreated", field("path", &DirCreated::path)); }
};

// In the array form view cannot be left out here, although it has a default, because name follows
// it: ["RegValueSet","HKCU","p"] fails with length 2 of 5.
struct RegValueSet {
    std::string hive, path, view, name;
    // The pair is read from an array of exactly two elements, so [4] and [4,"00",1] both fail.
    std::optional<PreviousValue> previous;
    bool operator==(const RegValueSet&) const = default;
    static constexpr auto json_record() {
        return record("RegValueSet", field("hive", &RegValueSet::hive), field("path", &RegValueSet::path),
                      defaulted("view", &RegValueSet::view, "native"), field("name", &RegValueSet::name),
                      field("previous", &RegValueSet::previous));
    }
};

// view comes last, so the array form may drop it: ["RegKeyCreated","HKCU","k"] reads with view
// "native".
struct RegKeyCreated {
    std::string hive, path, view;
    bool operator==(const RegKeyCreated&) const = default;
    static constexpr auto json_record() {
        return record("RegKeyCreated", field("hive", &RegKeyCreated::hive), field("path", &RegKeyCreated::path),
                      defaulted("view", &RegKeyCreated::view, "native"));
    }
};

// Works as Item does, with the record names as the values of "action".
struct Step : std::variant<FileWritten, DirCreated, RegValueSet, RegKeyCreated> {
    using variant::variant;
    static constexpr auto json_tagged() { return kibrax::json::tagged("Step", "action"); }
};

struct Journal {
    std::string schema;
    std::string engine;
    std::uint64_t created_unix = 0;
    std::string bundle;
    bool dry_run = false;
    std::vector<Step> steps;
    std::vector<std::string> skipped;
    bool operator==(const Journal&) const = default;
    static constexpr auto json_record() {
        return record("Journal", field("schema", &Journal::schema), field("engine", &Journal::engine),
                      field("created_unix", &Journal::created_unix), field("bundle", &Journal::bundle),
                      field("dry_run", &Journal::dry_run), field("steps", &Journal::steps),
                      field("skipped", &Journal::skipped));
    }
};

struct SectionValue {
    std::string name;
    // Range-checked for 32 bits: 4294967295 passes, 4294967296 and -1 fail.
    std::uint32_t vtype = 0;
    std::string bytes_hex;
    bool operator==(const SectionValue&) const = default;
    static constexpr auto json_record() {
        return record("SectionValue", field("name", &SectionValue::name), field("vtype", &SectionValue::vtype),
                      field("bytes_hex", &SectionValue::bytes_hex));
    }
};

struct Section {
    std::string id;
    std::vector<SectionValue> values;
    // A vector of pairs keeps the order of the document and lets a name occur twice, which a map
    // would not.
    std::vector<std::pair<std::string, std::vector<SectionValue>>> subkeys;
    bool operator==(const Section&) const = default;
    static constexpr auto json_record() {
        return record("Section", field("id", &Section::id), field("values", &Section::values),
                      field("subkeys", &Section::subkeys));
    }
};

struct Extras {
    std::vector<std::string> user_tasks;
    std::vector<std::string> wifi_exported;
    std::optional<std::string> wifi_security_note;
    bool operator==(const Extras&) const = default;
    static constexpr auto json_record() {
        // Without a third argument an absent member comes out as in Extras{}: empty lists and
        // nullopt.
        return record("Extras", defaulted("user_tasks", &Extras::user_tasks),
                      defaulted("wifi_exported", &Extras::wifi_exported),
                      defaulted("wifi_security_note", &Extras::wifi_security_note));
    }
};

struct Profile {
    std::string schema;
    std::uint64_t created = 0;
    std::vector<Section> sections;
    Extras extras;
    bool operator==(const Profile&) const = default;
    static constexpr auto json_record() {
        // extras stands last, so a three-element array still reads. The stated length counts it
        // all the same: ["s",1] is refused against 4 elements.
        return record("Profile", field("schema", &Profile::schema), field("created", &Profile::created),
                      field("sections", &Profile::sections), defaulted("extras", &Profile::extras));
    }
};

}  // namespace kibrax::json_fixture
