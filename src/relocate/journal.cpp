/*
 * Keeps a move's undo record on disk by adding to it instead of starting over. write_plan_journal
 * packs the parts of a plan into a MoveJournal and passes it to write_move_journal, which reads
 * what the path already holds, merges the new journal into that and replaces the file with the
 * result. Because a write to an existing journal goes through the merge, a later journal may carry
 * just what it adds.
 */
#include "relocate/journal.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::relocate {

Result<MoveJournal> deserialize_move_journal(std::string_view text) { return json::read<MoveJournal>(text); }

std::string serialize_move_journal(const MoveJournal& journal) { return json::write_pretty(journal); }

namespace {

// Appends each incoming entry whose key is not in the list yet; the stored
// entry of a key stays whole.
template <class T, class Key>
void append_new(std::vector<T>& into, const std::vector<T>& incoming, Key key) {
    for (const T& e : incoming) {
        // The search also covers entries appended a moment ago, so a key repeated within incoming
        // is added once, with its first entry.
        const bool known = std::any_of(into.begin(), into.end(), [&](const T& x) { return key(x) == key(e); });
        if (!known) into.push_back(e);
    }
}

}  // namespace

MoveJournal merge_move_journal(MoveJournal out, const MoveJournal& in) {
    if (!in.new_root.empty()) out.new_root = in.new_root;
    for (const RegRef& r : in.registry) {
        auto it = std::find_if(out.registry.begin(), out.registry.end(), [&](const RegRef& x) {
            return x.hive == r.hive && x.path == r.path && x.name == r.name && x.view == r.view;
        });
        // Only the new value moves. Stored old "C:\App" and new "D:\App", met by an incoming new
        // "E:\App", become old "C:\App" and new "E:\App", so undo still leads to the first state.
        if (it != out.registry.end())
            it->new_value = r.new_value;
        else
            out.registry.push_back(r);
    }
    append_new(out.shortcuts, in.shortcuts, [](const ShortcutRef& s) -> const std::string& { return s.lnk; });
    append_new(out.links, in.links, [](const LinkRef& l) -> const std::string& { return l.link; });
    append_new(out.configs, in.configs, [](const ConfigRef& c) -> const std::string& { return c.file; });
    out.junction_created = out.junction_created || in.junction_created;
    // An empty list means "not given", not "clear it": a plan journal has no files, and writing
    // one again must not wipe the digests already stored.
    if (!in.files.empty()) out.files = in.files;
    if (!in.removing.empty()) out.removing = in.removing;
    return out;
}

Status write_move_journal(MoveJournal journal, std::string_view path) {
    MoveJournal result = std::move(journal);
    if (fs::exists(path)) {
        auto text = fs::read_file(path);
        if (!text.has_value()) return fail(Error(fmt::format("cannot read journal {}", path), text.error()));
        // Empty: the name was claimed for this move and nothing written yet.
        if (!text->empty()) {
            if (!is_valid_utf8(*text)) return fail("cannot read journal {}: not UTF-8 text", path);
            auto stored = deserialize_move_journal(*text);
            if (!stored.has_value())
                return fail(Error(fmt::format("cannot read journal {}", path), stored.error()));
            // The stored journal must be the first argument, since the merge keeps the first one's
            // old values and targets.
            result = merge_move_journal(std::move(*stored), result);
        }
    }
    const std::string text = serialize_move_journal(result);
    if (const std::string parent = winpath::parent(path); !parent.empty())
        KX_TRY_CTX(fs::create_dirs(parent), "criar a pasta do journal {}", parent);
    KX_TRY_CTX(fs::write_file_atomic(path, text), "writing journal {}", path);
    return {};
}

Status write_plan_journal(std::string app, std::string old_root, std::string new_root,
                          std::vector<RegRef> registry, std::vector<ShortcutRef> shortcuts,
                          std::vector<LinkRef> links, std::vector<ConfigRef> configs,
                          bool junction_created, std::string_view path) {
    // The values are matched to the fields by position, so this order must follow the declaration
    // of MoveJournal; the fields after junction_created keep their defaults.
    MoveJournal j{std::move(app),   std::move(old_root), std::move(new_root), std::move(registry),
                  std::move(shortcuts), std::move(links), std::move(configs),  junction_created};
    return write_move_journal(std::move(j), path);
}

}  // namespace kibrax::relocate
