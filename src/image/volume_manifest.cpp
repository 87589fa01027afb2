#include "image/volume_manifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "util/format.h"

namespace kibrax::image {

namespace {

// Outside the block list a manifest holds a few texts and numbers; one block
// entry is about a hundred bytes. Both bounds are far above any real one.
constexpr size_t kHeaderLimit = 64ull << 20;
constexpr size_t kEntryLimit = 1ull << 20;
constexpr size_t kChunk = 256 * 1024;

// Why an entry cannot be where a restore would write it, or nothing.
std::optional<std::string> misplaced(const BlockEntry& b, uint64_t size, uint64_t total) {
    if (size != 0 && b.index > UINT64_MAX / size) return fmt::format("bloco {}: índice grande demais", b.index);
    if (b.offset != b.index * size)
        return fmt::format("bloco {}: deslocamento {} em vez de {}", b.index, b.offset, b.index * size);
    if (b.bytes > size) return fmt::format("bloco {}: {} bytes em blocos de {}", b.index, b.bytes, size);
    if (b.offset > total || b.bytes > total - b.offset)
        return fmt::format("bloco {}: passa do total de {} bytes", b.index, total);
    return std::nullopt;
}

bool is_plain_text(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The entry in the forms this system writes (the array of its values, or the
// object with its keys in declared order), with no escapes and no numbers but
// plain digits; anything else goes to the record reader, which reads every
// text accepted here to the same entry.
class QuickEntry {
public:
    explicit QuickEntry(std::string_view t) : t_(t) {}

    std::optional<BlockEntry> read() {
        auto e = read_prefix();
        ws();
        if (!e || !at_end()) return std::nullopt;
        return e;
    }

    // The entry at the start of the text, which may go on after it.
    std::optional<BlockEntry> read_prefix() {
        BlockEntry e;
        ws();
        if (at_end()) return std::nullopt;
        const char open = t_[p_];
        if (open != '[' && open != '{') return std::nullopt;
        ++p_;
        const bool object = open == '{';
        static constexpr std::string_view keys[] = {"index", "offset", "bytes", "sha256",
                                                    "stored", "compressed", "unchanged"};
        for (int k = 0; k < 7; ++k) {
            ws();
            if (k > 0) {
                if (!take(',')) return std::nullopt;
                ws();
            }
            if (object) {
                if (!take('"') || t_.substr(p_, keys[k].size()) != keys[k]) return std::nullopt;
                p_ += keys[k].size();
                if (!take('"')) return std::nullopt;
                ws();
                if (!take(':')) return std::nullopt;
                ws();
            }
            bool ok = false;
            switch (k) {
                case 0: ok = number(e.index); break;
                case 1: ok = number(e.offset); break;
                case 2: ok = number(e.bytes); break;
                case 3: ok = text(e.sha256); break;
                case 4: ok = number(e.stored); break;
                case 5: ok = boolean(e.compressed); break;
                case 6: ok = boolean(e.unchanged); break;
            }
            if (!ok) return std::nullopt;
        }
        ws();
        if (!take(object ? '}' : ']')) return std::nullopt;
        return e;
    }

    // Bytes read so far.
    size_t used() const { return p_; }

private:
    bool at_end() const { return p_ >= t_.size(); }
    void ws() {
        while (!at_end() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
    }
    bool take(char c) {
        if (at_end() || t_[p_] != c) return false;
        ++p_;
        return true;
    }
    bool number(uint64_t& out) {
        const size_t start = p_;
        while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        const size_t n = p_ - start;
        if (n == 0 || (n > 1 && t_[start] == '0')) return false;
        if (!at_end() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return false;
        auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, out);
        return ec == std::errc() && end == t_.data() + p_;
    }
    bool text(std::string& out) {
        if (!take('"')) return false;
        const size_t start = p_;
        while (!at_end() && t_[p_] != '"') ++p_;
        if (at_end()) return false;
        std::string_view s = t_.substr(start, p_ - start);
        if (!is_plain_text(s)) return false;
        out = std::string(s);
        ++p_;
        return true;
    }
    bool boolean(bool& out) {
        if (t_.substr(p_, 4) == "true") {
            p_ += 4;
            out = true;
            return true;
        }
        if (t_.substr(p_, 5) == "false") {
            p_ += 5;
            out = false;
            return true;
        }
        return false;
    }

    std::string_view t_;
    size_t p_ = 0;
};

// A line and column as the JSON reader gives them: the column of the last
// byte read, counted in bytes from 1.
struct Position {
    uint64_t line = 1;
    uint64_t column = 0;
};

// The reader's " at line L column C", moved by `shift`.
std::string moved(std::string message, const std::function<Position(Position)>& shift) {
    static constexpr std::string_view kAt = " at line ";
    const size_t at = message.rfind(kAt);
    const size_t col = message.rfind(" column ");
    if (at == std::string::npos || col == std::string::npos || col < at) return message;
    Position p;
    auto digits = [&](size_t from, size_t to, uint64_t& out) {
        auto [end, ec] = std::from_chars(message.data() + from, message.data() + to, out);
        return ec == std::errc() && end == message.data() + to;
    };
    if (!digits(at + kAt.size(), col, p.line) || !digits(col + 8, message.size(), p.column)) return message;
    Position q = shift(p);
    return fmt::format("{} at line {} column {}", message.substr(0, at), q.line, q.column);
}

// The bytes that matter to finding where a block entry ends, outside its
// texts and inside them.
constexpr std::array<bool, 256> byte_table(std::string_view chars) {
    std::array<bool, 256> t{};
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
    return t;
}

// One reading of a manifest's bytes. The block list is cut out of the
// document as it streams by, entry by entry; the rest, with an empty list in
// its place, is read as one VolumeImage by the record reader.
class Scanner {
public:
    Scanner(ManifestBytes bytes, const EachBlock& each, std::optional<std::pair<uint64_t, uint64_t>> known)
        : bytes_(std::move(bytes)), each_(each), known_(known) {}

    // The header's text, or the first error met in the block list.
    Result<std::string> run() {
        KX_TRY(skip_ws(true));
        int c = KX_TRY(peek());
        if (c == '{' || c == '[') {
            KX_TRY(take(true));
            KX_TRY(c == '{' ? object_body() : array_body());
            // Only white space may follow; the first other byte goes to the
            // record reader, which names it.
            KX_TRY(skip_ws(true));
            if (int t = KX_TRY(peek()); t >= 0) KX_TRY(take(true));
        } else {
            // No record at all: the record reader says what it is.
            while (KX_TRY(peek()) >= 0) KX_TRY(take(true));
        }
        return std::move(header_);
    }

    // The position in the document of a position in the header's text.
    Position in_document(Position p) const {
        if (!cut_) return p;
        if (p.line < open_.line || (p.line == open_.line && p.column <= open_.column)) return p;
        if (p.line == open_.line) return {close_.line, close_.column + (p.column - open_.column - 1)};
        return {p.line + (close_.line - open_.line), p.column};
    }

    // Block size and total as found before the block list, when they were.
    std::optional<std::pair<uint64_t, uint64_t>> early() const { return early_; }
    uint64_t entries() const { return entries_; }

private:
    Result<int> peek() {
        if (pos_ == len_) {
            if (eof_) return -1;
            if (buf_.empty()) buf_.resize(kChunk);
            len_ = KX_TRY(bytes_(buf_.data(), buf_.size()));
            pos_ = 0;
            if (len_ == 0) {
                eof_ = true;
                return -1;
            }
        }
        return static_cast<unsigned char>(buf_[pos_]);
    }

    // Where the reading stands: the line, and the column of the last byte read.
    Position at() const { return {line_, consumed_ - line_start_}; }

    // Consumes the byte peeked, into the header when asked.
    Status take(bool keep, std::string* into = nullptr) {
        const char c = buf_[pos_++];
        advance(c);
        if (keep) {
            if (header_.size() >= kHeaderLimit) return syntax("mais de 64 MiB fora da lista de blocos");
            header_.push_back(c);
        }
        if (into != nullptr) {
            if (into->size() >= kEntryLimit) return syntax("uma entrada de bloco com mais de 1 MiB");
            into->push_back(c);
        }
        return {};
    }

    std::unexpected<Error> syntax(std::string_view what) const {
        return fail(Error(fmt::format("{} at line {} column {}", what, at().line, at().column)));
    }

    static bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    Status skip_ws(bool keep) {
        if (keep) {
            while (is_ws(KX_TRY(peek()))) KX_TRY(take(keep));
            return {};
        }
        // Between block entries: straight over the buffer.
        for (;;) {
            if (KX_TRY(peek()) < 0) return {};
            while (pos_ < len_ && is_ws(buf_[pos_])) advance(buf_[pos_++]);
            if (pos_ < len_) return {};
        }
    }

    void advance(char c) {
        ++consumed_;
        if (c == '\n') {
            ++line_;
            line_start_ = consumed_;
        }
    }

    static constexpr std::array<bool, 256> kOutside = byte_table("\"{}[]\n");
    static constexpr std::array<bool, 256> kInside = byte_table("\"\\\n");

    // One block entry given as an array or an object, copied into `into`
    // straight from the buffer: the list is millions of these.
    Status raw_container(std::string& into) {
        size_t depth = 0;
        bool in_string = false, escaped = false;
        for (;;) {
            if (KX_TRY(peek()) < 0) return {};
            const size_t from = pos_;
            const unsigned char* const base = reinterpret_cast<const unsigned char*>(buf_.data());
            const unsigned char* p = base + pos_;
            const unsigned char* const end = base + len_;
            bool done = false;
            while (p < end && !done) {
                if (escaped) {
                    escaped = false;
                    if (*p != '\n') {
                        ++p;
                        continue;
                    }
                }
                const auto& stop = in_string ? kInside : kOutside;
                while (p < end && !stop[*p]) ++p;
                if (p == end) break;
                const unsigned char c = *p++;
                if (c == '\n') {
                    ++line_;
                    line_start_ = consumed_ + uint64_t(p - (base + from));
                } else if (in_string) {
                    if (c == '\\') escaped = true;
                    else in_string = false;  // the closing quote
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (--depth == 0) {
                    done = true;
                }
            }
            pos_ = size_t(p - base);
            consumed_ += pos_ - from;
            if (into.size() + (pos_ - from) > kEntryLimit) return syntax("uma entrada de bloco com mais de 1 MiB");
            into.append(buf_, from, pos_ - from);
            if (done) return {};
        }
    }

    // One value's bytes as they stand, without judging them: strings and
    // nesting are followed only to find where the value ends.
    Status raw_value(bool keep, std::string* into) {
        int c = KX_TRY(peek());
        if (c == '"') return raw_string(keep, into);
        if (c == '{' || c == '[') {
            size_t depth = 0;
            do {
                c = KX_TRY(peek());
                if (c < 0) return {};
                if (c == '"') {
                    KX_TRY(raw_string(keep, into));
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                KX_TRY(take(keep, into));
            } while (depth > 0);
            return {};
        }
        while ((c = KX_TRY(peek())) >= 0 && !is_ws(c) && c != ',' && c != ']' && c != '}' && c != ':')
            KX_TRY(take(keep, into));
        return {};
    }

    Status raw_string(bool keep, std::string* into) {
        KX_TRY(take(keep, into));
        bool escaped = false;
        for (;;) {
            const int c = KX_TRY(peek());
            if (c < 0) return {};
            KX_TRY(take(keep, into));
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') return {};
        }
    }

    // The block size and total among the header's values read so far.
    void note_early(bool object) {
        auto value = json::parse(header_ + (object ? "[]}" : "[]]"));
        if (!value.has_value()) return;
        const nlohmann::json& v = *value;
        const nlohmann::json* schema = nullptr;
        const nlohmann::json* size = nullptr;
        const nlohmann::json* total = nullptr;
        if (object && v.is_object() && v.contains("schema") && v.contains("block_size") && v.contains("total_bytes")) {
            schema = &v["schema"];
            size = &v["block_size"];
            total = &v["total_bytes"];
        } else if (!object && v.is_array() && v.size() > 5) {
            schema = &v[0];
            size = &v[4];
            total = &v[5];
        }
        // Another schema is refused as such, not for its entries.
        if (schema != nullptr && schema->is_string() && schema->get<std::string>() == kVolumeSchema &&
            size->is_number_unsigned() && total->is_number_unsigned())
            early_ = std::pair{size->get<uint64_t>(), total->get<uint64_t>()};
    }

    Status object_body() {
        bool expect_key = true;
        for (;;) {
            KX_TRY(skip_ws(true));
            const int c = KX_TRY(peek());
            if (c < 0) return {};
            if (c == '}') return take(true);
            if (c == ',') {
                KX_TRY(take(true));
                expect_key = true;
                continue;
            }
            if (c != '"' || !expect_key) return take(true);  // the record reader names the fault
            std::string key;
            KX_TRY(raw_string(true, &key));
            expect_key = false;
            KX_TRY(skip_ws(true));
            if (KX_TRY(peek()) != ':') continue;
            KX_TRY(take(true));
            KX_TRY(skip_ws(true));
            auto name = json::read<std::string>(key);
            if (!cut_ && name.has_value() && *name == "blocks" && KX_TRY(peek()) == '[') {
                note_early(true);
                KX_TRY(block_list());
            } else {
                KX_TRY(raw_value(true, nullptr));
            }
        }
    }

    Status array_body() {
        size_t element = 0;
        for (;;) {
            KX_TRY(skip_ws(true));
            const int c = KX_TRY(peek());
            if (c < 0) return {};
            if (c == ']') return take(true);
            if (c == ',') {
                KX_TRY(take(true));
                ++element;
                continue;
            }
            // The twelfth value is the block list.
            if (element == 11 && !cut_ && c == '[') {
                note_early(false);
                KX_TRY(block_list());
            } else {
                KX_TRY(raw_value(true, nullptr));
            }
            KX_TRY(skip_ws(true));
            const int after = KX_TRY(peek());
            if (after >= 0 && after != ',' && after != ']') return take(true);
        }
    }

    // One entry read: checked and handed over when the checks are known.
    Status accept(const BlockEntry& entry, const std::optional<std::pair<uint64_t, uint64_t>>& checks) {
        ++entries_;
        if (!checks) return {};
        if (auto why = misplaced(entry, checks->first, checks->second)) return fail(Error(*why));
        return each_(entry);
    }

    // accept, then past the comma or the closing bracket after the entry;
    // true when the list closed there.
    Result<bool> accept_then_next(const BlockEntry& entry, const std::optional<std::pair<uint64_t, uint64_t>>& checks) {
        KX_TRY(accept(entry, checks));
        KX_TRY(skip_ws(false));
        const int c = KX_TRY(peek());
        if (c < 0) return syntax("syntax error while parsing array - unexpected end of input; expected ']'");
        KX_TRY(take(false));
        if (c == ']') {
            close_ = at();
            return true;
        }
        if (c != ',') return syntax("syntax error while parsing array - unexpected character; expected ']'");
        return false;
    }

    // The block list, entry by entry; "[]" stands for it in the header.
    Status block_list() {
        KX_TRY(take(false));
        open_ = at();
        header_ += "[]";
        cut_ = true;
        const auto checks = known_ ? known_ : early_;
        KX_TRY(skip_ws(false));
        if (KX_TRY(peek()) == ']') {
            KX_TRY(take(false));
            close_ = at();
            return {};
        }
        std::string text;
        for (;;) {
            KX_TRY(skip_ws(false));
            text.clear();
            const Position before = at();
            const int first = KX_TRY(peek());
            // Most entries are read where they stand in the buffer.
            if (first == '[' || first == '{') {
                QuickEntry quick(std::string_view(buf_).substr(pos_, len_ - pos_));
                if (auto entry = quick.read_prefix()) {
                    const std::string_view span(buf_.data() + pos_, quick.used());
                    if (const size_t nl = span.rfind('\n'); nl != std::string_view::npos) {
                        line_ += uint64_t(std::count(span.begin(), span.end(), '\n'));
                        line_start_ = consumed_ + nl + 1;
                    }
                    consumed_ += span.size();
                    pos_ += span.size();
                    if (KX_TRY(accept_then_next(*entry, checks))) return {};
                    continue;
                }
            }
            if (first == '[' || first == '{') KX_TRY(raw_container(text));
            else KX_TRY(raw_value(false, &text));
            if (text.empty()) {
                const int c = KX_TRY(peek());
                if (c >= 0) KX_TRY(take(false));
                return syntax(c < 0 ? "syntax error while parsing value - unexpected end of input; expected value"
                                    : "syntax error while parsing value - unexpected character; expected value");
            }
            BlockEntry entry;
            if (auto quick = QuickEntry(text).read()) {
                entry = std::move(*quick);
            } else {
                auto read = json::read<BlockEntry>(text);
                if (!read.has_value())
                    return fail(Error(moved(read.error().message(), [&](Position p) {
                        return p.line == 1 ? Position{before.line, before.column + p.column}
                                           : Position{before.line + p.line - 1, p.column};
                    })));
                entry = std::move(*read);
            }
            if (KX_TRY(accept_then_next(entry, checks))) return {};
        }
    }

    ManifestBytes bytes_;
    const EachBlock& each_;
    std::optional<std::pair<uint64_t, uint64_t>> known_;
    std::optional<std::pair<uint64_t, uint64_t>> early_;
    std::string buf_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    uint64_t line_ = 1, line_start_ = 0, consumed_ = 0;
    std::string header_;
    bool cut_ = false;
    Position open_, close_;  // the list's brackets in the document
    uint64_t entries_ = 0;
};

void write_entry(std::string& out, const BlockEntry& b) {
    const std::string digest = is_plain_text(b.sha256) ? "\"" + b.sha256 + "\"" : json::write_compact(b.sha256);
    fmt::format_to(std::back_inserter(out), "[{},{},{},{},{},{},{}]", b.index, b.offset, b.bytes, digest, b.stored,
                   b.compressed, b.unchanged);
}

}  // namespace

std::string write_volume_manifest(const VolumeImage& image) {
    VolumeImage head = image;
    head.blocks.clear();
    std::string out = json::write_pretty(head);
    if (image.blocks.empty()) return out;
    // The empty list the writer ends with: "[]", a line feed and the brace.
    static constexpr std::string_view kEnd = "[]\n}";
    out.resize(out.size() - kEnd.size());
    out.reserve(out.size() + image.blocks.size() * 128);
    out += "[";
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        write_entry(out, image.blocks[i]);
    }
    out += "\n  ]\n}";
    return out;
}

std::string block_member_name(uint64_t index) { return fmt::format("data/blocks/{:08}", index); }

Result<VolumeImage> scan_volume_manifest(std::string_view path, const std::function<Result<ManifestBytes>()>& open,
                                         const EachBlock& each_block) {
    auto not_ours = [&](const Error& e) {
        return fail("o manifesto de {} não é de uma imagem de volume do Kibrax: {}", path, e.message());
    };
    // A failure of each_block, or of reading the bytes, passes as it is;
    // what is wrong with the text is said as the manifest's fault.
    std::optional<Error> from_caller;
    EachBlock each = [&](const BlockEntry& b) -> Status {
        Status s = each_block(b);
        if (!s.has_value()) from_caller = s.error();
        return s;
    };
    ManifestBytes first = KX_TRY(open());
    std::optional<Error> from_bytes;
    auto reading = [&](ManifestBytes bytes) -> ManifestBytes {
        return [&from_bytes, bytes = std::move(bytes)](char* buf, size_t len) -> Result<size_t> {
            Result<size_t> n = bytes(buf, len);
            if (!n.has_value()) from_bytes = n.error();
            return n;
        };
    };
    Scanner scan(reading(std::move(first)), each, std::nullopt);
    Result<std::string> header = scan.run();
    if (!header.has_value()) return (from_caller || from_bytes) ? fail(std::move(header.error())) : not_ours(header.error());
    auto image = json::read<VolumeImage>(*header);
    if (!image.has_value())
        return not_ours(Error(moved(image.error().message(), [&](Position p) { return scan.in_document(p); })));
    if (image->schema != kVolumeSchema) return fail("schema inesperado: {}", image->schema);
    const std::pair checks{image->block_size, image->total_bytes};
    if (scan.early() == checks || scan.entries() == 0) return image;
    // The entries came before the values they are checked against.
    Scanner again(reading(KX_TRY(open())), each, checks);
    Result<std::string> second = again.run();
    if (!second.has_value()) return (from_caller || from_bytes) ? fail(std::move(second.error())) : not_ours(second.error());
    return image;
}

Result<VolumeImage> parse_volume_manifest(std::string_view path, std::string_view text) {
    std::vector<BlockEntry> blocks;
    auto open = [text]() -> Result<ManifestBytes> {
        return ManifestBytes([text, at = size_t(0)](char* buf, size_t len) mutable -> Result<size_t> {
            const size_t n = std::min(len, text.size() - at);
            std::copy_n(text.data() + at, n, buf);
            at += n;
            return n;
        });
    };
    VolumeImage image = KX_TRY(scan_volume_manifest(path, open, [&](const BlockEntry& b) -> Status {
        blocks.push_back(b);
        return {};
    }));
    image.blocks = std::move(blocks);
    return image;
}

void BlockTally::add(const BlockEntry& b) {
    ++blocks;
    stored += b.stored;
    if (!b.unchanged) {
        ++changed;
        changed_bytes += b.bytes;
    }
}

std::string volume_summary_text(const VolumeImage& image, const BlockTally& tally) {
    std::string out = fmt::format("{} blocos, {} lidos, {} guardados ({} bloco(s) alterado(s)), {}", tally.blocks,
                                  format_bytes(image.imaged_bytes), format_bytes(tally.stored), tally.changed,
                                  image.kind);
    if (image.kind == "parcial" && image.source_total_bytes)
        out += fmt::format(" — ATENÇÃO: são os primeiros {} de {}; limite aplicado, não use como cópia completa",
                           format_bytes(image.total_bytes), format_bytes(*image.source_total_bytes));
    return out;
}

std::string volume_summary_text(const VolumeImage& image) {
    BlockTally tally;
    for (const auto& b : image.blocks) tally.add(b);
    return volume_summary_text(image, tally);
}

}  // namespace kibrax::image
