/*
 * Turns manifest data into member names, target paths and display text, and turns away an image
 * path that exists but is not a regular file.
 */
#include "image/folder_manifest.h"

#include <algorithm>

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/format.h"
#include "util/text.h"

namespace kibrax::image {

Status check_image_file(std::string_view path) {
    auto st = fs::stat_follow(path);
    if (st.has_value() && st->kind != fs::Kind::File) return fail("{} is not a file", path);
    return {};
}

std::string image_member_name(std::string_view path) { return "data/" + std::string(path); }

Result<std::string> safe_join_image_path(std::string_view target, std::string_view path) {
    auto rel = winpath::safe_relative_path(path, winpath::EmptySteps::PassOver);
    if (!rel.has_value()) return fail("caminho recusado: {}", path);
    // The join uses the relative form returned by the check, not the manifest's raw text, so what
    // was checked is what reaches the disk.
    return winpath::join(target, *rel);
}

std::vector<ImageEntry> biggest_image_entries(const ImageManifest& manifest, size_t n) {
    // Sorts a copy, so the manifest keeps its own order. For sizes 5, 9, 5 and n = 2 the result is
    // 9 and then the first 5; an n past the end returns every entry.
    std::vector<ImageEntry> out = manifest.files;
    std::stable_sort(out.begin(), out.end(), [](const ImageEntry& a, const ImageEntry& b) { return a.bytes > b.bytes; });
    if (out.size() > n) out.resize(n);
    return out;
}

std::string folder_image_summary_text(const ImageManifest& manifest) {
    return fmt::format("{} arquivo(s), {} em {} pasta(s), {}", manifest.files.size(), format_bytes(manifest.bytes),
                       manifest.dirs, manifest.compression);
}

std::string image_host_name() { return platform::env_text("COMPUTERNAME").value_or("PC"); }
std::string image_user_name() { return platform::env_text("USERNAME").value_or("user"); }

}  // namespace kibrax::image
