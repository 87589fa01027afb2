// The bundle writer. Files are read once, inside the archive's write: the
// digest is taken from the bytes that go into the member, so a file that
// changes while it is packed can never disagree with the manifest.
#include "bundle/writer.h"

#include <fmt/format.h>

#include "archive/zip_writer.h"
#include "platform/fs.h"
#include "platform/machine_queries.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/snapshot.h"
#include "transfer/destination.h"
#include "update/update_check.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/text.h"

namespace kibrax::bundle {

namespace {

// What packing met, in the order met; payload members are settled once the
// archive has read them, when the manifest is made.
struct Event {
    // Decides which of the fields below carry data; manifest() reads only those that belong to the
    // kind.
    enum class Kind { Warning, Payload, Registry, Locked } kind;
    std::string text;              // Warning
    archive::MemberId member = 0;  // Payload
    std::string item_id;           // Payload
    std::string rel;               // Payload
    std::string path;              // Payload: the source file
    BundleFile file;               // Registry
    LockedEntry locked;            // Locked
};

// The place of a path, links resolved; for a file not there yet, its
// folder's place and its name.
std::string resolved(std::string_view path) {
    // When neither the path nor its folder can be resolved, the text comes back as given, so the
    // caller still has something to compare.
    if (Result<std::string> c = fs::canonical(path); c.has_value()) return *c;
    const std::string parent = winpath::parent(path);
    Result<std::string> p = parent.empty() ? fail("no parent") : fs::canonical(parent);
    return p.has_value() ? winpath::join(*p, winpath::file_name(path)) : std::string(path);
}

// The bundle being written, and its temporary file: never packed into itself.
class OwnFiles {
public:
    // Names and places are worked out once here and lowered in ASCII, so the check made for each
    // walked file compares without regard to the case of those letters.
    OwnFiles(std::string_view output, std::string_view temp)
        : names_{winpath::ascii_lower(winpath::file_name(output)), winpath::ascii_lower(winpath::file_name(temp))},
          places_{winpath::ascii_lower(resolved(output)), winpath::ascii_lower(resolved(temp))} {}

    bool is_own(std::string_view path) const {
        const std::string name = winpath::ascii_lower(winpath::file_name(path));
        // The name is compared first because it needs only the text; resolving links asks the file
        // system, and is done only for a file that shares a name with the output or its temporary
        // file.
        if (name != names_[0] && name != names_[1]) return false;
        const std::string place = winpath::ascii_lower(resolved(path));
        return place == places_[0] || place == places_[1];
    }

private:
    std::string names_[2];
    std::string places_[2];
};


// Puts each item's bytes into the archive and notes what happened in events, which manifest()
// later turns into the bundle's lists. It holds references, so the writer and the OwnFiles must
// outlive it.
struct Packer {
    archive::ZipWriter& zip;
    const OwnFiles& own;
    std::vector<Event> events;

    void warn(std::string text) { events.push_back({.kind = Event::Kind::Warning, .text = std::move(text)}); }

    // One file that cannot be packed becomes a warning and the walk goes on, so a tree never fails
    // the build.
    void tree(const TreeItem& item) {
        archive::MemberOptions keep;
        // A file that opens but fails while being read must not end the archive; manifest() finds
        // its result not done and writes a warning instead of a file entry.
        keep.on_read_failure = archive::OnReadFailure::KeepGoing;
        fs::WalkOptions options;
        options.include_root = false;
        // An unreadable or missing folder contributes nothing, without a word.
        (void)fs::walk(item.src, options, [&](const fs::WalkEntry& e) {
            if (e.kind != fs::Kind::File) return true;
            if (own.is_own(e.path)) return true;
            std::string rel = e.rel;
            // Opening is the check the digest used to make: a file held
            // without read sharing is listed as locked and left out.
            if (Result<fs::File> f = fs::File::open(e.path, fs::File::Mode::Read); !f.has_value()) {
                // A file that cannot be opened is noted twice: as text among the plan's warnings,
                // and as a Locked entry that carries the holders found for it.
                warn(fmt::format("{}: unreadable (in use?): {} -> {}", item.id, rel, f.error().message()));
                events.push_back({.kind = Event::Kind::Locked,
                                  .locked = {item.id, rel, platform::lock_holders(e.path)}});
                return true;
            }
            // Only the item id and the relative path are known here; size and digest come from the
            // archive's own read.
            const std::string name = payload_entry_name({item.id, rel, 0, ""});
            Result<archive::MemberId> id = zip.add_file(name, e.path, e.size, keep);
            if (!id.has_value()) {
                warn(fmt::format("{}: could not pack {} -> {}", item.id, e.path, id.error().message()));
                return true;
            }
            events.push_back({.kind = Event::Kind::Payload, .member = *id, .item_id = item.id, .rel = rel, .path = e.path});
            return true;
        });
    }

    // Stricter than tree(): a source that is missing or not a file is only a warning, but one that
    // is there and cannot be opened or added ends the build.
    Status file(const FileItem& item) {
        Result<fs::Stat> st = fs::stat_follow(item.src);
        if (!st.has_value() || st->kind != fs::Kind::File) {
            warn(fmt::format("{}: missing file {}", item.id, item.src));
            return {};
        }
        std::string rel = winpath::file_name(item.src);
        if (rel.empty()) rel = "file";
        KX_TRY(fs::File::open(item.src, fs::File::Mode::Read));
        const std::string name = payload_entry_name({item.id, rel, 0, ""});
        archive::MemberId id = KX_TRY(zip.add_file(name, item.src, st->size));
        events.push_back({.kind = Event::Kind::Payload, .member = id, .item_id = item.id, .rel = rel, .path = item.src});
        return {};
    }

    Status reg_tree(const RegTreeItem& item) {
        // One level more than is packed tells whether the cut hides keys.
        Result<registry::KeyNode> node = registry::reg_snapshot_key(item.hive, item.path, item.view, kSnapshotDepth + 1);
        if (!node.has_value()) {
            warn(fmt::format("{}: {}", item.id, node.error().message()));
            return {};
        }
        // Must come before the node is serialized, as it also removes the extra level that was
        // read.
        const bool cut = cut_at(*node, 0);
        std::string bytes = registry::serialize_key_node(*node);
        // Size and digest are taken before bytes is moved into the archive on the next line.
        BundleFile entry{item.id, fmt::format("{}\\{}", item.hive, item.path), bytes.size(), sha256_bytes_hex(bytes)};
        KX_TRY(zip.add_bytes(registry_entry_name(item.id), std::move(bytes)));
        events.push_back({.kind = Event::Kind::Registry, .file = std::move(entry)});
        if (cut)
            warn(fmt::format("{}: registry snapshot of {}\\{} stops at depth {}; deeper keys were not packed", item.id,
                             item.hive, item.path, kSnapshotDepth));
        return {};
    }

    // Removes the keys below the depth limit and tells whether there were any. If the limit were
    // 2, the root's grandchildren would stay but lose their own subkeys.
    static bool cut_at(registry::KeyNode& node, uint32_t depth) {
        if (depth == kSnapshotDepth) {
            const bool deeper = !node.keys.empty();
            node.keys.clear();
            return deeper;
        }
        bool cut = false;
        // The call stands left of the || so that it runs for every sibling. The other way round,
        // the first cut found would skip the rest and leave their deeper keys in the snapshot.
        for (registry::KeyNode& k : node.keys) cut = cut_at(k, depth + 1) || cut;
        return cut;
    }

    // Works on a copy of the plan, so the added warnings reach the bundle and not the caller's
    // plan. The payload members must have been read by then, since their results are looked up
    // here.
    Bundle manifest(const Plan& plan) const {
        Bundle b;
        b.schema = std::string(kBundleSchema);
        b.engine = std::string(update::kOwnVersion);
        b.plan = plan;
        for (const Event& e : events) {
            switch (e.kind) {
                case Event::Kind::Warning:
                    b.plan.warnings.push_back(e.text);
                    break;
                case Event::Kind::Registry:
                    b.registry.push_back(e.file);
                    break;
                case Event::Kind::Locked:
                    b.locked.push_back(e.locked);
                    break;
                case Event::Kind::Payload: {
                    const archive::MemberResult& r = zip.result(e.member);
                    // Size and digest are those of the bytes read into the member, not the size
                    // seen when the file was found.
                    if (r.done)
                        b.files.push_back({e.item_id, e.rel, r.bytes, r.sha256});
                    else
                        b.plan.warnings.push_back(fmt::format("{}: could not pack {} -> {}", e.item_id, e.path,
                                                              r.error.has_value() ? r.error->message() : "not read"));
                    break;
                }
            }
        }
        b.created_unix = unix_now();
        return b;
    }
};

}  // namespace

std::string strip_pid_suffix(std::string_view holder) {
    // For "editor.exe (pid 42)" the cut leaves "editor.exe"; a holder without the mark gives npos,
    // and substr then keeps the whole text.
    const size_t cut = holder.find(" (pid");
    return std::string(trim_unicode(holder.substr(0, cut)));
}

Status check_bundle_output(std::string_view output) {
    // A lambda, so that an early return from any of the checks still passes through the "cannot
    // create" context below.
    auto check = [&]() -> Status {
        if (winpath::file_name(output).empty()) return fail("not a file name");
        if (!fs::is_host_path(output)) KX_TRY(transfer::require_full_destination(output));
        if (fs::is_dir(output)) return fail("it is a folder");
        return {};
    };
    return with_context(check(), fmt::format("cannot create {}", output));
}

Result<Bundle> build_bundle(const Plan& plan, std::string_view output) {
    KX_TRY(check_bundle_output(output));
    archive::ZipWriter zip = KX_TRY_CTX(archive::ZipWriter::create(output), "cannot create {}", output);
    // Made after the writer, which supplies the temporary path.
    const OwnFiles own(output, zip.temp_path());
    Packer packer{zip, own, {}};
    for (const PlannedApp& app : plan.apps) {
        for (const Item& item : app.items) {
            // An item holds one alternative, so at most one of these four branches runs for it.
            if (const auto* t = std::get_if<TreeItem>(&item)) packer.tree(*t);
            if (const auto* f = std::get_if<FileItem>(&item)) KX_TRY(packer.file(*f));
            if (const auto* r = std::get_if<RegTreeItem>(&item)) KX_TRY(packer.reg_tree(*r));
            if (const auto* s = std::get_if<ServiceItem>(&item))
                packer.warn(fmt::format("{}: service '{}' reported but not written", s->id, s->name));
        }
    }
    Bundle written;
    // The manifest comes from a callback because it needs the results of the payload members. The
    // callback refers to packer, plan and written, so they must stay alive until the archive is
    // finished.
    KX_TRY(zip.add_generated(kManifestName, [&]() -> Result<std::string> {
        written = packer.manifest(plan);
        return serialize_bundle(written);
    }));
    // The bundle is returned only once the archive has finished; a failure here gives the caller
    // the error instead.
    KX_TRY(zip.finish());
    return written;
}

}  // namespace kibrax::bundle
