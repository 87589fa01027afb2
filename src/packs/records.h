// The records every pack operation shares: catalogue items, export results,
// the pack manifest and the answers of the pack commands. All are typed
// records written in their declared order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace kibrax::packs {

enum class PackKind { Dev, Creator, Gamer };

constexpr std::array<json::EnumName<PackKind>, 3> json_enum_names(PackKind) {
    return {{{PackKind::Dev, "dev"}, {PackKind::Creator, "creator"}, {PackKind::Gamer, "gamer"}}};
}

struct PackItem {
    std::string id;
    PackKind kind = PackKind::Dev;
    std::string title;
    std::string path;
    bool exists = false;
    uint64_t bytes = 0;
    uint64_t files = 0;
    std::string note;
    std::string kind_detail;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("PackItem", field("id", &PackItem::id), field("kind", &PackItem::kind),
                      field("title", &PackItem::title), field("path", &PackItem::path),
                      field("exists", &PackItem::exists), field("bytes", &PackItem::bytes),
                      field("files", &PackItem::files), field("note", &PackItem::note),
                      field("kind_detail", &PackItem::kind_detail));
    }
};

struct PackExportItemResult {
    std::string id;
    std::string title;
    std::string src;
    std::string dst;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    uint64_t resumed = 0;
    bool skipped = false;
    std::string note;
    std::vector<std::string> errors;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackExportItemResult;
        return record("PackExportItemResult", field("id", &R::id), field("title", &R::title),
                      field("src", &R::src), field("dst", &R::dst), field("files", &R::files),
                      field("bytes", &R::bytes), field("verified", &R::verified), field("resumed", &R::resumed),
                      field("skipped", &R::skipped), field("note", &R::note), field("errors", &R::errors));
    }
};

inline constexpr const char* kPackSchema = "kibrax/pack/1";
inline constexpr const char* kManifestName = "pack-manifest.json";
inline constexpr const char* kVscodeListName = "vscode-extensions.txt";
inline constexpr const char* kCursorListName = "cursor-extensions.txt";

// The three notes every manifest carries.
std::vector<std::string> manifest_notes();

// The SHA-256 of one file the export confirmed in the pack, so that a
// restore can tell the pack's own bytes from what a failing disk hands back.
struct PackFileDigest {
    std::string path;    // relative to the pack folder ("dev-ssh\id_ed25519")
    std::string sha256;  // 64 lowercase hexadecimal digits

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("PackFileDigest", field("path", &PackFileDigest::path),
                      field("sha256", &PackFileDigest::sha256));
    }
};

struct PackManifest {
    std::string schema;
    uint64_t created = 0;
    std::string host;
    std::string user;
    std::vector<PackItem> items;
    std::vector<PackExportItemResult> results;
    std::vector<std::string> notes;
    // Every file of the exported items; packs written before it was kept have none.
    std::vector<PackFileDigest> digests;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackManifest;
        return record("PackManifest", field("schema", &R::schema), field("created", &R::created),
                      field("host", &R::host), field("user", &R::user), field("items", &R::items),
                      field("results", &R::results), field("notes", &R::notes),
                      defaulted("digests", &R::digests));
    }
};

struct PackExportReport {
    std::string dst_folder;
    std::string manifest_path;
    uint64_t items_exported = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    uint64_t resumed = 0;
    bool cancelled = false;
    std::vector<std::string> errors;
    std::vector<PackExportItemResult> results;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackExportReport;
        return record("PackExportReport", field("dst_folder", &R::dst_folder),
                      field("manifest_path", &R::manifest_path), field("items_exported", &R::items_exported),
                      field("files", &R::files), field("bytes", &R::bytes), field("verified", &R::verified),
                      field("resumed", &R::resumed), field("cancelled", &R::cancelled),
                      field("errors", &R::errors), field("results", &R::results));
    }
};

struct PackInspectItem {
    std::string id;
    PackKind kind = PackKind::Dev;
    std::string title;
    std::string source_in_pack;
    std::string target_path;
    std::string action_summary;
    uint64_t files = 0;
    uint64_t bytes = 0;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackInspectItem;
        return record("PackInspectItem", field("id", &R::id), field("kind", &R::kind), field("title", &R::title),
                      field("source_in_pack", &R::source_in_pack), field("target_path", &R::target_path),
                      field("action_summary", &R::action_summary), field("files", &R::files),
                      field("bytes", &R::bytes));
    }
};

struct PackInspectReport {
    std::string pack_dir;
    uint64_t created = 0;
    std::string host;
    std::vector<PackInspectItem> items;
    std::vector<std::string> vscode_extensions;
    std::vector<std::string> cursor_extensions;
    std::vector<std::string> warnings;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackInspectReport;
        return record("PackInspectReport", field("pack_dir", &R::pack_dir), field("created", &R::created),
                      field("host", &R::host), field("items", &R::items),
                      field("vscode_extensions", &R::vscode_extensions),
                      field("cursor_extensions", &R::cursor_extensions), field("warnings", &R::warnings));
    }
};

struct PackRestoreReport {
    bool dry_run = false;
    uint64_t items_restored = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    bool ssh_acl_applied = false;
    uint64_t extensions_installed = 0;
    bool steam_registered = false;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = PackRestoreReport;
        return record("PackRestoreReport", field("dry_run", &R::dry_run),
                      field("items_restored", &R::items_restored), field("files", &R::files),
                      field("bytes", &R::bytes), field("verified", &R::verified),
                      field("ssh_acl_applied", &R::ssh_acl_applied),
                      field("extensions_installed", &R::extensions_installed),
                      field("steam_registered", &R::steam_registered), field("warnings", &R::warnings),
                      field("errors", &R::errors));
    }
};

// "pack-manifest.json" text: pretty, declared order, no final line feed.
std::string write_manifest(const PackManifest& m);
// The typed-record reader's message for a text that is not a manifest.
Result<PackManifest> read_manifest(std::string_view text);

// An editor extension list file: one id a line, each ended by a line feed.
std::string extension_list_text(const std::vector<std::string>& ids);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"; at least one
// "."; no ".."; not starting with "-" or "."; not ending with ".".
bool is_valid_extension_id(std::string_view id);

}  // namespace kibrax::packs
