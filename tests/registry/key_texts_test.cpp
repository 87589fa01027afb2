// What callers take from a key read once: REG_MULTI_SZ lines, subkeys in
// name order, a key that must exist, and the cache that reads each key once.
#include "registry/key_cache.h"

#include <gtest/gtest.h>

#include "registry/key_read.h"
#include "registry/place.h"
#include "support/test_machine.h"

namespace kibrax::registry {
namespace {

namespace reg = platform::reg;

// The tests write registry values and access rights through the platform store, then look at them
// through the layer callers use: read_key, open_key, the read_ helpers and KeyCache. The fixture
// owns the machine these calls work on, so place() needs only a path and, for a second view, a
// view text. Set-up comes before the first read, because a cached key keeps what it held when it
// was read.
Place place(std::string_view path, std::string_view view = "x64") { return *Place::parse("HKLM", path, view); }

// A failed read is recorded and an empty Key returned, because the ASSERT macros cannot be used in
// a function that returns a value.
Key read(std::string_view path) {
    Result<Key> key = read_key(place(path), 1);
    EXPECT_TRUE(key.has_value()) << path;
    return key.value_or(Key());
}

class KeyTexts : public ::testing::Test {
protected:
    // ASSERT_TRUE leaves only this helper, so after a failed write the test body still goes on.
    void set(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
        ASSERT_TRUE(reg::set_value(Hive::LocalMachine, path, View::Bits64, {std::string(name), type, std::move(data)})
                        .has_value());
    }
    kibrax::testing::TestMachine machine_ = kibrax::testing::TestMachine::create();
};

TEST_F(KeyTexts, LinesOfAMultiStringAndNothingForOtherTypes) {
    // Two-byte little-endian units: "a", NUL, "bc", NUL, then the empty string that ends the list.
    // Joined with line feeds that gives "a\nbc".
    const std::vector<uint8_t> multi = {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0};
    set("SOFTWARE\\T", "multi", kMultiSz, multi);
    set("SOFTWARE\\T", "one", kMultiSz, {'x', 0, 0, 0, 0, 0});
    set("SOFTWARE\\T", "empty", kMultiSz, {});
    set("SOFTWARE\\T", "text", kSz, sz_bytes("a"));
    const Key key = read("SOFTWARE\\T");
    EXPECT_EQ(read_lines(key, "MULTI"), "a\nbc");
    EXPECT_EQ(read_lines(key, "one"), "x");
    // A multi-string without data is empty text; nullopt is kept for another type or a missing
    // value.
    EXPECT_EQ(read_lines(key, "empty"), "");
    EXPECT_EQ(read_lines(key, "text"), std::nullopt);
    EXPECT_EQ(read_lines(key, "none"), std::nullopt);
    EXPECT_EQ(read_text(key, "multi"), std::nullopt);
}

TEST_F(KeyTexts, SubkeysInByteOrderWithoutTheOnesThatDoNotOpen) {
    for (const char* name : {"b", "B2", "a", "Locked", "_"})
        ASSERT_TRUE(reg::create_key(Hive::LocalMachine, fmt::format("SOFTWARE\\T\\{}", name), View::Bits64).has_value());
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\T\\Locked", View::Bits64, reg::Access::Denied)
                    .has_value());
    std::vector<std::string> names;
    const Key key = read("SOFTWARE\\T");
    for (const Key* sub : subkeys_by_name(key)) names.push_back(sub->name());
    // Byte order puts capitals first: B is 0x42, _ is 0x5f, a is 0x61. Locked is missing because
    // it cannot be opened.
    EXPECT_EQ(names, (std::vector<std::string>{"B2", "_", "a", "b"}));
}

TEST_F(KeyTexts, AKeyThatMustBeOpenedSaysWhyItIsNot) {
    set("SOFTWARE\\Open", "v", kDword, {1, 0, 0, 0});
    ASSERT_TRUE(reg::create_key(Hive::LocalMachine, "SOFTWARE\\Denied", View::Bits64).has_value());
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\Denied", View::Bits64, reg::Access::Denied).has_value());
    Result<Key> open = open_key(place("SOFTWARE\\Open"));
    ASSERT_TRUE(open.has_value()) << open.error().chain();
    EXPECT_NE(open->value("v"), nullptr);
    EXPECT_EQ(open_key(place("SOFTWARE\\Missing")).error().message(),
              "The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(open_key(place("SOFTWARE\\Denied")).error().message(), "Access is denied. (os error 5)");
}

// Paths that name one key (case, trailing backslashes) share one read; a
// key in the other view is another key. Later changes are not seen.
TEST_F(KeyTexts, TheCacheReadsEachKeyOnce) {
    set("SOFTWARE\\App", "v", kDword, {1, 0, 0, 0});
    KeyCache cache;
    const uint64_t before = reg::current_store().counts().visits;
    ASSERT_NE(cache.value(place("SOFTWARE\\App"), "v"), nullptr);
    EXPECT_NE(cache.value(place("software\\APP\\"), "V"), nullptr);
    EXPECT_EQ(cache.value(place("SOFTWARE\\App"), "w"), nullptr);
    // Three lookups, one of them for a value that is not there, cost a single visit.
    EXPECT_EQ(reg::current_store().counts().visits, before + 1);
    EXPECT_EQ(cache.value(place("SOFTWARE\\App", "x86"), "v"), nullptr);
    EXPECT_EQ(cache.value(place("SOFTWARE\\Missing"), "v"), nullptr);
    // The x86 key and the missing key cost one visit each, which makes three.
    EXPECT_EQ(reg::current_store().counts().visits, before + 3);

    set("SOFTWARE\\App", "w", kDword, {2, 0, 0, 0});
    EXPECT_EQ(cache.value(place("SOFTWARE\\App"), "w"), nullptr);
    // A missing key still comes back as a Key, and present() tells it apart.
    EXPECT_FALSE(cache.key(place("SOFTWARE\\Missing")).present());
}

}  // namespace
}  // namespace kibrax::registry
