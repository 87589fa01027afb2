// Typed JSON records: one declaration per record gives both its strict reader
// and its writer.
//
// A record is a struct that declares its fields once, in the order they are
// written:
//
//     struct SourceInfo {
//         std::string host;
//         std::optional<std::string> os;      // std::optional: may be missing or null
//         std::string view = "native";
//         std::uint64_t created_unix = 0;
//         std::vector<std::string> warnings;
//
//         static constexpr auto json_record() {
//             using namespace kibrax::json;
//             return record("SourceInfo",
//                           field("host", &SourceInfo::host),
//                           field("os", &SourceInfo::os),
//                           defaulted("view", &SourceInfo::view, "native"),  // missing: "native"; null refused
//                           field("created_unix", &SourceInfo::created_unix),
//                           field("warnings", &SourceInfo::warnings));
//         }
//     };
//
//     Result<SourceInfo> s = json::read<SourceInfo>(text);   // whole document, strict
//     std::string file = json::write_pretty(*s);             // declared order, two-space indent
//     nlohmann::json answer; answer["source"] = json::to_value(*s);  // sorted keys, for the page
//
// Field types: std::string, bool, integers (u8..u64, i8..i64, range-checked),
// double, Any (nlohmann::json, any value), std::optional<T>, std::vector<T>,
// std::map<std::string, T> (an object), std::pair / std::tuple (a JSON array
// of exactly that many values), other records, tagged variants and named enums.
//
// Internally tagged variants: a struct deriving from std::variant of records,
// each alternative's record name being its variant name:
//
//     struct Item : std::variant<TreeItem, FileItem> {
//         using variant::variant;
//         static constexpr auto json_tagged() { return kibrax::json::tagged("Item", "kind"); }
//     };
//     // TreeItem::json_record() returns record("Tree", ...): written {"kind":"Tree",...}
//
// Named enums (a unit enum written as a text): an ADL function beside the enum,
//
//     constexpr std::array<json::EnumName<Level>, 2> json_enum_names(Level) {
//         return {{{Level::Blocker, "blocker"}, {Level::Info, "info"}}};
//     }
//
// A type with a form of its own provides, found by ADL,
//     Status json_decode(json::Reader&, T&);   void json_encode(json::Writer&, const T&);
// built from the Reader and Writer primitives below.
//
// Reading rules (every reader of the system): keys matched exactly, in any
// order; unknown keys skipped with their value; "duplicate field `x`"; the
// first missing required field in declared order, "missing field `x`"; a
// record may be a JSON array of its values in declared order (too few:
// "invalid length N, expected struct X with M elements", unless only
// defaulted fields are left off the end; too many: "trailing characters");
// a variant's tag may stand at any position ("unknown variant `x`, expected
// one of `A`, `B`"); "invalid type: <found>, expected <what>"; integers
// outside their type, "invalid value: integer `-1`, expected u64"; nesting
// deeper than 128 fails; only white space may follow the document; no
// byte-order mark. Syntax errors keep nlohmann's wording. Every message read
// from text ends with " at line L column C" (1-based line, byte column of the
// last byte read when the fault was found). Values read from an nlohmann
// value (read_value) carry no position.
//
// Writing: records keep their declared order in write_pretty, write_compact
// and to_ordered_value (a variant's tag first); to_value sorts every object's
// keys (what a command answers). Texts escape only the quote, the backslash
// and bytes below 0x20; integral floats keep ".0". Values built by hand go
// out through dump_pretty / dump_compact, never nlohmann's own dump().
//
// Names on disk need not be valid UTF-8 (a file made by another system).
// Texts in memory keep their bytes; in JSON text each byte that is not part
// of valid UTF-8 is written as the character U+10FF00 + byte
// (U+10FF80..U+10FFFF), and a real character of that range is written the
// same way, byte by byte. Every text read from JSON text turns those
// characters back into their bytes, so a name sent out and read back names
// the same file. Values read from an nlohmann value (read_value) are taken
// as they stand: their texts hold bytes already.
//
// kibrax::json is a namespace: inside namespace kibrax, do not alias
// nlohmann::json as `json`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace kibrax::json {

// Any JSON value, as a field of a record.
using Any = nlohmann::json;

// Nesting deeper than this many arrays and objects fails.
inline constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------- declarations

enum class Presence : std::uint8_t {
    Required,   // must be present and not null
    Optional,   // may be missing or null (a std::optional member)
    Defaulted,  // may be missing (then takes its default); null refused
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One field: its key, the member it fills, its presence and, for a defaulted
// field, the value a missing key takes (std::monostate: the member's T{}).
template <class C, class M, class D = std::monostate>
struct Field {
    std::string_view key;
    M C::*member;
    Presence presence;
    D fallback{};
};

// A field whose presence follows its type: optional for std::optional, else required.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member, is_optional_v<M> ? Presence::Optional : Presence::Required, {}};
}

// A defaulted field taking M{} when missing.
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
    return {key, member, Presence::Defaulted, {}};
}

// A defaulted field taking M(value) when missing ("native", true, 0...).
template <class C, class M, class D>
constexpr Field<C, M, D> defaulted(std::string_view key, M C::*member, D value) {
    return {key, member, Presence::Defaulted, value};
}

template <class... F>
struct RecordDecl {
    std::string_view name;
    std::tuple<F...> fields;
};

// The declaration of a record: its name (as the messages show it) and its
// fields in declared order.
template <class... F>
constexpr RecordDecl<F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

struct TaggedDecl {
    std::string_view name;  // the enum's name ("Item")
    std::string_view tag;   // the tag key ("kind")
};

constexpr TaggedDecl tagged(std::string_view name, std::string_view tag) { return {name, tag}; }

template <class E>
struct EnumName {
    E value;
    std::string_view name;
};

// ---------------------------------------------------------------- reader

// What a record is called in messages: "struct Plan", or "struct variant
// Item::Tree" when enum_name is set; the array form adds " with N elements".
struct RecordInfo {
    std::string_view enum_name;
    std::string_view name;
    std::size_t fields = 0;
};

// The strict reader's cursor over one document. The primitives below are what
// the record templates are built from; each fails with the exact message and
// the position of the offending token.
class Reader {
public:
    // Tokenizes the whole document; a syntax error is kept and reported when
    // the reading reaches it, so an earlier fault is reported first.
    static Reader of_text(std::string_view text);
    // Reads from a value already parsed; messages then carry no position.
    static Reader of_value(const nlohmann::json& value);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    enum class Form : std::uint8_t { Object, Array };

    // Scalars. `expected` names the type in messages ("u64", "i32").
    Status read_string(std::string& out);
    Status read_bool(bool& out);
    Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    Status read_float(double& out);
    Status read_any(nlohmann::json& out);
    // Consumes a null and answers true; answers false (consuming nothing) otherwise.
    Result<bool> take_null();
    // Skips one whole value.
    Status skip_value();

    // Lists: begin_list, then list_next before each element (false once the
    // closing bracket is consumed).
    Status begin_list();
    Result<bool> list_next();

    // Objects as maps: begin_map, then map_next_key (nullopt at the end).
    Status begin_map();
    Result<std::optional<std::string>> map_next_key();

    // Fixed-size arrays: begin_tuple, tuple_element before each, end_tuple.
    Status begin_tuple(std::size_t size);
    Status tuple_element(std::size_t index, std::size_t size);
    Status end_tuple();

    // Records. begin_record answers the form; in object form next_key gives
    // each key (nullopt once the closing brace is consumed); in array form
    // element_follows tells whether another value stands before the closing
    // bracket, and end_array_form consumes it ("trailing characters" if not).
    Result<Form> begin_record(const RecordInfo& info);
    Result<std::optional<std::string_view>> next_key();
    Error duplicate_field(std::string_view key) const;  // at the key just read
    Error missing_field(std::string_view key) const;    // at the closing brace just read
    Result<bool> element_follows();
    Error invalid_length(std::size_t found, const RecordInfo& info);  // consumes the bracket
    Status end_array_form();

    // Internally tagged variants: reads the whole value, finds the tag (any
    // position) and answers the form and the index of the variant in `names`.
    // The cursor then stands at the variant's body: the object's members with
    // the tag hidden, or the array's values after the name.
    struct Variant {
        Form form;
        std::size_t index;
    };
    Result<Variant> begin_tagged(std::string_view enum_name, std::string_view tag,
                                 std::span<const std::string_view> names);

    // A text that must be one of `names`: its index.
    Result<std::size_t> read_enum(std::span<const std::string_view> names);

    // Only white space may follow the document.
    Status finish();

    struct Impl;

private:
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- writer

// Writes one value, straight to text (Pretty, Compact) or into an nlohmann
// value (Value); objects keep the order their keys are given in.
class Writer {
public:
    enum class Mode : std::uint8_t {
        Value,    // builds a value: see value<J>()
        Pretty,   // two-space indent, "[]" when empty, no final line feed
        Compact,  // no white space between tokens
    };
    explicit Writer(Mode mode = Mode::Value);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();
    void string(std::string_view value);
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void floating(double value);
    void null();
    void any(const nlohmann::json& value);

    // Pretty and Compact: the text written. Value: the value's compact text.
    std::string take_text();
    // Value mode: the value built; J is nlohmann::json (every object's keys
    // sorted) or nlohmann::ordered_json (keys as given).
    template <class J>
    J value() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

template <>
nlohmann::json Writer::value<nlohmann::json>() const;
template <>
nlohmann::ordered_json Writer::value<nlohmann::ordered_json>() const;

// The pretty and compact text of a value built by hand (sorted or ordered):
// the same escaping, number forms and byte characters as the record writers.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_compact(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// One JSON value of any shape from text, by the same strict rules (positions,
// depth, trailing characters, no byte-order mark).
Result<nlohmann::json> parse(std::string_view text);

// A text's bytes as the JSON writers give them (valid UTF-8, bytes outside it
// as U+10FF80..U+10FFFF), and back as every reader takes them.
std::string encode_text(std::string_view bytes);
std::string decode_text(std::string_view text);

// ---------------------------------------------------------------- machinery

namespace detail {

template <class T>
concept MemberRecord = requires { T::json_record(); };
template <class T>
concept AdlRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept IsRecord = MemberRecord<T> || AdlRecord<T>;

template <class T>
constexpr auto record_of() {
    if constexpr (MemberRecord<T>)
        return T::json_record();
    else
        return json_record(std::type_identity<T>{});
}

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

template <class T>
concept IsTagged = requires { T::json_tagged(); } && requires(const T& t) { variant_base(t); };

template <class T>
concept IsNamedEnum = std::is_enum_v<T> && requires { json_enum_names(T{}); };

template <class T>
concept HasCustom = requires(Reader& r, Writer& w, T& v, const T& c) {
    { json_decode(r, v) } -> std::same_as<Status>;
    json_encode(w, c);
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class Cmp, class A>
struct is_string_map<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class T>
Status decode(Reader& r, T& out);
template <class T>
void encode(Writer& w, const T& value);

template <class Fields, std::size_t... I>
constexpr auto keys_of(const Fields& f, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(f).key...};
}

template <class T, class F>
void apply_default(T& out, const F& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, std::monostate>)
        out.*(f.member) = M{};
    else
        out.*(f.member) = M(f.fallback);
}

template <class T, class Fields, std::size_t... I>
Status decode_field_at(Reader& r, T& out, const Fields& f, std::size_t index, std::index_sequence<I...>) {
    Status st;
    static_cast<void>(((index == I ? (st = decode(r, out.*(std::get<I>(f).member)), true) : false) || ...));
    return st;
}

template <class T, class Decl>
Status decode_object_body(Reader& r, T& out, const Decl& decl) {
    constexpr std::size_t n = std::tuple_size_v<decltype(decl.fields)>;
    constexpr auto seq = std::make_index_sequence<n>{};
    const auto keys = keys_of(decl.fields, seq);
    std::array<bool, n> seen{};
    for (;;) {
        std::optional<std::string_view> key = KX_TRY(r.next_key());
        if (!key.has_value()) break;
        std::size_t index = 0;
        while (index < n && keys[index] != *key) ++index;
        if (index == n) {
            KX_TRY(r.skip_value());
            continue;
        }
        if (seen[index]) return std::unexpected(r.duplicate_field(*key));
        seen[index] = true;
        KX_TRY(decode_field_at(r, out, decl.fields, index, seq));
    }
    // Declared order decides which missing field is named.
    Status st;
    auto settle = [&]<std::size_t I>() {
        if (!st.has_value() || seen[I]) return;
        const auto& f = std::get<I>(decl.fields);
        if (f.presence == Presence::Required)
            st = std::unexpected(r.missing_field(f.key));
        else
            apply_default(out, f);
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (settle.template operator()<I>(), ...); }(seq);
    return st;
}

template <class T, class Decl>
Status decode_array_body(Reader& r, T& out, const Decl& decl, const RecordInfo& info) {
    constexpr std::size_t n = std::tuple_size_v<decltype(decl.fields)>;
    Status st;
    std::size_t found = 0;
    auto one = [&]<std::size_t I>() {
        if (!st.has_value()) return;
        const auto& f = std::get<I>(decl.fields);
        Result<bool> follows = r.element_follows();
        if (!follows.has_value()) {
            st = std::unexpected(std::move(follows.error()));
        } else if (*follows) {
            ++found;
            st = decode(r, out.*(f.member));
        } else if (f.presence == Presence::Defaulted) {
            apply_default(out, f);
        } else {
            st = std::unexpected(r.invalid_length(found, info));
        }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I>(), ...); }(std::make_index_sequence<n>{});
    if (!st.has_value()) return st;
    return r.end_array_form();
}

template <class T, class Decl>
Status decode_body(Reader& r, Reader::Form form, T& out, const Decl& decl, const RecordInfo& info) {
    if (form == Reader::Form::Object) return decode_object_body(r, out, decl);
    return decode_array_body(r, out, decl, info);
}

template <class T>
Status decode_record(Reader& r, T& out) {
    static constexpr auto decl = record_of<T>();
    const RecordInfo info{{}, decl.name, std::tuple_size_v<decltype(decl.fields)>};
    Reader::Form form = KX_TRY(r.begin_record(info));
    return decode_body(r, form, out, decl, info);
}

template <class T, class Decl>
void encode_fields(Writer& w, const T& value, const Decl& decl) {
    std::apply([&](const auto&... f) { ((w.key(f.key), encode(w, value.*(f.member))), ...); }, decl.fields);
}

template <class V, class... A>
constexpr std::array<std::string_view, sizeof...(A)> variant_names(const std::variant<A...>*) {
    return {record_of<A>().name...};
}

template <class V>
Status decode_tagged(Reader& r, V& out) {
    using Base = decltype(variant_base(std::declval<const V&>()));
    static constexpr TaggedDecl td = V::json_tagged();
    static constexpr auto names = variant_names<V>(static_cast<const Base*>(nullptr));
    Reader::Variant head = KX_TRY(r.begin_tagged(td.name, td.tag, names));
    Status st;
    auto one = [&]<std::size_t I>() {
        if (head.index != I) return;
        using Alt = std::variant_alternative_t<I, Base>;
        static constexpr auto decl = record_of<Alt>();
        const RecordInfo info{td.name, decl.name, std::tuple_size_v<decltype(decl.fields)>};
        Alt alt{};
        st = decode_body(r, head.form, alt, decl, info);
        if (st.has_value()) out = V(std::move(alt));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I>(), ...); }(
        std::make_index_sequence<std::variant_size_v<Base>>{});
    return st;
}

template <class E>
constexpr auto enum_names_of() {
    constexpr auto table = json_enum_names(E{});
    std::array<std::string_view, table.size()> names{};
    for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
    return names;
}

template <class T>
Status decode(Reader& r, T& out) {
    if constexpr (HasCustom<T>) {
        return json_decode(r, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return r.read_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return r.read_bool(out);
    } else if constexpr (IsNamedEnum<T>) {
        static constexpr auto table = json_enum_names(T{});
        static constexpr auto names = enum_names_of<T>();
        std::size_t index = KX_TRY(r.read_enum(names));
        out = table[index].value;
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        KX_TRY(r.read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>()));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        std::int64_t v = 0;
        KX_TRY(r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>()));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        double v = 0;
        KX_TRY(r.read_float(v));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (std::is_same_v<T, Any>) {
        return r.read_any(out);
    } else if constexpr (is_optional_v<T>) {
        bool is_null = KX_TRY(r.take_null());
        if (is_null) {
            out.reset();
            return {};
        }
        KX_TRY(decode(r, out.emplace()));
        return {};
    } else if constexpr (is_vector<T>::value) {
        KX_TRY(r.begin_list());
        out.clear();
        for (;;) {
            bool more = KX_TRY(r.list_next());
            if (!more) return {};
            typename T::value_type v{};  // not emplace_back: std::vector<bool> has no element references
            KX_TRY(decode(r, v));
            out.push_back(std::move(v));
        }
    } else if constexpr (is_string_map<T>::value) {
        KX_TRY(r.begin_map());
        out.clear();
        for (;;) {
            std::optional<std::string> key = KX_TRY(r.map_next_key());
            if (!key.has_value()) return {};
            typename T::mapped_type v{};
            KX_TRY(decode(r, v));
            out.insert_or_assign(std::move(*key), std::move(v));
        }
    } else if constexpr (is_tuple_like<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        KX_TRY(r.begin_tuple(n));
        Status st;
        auto one = [&]<std::size_t I>() {
            if (!st.has_value()) return;
            st = r.tuple_element(I, n);
            if (st.has_value()) st = decode(r, std::get<I>(out));
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I>(), ...); }(std::make_index_sequence<n>{});
        if (!st.has_value()) return st;
        return r.end_tuple();
    } else if constexpr (IsTagged<T>) {
        return decode_tagged(r, out);
    } else if constexpr (IsRecord<T>) {
        return decode_record(r, out);
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form: declare json_record()");
    }
}

template <class T>
void encode(Writer& w, const T& value) {
    if constexpr (HasCustom<T>) {
        json_encode(w, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (IsNamedEnum<T>) {
        static constexpr auto table = json_enum_names(T{});
        for (const auto& e : table)
            if (e.value == value) return w.string(e.name);
        // A value outside the table is a bug of the caller.
        w.null();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.signed_integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.floating(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Any>) {
        w.any(value);
    } else if constexpr (is_optional_v<T>) {
        if (value.has_value())
            encode(w, *value);
        else
            w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& v : value) encode(w, v);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            encode(w, v);
        }
        w.end_object();
    } else if constexpr (is_tuple_like<T>::value) {
        w.begin_array();
        std::apply([&](const auto&... v) { (encode(w, v), ...); }, value);
        w.end_array();
    } else if constexpr (IsTagged<T>) {
        static constexpr TaggedDecl td = T::json_tagged();
        std::visit(
            [&](const auto& alt) {
                using Alt = std::remove_cvref_t<decltype(alt)>;
                static constexpr auto decl = record_of<Alt>();
                w.begin_object();
                w.key(td.tag);
                w.string(decl.name);
                encode_fields(w, alt, decl);
                w.end_object();
            },
            static_cast<const decltype(variant_base(value))&>(value));
    } else if constexpr (IsRecord<T>) {
        static constexpr auto decl = record_of<T>();
        w.begin_object();
        encode_fields(w, value, decl);
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form: declare json_record()");
    }
}

}  // namespace detail

// ---------------------------------------------------------------- entry points

// One whole document of UTF-8 JSON text as a T; the complete value or the
// first fault, never a partial value.
template <class T>
Result<T> read(std::string_view text) {
    Reader r = Reader::of_text(text);
    T out{};
    KX_TRY(detail::decode(r, out));
    KX_TRY(r.finish());
    return out;
}

// A T from a value already parsed (command arguments); messages carry no position.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
    Reader r = Reader::of_value(value);
    T out{};
    KX_TRY(detail::decode(r, out));
    return out;
}

// Pretty text: two-space indent, "[]" for an empty list, no line feed at the end.
template <class T>
std::string write_pretty(const T& value) {
    Writer w(Writer::Mode::Pretty);
    detail::encode(w, value);
    return w.take_text();
}

// Compact text: no white space between tokens.
template <class T>
std::string write_compact(const T& value) {
    Writer w(Writer::Mode::Compact);
    detail::encode(w, value);
    return w.take_text();
}

// The value with every object's keys sorted: what an answer built key by key
// holds, typed records nested in it included.
template <class T, class J = nlohmann::json>
J to_value(const T& value) {
    Writer w;
    detail::encode(w, value);
    return w.template value<J>();
}

// The value with records in declared order, to place inside a data file's
// ordered value.
template <class T, class J = nlohmann::ordered_json>
J to_ordered_value(const T& value) {
    Writer w;
    detail::encode(w, value);
    return w.template value<J>();
}

}  // namespace kibrax::json
