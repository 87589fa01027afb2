/*
 * Copies catalogue items into a pack folder, giving an item a subfolder named from its sanitized
 * id, then writes a manifest with the results and file digests. Folders go through the tree copier
 * and single files through copy_file_sha256; both feed the same report, digest list and progress
 * record. An item's failure is recorded and the loop moves on, whereas failing to create the pack
 * folder or write the manifest fails the whole call. Cancelling ends the loop early but still
 * writes a manifest of what was done.
 */
#include "packs/export.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "transfer/copy_tree.h"
#include "transfer/file_copy.h"
#include "transfer/file_digest.h"
#include "util/digest.h"
#include "util/stop_token.h"
#include "util/text.h"

namespace kibrax::packs {

Result<CopiedFile> copy_file_sha256(std::string_view src, std::string_view dst) {
    return copy_file_sha256(src, dst, StopToken{}, {});
}

// Cancellation comes back as a successful Result with cancelled set and an empty digest, so
// callers must test that flag before using the other fields.
Result<CopiedFile> copy_file_sha256(std::string_view src, std::string_view dst, StopToken stop,
                                    const CopiedBytesFn& written) {
    const std::string parent = winpath::parent(dst);
    if (!parent.empty())
        KX_TRY_CTX(fs::create_dirs(parent), "criar {}", parent);
    const uint64_t size = KX_TRY(fs::stat_follow(src)).size;
    std::vector<char> block(4u << 20);
    Sha256 sha;
    // The source's digest serves both the look at what is already there and
    // the check of the copy.
    const std::optional<std::string> read = KX_TRY(transfer::file_sha256(src, block.data(), block.size(), sha, stop));
    if (!read.has_value()) return CopiedFile{0, false, false, "", true};
    const std::string& digest = *read;
    // Comparing sizes first avoids hashing a destination that cannot match. Equal size alone
    // proves nothing, so the digests decide; a match returns without writing and counts as both
    // verified and reused.
    if (auto d = fs::stat_follow(dst); d.has_value() && d->kind == fs::Kind::File && d->size == size) {
        const std::string b = KX_TRY(transfer::file_sha256(dst));
        if (digest == b) return CopiedFile{size, true, true, digest};
    }
    // The copy is written beside the destination and renamed over it only
    // once its read-back digest matches, so a bad copy never lands.
    transfer::CopyBuffers buffers;
    const auto r = transfer::copy_file_verified(transfer::long_path(src), transfer::long_path(dst), true, stop,
                                                buffers, true, written ? transfer::WrittenFn(written) : transfer::WrittenFn{});
    if (r.outcome == transfer::FileCopyOutcome::Cancelled) return CopiedFile{0, false, false, "", true};
    // The second condition catches a source that changed between the digest above and the copy:
    // the copy may agree with what was read the second time, yet not with the digest the manifest
    // would record.
    if (r.outcome == transfer::FileCopyOutcome::Mismatch || (r.outcome == transfer::FileCopyOutcome::Copied && r.digest != digest)) {
        // Whatever stands at the destination does not hold the source's
        // content: leave nothing there that a restore would take for it.
        (void)fs::remove_file(dst);
        return fail("SHA-256 divergente após copiar {}", src);
    }
    if (r.outcome != transfer::FileCopyOutcome::Copied) {
        Error e(fmt::format("copiar {} -> {}", src, dst));
        if (r.error) e = Error(e.message(), *r.error);
        return fail(std::move(e));
    }
    return CopiedFile{size, true, false, digest};
}

// Works on whole characters, not bytes, so an accented letter becomes one underscore: "a/é" gives
// "a__". Different ids can give the same name ("a/b" and "a_b"), so ids must stay distinct after
// this mapping to get separate folders.
std::string sanitize_pack_id(std::string_view id) {
    std::string out;
    for (char32_t c : utf8_chars(id)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out.empty() ? "item" : out;
}

namespace {

uint64_t now_unix() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Secrets (private keys, registry tokens) stay readable by their owner only
// inside the pack.
void restrict_readers(std::string_view path, std::vector<std::string>& errors) {
    if (fs::is_file(path)) {
        if (auto ok = fs::set_readers(path, fs::Readers::OwnerOnly); !ok.has_value())
            errors.push_back(fmt::format("{}: {}", path, ok.error().message()));
        return;
    }
    (void)fs::walk(path, {}, [&](const fs::WalkEntry& e) {
        if (e.kind == fs::Kind::File)
            if (auto ok = fs::set_readers(e.path, fs::Readers::OwnerOnly); !ok.has_value())
                errors.push_back(fmt::format("{}: {}", e.rel, ok.error().message()));
        return true;
    });
}

}  // namespace

// Compares the raw catalogue id, not the sanitized folder name. A new item carrying keys or tokens
// must be added here for its copies to get owner-only access.
bool pack_item_holds_secrets(std::string_view id) { return id == "dev-ssh" || id == "dev-npmrc"; }

Result<PackExportReport> pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                     StopToken stop, const UserDirs& dirs,
                                     const PackExportProgressFn& progress) {
    KX_TRY_CTX(fs::create_dirs(dst), "criar pasta de destino {}", dst);
    PackExportReport rep;
    std::vector<PackFileDigest> digests;
    rep.dst_folder = std::string(dst);
    rep.manifest_path = winpath::join(dst, kManifestName);
    const transfer::TransferOptions opts{.verify = true, .overwrite = true, .delete_source = false, .resume = true};
    PackExportProgress now;
    now.items_total = items.size();
    // The sum is an estimate, since folder measurement is cut off by a time budget. Items the loop
    // will skip for being absent or having a blank path are left out.
    for (const PackItem& it : items)
        if (it.exists && !is_blank(it.path)) now.bytes_total += it.bytes;
    // bytes_done of the items before the one being copied.
    uint64_t bytes_before = 0;
    // Takes the bytes of the current item alone. If 80 bytes came before and this item reports 50
    // against a total of 100, done becomes 130 and the total rises to 130, so progress never
    // exceeds its total.
    auto tell = [&](uint64_t item_bytes) {
        now.bytes_done = bytes_before + item_bytes;
        now.bytes_total = std::max(now.bytes_total, now.bytes_done);
        if (progress) progress(now);
    };
    for (const PackItem& it : items) {
        if (stop.stopped()) {
            rep.cancelled = true;
            break;
        }
        now.item = it.id;
        now.current.clear();
        tell(0);
        // Counted at the start, after the first report, so items_done includes the item in
        // progress and also those later skipped or failed.
        ++now.items_done;
        PackExportItemResult res{it.id, it.title, it.path, "", 0, 0, 0, 0, false, it.note, {}};
        if (!it.exists || is_blank(it.path)) {
            res.skipped = true;
            rep.results.push_back(std::move(res));
            continue;
        }
        const std::string folder = winpath::join(dst, sanitize_pack_id(it.id));
        res.dst = folder;
        // Holds res by reference, so it must run before res is moved into the report.
        auto item_failed = [&](const Error& e) {
            std::string msg = fmt::format("{}: {}", it.id, e.message());
            rep.errors.push_back(msg);
            res.errors = {std::move(msg)};
        };
        if (fs::is_dir(it.path)) {
            // The tree copier counts from zero for its own tree. With 7 files done earlier, its
            // third file is reported as 10.
            const uint64_t files_before = now.files_done;
            auto stats = transfer::copy_tree_verified(it.path, folder, opts, stop, [&](const transfer::CopyProgress& p) {
                now.files_done = files_before + p.files_done;
                now.current = p.current;
                tell(p.bytes_done);
            });
            if (!stats.has_value()) {
                item_failed(stats.error());
            } else {
                // A tree that finished with errors on single files, or was cancelled midway, still
                // counts as exported; its errors and partial counts stay in its result.
                rep.items_exported++;
                rep.files += stats->files;
                rep.bytes += stats->bytes;
                rep.verified += stats->verified;
                rep.resumed += stats->resumed;
                if (stats->cancelled) rep.cancelled = true;
                res.files = stats->files;
                res.bytes = stats->bytes;
                res.verified = stats->verified;
                res.resumed = stats->resumed;
                res.errors = stats->errors;
                for (const auto& d : stats->digests)
                    digests.push_back({winpath::join(sanitize_pack_id(it.id), d.rel), d.sha256});
                // Must come before the loop below, which copies res.errors into the report, or
                // failures to restrict access would be missing there.
                if (pack_item_holds_secrets(it.id)) restrict_readers(folder, res.errors);
                for (const auto& e : res.errors) rep.errors.push_back(fmt::format("{}: {}", it.id, e));
            }
        } else if (!fs::is_file(it.path)) {
            // The catalogue saw this path earlier but it is gone now, which is treated as a skip
            // with a note, not an error.
            res.dst.clear();
            res.skipped = true;
            res.note = fmt::format("Caminho não encontrado no disco: {}", it.path);
            rep.results.push_back(std::move(res));
            continue;
        } else {
            const std::string name = winpath::file_name(it.path);
            now.current = name;
            // An empty name is refused because there would be no file name to join to the item's
            // folder.
            Result<CopiedFile> c = name.empty() ? Result<CopiedFile>(fail("arquivo sem nome: {}", it.path))
                                                : copy_file_sha256(it.path, winpath::join(folder, name), stop,
                                                                   [&](uint64_t written) { tell(written); });
            if (!c.has_value()) {
                item_failed(c.error());
            } else if (c->cancelled) {
                rep.cancelled = true;
                res.dst.clear();
                rep.results.push_back(std::move(res));
                break;
            } else {
                ++now.files_done;
                rep.items_exported++;
                rep.files++;
                rep.bytes += c->bytes;
                rep.verified += c->verified ? 1 : 0;
                rep.resumed += c->reused ? 1 : 0;
                res.files = 1;
                res.bytes = c->bytes;
                res.verified = c->verified ? 1 : 0;
                res.resumed = c->reused ? 1 : 0;
                digests.push_back({winpath::join(sanitize_pack_id(it.id), name), c->sha256});
                if (pack_item_holds_secrets(it.id)) {
                    restrict_readers(winpath::join(folder, name), res.errors);
                    for (const auto& e : res.errors) rep.errors.push_back(fmt::format("{}: {}", it.id, e));
                }
            }
        }
        // Advances by the bytes actually recorded, not the catalogue's estimate. A failed item
        // adds nothing, so bytes_done can drop back to where it stood before that item.
        bytes_before += res.bytes;
        rep.results.push_back(std::move(res));
        tell(0);
        // Runs even if copying the settings failed, since the list comes from the editor's command
        // line. It is written at the pack's root, and no file is made when no ids are found.
        if (dirs.probe_editors && (it.id == "dev-vscode" || it.id == "dev-cursor")) {
            const bool vscode = it.id == "dev-vscode";
            const auto ids = list_editor_extensions(vscode ? vscode_cli_candidates(dirs.local_app_data)
                                                           : cursor_cli_candidates(dirs.local_app_data));
            const char* list_name = vscode ? kVscodeListName : kCursorListName;
            if (!ids.empty())
                if (auto ok = fs::write_file_atomic(winpath::join(dst, list_name), extension_list_text(ids)); !ok.has_value())
                    rep.errors.push_back(fmt::format("{}: {}", list_name, ok.error().message()));
        }
    }
    // Built last so it describes finished work. It keeps the full item list beside the results, so
    // after a cancel the items never reached appear only in the former. Results are copied because
    // the report is still returned; the digests are no longer needed and are moved.
    PackManifest m{kPackSchema, now_unix(), platform::env_text("COMPUTERNAME").value_or("PC"),
                   platform::env_text("USERNAME").value_or("usuario"), items, rep.results, manifest_notes(),
                   std::move(digests)};
    const std::string text = write_manifest(m);
    KX_TRY_CTX(fs::write_file_atomic(rep.manifest_path, text), "gravar {}", rep.manifest_path);
    return rep;
}

Result<PackExportReport> run_pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                         StopToken stop, const PackExportProgressFn& progress) {
    return pack_export(items, dst, stop, resolve_user_dirs(), progress);
}

}  // namespace kibrax::packs
