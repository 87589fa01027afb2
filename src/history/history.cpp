#include "history/history.h"

#include <algorithm>

#include "history/data_dir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/clock.h"
#include "util/text.h"

namespace kibrax {

namespace {

std::string lock_path() { return winpath::join(data_dir(), "history.lock"); }

// A write that failed or was cut short can leave a last line without its line
// feed; a line appended right after it would be glued to it and lost with it.
bool ends_mid_line(const std::string& path) {
    auto file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return false;
    auto size = file->size();
    if (!size.has_value() || *size == 0) return false;
    char last = '\n';
    auto n = file->pread(&last, 1, *size - 1);
    return n.has_value() && *n == 1 && last != '\n';
}

}  // namespace

std::string_view history_kind_label(HistoryKind kind) {
    switch (kind) {
        case HistoryKind::Move: return "mover programa";
        case HistoryKind::Unmove: return "desfazer mover";
        case HistoryKind::Image: return "imagem de pasta";
        case HistoryKind::Volume: return "imagem de volume";
        case HistoryKind::Clean: return "limpeza";
        case HistoryKind::Transfer: return "envio ou recebimento";
        case HistoryKind::Profile: return "perfil do usuário";
        case HistoryKind::Keys: return "chaves do produto";
    }
    return "";
}

std::string_view history_kind_str(HistoryKind kind) {
    for (const auto& n : json_enum_names(kind))
        if (n.value == kind) return n.name;
    return {};
}

std::string history_entry_id(uint64_t unix_seconds) {
    return fmt::format("{}-{:09}", unix_seconds, clock_subsec_nanos());
}

Result<Entry> record_history(HistoryKind kind, std::string title, bool ok, nlohmann::json detail,
                             std::optional<Undo> undo) {
    Entry e;
    e.ts = unix_now();
    e.id = history_entry_id(e.ts);
    e.kind = kind;
    e.title = std::move(title);
    e.ok = ok;
    e.detail = std::move(detail);
    e.undo = std::move(undo);
    KX_TRY(history_append(e));
    return e;
}

Status history_append(const Entry& entry) {
    const std::string dir = data_dir();
    KX_TRY_CTX(fs::create_dirs(dir), "criar {}", dir);
    std::string line;
    try {
        line = entry_line(entry);
    } catch (const std::exception& ex) {
        return fail(Error("montar a linha do histórico", Error(ex.what())));
    }
    line += '\n';
    const std::string path = history_path();
    // Each line is one write on an append-only descriptor. The lock is the
    // prune's, and exclusive: another appender's write in progress would look
    // like a cut-short line.
    auto lock = KX_TRY_CTX(platform::FileLock::acquire(lock_path(), platform::FileLock::Kind::Exclusive),
                           "abrir {}", path);
    if (ends_mid_line(path)) line.insert(line.begin(), '\n');
    auto file = KX_TRY_CTX(fs::File::open(path, fs::File::Mode::Append), "abrir {}", path);
    KX_TRY_CTX(file.write_all(line.data(), line.size()), "gravar no histórico");
    KX_TRY_CTX(file.close(), "gravar no histórico");
    return {};
}

std::vector<Entry> history_read(size_t limit) {
    auto text = fs::read_file(history_path());
    if (!text.has_value()) return {};
    std::vector<Entry> entries;
    for (std::string_view line : split_lines(*text)) {
        if (!is_valid_utf8(line)) break;  // a damaged line ends the reading
        if (is_blank(line)) continue;
        if (auto e = parse_entry_line(line); e.has_value()) entries.push_back(std::move(*e));
    }
    std::reverse(entries.begin(), entries.end());
    if (limit != 0 && entries.size() > limit) entries.resize(limit);
    return entries;
}

std::optional<Entry> history_find(std::string_view id) {
    for (auto& e : history_read(0))
        if (e.id == id) return std::move(e);
    return std::nullopt;
}

std::optional<Entry> history_undone_by(std::string_view id) {
    for (auto& e : history_read(0)) {
        if (!e.detail.is_object()) continue;
        auto it = e.detail.find("desfeito");
        if (it != e.detail.end() && it->is_string() && it->get_ref<const std::string&>() == id) return std::move(e);
    }
    return std::nullopt;
}

std::optional<Entry> history_find_by_journal(std::string_view journal) {
    for (auto& e : history_read(0))
        if (e.undo.has_value() && winpath::iequals_ascii(e.undo->journal, journal)) return std::move(e);
    return std::nullopt;
}

HistoryCounts history_counts() {
    HistoryCounts c;
    for (const auto& e : history_read(0)) {
        ++c.entries;
        if (e.undo.has_value()) ++c.with_undo;
    }
    return c;
}

Result<PruneResult> history_prune(uint64_t days) {
    PruneResult r;
    if (days == 0) return r;
    const std::string path = history_path();
    if (!fs::exists(path)) return r;

    auto lock = KX_TRY_CTX(platform::FileLock::acquire(lock_path(), platform::FileLock::Kind::Exclusive),
                           "reescrever o histórico");
    auto text = fs::read_file(path);
    if (!text.has_value()) return r;

    const uint64_t now = unix_now();
    const uint64_t span = days > now / 86400 ? now : days * 86400;
    const uint64_t cut = now - span;

    // Kept lines stay byte for byte as they were (fields of a newer version
    // included); lines that do not read as entries are kept too.
    std::string out;
    out.reserve(text->size());
    for (std::string_view line : split_lines(*text)) {
        const bool readable_text = is_valid_utf8(line);
        if (readable_text && is_blank(line)) continue;
        std::optional<Entry> e;
        if (readable_text) e = parse_entry_line(line);
        if (!e.has_value()) {
            ++r.discarded;
        } else if (e->ts < cut) {
            ++r.removed;
            continue;
        } else {
            ++r.kept;
        }
        out.append(line);
        out += '\n';
    }
    if (r.removed == 0) return PruneResult{0, r.discarded, r.kept};
    KX_TRY_CTX(fs::write_file_atomic(path, out), "reescrever o histórico");
    return r;
}

}  // namespace kibrax

namespace kibrax {

std::string entry_line(const Entry& e) { return json::write_compact(e); }

std::optional<Entry> parse_entry_line(std::string_view line) {
    auto e = json::read<Entry>(line);
    if (!e.has_value()) return std::nullopt;
    return std::move(*e);
}

}  // namespace kibrax
