/*
 * Turns the text a user gives for a volume into an open read handle with its length in bytes. The
 * trimmed text is tried as a VSS snapshot device, then as a bare drive, then as an existing file
 * or device, and the first form that fits decides how the length is found. Snapshots and drives
 * ask the handle first and fall back on cluster arithmetic; other paths have only the handle's
 * answer. A path that names nothing ends in an error.
 */
#include "image/volume_source.h"

#include "platform/machine_queries.h"
#include "platform/winpath.h"
#include "util/drive_letter.h"
#include "util/text.h"

namespace kibrax::image {

namespace {

// Kept in upper case because is_shadow_device raises its text before comparing; a lower-case
// letter here would never match.
constexpr std::string_view kShadowPrefixes[] = {
    "\\\\?\\GLOBALROOT\\DEVICE\\HARDDISKVOLUMESHADOWCOPY",
    "\\\\.\\GLOBALROOT\\DEVICE\\HARDDISKVOLUMESHADOWCOPY",
};

// "F:", "f:\", "\\.\F:", "\\?\F:": a letter, a colon and at most one backslash.
bool is_drive_designation(std::string_view s) {
    if (s.size() >= 4 && (s.starts_with("\\\\.\\") || s.starts_with("\\\\?\\"))) s.remove_prefix(4);
    // The length test comes first so that s[1] exists. With at most three characters left,
    // "F:\dados" is refused here and goes on to be looked up as a path.
    if (s.size() < 2 || s.size() > 3 || s[1] != ':') return false;
    bool letter = (s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z');
    return letter && (s.size() == 2 || s[2] == '\\');
}

Result<fs::File> open_read(const std::string& path) {
    auto f = fs::File::open(path, fs::File::Mode::Read);
    if (!f.has_value())
        return fail(std::move(f.error()).context(
            fmt::format("abrindo {} (volume bruto exige elevação; arquivo comum não)", path)));
    return f;
}

// Total bytes of a volume by its free-space query, 0 when it cannot be read.
uint64_t measured_bytes(std::string_view root) {
    auto g = platform::disk_geometry(root);
    if (!g.has_value()) return 0;
    return g->total_clusters * g->sectors_per_cluster * g->bytes_per_sector;
}

// Measures in three steps: the handle's own size, the geometry of measuring_drive, then a query on
// the snapshot's root. A size of zero counts as unknown, and a failed measuring_drive only leads
// to the next step.
Result<VolumeSource> open_shadow(std::string trimmed, std::optional<std::string_view> measuring_drive) {
    auto handle = KX_TRY(open_read(trimmed));
    auto length = handle.size();
    uint64_t bytes = length.has_value() ? *length : 0;
    if (bytes == 0) {
        std::optional<VolumeGeometry> geometry;
        if (measuring_drive) {
            auto g = volume_geometry(*measuring_drive);
            if (g.has_value()) geometry = std::move(*g);
        }
        if (geometry) {
            bytes = geometry->total_bytes;
        } else {
            // The root gets exactly one trailing backslash, whether the given path ended in none
            // or several.
            std::string root = trimmed;
            while (!root.empty() && root.back() == '\\') root.pop_back();
            bytes = measured_bytes(root + "\\");
            if (bytes == 0) return fail("não consegui medir o tamanho do snapshot VSS {}", trimmed);
        }
    }
    return VolumeSource{std::move(trimmed), std::move(handle), bytes, true};
}

Result<VolumeSource> open_drive(std::string_view text) {
    auto geometry = KX_TRY(volume_geometry(text));
    // Dereferenced without a test because volume_geometry has already succeeded, which needs the
    // same parse_drive_letter call to give a letter.
    std::string raw = *raw_volume_path(text);
    auto handle = KX_TRY(open_read(raw));
    // The device knows its length; the clusters leave out what lies past the
    // file system (the backup boot sector, say).
    auto device = handle.size();
    uint64_t length = device.has_value() && *device > 0 ? *device : geometry.total_bytes;
    return VolumeSource{std::move(raw), std::move(handle), length, false};
}

}  // namespace

std::optional<std::string> raw_volume_path(std::string_view text) {
    auto letter = parse_drive_letter(text);
    // For the letter F this gives "\\.\F:" with no final backslash: on Windows that names the
    // volume itself, while a final backslash would name its root directory.
    if (!letter) return std::nullopt;
    return fmt::format("\\\\.\\{}:", *letter);
}

bool is_shadow_device(std::string_view text) {
    const std::string upper = winpath::ascii_upper(trim_unicode(text));
    for (auto prefix : kShadowPrefixes)
        if (upper.starts_with(prefix)) return true;
    return false;
}

Result<VolumeGeometry> volume_geometry(std::string_view drive) {
    auto letter = parse_drive_letter(drive);
    if (!letter) return fail("não sei abrir {}: use F:, F:\\ ou \\.\\F:", drive);
    std::string root = fmt::format("{}:\\", *letter);
    // Tested before measuring, so an absent drive gets its own message instead of the hint about
    // elevation.
    if (!fs::is_dir(root)) return fail("o disco {}: não existe nesta máquina", *letter);
    auto g = platform::disk_geometry(root);
    if (!g.has_value())
        return fail(std::move(g.error()).context(fmt::format("não consegui medir {} (talvez precise de elevação)", root)));
    VolumeGeometry out;
    out.source = std::string(drive);
    out.filesystem = platform::volume_filesystem(root);
    // For example, 1000 clusters of 8 sectors of 512 bytes give 4096000 bytes.
    out.total_bytes = g->total_clusters * uint64_t(g->sectors_per_cluster) * uint64_t(g->bytes_per_sector);
    out.sector_bytes = g->bytes_per_sector;
    out.cluster_bytes = g->sectors_per_cluster * g->bytes_per_sector;
    return out;
}

Result<VolumeSource> open_volume_source(std::string_view source, std::optional<std::string_view> measuring_drive) {
    std::string trimmed(trim_unicode(source));
    if (is_shadow_device(trimmed)) return open_shadow(std::move(trimmed), measuring_drive);
    if (is_drive_designation(trimmed)) return open_drive(source);
    auto st = fs::stat_follow(trimmed);
    if (st.has_value() && st->kind == fs::Kind::Dir)
        return fail("{} é uma pasta, não um volume. Para a imagem do volume use a unidade (F:) ou o disco "
                    "(\\\\.\\F:); para copiar arquivos use a imagem de pasta.",
                    source);
    if (st.has_value() && (st->kind == fs::Kind::File || st->kind == fs::Kind::Other)) {
        auto handle = KX_TRY(open_read(trimmed));
        // A failed size query ends the opening here, since no geometry exists to fall back on.
        uint64_t length = KX_TRY(handle.size());
        return VolumeSource{std::move(trimmed), std::move(handle), length, false};
    }
    // Only a drive itself stands for the whole drive: a path on it that names
    // nothing is a typing error, not a request to read every byte of the drive.
    KX_TRY(volume_geometry(source));
    // Reached only when the text yields the letter of a drive that exists and can be measured;
    // otherwise the call above has already returned its more exact error.
    return fail("{} não existe: para a imagem do volume inteiro use a unidade (F:) ou o disco (\\\\.\\F:)", source);
}

}  // namespace kibrax::image
