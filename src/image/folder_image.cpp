#include "image/folder_image.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/text.h"

namespace kibrax::image {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCopyBuffer = 524288;
constexpr uint64_t kManifestLimit = 512ull << 20;

struct Listed {
    std::string rel;   // "/"-separated
    std::string path;  // full path
    uint64_t size = 0;
};


std::optional<uint64_t> unix_seconds(int64_t mtime_ns) {
    if (mtime_ns < 0) return std::nullopt;
    return uint64_t(mtime_ns / 1'000'000'000);
}

// The output's own place, links resolved, so that another spelling of the
// source folder is still seen.
std::string resolved(std::string_view path) {
    auto c = fs::canonical(path);
    if (c.has_value()) return *c;
    std::string parent = winpath::parent(path);
    auto p = parent.empty() ? fail("no parent") : fs::canonical(parent);
    if (!p.has_value()) return std::string(path);
    return winpath::join(*p, winpath::file_name(path));
}

Status refuse_output_inside(std::string_view source, std::string_view output) {
    auto src = fs::canonical(source);
    if (!src.has_value()) return {};
    if (winpath::is_within(resolved(output), *src))
        return fail("{} fica dentro da pasta {}: escolha para a imagem um arquivo fora da pasta de origem", output,
                    source);
    return {};
}

std::string relative_text(std::string_view source, std::string_view path) {
    std::string_view rest = path;
    if (rest.size() > source.size() && winpath::istarts_with_ascii(rest, source)) rest.remove_prefix(source.size());
    while (!rest.empty() && winpath::is_separator(rest.front())) rest.remove_prefix(1);
    return std::string(rest);
}

struct Copied {
    std::string sha256;
    uint64_t bytes = 0;
};

// The 512 KiB copy of one member into a temporary file, digested on the way.
// The manifest's size is a bound: a member that pours out more than its entry
// declares is damaged or hostile, and its copy stops one read past it.
Result<Copied> copy_member(archive::MemberStream& in, fs::File& out, std::vector<char>& buf, const ImageEntry& entry,
                           ImageProgress& progress) {
    Sha256 sha;
    Copied copied;
    for (;;) {
        // One byte past what the entry still allows is asked for, so that a longer member shows at once.
        const uint64_t left = entry.bytes - copied.bytes;
        const size_t ask = left >= buf.size() ? buf.size() : size_t(left) + 1;
        size_t n = KX_TRY(in.read(buf.data(), ask));
        if (n == 0) break;
        if (n > left)
            return fail("{}: mais bytes na imagem do que os {} que o manifesto declara", entry.path, entry.bytes);
        sha.update(buf.data(), n);
        KX_TRY(out.write_all(buf.data(), n));
        copied.bytes += n;
        progress.bytes_done += n;
    }
    copied.sha256 = sha.finish_hex();
    return copied;
}

// The first folder at or below target on the way to path that is a link, if any.
bool passes_through_link(std::string_view target, std::string_view joined) {
    std::string cur(winpath::trim_trailing_separators(target));
    std::string rest = relative_text(cur, winpath::parent(joined));
    for (const auto& comp : winpath::components(rest)) {
        cur = winpath::join(cur, comp);
        auto st = fs::stat(cur);
        if (!st.has_value()) return false;  // nothing further exists yet
        if (st->kind == fs::Kind::Link) return true;
    }
    return false;
}

// A temporary name an earlier version of the restore gave a file beside its
// target: "." name ".kibrax-" number ".tmp", the same in every run.
bool is_former_restore_temp(std::string_view name) {
    constexpr std::string_view mark = ".kibrax-", tail = ".tmp";
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(tail)) return false;
    const size_t at = name.rfind(mark);
    if (at == std::string_view::npos || at < 2) return false;
    const std::string_view digits = name.substr(at + mark.size(), name.size() - at - mark.size() - tail.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporary files that killed restores left in folder: a name of an ended
// process, or a name of the former kind.
void remove_temp_leftovers(const std::string& folder) { fs::remove_leftover_temps(folder, is_former_restore_temp); }

}  // namespace

Result<FolderImageResult> create_folder_image(std::string_view source, std::string_view output, bool compress,
                                              StopToken stop, const ImageProgressFn& progress) {
    if (!fs::is_dir(source)) return fail("pasta não existe: {}", source);
    KX_TRY(refuse_output_inside(source, output));

    FolderImageResult result;
    std::vector<Listed> listed;
    uint64_t dirs = 0, total = 0;
    std::vector<fs::WalkProblem> problems;
    fs::WalkOptions walk;
    walk.problems = &problems;
    KX_TRY(fs::walk(source, walk, [&](const fs::WalkEntry& e) {
        if (e.depth == 0) return true;
        if (e.kind == fs::Kind::Dir) {
            ++dirs;
        } else if (e.kind == fs::Kind::File) {
            std::string rel = e.rel;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            if (!rel.empty()) {
                listed.push_back({std::move(rel), e.path, e.size});
                total += e.size;
            }
        }
        return true;
    }));
    for (const auto& p : problems)
        result.unreadable.push_back(fmt::format("{}: {}", relative_text(source, p.path), p.error.message()));

    ImageManifest& manifest = result.manifest;
    manifest.created = unix_now();
    manifest.source = std::string(source);
    manifest.host = image_host_name();
    manifest.user = image_user_name();
    manifest.compression = compress ? "deflate" : "sem compressão";
    manifest.dirs = dirs;

    ImageProgress state;
    state.files_total = listed.size();
    state.bytes_total = total;
    // A file that cannot be opened (held exclusively, access denied) is left
    // out and said so; one that fails later, while the archive is written,
    // ends as a member the manifest does not list, and is said so too.
    std::vector<const Listed*> members;
    for (const auto& l : listed) {
        auto probe = fs::File::open(l.path, fs::File::Mode::Read);
        if (!probe.has_value()) {
            result.unreadable.push_back(fmt::format("{}: {}", l.rel, probe.error().message()));
            ++state.files_done;
            continue;
        }
        members.push_back(&l);
    }
    const uint64_t left_out = state.files_done;

    Clock::time_point last = Clock::now();
    archive::WriterOptions wopts;
    wopts.stop = stop;
    wopts.progress = [&](const archive::WriteProgress& w) {
        state.files_done = left_out + std::min<uint64_t>(w.members_done, members.size());
        state.bytes_done = w.bytes_done;
        if (w.current.starts_with("data/")) state.current = std::string(w.current.substr(5));
        if (Clock::now() - last < std::chrono::milliseconds(200)) return;
        last = Clock::now();
        if (progress) progress(state);
    };
    auto writer = archive::ZipWriter::create(output, wopts);
    if (!writer.has_value()) return fail(std::move(writer.error()).context(fmt::format("criando {}", output)));

    archive::MemberOptions mopts;
    mopts.level = compress ? 6 : 0;
    mopts.on_read_failure = archive::OnReadFailure::KeepGoing;
    std::vector<archive::MemberId> ids;
    for (const Listed* l : members) {
        auto id = writer->add_file(image_member_name(l->rel), l->path, l->size, mopts);
        if (!id.has_value()) return fail(std::move(id.error()).context(fmt::format("gravando {}", l->rel)));
        ids.push_back(*id);
    }
    archive::MemberOptions manifest_opts = mopts;
    manifest_opts.on_read_failure = archive::OnReadFailure::FailArchive;
    KX_TRY(writer->add_generated(
        "manifest.json",
        [&]() -> Result<std::string> {
            for (size_t i = 0; i < members.size(); ++i) {
                const auto& r = writer->result(ids[i]);
                if (!r.done) {
                    result.unreadable.push_back(
                        fmt::format("{}: {}", members[i]->rel, r.error ? r.error->message() : "leitura interrompida"));
                    continue;
                }
                auto st = fs::stat_follow(members[i]->path);
                std::optional<uint64_t> modified = st.has_value() ? unix_seconds(st->mtime_ns) : std::nullopt;
                manifest.files.push_back({members[i]->rel, r.bytes, r.sha256, modified});
                manifest.bytes += r.bytes;
            }
            return json::write_pretty(manifest);
        },
        manifest_opts));
    KX_TRY(writer->finish());
    state.files_done = state.files_total;
    state.bytes_done = manifest.bytes;
    if (progress) progress(state);
    return result;
}

Result<ImageManifest> read_image_manifest(std::string_view image) {
    KX_TRY(check_image_file(image));
    auto zip = archive::ZipReader::open(image, archive::NameCheck::Allow);
    if (!zip.has_value()) {
        if (zip.error().what == archive::OpenFailure::Open)
            return fail(std::move(zip.error().error).context(fmt::format("abrir {}", image)));
        return fail(std::move(zip.error().error));
    }
    auto index = zip->find("manifest.json");
    if (!index) return fail("imagem sem manifest.json (não é uma imagem Kibrax)");
    std::string text = KX_TRY(zip->read_all(*index, kManifestLimit));
    return json::read<ImageManifest>(text);
}

Result<ImageApplyReport> apply_folder_image(std::string_view image, std::string_view target, bool overwrite,
                                            bool verify, bool dry_run, StopToken stop,
                                            const ImageProgressFn& progress) {
    ImageManifest manifest = KX_TRY(read_image_manifest(image));
    if (!dry_run) {
        auto made = fs::create_dirs(target);
        if (!made.has_value()) return fail(std::move(made.error()).context(fmt::format("criando {}", target)));
    }
    auto zip = archive::ZipReader::open(image, archive::NameCheck::Allow);
    if (!zip.has_value()) return fail(std::move(zip.error().error));

    ImageApplyReport report;
    report.dry_run = dry_run;
    ImageProgress state;
    state.files_total = manifest.files.size();
    state.bytes_total = manifest.bytes;
    Clock::time_point last = Clock::now();
    auto step = [&] {
        ++state.files_done;
        if (Clock::now() - last < std::chrono::milliseconds(150)) return;
        last = Clock::now();
        if (progress) progress(state);
    };
    std::vector<char> buf(kCopyBuffer, '\0');
    std::set<std::string> folders;
    std::set<std::string> cleaned;  // folders whose leftovers are gone

    for (const auto& entry : manifest.files) {
        if (stop.stopped()) {
            report.cancelled = true;
            break;
        }
        auto joined = safe_join_image_path(target, entry.path);
        // A path this machine cannot hold would fail only once the folders
        // on its way are made.
        if (!joined.has_value() || !fs::path_fits(*joined) || passes_through_link(target, *joined)) {
            report.errors.push_back(fmt::format("{}: caminho recusado", entry.path));
            continue;
        }
        state.current = entry.path;
        if (fs::exists(*joined) && !overwrite) {
            ++report.skipped;
            ++state.files_done;
            continue;
        }
        if (dry_run) {
            ++report.files;
            report.bytes += entry.bytes;
            step();
            continue;
        }
        const std::string parent = winpath::parent(*joined);
        KX_TRY(fs::create_dirs(parent));
        auto index = zip->find(image_member_name(entry.path));
        auto member = index ? zip->open_member(*index) : fail("missing");
        if (!member.has_value()) {
            report.errors.push_back(fmt::format("{}: não está na imagem", entry.path));
            continue;
        }
        if (cleaned.insert(winpath::ascii_lower(parent)).second) remove_temp_leftovers(parent);
        // A name of this run's own, made exclusively: a killed run's never stands in the way.
        auto out = KX_TRY(fs::File::create_beside(*joined));
        const std::string temp = out.path();
        auto copied = copy_member(*member, out, buf, entry, state);
        Status closed = out.close();
        if (!copied.has_value() || !closed.has_value()) {
            (void)fs::remove_file(temp);
            return fail(copied.has_value() ? std::move(closed.error()) : std::move(copied.error()));
        }
        if (verify && copied->sha256 != entry.sha256) {
            // The file in place, if any, stays as it was.
            (void)fs::remove_file(temp);
            report.mismatches.push_back(fmt::format("{}: hash diferente do manifesto", entry.path));
            continue;
        }
        if (auto moved = fs::rename(temp, *joined); !moved.has_value()) {
            (void)fs::remove_file(temp);
            return fail(std::move(moved.error()));
        }
        if (verify) ++report.verified;
        // Beyond what a file time can hold the file keeps the time of its writing.
        if (entry.modified && *entry.modified <= uint64_t(INT64_MAX / 1'000'000'000))
            (void)fs::set_mtime(*joined, int64_t(*entry.modified) * 1'000'000'000);
        for (std::string f = parent; winpath::is_within(f, target) && !winpath::iequals_ascii(
                                         winpath::trim_trailing_separators(f), winpath::trim_trailing_separators(target));
             f = winpath::parent(f))
            folders.insert(winpath::ascii_lower(f));
        ++report.files;
        // What was written, which only an unverified restore lets differ from the manifest.
        report.bytes += copied->bytes;
        step();
    }
    report.dirs = folders.size();
    if (progress) progress(state);
    return report;
}

}  // namespace kibrax::image
