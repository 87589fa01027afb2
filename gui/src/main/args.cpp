// Argument readers. The detail texts follow the JSON reader of the original
// desktop program, so the page and its tests see the same rejections.
#include "main/args.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace kibrax::gui {

using nlohmann::json;

namespace {

// Turns the page's JSON arguments into typed values or into an error that names the key and the
// command. It works in two layers: free readers take one JSON value and return either the value or
// a bare detail text, and the Args methods look up the key, run a reader and wrap its detail
// through reject. A required argument fails when its key is absent, while an optional one comes
// back empty. List and record readers are built on the scalar ones and stop at the first error, so
// the detail describes the offending value but not its position in the list.
template <class T>
using Read = std::expected<T, std::string>;

// Makes the error side of a Read. The detail carries no key or command name, because Args::reject
// adds both later.
std::unexpected<std::string> bad(std::string detail) { return std::unexpected(std::move(detail)); }

}  // namespace

// Works byte by byte. The bytes of a multi-byte UTF-8 character are 0x80 or higher, so they fall
// through to the plain copy and the character stays whole.
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a UTF-8 byte would be negative, pass the "below
    // 0x20" test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// The shortest round-trip text of a double in the reader's style: decimals
// below 1e16 with at least one fractional digit ("5.0"), else "1e20".
std::string float_text(double v) {
    // fmt already yields the shortest digits that read back to the same double. The rest only
    // moves the point and the exponent, so no precision is lost.
    std::string s = fmt::format("{}", v);
    if (s.find_first_not_of("-0123456789.e+") != std::string::npos) return s;  // inf, nan
    std::string sign;
    // The sign is set aside so that the steps below see bare digits. It is put back at each later
    // return, which makes negative zero "-0.0".
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    int exp10 = 0;
    // Splits off the exponent: "1.5e-07" leaves "1.5" and exp10 = -7.
    if (auto e = s.find('e'); e != std::string::npos) {
        exp10 = std::stoi(s.substr(e + 1));
        s.erase(e);
    }
    std::string digits;
    // Number of digits before the decimal point, or -1 until a point is seen. "1.5" gives the
    // digits 15 and point 1.
    int point = -1;
    for (char c : s) {
        if (c == '.')
            point = static_cast<int>(digits.size());
        else
            digits += c;
    }
    // Without a point the whole text is the integer part, so the point belongs after the last
    // digit.
    if (point < 0) point = static_cast<int>(digits.size());
    // value = 0.DIGITS * 10^kk once leading zeros are gone
    int kk = point + exp10;
    // Dropping a leading zero shifts the point, so kk falls with it: 0.001 has digits 0001 and kk
    // 1, and ends as digits 1 and kk -2. Trailing zeros, removed next, do not change kk. One digit
    // is kept so that zero does not become empty.
    while (digits.size() > 1 && digits[0] == '0') {
        digits.erase(0, 1);
        --kk;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Zero has no leading digit that could place the point, so it leaves before the layout is
    // chosen.
    if (digits == "0") return sign + "0.0";
    const int length = static_cast<int>(digits.size());
    // Zeros to append to reach the units place; negative when some digits lie after the point.
    const int k = kk - length;
    std::string out;
    // Picks the layout from kk. 1500 (digits 15, kk 4, k 2) gives 1500.0; 1.5 (kk 1) gives 1.5;
    // 0.00001 (kk -4) is still written out as a decimal, while 0.000001 (kk -5) becomes 1e-6. On
    // the large side 1e20 (kk 21) stays 1e20, and with more digits 1.5e20 gets its point after the
    // first.
    if (k >= 0 && kk <= 16)
        out = digits + std::string(k, '0') + ".0";
    else if (kk > 0 && kk <= 16)
        out = digits.substr(0, kk) + "." + digits.substr(kk);
    else if (kk > -5 && kk <= 0)
        out = "0." + std::string(-kk, '0') + digits;
    else if (length == 1)
        out = digits + "e" + std::to_string(kk - 1);
    else
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    return sign + out;
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

// Nothing is converted: a number 5 is rejected with "invalid type: integer `5`, expected a
// string".
Read<std::string> read_string(const json& v) {
    if (!v.is_string()) return bad(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return bad(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// Accepts whole numbers from 0 to max. type_name goes into the message, so 70000 read as u16 fails
// with "invalid value: integer `70000`, expected u16".
Read<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max) return bad(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
        return n;
    }
    // is_number_integer is also true for unsigned values, so this test must follow the unsigned
    // branch. A float such as 5.0 matches neither and gets the type error below.
    if (v.is_number_integer())  // negative
        return bad(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), type_name));
    return bad(invalid_type(v, type_name));
}

// Null reads as an empty optional. Other non-strings get the same detail text as in read_string.
Read<std::optional<std::string>> read_optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s.has_value()) return bad(s.error());
    return std::optional<std::string>(std::move(*s));
}

// One element that is not a string fails the whole list; no partial list is returned.
Read<std::vector<std::string>> read_string_list(const json& v) {
    if (!v.is_array()) return bad(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& e : v) {
        auto s = read_string(e);
        if (!s.has_value()) return bad(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Read<std::pair<std::string, std::string>> read_pair(const json& v) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) return bad(invalid_type(v, expected));
    std::string parts[2];
    // Elements are checked in order before the excess length is looked at. ["a"] fails with
    // "invalid length 1", and [1, "b", "c"] reports the integer rather than the three elements.
    for (size_t i = 0; i < 2; ++i) {
        if (i >= v.size()) return bad(invalid_length(i, expected));
        auto s = read_string(v[i]);
        if (!s.has_value()) return bad(s.error());
        parts[i] = std::move(*s);
    }
    if (v.size() > 2) return bad(invalid_length(v.size(), "fewer elements in array"));
    return std::pair{std::move(parts[0]), std::move(parts[1])};
}

// A record field's value into its slot; the detail on failure.
std::optional<std::string> set_field(MoveRequest& r, std::string_view field, const json& v) {
    // Shared by the boolean fields; the slot keeps its default when the value is rejected.
    auto flag = [&](bool& slot) -> std::optional<std::string> {
        auto b = read_bool(v);
        if (!b.has_value()) return b.error();
        slot = *b;
        return std::nullopt;
    };
    if (field == "selection") {
        auto s = read_string_list(v);
        if (!s.has_value()) return s.error();
        r.selection = std::move(*s);
        return std::nullopt;
    }
    if (field == "to") {
        auto s = read_string(v);
        if (!s.has_value()) return s.error();
        r.to = std::move(*s);
        return std::nullopt;
    }
    if (field == "from") {
        auto s = read_optional_string(v);
        if (!s.has_value()) return s.error();
        r.from = std::move(*s);
        return std::nullopt;
    }
    if (field == "verify") return flag(r.verify);
    if (field == "delete_source") return flag(r.delete_source);
    if (field == "fix_configs") return flag(r.fix_configs);
    if (field == "resume") return flag(r.resume);
    if (field == "create_junction") return flag(r.create_junction);
    return std::nullopt;  // not a field: skipped unchecked
}

// Accepts an object with named fields or an array with the fields by position. Fields that are not
// given keep the defaults of MoveRequest.
Read<MoveRequest> read_move_request(const json& v) {
    // The order gives array elements their meaning, so moving a name here changes how array
    // requests are read. The names must also match those tested in set_field.
    static constexpr std::string_view fields[] = {"selection", "to", "verify", "delete_source",
                                                  "fix_configs", "from", "resume", "create_junction"};
    MoveRequest r;
    if (v.is_object()) {
        // Presence is tracked apart from the values, because an empty selection or an empty target
        // is accepted and cannot stand for a missing field.
        bool has_selection = false, has_to = false;
        // The object's keys come sorted, as the original reader visited them.
        for (const auto& [key, value] : v.items()) {
            // A bad value is reported before a missing field, since the checks for those come
            // after the loop.
            if (auto err = set_field(r, key, value)) return bad(*err);
            has_selection |= key == "selection";
            has_to |= key == "to";
        }
        if (!has_selection) return bad("missing field `selection`");
        if (!has_to) return bad("missing field `to`");
        return r;
    }
    if (v.is_array()) {
        // The two required fields come first, so two elements are enough and the other six keep
        // their defaults.
        if (v.size() < 2) return bad(invalid_length(v.size(), "struct MoveRequest with 8 elements"));
        for (size_t i = 0; i < v.size() && i < std::size(fields); ++i)
            if (auto err = set_field(r, fields[i], v[i])) return bad(*err);
        // Checked after the fields are read, so a wrong type among the first eight is reported
        // ahead of the surplus.
        if (v.size() > std::size(fields)) return bad(invalid_length(v.size(), "fewer elements in array"));
        return r;
    }
    return bad(invalid_type(v, "struct MoveRequest"));
}

// Reads an object, or an array in the order icon, root, name. Of the three only name is required;
// icon and root may be null, and in an object they may be left out. Unknown keys are ignored.
Read<IconRequest> read_icon_request(const json& v) {
    IconRequest r;
    auto take_opt = [](const json& e, std::optional<std::string>& slot) -> std::optional<std::string> {
        auto s = read_optional_string(e);
        if (!s.has_value()) return s.error();
        slot = std::move(*s);
        return std::nullopt;
    };
    if (v.is_object()) {
        bool has_name = false;
        for (const auto& [key, value] : v.items()) {
            if (key == "icon" || key == "root") {
                if (auto err = take_opt(value, key == "icon" ? r.icon : r.root)) return bad(*err);
            } else if (key == "name") {
                auto s = read_string(value);
                if (!s.has_value()) return bad(s.error());
                r.name = std::move(*s);
                has_name = true;
            }
        }
        if (!has_name) return bad("missing field `name`");
        return r;
    }
    if (v.is_array()) {
        // The elements that are there are read before the length is judged, so a wrong type in
        // icon or root is reported ahead of a missing name.
        if (v.size() > 0)
            if (auto err = take_opt(v[0], r.icon)) return bad(*err);
        if (v.size() > 1)
            if (auto err = take_opt(v[1], r.root)) return bad(*err);
        if (v.size() < 3) return bad(invalid_length(2, "struct IconRequest with 3 elements"));
        auto s = read_string(v[2]);
        if (!s.has_value()) return bad(s.error());
        r.name = std::move(*s);
        if (v.size() > 3) return bad(invalid_length(v.size(), "fewer elements in array"));
        return r;
    }
    return bad(invalid_type(v, "struct IconRequest"));
}

}  // namespace

// Scalars are shown with their value, while arrays and objects are named by kind alone, which
// keeps the message short for large input. Text goes through debug_quoted, so a line break in it
// appears as an escape.
std::string describe_unexpected(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

// Returns null for an absent key and also when the arguments are not an object. The pointer leads
// into the caller's JSON, which Args holds by reference, so it is valid only as long as that
// object lives and is not changed.
const json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::unexpected<Error> Args::reject(std::string_view key, const std::string& detail) const {
    return fail("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Looks up the key, runs the reader and gives either kind of failure the common prefix. A key that
// is present with null does not count as missing: it reaches the reader, and text then fails with
// "invalid type: null, expected a string".
template <class T, class ReadFn>
Result<T> Args::required(std::string_view key, ReadFn read) const {
    const json* v = find(key);
    if (v == nullptr) return reject(key, fmt::format("command {} missing required key {}", command_, key));
    auto r = read(*v);
    if (!r.has_value()) return reject(key, r.error());
    return std::move(*r);
}

Result<std::string> Args::text(std::string_view key) const {
    return required<std::string>(key, read_string);
}

Result<bool> Args::boolean(std::string_view key) const { return required<bool>(key, read_bool); }

Result<uint64_t> Args::unsigned64(std::string_view key) const {
    // The lambda binds the upper bound and the type name, because required calls its reader with
    // the JSON value alone.
    return required<uint64_t>(key, [](const json& v) {
        return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    });
}

Result<uint16_t> Args::unsigned16(std::string_view key) const {
    return required<uint16_t>(key, [](const json& v) -> Read<uint16_t> {
        auto n = read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
        if (!n.has_value()) return bad(n.error());
        // The cast loses nothing, as read_unsigned has already refused values above 65535.
        return static_cast<uint16_t>(*n);
    });
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
    return required<std::vector<std::string>>(key, read_string_list);
}

// An absent key and a null both give an empty optional; another type, such as a number, is still
// an error.
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return std::optional<std::string>{};
    auto r = read_optional_string(*v);
    if (!r.has_value()) return reject(key, r.error());
    return std::move(*r);
}

Result<std::optional<uint64_t>> Args::optional_unsigned(std::string_view key) const {
    const json* v = find(key);
    // Null is caught here because read_unsigned would reject it.
    if (v == nullptr || v->is_null()) return std::optional<uint64_t>{};
    auto r = read_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
    if (!r.has_value()) return reject(key, r.error());
    return std::optional<uint64_t>(*r);
}

// Expects an array of two-string arrays. [["a","b"],["c"]] fails as a whole with "invalid length
// 1, expected a tuple of size 2", while an empty array gives an empty list.
Result<std::vector<std::pair<std::string, std::string>>> Args::pairs(std::string_view key) const {
    using List = std::vector<std::pair<std::string, std::string>>;
    return required<List>(key, [](const json& v) -> Read<List> {
        if (!v.is_array()) return bad(invalid_type(v, "a sequence"));
        List out;
        for (const json& e : v) {
            auto p = read_pair(e);
            if (!p.has_value()) return bad(p.error());
            out.push_back(std::move(*p));
        }
        return out;
    });
}

// A fault inside the record is reported under this argument's key, with a detail such as "missing
// field `to`".
Result<MoveRequest> Args::move_request(std::string_view key) const {
    return required<MoveRequest>(key, read_move_request);
}

// Reads the requests in order and keeps that order. One rejected element fails the whole call, and
// an empty array gives an empty list.
Result<std::vector<IconRequest>> Args::icon_requests(std::string_view key) const {
    using List = std::vector<IconRequest>;
    return required<List>(key, [](const json& v) -> Read<List> {
        if (!v.is_array()) return bad(invalid_type(v, "a sequence"));
        List out;
        for (const json& e : v) {
            auto r = read_icon_request(e);
            if (!r.has_value()) return bad(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    });
}

}  // namespace kibrax::gui
