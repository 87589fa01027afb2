// The argument records MoveRequest and IconRequest, and how found values are
// named in rejection texts.
#include "main/args.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kibrax::gui;
using nlohmann::json;
using kibrax::Result;

namespace {

// Runs the reader on one request text by wrapping it as the argument `req` of the command
// `move_plan`. The holder is static so that the parsed document outlives the Args object and the
// returned result, and it is set back to an empty object on each call so that no earlier case
// shows through. json::parse throws on malformed text, so a typing slip in a case ends the test
// with an exception and cannot pass for a rejection by the reader.
Result<MoveRequest> read_req(const std::string& req_json) {
    static json holder;
    holder = json::object();
    holder["req"] = json::parse(req_json);
    return Args("move_plan", holder).move_request("req");
}

// The argument and command names in this prefix are the ones read_req passes in. A change there
// has to be made here too, or the rejection cases below all fail.
constexpr const char* kReqPrefix = "invalid args `req` for command `move_plan`: ";

// Several requests break two rules at once, to fix which one is reported. `{"to": 5}` also lacks
// `selection`, yet the wrong type wins. In the array form the elements go by position, and only
// the first two are required: zero or one element is refused with the length that was found, nine
// is one too many for the eight fields, and a third element "yes" is read as `verify` and refused
// for its type.
TEST(MoveRequestReader, RejectsWithTheRecordTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"to": "D:\\"})", "missing field `selection`"},
        {R"({"selection": []})", "missing field `to`"},
        {R"({"selection": [], "to": "D:", "verify": null})", "invalid type: null, expected a boolean"},
        // present fields are checked before missing ones are reported
        {R"({"to": 5})", "invalid type: integer `5`, expected a string"},
        // keys are visited in alphabetical order
        {R"({"verify": 1, "create_junction": "x", "selection": [], "to": "D:"})",
         "invalid type: string \"x\", expected a boolean"},
        {R"({"selection": "a", "to": "D:"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"selection": [], "to": "D:", "from": 5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct MoveRequest with 8 elements"},
        {R"([["k"]])", "invalid length 1, expected struct MoveRequest with 8 elements"},
        {R"([["k"], "D:", true, false, true, null, false, false, 1])", "invalid length 9, expected fewer elements in array"},
        {R"([["k"], "D:", "yes"])", "invalid type: string \"yes\", expected a boolean"},
        {R"("sel")", "invalid type: string \"sel\", expected struct MoveRequest"},
        {R"(null)", "invalid type: null, expected struct MoveRequest"},
    };
    for (auto [req, detail] : cases) {
        auto r = read_req(req);
        // Leaves the test before error() is asked of a result that holds a value.
        ASSERT_FALSE(r.has_value()) << req;
        EXPECT_EQ(r.error().message(), std::string(kReqPrefix) + detail) << req;
    }
}

// The two required fields are `selection` and `to`. Left out, `verify` and `fix_configs` become
// true, `delete_source`, `resume` and `create_junction` false, and `from` stays absent. The fully
// given cases turn each of these defaults round, so a reader that skipped a field would be caught.
// An explicit null counts as absent for `from`, whereas the rejection test shows it refused for
// the boolean `verify`.
TEST(MoveRequestReader, ReadsObjectsAndArraysWithDefaults) {
    struct Case {
        const char* req;
        MoveRequest want;
    };
    // The expected records are filled by position, in the order of the array form's elements, so
    // reordering the fields of MoveRequest would change what these lines mean.
    const Case cases[] = {
        {R"({"selection": [], "to": "D:\\Apps"})", {{}, "D:\\Apps", true, false, true, std::nullopt, false, false}},
        // camelCase keys are not fields: the defaults stay
        {R"({"selection": ["a||x64||k"], "to": "D:", "deleteSource": true, "fixConfigs": false})",
         {{"a||x64||k"}, "D:", true, false, true, std::nullopt, false, false}},
        {R"({"selection": [], "to": "D:", "from": null})", {{}, "D:", true, false, true, std::nullopt, false, false}},
        {R"({"selection": [], "to": "D:", "from": "C:\\P", "verify": false, "delete_source": true,
             "fix_configs": false, "resume": true, "create_junction": true})",
         {{}, "D:", false, true, false, std::string("C:\\P"), true, true}},
        {R"([["k"], "D:"])", {{"k"}, "D:", true, false, true, std::nullopt, false, false}},
        {R"([["k"], "D:", false, true, false, "C:\\P", true, true])", {{"k"}, "D:", false, true, false, std::string("C:\\P"), true, true}},
    };
    for (const Case& c : cases) {
        auto r = read_req(c.req);
        ASSERT_TRUE(r.has_value()) << c.req << ": " << r.error().message();
        // The fields are compared one by one, so a failure names the field and the request. A
        // field added to MoveRequest goes unchecked until it gets its own line here.
        EXPECT_EQ(r->selection, c.want.selection) << c.req;
        EXPECT_EQ(r->to, c.want.to) << c.req;
        EXPECT_EQ(r->verify, c.want.verify) << c.req;
        EXPECT_EQ(r->delete_source, c.want.delete_source) << c.req;
        EXPECT_EQ(r->fix_configs, c.want.fix_configs) << c.req;
        EXPECT_EQ(r->from, c.want.from) << c.req;
        EXPECT_EQ(r->resume, c.want.resume) << c.req;
        EXPECT_EQ(r->create_junction, c.want.create_junction) << c.req;
    }
}

// The same arrangement as read_req, for the `requests` argument of `app_icons`, which is a list of
// records.
Result<std::vector<IconRequest>> read_icons(const std::string& requests_json) {
    static json holder;
    holder = json::object();
    holder["requests"] = json::parse(requests_json);
    return Args("app_icons", holder).icon_requests("requests");
}

// One list may mix the object form and the array form, whose order is icon, root, name. Only
// `name` is required, and the unknown key `x` is passed over. A single bad element rejects the
// whole list, as the case with a good first record and the text "x" after it shows.
TEST(IconRequestReader, ReadsBothFormsAndRejectsTheRest) {
    auto r = read_icons(R"([{"icon": "", "root": "", "name": "App"}, [null, null, "Two"], {"name": "Three", "x": 1}])");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    // empty texts are given, not absent
    EXPECT_EQ((*r)[0].icon, std::optional<std::string>(""));
    EXPECT_EQ((*r)[0].root, std::optional<std::string>(""));
    EXPECT_EQ((*r)[1].icon, std::nullopt);
    EXPECT_EQ((*r)[1].name, "Two");
    EXPECT_EQ((*r)[2].root, std::nullopt);

    // An empty array and `[null, null]` are both reported as length 2. Icon and root may be
    // absent, so the reader gets as far as the missing name, and the number is that element's
    // position, not the count of elements given.
    const std::pair<const char*, const char*> bad[] = {
        {R"([[null, null]])", "invalid length 2, expected struct IconRequest with 3 elements"},
        {R"([[]])", "invalid length 2, expected struct IconRequest with 3 elements"},
        {R"([[null, null, "a", "b"]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"icon": "x"}])", "missing field `name`"},
        {R"([{"name": "a"}, "x"])", "invalid type: string \"x\", expected struct IconRequest"},
        {R"([{"name": "a", "icon": 3}])", "invalid type: integer `3`, expected a string"},
        {R"({"name": "a"})", "invalid type: map, expected a sequence"},
    };
    for (auto [requests, detail] : bad) {
        auto e = read_icons(requests);
        ASSERT_FALSE(e.has_value()) << requests;
        EXPECT_EQ(e.error().message(), std::string("invalid args `requests` for command `app_icons`: ") + detail);
    }
}

TEST(NumberReaders, TakeTheirWholeRange) {
    // 65535 is the largest 16-bit value and 18446744073709551615 the largest 64-bit one. The JSON
    // parser keeps the latter as an unsigned integer, so no digit is lost on the way to the
    // reader.
    const json args = json::parse(R"({"port": 65535, "zero": 0, "big": 18446744073709551615, "none": null})");
    Args a("net_receive", args);
    EXPECT_EQ(a.unsigned16("port").value(), 65535);
    EXPECT_EQ(a.unsigned16("zero").value(), 0);
    EXPECT_EQ(a.unsigned64("big").value(), 18446744073709551615ull);
    // The outer value() shows that the read succeeded; the inner optional is what is empty. Null
    // and a missing key give the same answer.
    EXPECT_EQ(a.optional_unsigned("none").value(), std::nullopt);
    EXPECT_EQ(a.optional_unsigned("absent").value(), std::nullopt);
    EXPECT_EQ(a.optional_text("none").value(), std::nullopt);
    // Too large a number is rejected, not cut down. Keeping only its low 16 bits would give 65535,
    // which looks like a proper port.
    EXPECT_FALSE(a.unsigned16("big").has_value());
}

// The kind named follows from how the JSON parser stored the number. 123456789012345680000 has no
// fraction but exceeds the 64-bit range, so it is stored as floating point and named so. Floating
// values keep a `.0` when whole, as in 1000000000000000.0, and the very large and very small ones
// take an exponent without a plus sign.
TEST(UnexpectedValue, NamesNumbersAsTheOriginalReaderDid) {
    const std::pair<const char*, const char*> cases[] = {
        {"5.0", "floating point `5.0`"},
        {"-2.5", "floating point `-2.5`"},
        {"0.1", "floating point `0.1`"},
        {"0.0001", "floating point `0.0001`"},
        {"1e-7", "floating point `1e-7`"},
        {"1e20", "floating point `1e20`"},
        {"123456789012345680000", "floating point `1.2345678901234568e20`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9", "integer `-9`"},
        {"false", "boolean `false`"},
        {"\"tab\\there\"", "string \"tab\\there\""},
        // Control characters and quotes are escaped each in its own way.
        {R"("a\r\nb")", R"(string "a\r\nb")"},
        {R"("cr\r")", R"(string "cr\r")"},
        {R"("nul\u0000 \u0001 \u007f")", R"(string "nul\0 \u{1} \u{7f}")"},
        {R"("say \"hi\" C:\\x 'y'")", R"(string "say \"hi\" C:\\x 'y'")"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(describe_unexpected(json::parse(value)), text) << value;
}

}  // namespace
