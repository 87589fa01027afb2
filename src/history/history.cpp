#include "history/history.h"

#include <algorithm>
#include <functional>

#include "history/data_dir.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/clock.h"
#include "util/digest.h"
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
// No entry comes near this; a longer line is unreadable and skipped unheld,
// so a damaged log of any size takes no more memory than a block and this.
constexpr size_t kLongestLine = size_t{16} << 20;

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

// The entry a line of the log holds, if any. Every reader takes lines this
// one way: a line that is blank, not UTF-8 (cut mid-character by a write
// that failed) or not an entry is skipped, and the lines after it are read.
std::optional<Entry> entry_of(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line) || is_blank(line)) return std::nullopt;
    return parse_entry_line(line);
}

// One line met by scan_lines: its bytes [start, end) in the file (its feed
// included when it has one) and its text without the feed, or none for a
// line longer than kLongestLine.
struct Line {
    uint64_t start = 0;
    uint64_t end = 0;
    bool whole = false;  // ends with a feed; only the last line may not
    std::optional<std::string_view> text;
};

// Calls fn for each line from byte `offset` on, oldest first, until fn
// answers false. Block by block, whatever the size of the log.
template <class Fn>
void scan_lines(fs::File& file, uint64_t offset, Fn&& fn) {
    std::string pending;  // the start of a line that runs on into the next block
    bool overlong = false;
    uint64_t line_start = offset;
    for (;;) {
        const std::string block = read_block(file, offset, kBlock);
        const bool at_end = block.size() < kBlock;
        size_t from = 0;
        for (;;) {
            const size_t feed = block.find('\n', from);
            if (feed == std::string::npos) {
                if (!overlong) pending.append(block, from);
                if (pending.size() > kLongestLine) {
                    overlong = true;
                    std::string().swap(pending);
                }
                break;
            }
            Line line{line_start, offset + feed + 1, true, std::nullopt};
            if (!overlong && pending.size() + (feed - from) <= kLongestLine) {
                if (pending.empty()) {
                    line.text = std::string_view(block).substr(from, feed - from);
                } else {
                    pending.append(block, from, feed - from);
                    line.text = pending;
                }
            }
            if (!fn(line)) return;
            pending.clear();
            overlong = false;
            line_start = line.end;
            from = feed + 1;
        }
        offset += block.size();
        if (at_end) {
            if (offset > line_start)
                fn(Line{line_start, offset, false, overlong ? std::nullopt : std::optional<std::string_view>(pending)});
            return;
        }
    }
}

// Calls fn(entry) for each entry of the log, oldest first, until it answers false.
template <class Fn>
void scan_entries(Fn&& fn) {
    auto file = fs::File::open(history_path(), fs::File::Mode::Read);
    if (!file.has_value()) return;
    file->advise_sequential();
    scan_lines(*file, 0, [&](const Line& line) {
        if (!line.text.has_value()) return true;
        std::optional<Entry> e = entry_of(*line.text);
        return !e.has_value() || fn(std::move(*e));
    });
}

// The counts of a log's first `covered` bytes, kept beside the log so that a
// listing reads only what was appended since. `mark` is the digest of the
// bytes just before `covered`: a log rewritten or replaced since no longer
// matches it and is counted again from its start.
struct CountsRecord {
    uint64_t covered = 0;
    uint64_t entries = 0;
    uint64_t with_undo = 0;
    std::string mark;
};

std::string counts_path() { return winpath::join(data_dir(), "history.counts"); }

constexpr uint64_t kMarkBytes = 4096;

std::string mark_of(fs::File& file, uint64_t covered) {
    const uint64_t from = covered - std::min(covered, kMarkBytes);
    const std::string bytes = read_block(file, from, size_t(covered - from));
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

std::optional<CountsRecord> read_counts_record() {
    auto text = fs::read_document(counts_path(), fs::kHistoryCountsLimit);
    if (!text.has_value()) return std::nullopt;
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    CountsRecord r;
    for (auto [key, field] : {std::pair{"covered", &r.covered}, std::pair{"entries", &r.entries},
                              std::pair{"with_undo", &r.with_undo}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
        *field = it->get<uint64_t>();
    }
    auto mark = j.find("mark");
    if (mark == j.end() || !mark->is_string()) return std::nullopt;
    r.mark = mark->get<std::string>();
    return r;
}

// Best effort: without the record the next listing counts the whole log.
void write_counts_record(const CountsRecord& r) {
    const nlohmann::json j = {{"covered", r.covered}, {"entries", r.entries}, {"mark", r.mark}, {"with_undo", r.with_undo}};
    (void)fs::write_file_atomic(counts_path(), j.dump());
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

std::vector<Entry> history_read(size_t limit) { return history_read_tail(limit, UINT64_MAX); }

void history_visit(const std::function<void(Entry&&)>& fn) {
    scan_entries([&](Entry&& e) {
        fn(std::move(e));
        return true;
    });
}

std::vector<Entry> history_read_tail(size_t limit, uint64_t max_bytes) {
    std::vector<Entry> newest;
    auto file = fs::File::open(history_path(), fs::File::Mode::Read);
    if (!file.has_value()) return newest;
    auto size = file->size();
    if (!size.has_value()) return newest;
    uint64_t start = *size;
    const uint64_t floor = max_bytes >= *size ? 0 : *size - max_bytes;
    // Takes a line; true once the limit is reached.
    auto take = [&](std::string_view line) {
        std::optional<Entry> e = entry_of(line);
        if (!e.has_value()) return false;
        newest.push_back(std::move(*e));
        return limit != 0 && newest.size() >= limit;
    };
    // The end of the line whose start lies in the bytes not read yet; let go
    // of once it is longer than any entry (the line is then skipped).
    std::string head;
    bool head_overlong = false;
    while (start > floor) {
        const size_t len = size_t(std::min<uint64_t>(kBlock, start - floor));
        start -= len;
        std::string text = read_block(*file, start, len);
        if (text.size() != len) return newest;
        // Every line after the block's first feed is whole; so is the first
        // one once the reading has reached the start of the file.
        size_t whole_from = 0;
        if (start > 0) {
            const size_t feed = text.find('\n');
            if (feed == std::string::npos) {
                if (!head_overlong) head = text + head;
                if (head.size() > kLongestLine) {
                    head_overlong = true;
                    std::string().swap(head);
                }
                continue;
            }
            whole_from = feed + 1;
        }
        std::string_view lines = std::string_view(text).substr(whole_from);
        // The block's last line runs on into the head.
        const size_t last_feed = lines.rfind('\n');
        const std::string_view tail = last_feed == std::string_view::npos ? lines : lines.substr(last_feed + 1);
        if (!head_overlong && tail.size() + head.size() <= kLongestLine && take(std::string(tail) + head))
            return newest;
        head_overlong = false;
        if (last_feed != std::string_view::npos) {
            lines = lines.substr(0, last_feed);
            for (;;) {
                const size_t cut = lines.rfind('\n');
                if (take(cut == std::string_view::npos ? lines : lines.substr(cut + 1))) return newest;
                if (cut == std::string_view::npos) break;
                lines = lines.substr(0, cut);
            }
        }
        head = text.substr(0, whole_from == 0 ? 0 : whole_from - 1);
    }
    return newest;
}

std::optional<Entry> history_find(std::string_view id) {
    // The newest of equal ids: the last one in the log.
    std::optional<Entry> found;
    scan_entries([&](Entry&& e) {
        if (e.id == id) found = std::move(e);
        return true;
    });
    return found;
}

std::optional<Entry> history_undone_by(std::string_view id) {
    std::optional<Entry> found;
    scan_entries([&](Entry&& e) {
        if (!e.detail.is_object()) return true;
        auto it = e.detail.find("desfeito");
        if (it != e.detail.end() && it->is_string() && it->get_ref<const std::string&>() == id) found = std::move(e);
        return true;
    });
    return found;
}

std::optional<Entry> history_find_by_journal(std::string_view journal) {
    std::optional<Entry> found;
    scan_entries([&](Entry&& e) {
        if (e.undo.has_value() && winpath::iequals_ascii(e.undo->journal, journal)) found = std::move(e);
        return true;
    });
    return found;
}

HistoryCounts history_counts() {
    HistoryCounts c;
    auto file = fs::File::open(history_path(), fs::File::Mode::Read);
    if (!file.has_value()) return c;
    auto size = file->size();
    if (!size.has_value()) return c;
    // Only what was appended since the record was made is read.
    CountsRecord record;
    if (std::optional<CountsRecord> kept = read_counts_record();
        kept.has_value() && kept->covered <= *size && kept->mark == mark_of(*file, kept->covered))
        record = std::move(*kept);
    const uint64_t recorded = record.covered;
    c = {record.entries, record.with_undo};
    file->advise_sequential();
    scan_lines(*file, record.covered, [&](const Line& line) {
        std::optional<Entry> e = line.text.has_value() ? entry_of(*line.text) : std::nullopt;
        if (e.has_value()) {
            ++c.entries;
            if (e->undo.has_value()) ++c.with_undo;
        }
        // A last line without its feed may still be being written: it is
        // counted now, but left out of the record.
        if (line.whole) record = {line.end, c.entries, c.with_undo, {}};
        return true;
    });
    if (record.covered != recorded) {
        record.mark = mark_of(*file, record.covered);
        write_counts_record(record);
    }
    return c;
}

Result<PruneResult> history_prune(uint64_t days) {
    PruneResult r;
    const std::string path = history_path();
    if (days == 0) {
        // Nothing is read for removal or written: what stays is all of it.
        r.kept = history_counts().entries;
        return r;
    }
    if (!fs::exists(path)) return r;

    auto lock = KX_TRY_CTX(platform::FileLock::acquire(lock_path(), platform::FileLock::Kind::Exclusive),
                           "reescrever o histórico");
    auto file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return r;

    const uint64_t now = unix_now();
    const uint64_t span = days > now / 86400 ? now : days * 86400;
    const uint64_t cut = now - span;

    // Kept lines stay byte for byte as they were (fields of a newer version
    // included), each with one feed; lines that do not read as entries are
    // kept too. Nothing is written unless an entry goes: the first pass only
    // counts.
    uint64_t with_undo = 0;
    auto visit = [&](const std::function<void(const Line&, bool keep)>& each) {
        r = {};
        with_undo = 0;
        scan_lines(*file, 0, [&](const Line& line) {
            std::optional<Entry> e = line.text.has_value() ? entry_of(*line.text) : std::nullopt;
            const bool blank = line.text.has_value() && !e.has_value() && is_valid_utf8(*line.text) &&
                               is_blank(*line.text);
            const bool old = e.has_value() && e->ts < cut;
            if (old) {
                ++r.removed;
            } else if (e.has_value()) {
                ++r.kept;
                if (e->undo.has_value()) ++with_undo;
            }
            each(line, !blank && !old);
            return true;
        });
    };
    visit([](const Line&, bool) {});
    if (r.removed == 0) return r;

    auto out = KX_TRY_CTX(fs::File::create_beside(path), "reescrever o histórico");
    const std::string temp = out.path();
    Status written;
    std::string buffer;
    auto flush = [&] {
        if (written.has_value() && !buffer.empty()) written = out.write_all(buffer.data(), buffer.size());
        buffer.clear();
    };
    visit([&](const Line& line, bool keep) {
        if (!keep || !written.has_value()) return;
        if (line.text.has_value()) {
            std::string_view text = *line.text;
            if (text.ends_with('\r')) text.remove_suffix(1);
            buffer.append(text);
        } else {
            // Too long to hold: copied from the log as it stands.
            flush();
            const uint64_t stop = line.whole ? line.end - 1 : line.end;
            for (uint64_t at = line.start; at < stop && written.has_value();) {
                const std::string piece = read_block(*file, at, size_t(std::min<uint64_t>(kBlock, stop - at)));
                if (piece.empty()) break;
                written = out.write_all(piece.data(), piece.size());
                at += piece.size();
            }
        }
        buffer += '\n';
        if (buffer.size() >= kBlock) flush();
    });
    flush();
    if (written.has_value()) written = out.sync();
    if (written.has_value()) written = out.close();
    if (written.has_value()) written = fs::rename(temp, path);
    if (!written.has_value()) {
        (void)fs::remove_file(temp);
        return fail(Error("reescrever o histórico", std::move(written.error())));
    }
    // The log now ends with a feed: its counts are those just made.
    if (auto rewritten = fs::File::open(path, fs::File::Mode::Read); rewritten.has_value()) {
        if (auto size = rewritten->size(); size.has_value())
            write_counts_record({*size, r.kept, with_undo, mark_of(*rewritten, *size)});
    }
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
