// Emptying the old folder after a move: only what reached the target unchanged.
#include "folders/folder_removal.h"

#include <set>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "transfer/file_digest.h"

namespace kibrax::folders {

namespace {

// Records the folders above rel, not rel itself. The climb stops at a folder already in the set,
// because the call that put it there recorded everything above it too. After "a\b\c.txt" has added
// "a\b" and "a", "a\d.txt" finds "a" and stops at once.
void mark_kept(std::set<std::string>& kept_dirs, std::string_view rel) {
    std::string dir = winpath::parent(rel);
    while (!dir.empty() && kept_dirs.insert(dir).second) dir = winpath::parent(dir);
}

}  // namespace

FolderSnapshot snapshot_files(std::string_view folder) {
    FolderSnapshot out;
    fs::WalkOptions options;
    options.include_root = false;
    (void)fs::walk(folder, options, [&](const fs::WalkEntry& e) {
        // Links and other kinds are left out, and a walk that fails early just gives a shorter
        // map. Both err towards keeping: remove_copied leaves in place whatever it can't find
        // here.
        if (e.kind == fs::Kind::File) out[e.rel] = {e.size, e.mtime_ns};
        return true;
    });
    return out;
}

Removal remove_copied(std::string_view old_folder, std::string_view target,
                      const FolderSnapshot& before, bool compare_digests) {
    Removal r;
    std::set<std::string> kept_dirs;
    std::vector<fs::WalkProblem> problems;
    fs::WalkOptions options;
    // A folder has to come after its contents: by then it is empty, or something kept inside it
    // has already put it in kept_dirs.
    options.order = fs::WalkOrder::ContentsFirst;
    options.include_root = false;
    options.problems = &problems;
    Status walked = fs::walk(old_folder, options, [&](const fs::WalkEntry& e) {
        if (e.kind == fs::Kind::Dir) {
            // No warning here: whatever marked this folder has already given one and cleared
            // complete.
            if (kept_dirs.contains(e.rel)) return true;
            Status gone = fs::remove_dir(e.path);
            if (!gone.has_value()) {
                r.complete = false;
                // The parents can't be emptied either. Marking them gives one warning for the
                // folder that failed instead of one more for each level above it.
                mark_kept(kept_dirs, e.rel);
                r.warnings.push_back(
                    fmt::format("não foi possível remover {} (em uso?): {}", e.path, gone.error().message()));
            }
            return true;
        }
        bool keep = e.kind != fs::Kind::File;
        if (!keep) {
            auto was = before.find(e.rel);
            // Compares the file as the walk sees it now with its mark from before the copy. A file
            // that grew from 10 to 12 bytes in between stays, since the target may hold the
            // shorter one.
            keep = was == before.end() || was->second.size != e.size || was->second.mtime_ns != e.mtime_ns;
        }
        if (!keep) {
            // The cheap checks on the copy come first. With equal size and time and no
            // compare_digests, neither file is read; a differing time or compare_digests makes
            // same_content decide.
            const std::string copy = winpath::join(target, e.rel);
            Result<fs::Stat> st = fs::stat(copy);
            // A copy the engine accepted as already there keeps its own time:
            // then only the digests can tell.
            keep = !st.has_value() || st->kind != fs::Kind::File || st->size != e.size ||
                   ((compare_digests || st->mtime_ns != e.mtime_ns) && !transfer::same_content(e.path, copy));
        }
        if (keep) {
            r.complete = false;
            mark_kept(kept_dirs, e.rel);
            r.warnings.push_back(
                fmt::format("{} mudou ou apareceu depois da cópia e ficou na pasta antiga", e.path));
            return true;
        }
        Status gone = fs::remove_file(e.path);
        if (!gone.has_value()) {
            r.complete = false;
            mark_kept(kept_dirs, e.rel);
            r.warnings.push_back(
                fmt::format("não foi possível remover {} (em uso?): {}", e.path, gone.error().message()));
        }
        return true;
    });
    if (!walked.has_value()) {
        r.complete = false;
        r.warnings.push_back(fmt::format("não foi possível listar {}: {}", old_folder, walked.error().message()));
    }
    for (const fs::WalkProblem& p : problems) {
        r.complete = false;
        r.warnings.push_back(fmt::format("não foi possível ler {}: {}", p.path, p.error.message()));
    }
    return r;
}

std::vector<std::string> differing_targets(std::string_view from, std::string_view to, size_t limit,
                                           const WrittenDigests& written) {
    std::vector<std::string> out;
    fs::WalkOptions options;
    options.include_root = false;
    (void)fs::walk(from, options, [&](const fs::WalkEntry& e) {
        if (e.kind != fs::Kind::File) return true;
        const std::string there = winpath::join(to, e.rel);
        Result<fs::Stat> st = fs::stat(there);
        // With no file at that path, a copy would replace no file content, so there is nothing to
        // report.
        if (!st.has_value() || st->kind != fs::Kind::File) return true;
        if (written.empty()) {
            if (st->size != e.size || !transfer::same_content(e.path, there)) out.push_back(there);
            return out.size() < limit;
        }
        Result<std::string> now = transfer::file_sha256(there);
        // A target that can't be hashed can't be shown to be equal, so it is listed.
        if (!now.has_value()) {
            out.push_back(there);
            return out.size() < limit;
        }
        // The path must be lowered just as it was when the set was filled, or an earlier copy
        // would be taken for foreign content.
        if (written.contains({winpath::ascii_lower(e.rel), *now})) return true;
        // Different sizes already prove different content, so the source is read only when they
        // agree. A source that can't be hashed counts as differing.
        Result<std::string> source = st->size == e.size ? transfer::file_sha256(e.path)
                                                        : Result<std::string>(std::string());
        if (!source.has_value() || *source != *now) out.push_back(there);
        return out.size() < limit;
    });
    return out;
}

}  // namespace kibrax::folders
