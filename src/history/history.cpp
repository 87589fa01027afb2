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

// Blocks the log is read in, from its end or its start.
constexpr size_t kBlock = 1 << 20;

// Reads exactly len bytes at offset, or fewer when the file ends first.
std::string read_block(fs::File& file, uint64_t offset, size_t len) {
    std::string block(len, '\0');
    size_t got = 0;
    while (got < len) {
        auto n = file.pread(block.data() + got, len - got, offset + got);
        if (!n.has_value() || *n == 0) break;
        got += *n;
    }
    block.resize(got);
    return block;
}

// What a line of the log holds: an entry, nothing (blank or not an entry),
// or the end of the reading (not UTF-8).
enum class LineRead { Entry, Skip, Stop };

LineRead read_line(std::string_view line, std::optional<Entry>& entry) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return LineRead::Stop;
    if (is_blank(line)) return LineRead::Skip;
    entry = parse_entry_line(line);
    return entry.has_value() ? LineRead::Entry : LineRead::Skip;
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

std::vector<Entry> history_read_tail(size_t limit, uint64_t max_bytes) {
    std::vector<Entry> newest;
    auto file = fs::File::open(history_path(), fs::File::Mode::Read);
    if (!file.has_value()) return newest;
    auto size = file->size();
    if (!size.has_value()) return newest;
    uint64_t start = *size;
    const uint64_t floor = max_bytes >= *size ? 0 : *size - max_bytes;
    // The first line of what has been read so far, still without its start.
    std::string head;
    while (start > floor) {
        const size_t len = size_t(std::min<uint64_t>(kBlock, start - floor));
        start -= len;
        std::string text = read_block(*file, start, len);
        if (text.size() != len) return newest;
        text += head;
        // Every line after the first feed is whole; so is the first one
        // once the reading has reached the start of the file.
        size_t whole_from = 0;
        if (start > 0) {
            // The head holds no feed: only the new block is searched.
            const size_t feed = std::string_view(text).substr(0, len).find('\n');
            if (feed == std::string::npos) {
                head = std::move(text);
                continue;
            }
            whole_from = feed + 1;
        }
        std::string_view lines = std::string_view(text).substr(whole_from);
        while (true) {
            const size_t cut = lines.rfind('\n');
            const std::string_view line = cut == std::string_view::npos ? lines : lines.substr(cut + 1);
            std::optional<Entry> e;
            const LineRead r = read_line(line, e);
            if (r == LineRead::Stop) return newest;
            if (r == LineRead::Entry) {
                newest.push_back(std::move(*e));
                if (limit != 0 && newest.size() >= limit) return newest;
            }
            if (cut == std::string_view::npos) break;
            lines = lines.substr(0, cut);
        }
        head = text.substr(0, whole_from == 0 ? 0 : whole_from - 1);
    }
    return newest;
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
    auto file = fs::File::open(history_path(), fs::File::Mode::Read);
    if (!file.has_value()) return c;
    // Block by block, so that a log of any size takes no more memory than a
    // block and its longest line.
    std::string pending;
    uint64_t offset = 0;
    bool at_end = false;
    while (!at_end) {
        std::string block = read_block(*file, offset, kBlock);
        offset += block.size();
        at_end = block.size() < kBlock;
        // What is pending holds no feed: only the new block is searched.
        size_t look = pending.size();
        pending += block;
        size_t from = 0;
        for (;;) {
            const size_t feed = pending.find('\n', look);
            if (feed == std::string::npos && !at_end) break;
            const std::string_view line =
                std::string_view(pending).substr(from, feed == std::string::npos ? std::string::npos : feed - from);
            std::optional<Entry> e;
            const LineRead r = read_line(line, e);
            if (r == LineRead::Stop) return c;
            if (r == LineRead::Entry) {
                ++c.entries;
                if (e->undo.has_value()) ++c.with_undo;
            }
            if (feed == std::string::npos) break;
            from = look = feed + 1;
        }
        pending.erase(0, from);
        if (at_end) break;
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
        if (e.has_value() && e->ts < cut) {
            ++r.removed;
            continue;
        }
        if (e.has_value()) ++r.kept;
        out.append(line);
        out += '\n';
    }
    if (r.removed == 0) return r;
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
