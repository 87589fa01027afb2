// Driver packages through the driver store tool pnputil: listed, exported
// into a folder with a manifest, and installed from such a folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::drivers {

inline constexpr std::string_view kManifestName = "kibrax-drivers-manifest.json";

struct DriverEntry {
    std::string published_name;
    std::string original_name;
    std::string provider;
    std::string class_name;
    std::string version;
    std::string signer;
    bool operator==(const DriverEntry&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using D = DriverEntry;
        return record("DriverEntry", field("published_name", &D::published_name),
                      field("original_name", &D::original_name), field("provider", &D::provider),
                      field("class_name", &D::class_name), field("version", &D::version),
                      field("signer", &D::signer));
    }
};

struct DriversExportReport {
    std::string out_dir;
    bool dry_run = true;
    uint64_t driver_count = 0;
    uint64_t exported_infs = 0;
    std::string manifest_path;
    std::vector<DriverEntry> drivers;
    std::vector<std::string> warnings;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = DriversExportReport;
        return record("DriversExportReport", field("out_dir", &R::out_dir), field("dry_run", &R::dry_run),
                      field("driver_count", &R::driver_count), field("exported_infs", &R::exported_infs),
                      field("manifest_path", &R::manifest_path), field("drivers", &R::drivers),
                      field("warnings", &R::warnings));
    }
};

struct DriversRestoreReport {
    std::string src_dir;
    bool dry_run = true;
    uint64_t inf_files_found = 0;
    bool applied = false;
    std::string output_summary;
    std::vector<std::string> warnings;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = DriversRestoreReport;
        return record("DriversRestoreReport", field("src_dir", &R::src_dir), field("dry_run", &R::dry_run),
                      field("inf_files_found", &R::inf_files_found), field("applied", &R::applied),
                      field("output_summary", &R::output_summary), field("warnings", &R::warnings));
    }
};

// "pnputil.exe /enum-drivers", parsed. Errors: "executando pnputil
// /enum-drivers", "pnputil falhou: {}" (a failure that printed nothing).
Result<std::vector<DriverEntry>> list_drivers();
// Lists first; a real run needs administrator rights, creates the folder,
// exports every package and writes the manifest beside them.
Result<DriversExportReport> export_drivers(std::string_view folder, bool dry_run);
// Counts the .inf files; a real run needs administrator rights and installs
// them all. A failed install is a warning, not an error.
Result<DriversRestoreReport> restore_drivers(std::string_view folder, bool dry_run);

// The packages of pnputil's labelled blocks (English or Portuguese labels).
std::vector<DriverEntry> parse_pnputil_drivers(std::string_view text);
// The bytes as UTF-8 when they are valid, else each byte as its Latin-1 character.
std::string decode_tool_output(std::string_view bytes);
// Files with the extension "inf" (any case) under folder; 0 when it is missing.
uint64_t count_inf_files(std::string_view folder);

}  // namespace kibrax::drivers
