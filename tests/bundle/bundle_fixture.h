// Plans and bundle files for the bundle tests.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_writer.h"
#include "bundle/journal.h"
#include "bundle/manifest.h"
#include "bundle/plan.h"
#include "support/temp_folder.h"
#include "support/test_machine.h"
#include "util/digest.h"

namespace kibrax::bundle {

// A step as its journal text, so that a failing comparison reads.
inline void PrintTo(const Step& step, std::ostream* os) { *os << json::write_compact(step); }

}  // namespace kibrax::bundle

namespace kibrax::bundle::testing {

// A test's own folder, with the bundle and the journal a run uses in it.
class BundleFolderTest : public ::testing::Test {
protected:
    BundleFolderTest(std::string_view prefix, std::string_view bundle_name)
        : temp_(prefix), dir_(temp_.path()), bundle_(dir_ + "/" + std::string(bundle_name)),
          journal_(dir_ + "/journal.json") {}

    kibrax::testing::TempFolder temp_;
    std::string dir_, bundle_, journal_;
};

inline Plan plan_of(std::vector<PlannedApp> apps, std::vector<std::string> warnings = {}) {
    return Plan{std::string(kPlanSchema), SourceInfo{"PC-ANA", "ana", "Windows 11 Pro", "0.6.1", 1700000000},
                std::move(apps), std::move(warnings)};
}

inline PlannedApp app_of(std::string name, std::vector<Item> items) {
    return PlannedApp{std::move(name), "1.0", "Vendor", "x64", "HKLM\\SOFTWARE\\Uninstall\\X", std::move(items), {}, {}};
}

// A manifest of one app with items and files, as a hostile packer may write it.
inline Bundle manifest_of(std::vector<Item> items, std::vector<BundleFile> files, std::vector<BundleFile> registry = {}) {
    Bundle m;
    m.schema = std::string(kBundleSchema);
    m.engine = "0.6.1";
    m.plan = plan_of({app_of("T", std::move(items))});
    m.files = std::move(files);
    m.registry = std::move(registry);
    return m;
}

// The entry of a payload file with its true size and digest.
inline BundleFile entry_of(std::string item, std::string rel, const std::string& bytes) {
    return {std::move(item), std::move(rel), bytes.size(), sha256_bytes_hex(bytes)};
}

// Writes members as given, then the manifest (throws on failure).
inline void write_bundle(const std::string& path, const Bundle& manifest,
                         const std::vector<std::pair<std::string, std::string>>& members) {
    archive::ZipWriter w = archive::ZipWriter::create(path).value();
    for (const auto& [name, bytes] : members) w.add_bytes(name, bytes).value();
    w.add_bytes(std::string(kManifestName), serialize_bundle(manifest)).value();
    w.finish().value();
}

// A bundle of one Tree item "t" packed from C:\src on an old PC of its own,
// landing in dest with the given files (relative path, bytes).
inline void write_tree_bundle(const std::string& path, const std::string& dest,
                              const std::vector<std::pair<std::string, std::string>>& files) {
    auto old_pc = kibrax::testing::TestMachine::create();
    std::vector<BundleFile> entries;
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [rel, bytes] : files) {
        entries.push_back(entry_of("t", rel, bytes));
        members.emplace_back(payload_entry_name(entries.back()), bytes);
    }
    write_bundle(path, manifest_of({TreeItem{"t", "C:\\src", dest, {}}}, entries), members);
}

}  // namespace kibrax::bundle::testing
