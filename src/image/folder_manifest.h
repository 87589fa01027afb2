// The folder image manifest ("kibrax/image/1"), its file records, the
// progress record of folder image runs, and the rules that read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::image {

inline constexpr std::string_view kFolderSchema = "kibrax/image/1";

struct ImageEntry {
    std::string path;  // relative, "/"-separated; the member is "data/" + path
    uint64_t bytes = 0;
    std::string sha256;
    std::optional<uint64_t> modified;  // Unix seconds

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("ImageEntry", field("path", &ImageEntry::path), field("bytes", &ImageEntry::bytes),
                      field("sha256", &ImageEntry::sha256), field("modified", &ImageEntry::modified));
    }
};

// Written with every key, a missing time as null.
struct ImageManifest {
    std::string schema = std::string(kFolderSchema);
    uint64_t created = 0;
    std::string source;
    std::string host;
    std::string user;
    std::string compression;  // "deflate" or "sem compressão"
    std::vector<ImageEntry> files;
    uint64_t bytes = 0;
    uint64_t dirs = 0;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("ImageManifest", field("schema", &ImageManifest::schema),
                      field("created", &ImageManifest::created), field("source", &ImageManifest::source),
                      field("host", &ImageManifest::host), field("user", &ImageManifest::user),
                      field("compression", &ImageManifest::compression), field("files", &ImageManifest::files),
                      field("bytes", &ImageManifest::bytes), field("dirs", &ImageManifest::dirs));
    }
};

// Payload of "image-progress" and "image-restore-progress".
struct ImageProgress {
    uint64_t files_done = 0;
    uint64_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    std::string current;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("ImageProgress", field("files_done", &ImageProgress::files_done),
                      field("files_total", &ImageProgress::files_total),
                      field("bytes_done", &ImageProgress::bytes_done),
                      field("bytes_total", &ImageProgress::bytes_total), field("current", &ImageProgress::current));
    }
};

// Refuses, before anything opens it, an image path that names a device, a
// pipe or a folder ("{} is not a file"): an archive is read from a file only.
// A path that cannot be looked at passes, for its opening to say why.
Status check_image_file(std::string_view path);

// The member holding an entry's content.
std::string image_member_name(std::string_view path);

// The target joined with a manifest path, or "caminho recusado: {}" for a
// path winpath::safe_relative_path refuses (empty steps passed over).
Result<std::string> safe_join_image_path(std::string_view target, std::string_view path);

// The n entries with the most bytes, largest first, equal sizes in manifest order.
std::vector<ImageEntry> biggest_image_entries(const ImageManifest& manifest, size_t n);

// "{} arquivo(s), {} em {} pasta(s), {}".
std::string folder_image_summary_text(const ImageManifest& manifest);

// COMPUTERNAME or "PC", USERNAME or "user".
std::string image_host_name();
std::string image_user_name();

}  // namespace kibrax::image
