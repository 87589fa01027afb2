// Registry snapshots: what a snapshot holds, value previews, and the compact
// snapshot document with its strict reader.
#include "registry/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/test_machine.h"

namespace kibrax::registry {
namespace {

namespace reg = platform::reg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The tests follow registry data into a snapshot and on into its document. Values are written with
// put(), reg_snapshot_key turns the key into a tree of KeyNode and Value, and the serializer and
// reader carry that tree to JSON and back. Each Value holds its bytes twice: in full as hex, and
// as a preview for people that may drop data. Byte order and depth are checked on the tree, field
// order and error texts on the document.
std::vector<uint8_t> le32(uint32_t n) {
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

// Keeps the order of the node, so that comparing the names also checks the sorting.
std::vector<std::string> value_names(const KeyNode& n) {
    std::vector<std::string> out;
    for (const auto& v : n.values) out.push_back(v.name);
    return out;
}
std::vector<std::string> key_names(const KeyNode& n) {
    std::vector<std::string> out;
    for (const auto& k : n.keys) out.push_back(k.name);
    return out;
}

// Writes through the registry functions, which create missing keys on the way. A failed write ends
// only this helper, not the test.
void put(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data,
         std::string_view view = "native") {
    ASSERT_TRUE(reg_write_value("HKLM", path, name, type, data, view).has_value()) << path;
}

TEST(ValuePreview, RendersEachTypeOrItsLength) {
    struct Case { uint32_t type; std::vector<uint8_t> data; std::string preview; };
    // Numbers need their full width, four or eight bytes: extra bytes are ignored, and fewer give
    // only the length. An odd last byte of a text is dropped, so a, 0, b shows "a". Lists are
    // joined with "; ", but two bytes are too few for a list. Types without a rendering, such as
    // 3, 0 and 5, show their byte count.
    const std::vector<Case> cases = {
        {1, {'a', 0, 'b', 0, 0, 0}, "ab"},
        {2, {'%', 0, 'T', 0, '%', 0, 0, 0}, "%T%"},
        {1, {'a', 0, 'b'}, "a"},
        {4, le32(255), "0x000000ff (255)"},
        {4, le32(4294967295u), "0xffffffff (4294967295)"},
        {4, {1, 0, 0, 0, 9}, "0x00000001 (1)"},
        {4, {1, 0}, "<2 bytes>"},
        {11, {1, 0, 0, 0, 0, 0, 0, 0}, "0x0000000000000001"},
        {11, {1, 2, 3}, "<3 bytes>"},
        {7, {'C', 0, ':', 0, '\\', 0, 'x', 0, 0, 0, 'D', 0, ':', 0, '\\', 0, 'y', 0, 0, 0, 0, 0},
         "C:\\x; D:\\y"},
        {7, {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}, "a"},  // the list ends at the empty string
        {7, {'a', 0, 'b', 0}, "ab"},                    // no terminator at all
        {7, {'a', 0}, "<2 bytes>"},
        {3, std::vector<uint8_t>(10, 7), "<10 bytes>"},
        {3, {}, "<0 bytes>"},
        {0, {1}, "<1 bytes>"},
        {5, le32(1), "<4 bytes>"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_preview(c.type, c.data), c.preview) << c.preview;
}

TEST(HexBytes, RoundTripsAndRefusesBadText) {
    EXPECT_EQ(hex_bytes({0x61, 0x00, 0xff}), "6100ff");
    EXPECT_EQ(hex_bytes({}), "");
    // Hex is written in small letters but read in either case.
    EXPECT_EQ(bytes_from_hex("6100FF"), (std::vector<uint8_t>{0x61, 0, 0xff}));
    // Empty text is a valid empty list of bytes; nullopt is for an odd number of digits or for
    // other characters.
    EXPECT_EQ(bytes_from_hex(""), std::vector<uint8_t>{});
    EXPECT_EQ(bytes_from_hex("abc"), std::nullopt);
    EXPECT_EQ(bytes_from_hex("zz"), std::nullopt);
}

class SnapshotTest : public ::testing::Test {
protected:
    // Values and subkeys are written out of order, so the sorted results below cannot come from
    // the order of writing. Alpha is created only as the parent of Deep and has no values.
    void SetUp() override {
        const std::string app = "SOFTWARE\\Vendor\\App";
        put(app, "b", 1, reg::sz_bytes("ab"));
        put(app, "", 1, reg::sz_bytes("default"));
        put(app, "A", 4, le32(1));
        put(app + "\\Zeta", "z", 4, le32(26));
        put(app + "\\Alpha\\Deep", "d", 11, {1, 0, 0, 0, 0, 0, 0, 0});
        put(app + "\\Mid", "m", 3, {});
    }
    kibrax::testing::TestMachine machine_ = kibrax::testing::TestMachine::create();
};

TEST_F(SnapshotTest, DepthZeroHoldsTheValuesSortedAndNoSubkeys) {
    auto node = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App", "native", 0);
    ASSERT_TRUE(node.has_value()) << node.error().chain();
    EXPECT_EQ(node->name, "SOFTWARE\\Vendor\\App");
    // The default value has an empty name and so comes first; A (0x41) then sorts before b (0x62).
    EXPECT_THAT(value_names(*node), ElementsAre("", "A", "b"));
    EXPECT_THAT(node->keys, IsEmpty());
    const Value& b = node->values[2];
    // The hex holds the whole stored value: 61 00, 62 00 and the terminator 00 00. The preview
    // leaves the terminator out.
    EXPECT_EQ(b, (Value{"b", 1, "610062000000", "ab"}));
}

TEST_F(SnapshotTest, DepthLimitsTheLevelsAndSubkeysAreSorted) {
    auto one = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App", "native", 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_THAT(key_names(*one), ElementsAre("Alpha", "Mid", "Zeta"));
    // Depth 1 reads the direct subkeys with their values but stops there: Alpha is listed, and its
    // subkey Deep is not.
    EXPECT_THAT(one->keys[0].keys, IsEmpty());
    EXPECT_EQ(one->keys[2].values[0].preview, "0x0000001a (26)");

    auto deep = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App\\", "native", 8);
    ASSERT_TRUE(deep.has_value());
    // The top node keeps the path as the caller wrote it, trailing backslash included, while nodes
    // below carry only their own name.
    EXPECT_EQ(deep->name, "SOFTWARE\\Vendor\\App\\");
    ASSERT_THAT(key_names(deep->keys[0]), ElementsAre("Deep"));
    EXPECT_EQ(deep->keys[0].keys[0].values[0], (Value{"d", 11, "0100000000000000", "0x0000000000000001"}));
}

TEST_F(SnapshotTest, ErrorsNameTheKeyAndView) {
    auto missing = reg_snapshot_key("HKLM", "SOFTWARE\\Nope", "x64", 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "cannot read HKLM\\SOFTWARE\\Nope (view x64)");
    // The message says which key failed; the system's reason is kept apart as its cause.
    EXPECT_EQ(missing.error().cause()->message(),
              "The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(reg_snapshot_key(" HKCR", "x", "native", 0).error().message(), "unsupported hive:  HKCR");
}

TEST_F(SnapshotTest, ASubkeyThatDoesNotOpenIsLeftOut) {
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Mid", View::Bits64,
                                reg::Access::Denied).has_value());
    // Depth 2 reaches Deep, which shows that the denied Mid costs only its own branch. A key that
    // fails at the top is an error instead.
    auto node = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App", "native", 2);
    ASSERT_TRUE(node.has_value());
    EXPECT_THAT(key_names(*node), ElementsAre("Alpha", "Zeta"));
    EXPECT_THAT(key_names(node->keys[0]), ElementsAre("Deep"));
}

TEST_F(SnapshotTest, SubkeysAreReadInTheViewAskedFor) {
    put("SOFTWARE\\Vendor\\App\\Zeta", "z", 4, le32(32), "x86");
    put("SOFTWARE\\Vendor\\App\\Only32", "o", 4, le32(1), "x86");
    auto node = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App", "x86", 1);
    ASSERT_TRUE(node.has_value());
    EXPECT_THAT(key_names(*node), ElementsAre("Only32", "Zeta"));
    // Zeta holds 26 in the 64-bit view and 32 here, so the number shows which view the subkeys
    // were read from.
    EXPECT_EQ(node->keys[1].values[0].preview, "0x00000020 (32)");
    // In the 32-bit view App exists only as a parent of the two keys put there, so it has no
    // values.
    EXPECT_THAT(node->values, IsEmpty());
}

TEST(SnapshotDocument, IsCompactInDeclaredOrder) {
    const KeyNode node{"SOFTWARE\\V", {Value{"Flag", 4, "01000000", "0x00000001 (1)"}},
                       {KeyNode{"Sub\"q", {}, {}}}};
    // Fields come in a set order and without spaces, so equal trees give equal text.
    EXPECT_EQ(serialize_value(node.values[0]),
              R"j({"name":"Flag","vtype":4,"bytes_hex":"01000000","preview":"0x00000001 (1)"})j");
    EXPECT_EQ(serialize_key_node(node),
              R"j({"name":"SOFTWARE\\V","values":[{"name":"Flag","vtype":4,"bytes_hex":"01000000",)j"
              R"j("preview":"0x00000001 (1)"}],"keys":[{"name":"Sub\"q","values":[],"keys":[]}]})j");
    EXPECT_EQ(serialize_value(Value{"t\x01\n", 1, "", "\xc3\xa7"}),
              "{\"name\":\"t\\u0001\\n\",\"vtype\":1,\"bytes_hex\":\"\",\"preview\":\"\xc3\xa7\"}");
}

TEST_F(SnapshotTest, ADeepSnapshotReadsBackEqual) {
    std::string path = "SOFTWARE\\Vendor\\App";
    // Nine nested levels against a depth of 8: L0 to L7 are in the snapshot, and L8 lies one level
    // too deep.
    for (int i = 0; i < 9; ++i) {
        path += fmt::format("\\L{}", i);
        put(path, fmt::format("v{}", i), 7, {'x', 0, 0, 0, 0, 0});
    }
    auto node = reg_snapshot_key("HKLM", "SOFTWARE\\Vendor\\App", "native", 8);
    ASSERT_TRUE(node.has_value());
    const std::string doc = serialize_key_node(*node);
    EXPECT_EQ(doc.find_first_of("\n\r\t"), std::string::npos);
    // A quote, a colon and a space in a row would mean that the document was written with padding.
    EXPECT_THAT(doc, ::testing::Not(HasSubstr("\": ")));
    auto back = deserialize_key_node(doc);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, *node);
    // White space after the document is accepted; anything else there is an error, as the next
    // test shows.
    EXPECT_EQ(*deserialize_key_node(doc + " \r\n\t"), *node);
}

TEST(SnapshotDocument, ReaderFollowsTheRecordRules) {
    const std::string value = R"({"name":"a","vtype":4,"bytes_hex":"01000000","preview":"p"})";
    struct Case { std::string text; std::string error; };  // "" reads
    // Fields may come in any order, and unknown ones are skipped. A record may also be an array
    // with its fields in order, but then the count must be exact. vtype must be a whole number
    // from 0 to 4294967295, so 4294967296 and 4.0 fail. The hex text is not checked here: "zz"
    // reads.
    const std::vector<Case> cases = {
        {R"({"extra":[1,{"x":2}],"keys":[],"values":[)" + value + R"(],"name":"k"})", ""},
        {R"({"name":"k","values":[{"name":"a","vtype":4,"bytes_hex":"zz","preview":"p","more":null}],"keys":[]})", ""},
        {R"(["k",[["a",4,"01000000","p"]],[]])", ""},
        {R"({"name":"k","values":[{"name":"a","vtype":4,"bytes_hex":"01"}],"keys":[]})",
         "missing field `preview`"},
        {R"({"values":[],"name":"k"})", "missing field `keys`"},
        {R"({"keys":[],"values":[]})", "missing field `name`"},
        {R"({"name":"k","name":"j","values":[],"keys":[]})", "duplicate field `name`"},
        {R"({"name":"k","values":[{"name":"a","vtype":-1,"bytes_hex":"","preview":""}],"keys":[]})", "invalid"},
        {R"({"name":"k","values":[{"name":"a","vtype":4.0,"bytes_hex":"","preview":""}],"keys":[]})", "invalid"},
        {R"({"name":"k","values":[{"name":"a","vtype":4294967296,"bytes_hex":"","preview":""}],"keys":[]})", "invalid"},
        {R"({"name":null,"values":[],"keys":[]})", "invalid type: null"},
        {R"(["k",[]])", "invalid length 2, expected struct KeyNode with 3 elements"},
        {R"({"name":"k","values":[["a",4,"01"]],"keys":[]})", "invalid length 3, expected struct Value with 4 elements"},
        {R"({"name":"k","values":[],"keys":[]} x)", "trailing characters"},
        {R"("k")", "expected struct KeyNode"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_key_node(c.text);
        if (c.error.empty()) {
            // The text after << is built only when the check fails, so error() is not called on a
            // good result.
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.text;
            EXPECT_THAT(r.error().message(), HasSubstr(" at line 1 column ")) << c.text;
        }
    }
    // Index 2 is the array form, so a case added before it would shift this check. It shows that
    // array elements fill the fields in their declared order.
    EXPECT_EQ(deserialize_key_node(cases[2].text)->values[0], (Value{"a", 4, "01000000", "p"}));
}

}  // namespace
}  // namespace kibrax::registry
