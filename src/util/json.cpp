// The strict typed-record reader (tokens from nlohmann's SAX parser, with
// byte positions from a counting input iterator) and the JSON writer.
#include "util/json.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace kibrax::json {

namespace {

// A container is a Begin token, its contents and the matching End token; inside an object a Key
// stands before its value. So {"a":[1]} is held as BeginObject, Key, BeginArray, Unsigned,
// EndArray, EndObject.
enum class Kind : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,
    HiddenKey,  // the tag of a variant while its body is read
    String,
    Unsigned,
    Integer,  // always negative (or "-0") when read from text
    Float,
    Bool,
    Null,
    Fault,  // a syntax error: text is the message
};

// A whole document is held as tokens before it is read: keep them small.
struct Token {
    Kind kind;
    bool flag = false;
    // The kind tells which member is valid: u for Unsigned, i for Integer, d for Float. A Bool
    // uses flag instead.
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double d;
    };
    std::string text;     // key, string, a float's own spelling, a fault's message
    std::size_t end = 0;  // bytes read when the token was complete
};

// nlohmann's lexer reads one byte past a number before the SAX event; the
// iterator counts the bytes handed out and notices when the end was asked
// for, so the position of every token is exact.
struct Counter {
    std::size_t consumed = 0;
    // Set once the iterator has been found equal to the end; number_end() depends on it.
    bool at_end = false;
};

// The parser copies its iterators freely, so the counts live in one shared Counter that the copies
// point to. That Counter must outlive them all.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, Counter* c) : p_(p), c_(c) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++c_->consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        // Goes through the prefix form so that the step is counted exactly once.
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const {
        const bool same = p_ == other.p_;
        // The parser compares with the end before it takes a byte, so equality here means it asked
        // for more input and got none.
        if (same) c_->at_end = true;
        return same;
    }

private:
    const char* p_;
    Counter* c_;
};

// The characters U+10FF80..U+10FFFF (F4 8F BE|BF 80..BF) of a text read
// back into the bytes 0x80..0xFF they stand for.
void decode_in_place(std::string& s) {
    std::size_t at = s.find('\xF4');
    if (at == std::string::npos) return;
    // Four bytes shrink to one, so the write index stays at or behind the read index and the text
    // can be rewritten in place.
    std::size_t out = at;
    for (std::size_t i = at; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xF4 && i + 3 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x8F) {
            const auto third = static_cast<unsigned char>(s[i + 2]);
            const auto fourth = static_cast<unsigned char>(s[i + 3]);
            if ((third == 0xBE || third == 0xBF) && (fourth & 0xC0) == 0x80) {
                // The two low bits of the third byte and the six low bits of the fourth form the
                // result: BF A9 gives 0xC0 | 0x29, the byte 0xE9.
                s[out++] = static_cast<char>(((third & 0x03) << 6) | (fourth & 0x3F));
                i += 4;
                continue;
            }
        }
        // Other text, including a 0xF4 that starts a different character, is kept as it is.
        s[out++] = s[i++];
    }
    s.resize(out);
}

// Turns SAX events into tokens; stops at the first syntax error or at a
// nesting deeper than kMaxDepth, leaving a Fault token.
class Tokenizer {
public:
    // Keeps references to the token list and the counter, so both must live until parsing ends.
    Tokenizer(std::vector<Token>& out, const Counter& counter, std::size_t size)
        : out_(out), counter_(counter), size_(size) {}

    bool null() { return push(Kind::Null); }
    bool boolean(bool v) {
        Token& t = add(Kind::Bool, counter_.consumed);
        t.flag = v;
        return true;
    }
    bool number_integer(std::int64_t v) {
        Token& t = add(Kind::Integer, number_end());
        t.i = v;
        return true;
    }
    bool number_unsigned(std::uint64_t v) {
        Token& t = add(Kind::Unsigned, number_end());
        t.u = v;
        return true;
    }
    bool number_float(double v, const std::string& spelling) {
        Token& t = add(Kind::Float, number_end());
        t.d = v;
        // An integer too large for 64 bits also arrives here as a double. Its spelling lets the
        // readers still call it an integer in their messages.
        t.text = spelling;
        return true;
    }
    bool string(std::string& v) {
        Token& t = add(Kind::String, counter_.consumed);
        // Decoding comes before storing, so readers see the original bytes and compare keys and
        // names in that form.
        decode_in_place(v);
        t.text = std::move(v);
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // never from JSON text
    bool start_object(std::size_t) { return open(Kind::BeginObject); }
    bool key(std::string& k) {
        Token& t = add(Kind::Key, counter_.consumed);
        decode_in_place(k);
        t.text = std::move(k);
        return true;
    }
    bool end_object() {
        // Matches the increment in open(), so depth_ is the number of containers open at this
        // moment.
        --depth_;
        return push(Kind::EndObject);
    }
    bool start_array(std::size_t) { return open(Kind::BeginArray); }
    bool end_array() {
        --depth_;
        return push(Kind::EndArray);
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // what() is "[json.exception.parse_error.101] parse error at line 1,
        // column 2: <message>; last read: '<bytes>'" (or "[json.exception.
        // out_of_range.406] <message>" for a number past a double); keep the
        // message, the position is ours. The bytes last read are dropped: they
        // may be invalid UTF-8, and they run on from the previous token.
        std::string_view what = ex.what();
        if (what.starts_with("[json.exception.")) {
            const std::size_t bracket = what.find("] ");
            if (bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
        }
        // Only syntax errors carry the "parse error at line ..." prefix; the out_of_range message
        // has no such part to cut.
        if (what.starts_with("parse error")) {
            const std::size_t colon = what.find(": ");
            if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        const std::size_t last_read = what.find("; last read: ");
        if (last_read != std::string_view::npos) what = what.substr(0, last_read);
        // The lexer also counts its read at the end of the input, so its position can lie one past
        // the text; the minimum brings it back.
        Token& t = add(Kind::Fault, std::min(position, size_));
        t.text = std::string(what);
        // Returning false stops the parser, which keeps the Fault as the last token.
        return false;
    }

private:
    bool push(Kind kind) {
        add(kind, counter_.consumed);
        return true;
    }
    Token& add(Kind kind, std::size_t end) {
        Token& t = out_.emplace_back();
        t.kind = kind;
        t.end = end;
        return t;
    }
    bool open(Kind kind) {
        // Exactly kMaxDepth nested containers are accepted and the next one becomes a Fault. This
        // also bounds the recursion of build(), which follows the same nesting.
        if (++depth_ > kMaxDepth) {
            Token& t = add(Kind::Fault, counter_.consumed);
            t.text = "recursion limit exceeded";
            return false;
        }
        return push(kind);
    }
    // In "[12]" the lexer has taken four bytes when 12 is reported, so the number ends at 3. In a
    // bare "12" it met the end instead of another byte, so the count of 2 already is the position.
    std::size_t number_end() const { return counter_.at_end ? counter_.consumed : counter_.consumed - 1; }

    std::vector<Token>& out_;
    const Counter& counter_;
    std::size_t size_;
    std::size_t depth_ = 0;
};

// The length of the well-formed UTF-8 sequence at p (standard UTF-8: no
// overlong forms, no surrogates, nothing past U+10FFFF), 0 when none starts there.
std::size_t sequence_at(const unsigned char* p, const unsigned char* end) {
    // The caller guarantees p < end, since the first byte is read without a check.
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // These bounds apply to the second byte only. E0 and F0 raise the lower one to shut out
    // overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // n counts the bytes after the first, so n + 1 must be left. E2 82 at the end of a text has n
    // = 2 and only two bytes, and gives 0.
    if (static_cast<std::size_t>(end - p) <= n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k <= n; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return n + 1;
}

// U+10FF80..U+10FFFF: F4 8F BE|BF 80..BF. These code points stand for the
// bytes 0x80..0xFF, so a real one is written byte by byte as well.
bool is_byte_char(const unsigned char* p) {
    // Looks at three bytes without a length check, so call it only after sequence_at() has
    // returned 4.
    return p[0] == 0xF4 && p[1] == 0x8F && (p[2] == 0xBE || p[2] == 0xBF);
}

// The reverse of decode_in_place for one byte, which must be 0x80 or above. For 0xE9 the top two
// bits are 3, giving BF, and the low six are 0x29, giving A9: the result is F4 8F BF A9.
void append_byte_char(std::string& out, unsigned char b) {
    out += static_cast<char>(0xF4);
    out += static_cast<char>(0x8F);
    out += static_cast<char>(0xBC | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
}

// True when the text goes out as it stands: valid UTF-8 with no character
// that stands for a byte.
bool plain_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII is passed over here without the cost of a sequence check.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = sequence_at(p, end);
        if (n == 0 || (n == 4 && is_byte_char(p))) return false;
        p += n;
    }
    return true;
}

// A text from a value built in code may be invalid UTF-8: messages quote it
// with its bytes as they are (the answer that carries a message encodes it).
void append_quoted(std::string& out, std::string_view s);
std::string quoted_raw(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

bool is_integer_spelling(std::string_view s) {
    // A Float built from a parsed value has no spelling and must not be taken for an integer.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// How a found value is named in "invalid type" and "invalid value" messages.
std::string describe(const Token& t) {
    switch (t.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", t.flag ? "true" : "false");
        case Kind::Unsigned: return fmt::format("integer `{}`", t.u);
        // Zero occurs in an Integer token only for the text "-0", because tokens_of_value stores
        // values from 0 up as Unsigned.
        case Kind::Integer: return t.i == 0 ? "integer `-0`" : fmt::format("integer `{}`", t.i);
        case Kind::Float:
            if (is_integer_spelling(t.text)) return fmt::format("integer `{}`", t.text);
            // Goes through nlohmann's number form, so 1.0 reads as "1.0" and not as "1".
            return fmt::format("floating point `{}`", nlohmann::json(t.d).dump());
        case Kind::String: return fmt::format("string {}", quoted_raw(t.text));
        case Kind::BeginArray: return "sequence";
        case Kind::BeginObject: return "map";
        default: return "unexpected token";
    }
}

// Gives "expected `a`" for one name and "expected one of `a`, `b`" for several.
std::string variant_list(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string expected_object(const RecordInfo& info) {
    // An empty enum_name marks a plain record; otherwise the record is the body of an enum's
    // variant and is named with both.
    if (info.enum_name.empty()) return fmt::format("struct {}", info.name);
    return fmt::format("struct variant {}::{}", info.enum_name, info.name);
}

std::string expected_array(const RecordInfo& info) {
    // With two fields this reads "struct X with 2 elements", with one field "struct X with 1
    // element".
    return fmt::format("{} with {} element{}", expected_object(info), info.fields, info.fields == 1 ? "" : "s");
}

// The tokens of a parsed value; false (after a Fault token) once it nests
// deeper than kMaxDepth, as text would.
bool tokens_of_value(const nlohmann::json& v, std::vector<Token>& out, std::size_t depth = 0) {
    auto add = [&](Kind k) -> Token& {
        Token& t = out.emplace_back();
        // end stays 0, which does no harm because a reader without text prints no positions.
        t.kind = k;
        return t;
    };
    // depth is the number of containers around v, so this allows the same kMaxDepth levels as the
    // Tokenizer. Scalars at that depth still pass.
    if ((v.is_array() || v.is_object()) && depth == kMaxDepth) {
        add(Kind::Fault).text = "recursion limit exceeded";
        return false;
    }
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: add(Kind::Null); break;
        case nlohmann::json::value_t::boolean: add(Kind::Bool).flag = v.get<bool>(); break;
        case nlohmann::json::value_t::number_unsigned: add(Kind::Unsigned).u = v.get<std::uint64_t>(); break;
        case nlohmann::json::value_t::number_integer: {
            // A value built in code holds non-negative numbers as signed.
            const auto i = v.get<std::int64_t>();
            if (i >= 0)
                add(Kind::Unsigned).u = static_cast<std::uint64_t>(i);
            else
                add(Kind::Integer).i = i;
            break;
        }
        case nlohmann::json::value_t::number_float: add(Kind::Float).d = v.get<double>(); break;
        case nlohmann::json::value_t::string: add(Kind::String).text = v.get_ref<const std::string&>(); break;
        case nlohmann::json::value_t::array:
            add(Kind::BeginArray);
            for (const auto& e : v)
                if (!tokens_of_value(e, out, depth + 1)) return false;
            add(Kind::EndArray);
            break;
        case nlohmann::json::value_t::object:
            add(Kind::BeginObject);
            for (auto it = v.begin(); it != v.end(); ++it) {
                add(Kind::Key).text = it.key();
                if (!tokens_of_value(it.value(), out, depth + 1)) return false;
            }
            add(Kind::EndObject);
            break;
        case nlohmann::json::value_t::binary: add(Kind::Null); break;
    }
    return true;
}

// Nothing reads past the document's value; the sentinel keeps a bug from
// reading past the tokens.
void add_sentinel(std::vector<Token>& tokens, std::size_t end) {
    // Being a Fault, it turns a read beyond the value into an error result, since the reading
    // methods check for that kind.
    Token& t = tokens.emplace_back();
    t.kind = Kind::Fault;
    t.text = "read past the end of the value";
    t.end = end;
}

}  // namespace

// ---------------------------------------------------------------- Reader

struct Reader::Impl {
    // Only a view: the caller's text must outlive the reader, which needs it for positions in
    // messages and in finish().
    std::string_view text;
    bool has_text = false;
    // Complete before the first read and not resized afterwards, so references and views into its
    // tokens stay valid while the reader advances.
    std::vector<Token> tokens;
    // Index of the next unread token. A method that takes something moves it on; the type and
    // value errors leave it where it is.
    std::size_t pos = 0;

    const Token& peek() const { return tokens[pos]; }

    std::string where(std::size_t offset) const {
        if (!has_text) return {};
        offset = std::min(offset, text.size());
        const std::string_view read = text.substr(0, offset);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        const std::size_t nl = read.rfind('\n');
        const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
        return fmt::format(" at line {} column {}", line, column);
    }

    Error at(std::size_t index, std::string_view message) const {
        // A message points at the end of its token, not at its start.
        return Error(fmt::format("{}{}", message, where(tokens[index].end)));
    }
    // A Fault token carries its message in text, so it only needs the position added.
    std::unexpected<Error> fault(std::size_t index) const { return std::unexpected(at(index, tokens[index].text)); }
    std::unexpected<Error> invalid_type(std::string_view expected) const {
        return std::unexpected(at(pos, fmt::format("invalid type: {}, expected {}", describe(peek()), expected)));
    }
    std::unexpected<Error> invalid_value(std::string_view expected) const {
        return std::unexpected(at(pos, fmt::format("invalid value: {}, expected {}", describe(peek()), expected)));
    }

    // The index after the value starting at i; a syntax error inside it fails.
    Result<std::size_t> skip_from(std::size_t i) const {
        // i must be at a value or at a key; from a key, both the key and its value are passed
        // over.
        std::size_t depth = 0;
        do {
            switch (tokens[i].kind) {
                case Kind::Fault: return fault(i);
                case Kind::BeginObject:
                case Kind::BeginArray: ++depth; break;
                case Kind::EndObject:
                case Kind::EndArray: --depth; break;
                default: break;
            }
            // The loop goes on while a container is open, and also right after a key, whose value
            // still has to follow. For "[1]" depth runs 1, 1, 0 and the returned index is three
            // further on.
            ++i;
        } while (depth > 0 || tokens[i - 1].kind == Kind::Key || tokens[i - 1].kind == Kind::HiddenKey);
        return i;
    }

    // Builds the value at i recursively and moves i past it. On failure i stays somewhere inside
    // the value, so the reader is not meant to continue.
    Result<nlohmann::json> build(std::size_t& i) const {
        const Token& t = tokens[i];
        switch (t.kind) {
            case Kind::Fault: return fault(i);
            case Kind::Null: ++i; return nlohmann::json(nullptr);
            case Kind::Bool: ++i; return nlohmann::json(t.flag);
            case Kind::Unsigned: ++i; return nlohmann::json(t.u);
            case Kind::Integer: ++i; return nlohmann::json(t.i);
            case Kind::Float: ++i; return nlohmann::json(t.d);
            case Kind::String: ++i; return nlohmann::json(t.text);
            case Kind::BeginArray: {
                nlohmann::json arr = nlohmann::json::array();
                ++i;
                while (tokens[i].kind != Kind::EndArray) {
                    if (tokens[i].kind == Kind::Fault) return fault(i);
                    arr.push_back(KX_TRY(build(i)));
                }
                ++i;
                return arr;
            }
            case Kind::BeginObject: {
                nlohmann::json obj = nlohmann::json::object();
                ++i;
                while (tokens[i].kind != Kind::EndObject) {
                    const Token& k = tokens[i];
                    if (k.kind == Kind::Fault) return fault(i);
                    ++i;
                    if (k.kind == Kind::HiddenKey) {
                        // The tag of a variant was handled by begin_tagged, so it is left out
                        // together with its value.
                        i = KX_TRY(skip_from(i));
                        continue;
                    }
                    // Assigning by key means that for a repeated key the last value wins.
                    obj[k.text] = KX_TRY(build(i));
                }
                ++i;
                return obj;
            }
            // Reached at a key or a closing bracket, that is, when the caller is not standing
            // before a value.
            default: return std::unexpected(at(i, "unexpected token"));
        }
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::of_text(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->text = text;
    impl->has_text = true;
    // nlohmann skips a byte-order mark; our files never carry one.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
        // The Fault is the only token, so the first read reports it. No sentinel is needed behind
        // it.
        Token& t = impl->tokens.emplace_back();
        t.kind = Kind::Fault;
        t.text = "syntax error while parsing value - byte-order mark not allowed";
        t.end = 1;
        return Reader(std::move(impl));
    }
    // A rough guess of one token for 16 bytes; the list still grows when a document is denser.
    impl->tokens.reserve(text.size() / 16 + 4);
    Counter counter;
    Tokenizer sax(impl->tokens, counter, text.size());
    CountingIterator first(text.data(), &counter);
    CountingIterator last(text.data() + text.size(), &counter);
    // The first false lets parsing stop after one value instead of demanding the end of input;
    // finish() checks what follows. The second keeps comments a syntax error. After a failure the
    // Fault is already the last token, so the sentinel is added only on success.
    if (nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, false, false))
        add_sentinel(impl->tokens, text.size());
    return Reader(std::move(impl));
}

Reader Reader::of_value(const nlohmann::json& value) {
    auto impl = std::make_unique<Impl>();
    // has_text stays false here, so messages carry no position and finish() has nothing to check.
    if (tokens_of_value(value, impl->tokens)) add_sentinel(impl->tokens, 0);
    return Reader(std::move(impl));
}

Status Reader::read_string(std::string& out) {
    Impl& m = *impl_;
    Token& t = m.tokens[m.pos];
    if (t.kind == Kind::Fault) return m.fault(m.pos);
    if (t.kind != Kind::String) return m.invalid_type("a string");
    // Moves the text out of its token, so a string can be read only once.
    out = std::move(t.text);
    ++m.pos;
    return {};
}

Status Reader::read_bool(bool& out) {
    Impl& m = *impl_;
    const Token& t = m.peek();
    if (t.kind == Kind::Fault) return m.fault(m.pos);
    if (t.kind != Kind::Bool) return m.invalid_type("a boolean");
    out = t.flag;
    ++m.pos;
    return {};
}

// A number of the right type but outside the range is an "invalid value"; anything else is an
// "invalid type". out is written only on success.
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    Impl& m = *impl_;
    const Token& t = m.peek();
    switch (t.kind) {
        case Kind::Fault: return m.fault(m.pos);
        case Kind::Unsigned:
            if (t.u > max) return m.invalid_value(expected);
            out = t.u;
            ++m.pos;
            return {};
        // Integer tokens are negative or "-0", so even "-0" is refused for an unsigned field.
        case Kind::Integer: return m.invalid_value(expected);
        case Kind::Float:
            // 18446744073709551616 is one past the 64-bit range and was stored as a double, but
            // its spelling makes it an integer out of range. 1.0 is the wrong type instead.
            if (is_integer_spelling(t.text)) return m.invalid_value(expected);
            return m.invalid_type(expected);
        default: return m.invalid_type(expected);
    }
}

Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
    Impl& m = *impl_;
    const Token& t = m.peek();
    switch (t.kind) {
        case Kind::Fault: return m.fault(m.pos);
        case Kind::Unsigned:
            // Compared as unsigned, so 9223372036854775808 is refused before the cast below could
            // change its value. max must not be negative, or its own cast would become a huge
            // limit.
            if (t.u > static_cast<std::uint64_t>(max)) return m.invalid_value(expected);
            out = static_cast<std::int64_t>(t.u);
            ++m.pos;
            return {};
        case Kind::Integer:
            if (t.i < min || t.i > max) return m.invalid_value(expected);
            out = t.i;
            ++m.pos;
            return {};
        case Kind::Float:
            if (is_integer_spelling(t.text)) return m.invalid_value(expected);
            return m.invalid_type(expected);
        default: return m.invalid_type(expected);
    }
}

Status Reader::read_float(double& out) {
    Impl& m = *impl_;
    const Token& t = m.peek();
    switch (t.kind) {
        case Kind::Fault: return m.fault(m.pos);
        // Whole numbers are accepted for a float field; beyond 2^53 the conversion may round.
        case Kind::Unsigned: out = static_cast<double>(t.u); break;
        case Kind::Integer: out = static_cast<double>(t.i); break;
        case Kind::Float: out = t.d; break;
        default: return m.invalid_type("f64");
    }
    ++m.pos;
    return {};
}

Status Reader::read_any(nlohmann::json& out) {
    // build() advances the reader's own position, while out is assigned only when the whole value
    // was built.
    out = KX_TRY(impl_->build(impl_->pos));
    return {};
}

Result<bool> Reader::take_null() {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    // Any other value is left unread, so the caller can go on to read it as the real type.
    if (m.peek().kind != Kind::Null) return false;
    ++m.pos;
    return true;
}

Status Reader::skip_value() {
    // The skipped value is checked for syntax faults only, not for its type, and the position
    // moves only on success.
    impl_->pos = KX_TRY(impl_->skip_from(impl_->pos));
    return {};
}

Status Reader::begin_list() {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    if (m.peek().kind != Kind::BeginArray) return m.invalid_type("a sequence");
    ++m.pos;
    return {};
}

// Call it before each element, after begin_list(). True leaves the element for the caller to read;
// false has consumed the closing bracket.
Result<bool> Reader::list_next() {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    if (m.peek().kind != Kind::EndArray) return true;
    ++m.pos;
    return false;
}

Status Reader::begin_map() {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    if (m.peek().kind != Kind::BeginObject) return m.invalid_type("a map");
    ++m.pos;
    return {};
}

Result<std::optional<std::string>> Reader::map_next_key() {
    Impl& m = *impl_;
    Token& t = m.tokens[m.pos];
    if (t.kind == Kind::Fault) return m.fault(m.pos);
    ++m.pos;
    // An empty optional marks the end of the map. After a key the caller must read its value
    // before asking again.
    if (t.kind == Kind::EndObject) return std::optional<std::string>();
    // Moves the key out of its token, unlike next_key(), which returns a view.
    return std::optional<std::string>(std::move(t.text));
}

Status Reader::begin_tuple(std::size_t size) {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    if (m.peek().kind != Kind::BeginArray) return m.invalid_type(fmt::format("a tuple of size {}", size));
    ++m.pos;
    return {};
}

Status Reader::tuple_element(std::size_t index, std::size_t size) {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    // A closing bracket here means the array is too short: "[1]" for size 2 fails at index 1 with
    // "invalid length 1, expected a tuple of size 2".
    if (m.peek().kind != Kind::EndArray) return {};
    ++m.pos;
    return std::unexpected(m.at(m.pos - 1, fmt::format("invalid length {}, expected a tuple of size {}", index, size)));
}

// An extra element is refused there as "trailing characters".
Status Reader::end_tuple() { return end_array_form(); }

// A record may be an object with named fields or an array with fields in order. The returned form
// tells the caller whether to go on with next_key() or with element_follows(). info is used only
// for the error message.
Result<Reader::Form> Reader::begin_record(const RecordInfo& info) {
    Impl& m = *impl_;
    switch (m.peek().kind) {
        case Kind::Fault: return m.fault(m.pos);
        case Kind::BeginObject: ++m.pos; return Form::Object;
        case Kind::BeginArray: ++m.pos; return Form::Array;
        default: return m.invalid_type(expected_object(info));
    }
}

// Returns a view into the token, which stays valid as long as the reader's tokens do. An empty
// optional means the closing brace was consumed.
Result<std::optional<std::string_view>> Reader::next_key() {
    Impl& m = *impl_;
    for (;;) {
        const Token& t = m.peek();
        switch (t.kind) {
            case Kind::Fault: return m.fault(m.pos);
            case Kind::EndObject: ++m.pos; return std::optional<std::string_view>();
            // Passes over the tag and its value, then looks again, because the tag may be the last
            // member.
            case Kind::HiddenKey: m.pos = KX_TRY(m.skip_from(m.pos)); continue;
            default: ++m.pos; return std::optional<std::string_view>(t.text);
        }
    }
}

// Call it right after next_key(), before the value is read: only then is the token before pos the
// repeated key.
Error Reader::duplicate_field(std::string_view key) const {
    return impl_->at(impl_->pos - 1, fmt::format("duplicate field `{}`", key));
}

// Meant for the moment next_key() has reported the end, when the token before pos is the closing
// brace.
Error Reader::missing_field(std::string_view key) const {
    return impl_->at(impl_->pos - 1, fmt::format("missing field `{}`", key));
}

// Unlike list_next() it leaves the closing bracket in place, for end_array_form() or
// invalid_length() to consume.
Result<bool> Reader::element_follows() {
    Impl& m = *impl_;
    if (m.peek().kind == Kind::Fault) return m.fault(m.pos);
    return m.peek().kind != Kind::EndArray;
}

Error Reader::invalid_length(std::size_t found, const RecordInfo& info) {
    Impl& m = *impl_;
    // Stepping over the bracket makes the error point at it; otherwise it points at the last token
    // that was read.
    if (m.peek().kind == Kind::EndArray) ++m.pos;
    return m.at(m.pos - 1, fmt::format("invalid length {}, expected {}", found, expected_array(info)));
}

Status Reader::end_array_form() {
    Impl& m = *impl_;
    switch (m.peek().kind) {
        case Kind::Fault: return m.fault(m.pos);
        case Kind::EndArray: ++m.pos; return {};
        default: return std::unexpected(m.at(m.pos, "trailing characters"));
    }
}

// Finds the variant by looking ahead, then leaves the reader inside the container so that its
// fields can be read as a record. The returned index is a position in names. For
// {"x":1,"kind":"b"} with tag "kind" and names a, b the index is 1, and next_key() then gives "x"
// and after it the end.
Result<Reader::Variant> Reader::begin_tagged(std::string_view enum_name, std::string_view tag,
                                             std::span<const std::string_view> names) {
    Impl& m = *impl_;
    const std::string expected = fmt::format("internally tagged enum {}", enum_name);
    // The tag value names the variant; anything else there fails on the spot.
    auto variant_at = [&](std::size_t i) -> Result<std::size_t> {
        const Token& t = m.tokens[i];
        if (t.kind == Kind::Fault) return m.fault(i);
        if (t.kind != Kind::String)
            return std::unexpected(m.at(i, fmt::format("invalid type: {}, expected variant identifier", describe(t))));
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == t.text) return k;
        return std::unexpected(m.at(i, fmt::format("unknown variant `{}`, {}", t.text, variant_list(names))));
    };

    const std::size_t start = m.pos;
    switch (m.peek().kind) {
        case Kind::Fault: return m.fault(start);
        case Kind::BeginArray: {
            // The whole value is taken before its variant is known.
            KX_TRY(m.skip_from(start));
            // The skip above is done for its check alone: a syntax error later in the array is
            // reported before a bad tag. Its result is dropped and reading starts at the first
            // element.
            m.pos = start + 1;
            if (m.peek().kind == Kind::EndArray) {
                ++m.pos;
                return std::unexpected(m.at(m.pos - 1, fmt::format("invalid length 0, expected {}", expected)));
            }
            // In array form the tag is the first element and the fields follow it.
            const std::size_t index = KX_TRY(variant_at(m.pos));
            ++m.pos;
            return Variant{Form::Array, index};
        }
        case Kind::BeginObject: {
            std::size_t i = start + 1;
            std::size_t tag_key = 0;
            std::size_t index = 0;
            bool found = false;
            // Walks the members without moving pos, since the tag may stand behind fields that the
            // caller has yet to read.
            for (;;) {
                const Token& t = m.tokens[i];
                if (t.kind == Kind::Fault) return m.fault(i);
                if (t.kind == Kind::EndObject) break;
                if (t.text == tag) {
                    // Looking on after the first match is what finds a second tag.
                    if (found) return std::unexpected(m.at(i, fmt::format("duplicate field `{}`", tag)));
                    found = true;
                    tag_key = i;
                    index = KX_TRY(variant_at(i + 1));
                }
                // Steps over the member's value, so a key of the same name in a nested object is
                // not mistaken for the tag.
                i = KX_TRY(m.skip_from(i + 1));
            }
            if (!found) {
                m.pos = i + 1;
                return std::unexpected(m.at(i, fmt::format("missing field `{}`", tag)));
            }
            // Hiding the key keeps next_key() from handing the tag out as a field of the record.
            m.tokens[tag_key].kind = Kind::HiddenKey;
            m.pos = start + 1;
            return Variant{Form::Object, index};
        }
        default: return m.invalid_type(expected);
    }
}

// Returns the index of the matching name; the first match wins. A text that matches none leaves
// the reader in place.
Result<std::size_t> Reader::read_enum(std::span<const std::string_view> names) {
    Impl& m = *impl_;
    const Token& t = m.peek();
    if (t.kind == Kind::Fault) return m.fault(m.pos);
    if (t.kind != Kind::String) return m.invalid_type("variant identifier");
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == t.text) {
            ++m.pos;
            return k;
        }
    }
    return std::unexpected(m.at(m.pos, fmt::format("unknown variant `{}`, {}", t.text, variant_list(names))));
}

Status Reader::finish() {
    const Impl& m = *impl_;
    if (!m.has_text) return {};
    // Starts at the end of the last token taken, so the value must have been read completely. For
    // "1 x" that is byte 1; the space passes and the x is reported at column 3.
    const std::size_t end = m.pos > 0 ? m.tokens[m.pos - 1].end : 0;
    for (std::size_t i = end; i < m.text.size(); ++i) {
        const char c = m.text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return std::unexpected(Error(fmt::format("trailing characters{}", m.where(i + 1))));
    }
    return {};
}

// ---------------------------------------------------------------- Writer

namespace {

// Only '"', '\\' and bytes below 0x20 are escaped; the rest is copied.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Stretches without special bytes are copied in one piece when the next escape, or the end, is
    // reached.
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    // Copies what follows the last escape, or the whole text when there was none.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// Valid UTF-8 is written as it stands, a byte outside it as the character
// that stands for it.
void append_string(std::string& out, std::string_view s) {
    if (plain_text(s)) return append_quoted(out, s);
    append_quoted(out, encode_text(s));
}

// Whether any text or key of the value needs the byte characters.
template <class J>
bool needs_encoding(const J& v) {
    // A check ahead of encoded(), so that the usual value is dumped without being copied.
    switch (v.type()) {
        case nlohmann::json::value_t::string: return !plain_text(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return std::any_of(v.begin(), v.end(), [](const J& e) { return needs_encoding(e); });
        case nlohmann::json::value_t::object:
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!plain_text(it.key()) || needs_encoding(it.value())) return true;
            return false;
        default: return false;
    }
}

// The value with every text and key in the form the writers give it.
template <class J>
J encoded(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return J(encode_text(v.template get_ref<const std::string&>()));
        case nlohmann::json::value_t::array: {
            J out = J::array();
            for (const auto& e : v) out.push_back(encoded(e));
            return out;
        }
        case nlohmann::json::value_t::object: {
            J out = J::object();
            // Encoding can be undone exactly, so two different keys cannot fall together here.
            for (auto it = v.begin(); it != v.end(); ++it) out[encode_text(it.key())] = encoded(it.value());
            return out;
        }
        default: return v;
    }
}

// nlohmann's dump writes the forms we need: two-space indent, "[]" and "{}"
// when empty, no final line feed, only '"', '\\' and bytes below 0x20
// escaped (short forms, else lowercase \u00xx), integral floats with ".0".
// Its texts are made valid first, so it never meets a byte it would throw on.
template <class J>
std::string dump_value(const J& value, int indent) {
    if (!needs_encoding(value)) return value.dump(indent, ' ', false);
    return encoded(value).dump(indent, ' ', false);
}

}  // namespace

// The text modes append straight to out and track commas and depth in frames. Value mode builds a
// tree under root and uses stack and pending_key instead.
struct Writer::Impl {
    Mode mode;

    // Text modes.
    struct Frame {
        bool object;
        // Members or elements written so far; it decides on the comma and on whether the closing
        // bracket gets its own line.
        std::size_t count;
    };
    std::string out;
    std::vector<Frame> frames;
    // Set between a key and its value, so that the value does not get a comma and line break of
    // its own.
    bool after_key = false;

    // Value mode.
    nlohmann::ordered_json root;
    // The containers still open, innermost last. Only the innermost one is appended to, so an
    // outer one does not move its children while a pointer to one of them is in here.
    std::vector<nlohmann::ordered_json*> stack;
    std::string pending_key;

    bool pretty() const { return mode == Mode::Pretty; }

    void indent(std::size_t depth) {
        out += '\n';
        out.append(depth * 2, ' ');
    }
    // The comma and line break before a member or an element.
    void separate() {
        // The key has already written the separator for this member and counted it.
        if (after_key) {
            after_key = false;
            return;
        }
        // A value at the top level belongs to no container and needs no separator.
        if (frames.empty()) return;
        if (frames.back().count++ > 0) out += ',';
        if (pretty()) indent(frames.size());
    }
    void open(bool object) {
        // Comes before the new frame is pushed, so the container counts as a member of its parent.
        separate();
        out += object ? '{' : '[';
        frames.push_back({object, 0});
    }
    void close() {
        const Frame f = frames.back();
        frames.pop_back();
        // The frame is already gone, so the bracket lines up with the parent's depth. An empty
        // container skips the line break and stays "{}" or "[]".
        if (f.count > 0 && pretty()) indent(frames.size());
        out += f.object ? '}' : ']';
    }

    // Stores a value in the innermost open container, or as the root when none is open, and
    // returns its address so that begin_object() and begin_array() can push it.
    nlohmann::ordered_json* put(nlohmann::ordered_json value) {
        if (stack.empty()) {
            root = std::move(value);
            return &root;
        }
        nlohmann::ordered_json& top = *stack.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        // Records and maps give each key once: append without ordered_map's
        // linear search.
        auto& members = top.get_ref<nlohmann::ordered_json::object_t&>();
        using Base = std::vector<nlohmann::ordered_json::object_t::value_type>;
        // Nothing looks for an equal key here: a key given twice would be stored twice, so the
        // caller must keep keys unique within an object.
        static_cast<Base&>(members).emplace_back(std::move(pending_key), std::move(value));
        pending_key.clear();
        return &members.back().second;
    }

    template <class V>
    void scalar(V&& value, std::string_view text) {
        // Value mode keeps the typed value and ignores text; the other modes write text and ignore
        // the value.
        if (mode == Mode::Value) {
            put(nlohmann::ordered_json(std::forward<V>(value)));
            return;
        }
        separate();
        out += text;
    }
};

Writer::Writer(Mode mode) : impl_(std::make_unique<Impl>()) { impl_->mode = mode; }
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::begin_object() {
    if (impl_->mode == Mode::Value)
        impl_->stack.push_back(impl_->put(nlohmann::ordered_json::object()));
    else
        impl_->open(true);
}

void Writer::key(std::string_view key) {
    Impl& m = *impl_;
    if (m.mode == Mode::Value) {
        // Held back until put() stores the value that belongs to it.
        m.pending_key.assign(key);
        return;
    }
    m.separate();
    append_string(m.out, key);
    m.out += m.pretty() ? ": " : ":";
    m.after_key = true;
}

void Writer::end_object() {
    // The container already sits in its parent, so closing it only drops the pointer.
    if (impl_->mode == Mode::Value)
        impl_->stack.pop_back();
    else
        impl_->close();
}

void Writer::begin_array() {
    if (impl_->mode == Mode::Value)
        impl_->stack.push_back(impl_->put(nlohmann::ordered_json::array()));
    else
        impl_->open(false);
}

// Works for arrays too, because the frame remembers which bracket to write.
void Writer::end_array() { end_object(); }

void Writer::string(std::string_view value) {
    Impl& m = *impl_;
    if (m.mode == Mode::Value) {
        // Stored with its raw bytes; the encoding is applied when the tree is dumped.
        m.put(std::string(value));
        return;
    }
    m.separate();
    append_string(m.out, value);
}

void Writer::boolean(bool value) { impl_->scalar(value, value ? "true" : "false"); }

void Writer::unsigned_integer(std::uint64_t value) {
    // Returns before the number is formatted, since Value mode has no use for the text.
    if (impl_->mode == Mode::Value) return static_cast<void>(impl_->put(value));
    // The temporary format_int lives until the call returns, so the view that scalar() takes of
    // its buffer stays valid.
    impl_->scalar(value, fmt::format_int(value).c_str());
}

void Writer::signed_integer(std::int64_t value) {
    if (impl_->mode == Mode::Value) return static_cast<void>(impl_->put(value));
    impl_->scalar(value, fmt::format_int(value).c_str());
}

void Writer::floating(double value) {
    // A NaN or infinity is stored as a number here, and nlohmann writes it as null when dumping.
    if (impl_->mode == Mode::Value) return static_cast<void>(impl_->put(value));
    // nlohmann's number form: shortest round trip, ".0" when integral.
    impl_->scalar(value, nlohmann::json(value).dump());
}

void Writer::null() { impl_->scalar(nullptr, "null"); }

void Writer::any(const nlohmann::json& value) {
    Impl& m = *impl_;
    if (m.mode == Mode::Value) {
        m.put(nlohmann::ordered_json(value));
        return;
    }
    m.separate();
    if (!m.pretty()) {
        m.out += dump_compact(value);
        return;
    }
    // Texts never hold a raw line feed, so every one is a line break of the
    // dump, to be indented to this depth.
    const std::string text = dump_pretty(value);
    // The dump starts at depth 0, so with two containers open each of its line breaks gets four
    // more spaces.
    for (char c : text) {
        m.out += c;
        if (c == '\n') m.out.append(m.frames.size() * 2, ' ');
    }
}

// Text modes move their buffer out, so the text can be taken once. Value mode dumps the tree
// compactly and keeps it.
std::string Writer::take_text() {
    if (impl_->mode == Mode::Value) return dump_compact(impl_->root);
    return std::move(impl_->out);
}

// Copies the tree, which only Value mode fills. Plain json sorts its object keys, so the written
// order survives only in the ordered_json form below.
template <>
nlohmann::json Writer::value<nlohmann::json>() const {
    return nlohmann::json(impl_->root);
}
template <>
nlohmann::ordered_json Writer::value<nlohmann::ordered_json>() const {
    return impl_->root;
}

// An indent of 2 gives the pretty form and -1 puts everything on one line, for both kinds of JSON
// value.
std::string dump_pretty(const nlohmann::json& value) { return dump_value(value, 2); }
std::string dump_compact(const nlohmann::json& value) { return dump_value(value, -1); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_value(value, 2); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_value(value, -1); }

std::string encode_text(std::string_view bytes) {
    if (plain_text(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const std::size_t n = sequence_at(p, end);
        // Ordinary characters are copied whole; only what falls through is encoded byte by byte.
        if (n > 0 && !(n == 4 && is_byte_char(p))) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        // A byte outside valid UTF-8, or each byte of a character that
        // itself stands for a byte, so that reading it back is exact.
        const std::size_t bytes_taken = n == 0 ? 1 : n;
        for (std::size_t k = 0; k < bytes_taken; ++k) append_byte_char(out, p[k]);
        p += bytes_taken;
    }
    return out;
}

std::string decode_text(std::string_view text) {
    std::string out(text);
    decode_in_place(out);
    return out;
}

Result<nlohmann::json> parse(std::string_view text) {
    Reader r = Reader::of_text(text);
    nlohmann::json out;
    KX_TRY(r.read_any(out));
    // Must follow the read: it looks at the text behind the last token taken and refuses anything
    // but whitespace.
    KX_TRY(r.finish());
    return out;
}

}  // namespace kibrax::json
