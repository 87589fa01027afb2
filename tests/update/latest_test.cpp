// Reading latest.json and comparing versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "update/update_check.h"

namespace kibrax::update {
namespace {

// Fixed hosts keep the expected addresses in these tests independent of the built-in defaults.
class LatestJson : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_process_env("KIBRAX_SITE_HOST", "site.test");
        platform::set_process_env("KIBRAX_DOWNLOAD_HOST", "files.test");
    }
    void TearDown() override {
        platform::set_process_env("KIBRAX_SITE_HOST", std::nullopt);
        platform::set_process_env("KIBRAX_DOWNLOAD_HOST", std::nullopt);
    }
    // Uses EXPECT because ASSERT only works in functions that return void. After a failed parse
    // the test goes on with an empty status, so later mismatches in the same test may merely
    // follow from the first.
    UpdateStatus parse(std::string_view doc) {
        Result<UpdateStatus> r = parse_latest_json("0.6.1", doc);
        EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().chain());
        return r.value_or(UpdateStatus{});
    }
};

TEST(VersionTriple, ParsesAndRefuses) {
    struct Case {
        const char* text;
        std::optional<VersionTriple> want;
    };
    // Outer spaces and leading v's are dropped, missing parts count as 0, and a suffix from "-" or
    // "+" on is ignored, as is what follows the third part. "1.+2" is refused because only "1."
    // stands before the "+", and its second part is empty. Each part must fit 64 bits:
    // 18446744073709551615 is the largest accepted, and one more is refused without wrapping
    // round.
    const Case cases[] = {
        {"1", VersionTriple{1, 0, 0}},
        {"v1.2", VersionTriple{1, 2, 0}},
        {"VV1.2", VersionTriple{1, 2, 0}},
        {"  0.6.10 ", VersionTriple{0, 6, 10}},
        {"1.2.3-beta.1", VersionTriple{1, 2, 3}},
        {"1.2.3+build.7", VersionTriple{1, 2, 3}},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"1.2.3.x", VersionTriple{1, 2, 3}},
        {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
        {"18446744073709551616", std::nullopt},
        {"1..3", std::nullopt},
        {".1", std::nullopt},
        {"1.x", std::nullopt},
        {"1.", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"latest", std::nullopt},
        {"-1", std::nullopt},
        {"1.+2", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

TEST(VersionTriple, OrdersMajorThenMinorThenPatch) {
    // In each pair the first differing part decides, even where a later part is larger on the
    // smaller side, as in 0.9.9 before 1.0.0.
    EXPECT_LT((VersionTriple{0, 6, 1}), (VersionTriple{0, 6, 10}));
    EXPECT_LT((VersionTriple{0, 9, 9}), (VersionTriple{1, 0, 0}));
    EXPECT_LT((VersionTriple{1, 2, 9}), (VersionTriple{1, 3, 0}));
}

// Only the version is required. The download address falls back to the site's root, the checksums
// address comes from the download host, and the other texts stay empty.
TEST_F(LatestJson, OnlyVersionFallsBackToTheSite) {
    UpdateStatus s = parse(R"({"version":"0.7.0"})");
    EXPECT_EQ(s.current_version, "0.6.1");
    EXPECT_EQ(s.latest_version, "0.7.0");
    EXPECT_TRUE(s.update_available);
    EXPECT_FALSE(s.managed_by_store);
    EXPECT_EQ(s.download_url, "https://site.test/");
    EXPECT_EQ(s.sha256, "");
    EXPECT_EQ(s.published_at, "");
    EXPECT_EQ(s.notes, "");
    EXPECT_EQ(s.checksums_url, "https://files.test/download/SHA256SUMS.txt");
}

TEST_F(LatestJson, UpdateAvailableComparesNumbers) {
    struct Case {
        const char* version;
        const char* latest;
        bool available;
    };
    // The version shown keeps its suffix, as in 1.0.0-rc1, while the comparison uses only the
    // numbers 1.0.0. A text without a readable number, such as "latest", is still a valid document
    // but never offers an update.
    const Case cases[] = {
        {"v0.6.10", "0.6.10", true},
        {"0.6.1", "0.6.1", false},
        {"0.6.0", "0.6.0", false},
        {"0.5.99", "0.5.99", false},
        {"1.0.0-rc1", "1.0.0-rc1", true},
        {" V2 ", "2", true},
        {"latest", "latest", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = {{"version", c.version}};
        UpdateStatus s = parse(doc.dump());
        EXPECT_EQ(s.latest_version, c.latest) << c.version;
        EXPECT_EQ(s.update_available, c.available) << c.version;
    }
}

TEST_F(LatestJson, OwnVersionIsCleanedAndMayBeUnreadable) {
    // The program's own version gets the same trimming and loses its "v".
    Result<UpdateStatus> r = parse_latest_json(" v0.6.1 ", R"({"version":"0.6.2"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->current_version, "0.6.1");
    EXPECT_TRUE(r->update_available);
    // "dev" gives no triple to compare, so even 9.9.9 is not offered.
    r = parse_latest_json("dev", R"({"version":"9.9.9"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->update_available);
}

TEST_F(LatestJson, ByteOrderMarksAndLineBreaksAroundTheDocument) {
    // Two byte order marks in a row are both removed, not just the first.
    UpdateStatus s = parse("\xEF\xBB\xBF\xEF\xBB\xBF  {\"version\":\"0.7.0\"}\r\n\r\n");
    EXPECT_EQ(s.latest_version, "0.7.0");
}

TEST_F(LatestJson, DownloadAddressPrecedence) {
    struct Case {
        const char* doc;
        const char* want;
    };
    // The order is download_url, the installer's url, the plain url, then the site. An empty text
    // counts as missing: in the second case download_url is empty, so A wins over B. A null
    // installer is passed over as if absent.
    const Case cases[] = {
        {R"({"version":"1","download_url":"D","url":"B","windows_x64_nsis":{"url":"A"}})", "D"},
        {R"({"version":"1","download_url":"","url":"B","windows_x64_nsis":{"url":"A"}})", "A"},
        {R"({"version":"1","url":"B","windows_x64_nsis":null})", "B"},
        {R"({"version":"1","url":"B","windows_x64_nsis":{"url":""}})", "B"},
        {R"({"version":"1","windows_x64_nsis":{}})", "https://site.test/"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.doc).download_url, c.want) << c.doc;
}

TEST_F(LatestJson, DigestAndDatePrecedence) {
    // The digest at the top level outranks the installer's, but again only when it is not empty.
    EXPECT_EQ(parse(R"({"version":"1","sha256":"","windows_x64_nsis":{"sha256":"S"}})").sha256, "S");
    EXPECT_EQ(parse(R"({"version":"1","sha256":"T","windows_x64_nsis":{"sha256":"S"}})").sha256, "T");
    EXPECT_EQ(parse(R"({"version":"1","windows_x64_nsis":{"url":"A"}})").sha256, "");

    // For the date the order is published, published_at, release_date; the first two are empty
    // here, so the third is used.
    EXPECT_EQ(parse(R"({"version":"1","published":"","published_at":"","release_date":"2025-01-01"})").published_at,
              "2025-01-01");
    EXPECT_EQ(parse(R"({"version":"1","published":"P","published_at":"Q","release_date":"R"})").published_at, "P");
    EXPECT_EQ(parse(R"({"version":"1","published_at":"Q","release_date":"R"})").published_at, "Q");
}

TEST_F(LatestJson, NotesAreKeptAsTheyAre) {
    // Unlike the version, the notes keep their outer spaces and line breaks.
    EXPECT_EQ(parse(R"({"version":"1","notes":"  linha 1\nlinha 2  "})").notes, "  linha 1\nlinha 2  ");
}

TEST_F(LatestJson, UnknownKeysAreSkippedWhateverTheyHold) {
    // Known names inside an unknown key must not be taken for the real fields, nor have their
    // types checked. The same holds inside the installer object, where "other" carries a numeric
    // url.
    UpdateStatus s = parse(R"({"extra":{"version":5,"url":[1,{"a":null}]},"x":[{"sha256":1}],
        "version":"0.7.0","windows_x64_nsis":{"other":{"url":2},"url":"A","more":[1,2]},"tail":true,
        "extra":"twice is fine for an unknown key"})");
    EXPECT_EQ(s.latest_version, "0.7.0");
    EXPECT_EQ(s.download_url, "A");
}

TEST_F(LatestJson, UnreadableDocuments) {
    // Known keys are strict where unknown ones are not: a repeat is refused even if both values
    // are null, and a text field may not hold null or another type. Null is accepted for the
    // installer alone, and only once.
    const char* docs[] = {
        "",
        "not json",
        R"({})",
        R"({"url":"B"})",
        R"({"version":7})",
        R"({"version":null})",
        R"({"version":"1","version":"2"})",
        R"({"version":"1","notes":null})",
        R"({"version":"1","sha256":["a"]})",
        R"({"version":"1","url":{"a":1}})",
        R"({"version":"1","windows_x64_nsis":"A"})",
        R"({"version":"1","windows_x64_nsis":{"url":1}})",
        R"({"version":"1","windows_x64_nsis":{"url":"A","url":"B"}})",
        R"({"version":"1","windows_x64_nsis":null,"windows_x64_nsis":null})",
        R"({"version":"1"} trailing)",
        R"({"version":"1")",
        R"("0.7.0")",
    };
    for (const char* doc : docs) {
        Result<UpdateStatus> r = parse_latest_json("0.6.1", doc);
        ASSERT_FALSE(r.has_value()) << doc;
        // All these failures share one message; what went wrong is found in the cause.
        EXPECT_EQ(r.error().message(), "interpretando latest.json") << doc;
        EXPECT_NE(r.error().cause(), nullptr) << doc;
    }
}

TEST_F(LatestJson, ReaderCausesNameTheProblem) {
    // Gives an empty text when the parse succeeds or has no cause, so the checks below fail
    // normally instead of following a null pointer.
    auto cause = [](std::string_view doc) {
        Result<UpdateStatus> r = parse_latest_json("0.6.1", doc);
        return r.has_value() || r.error().cause() == nullptr ? std::string() : r.error().cause()->message();
    };
    EXPECT_THAT(cause(R"({"notes":""})"), ::testing::StartsWith("missing field `version`"));
    EXPECT_THAT(cause(R"({"version":"1","version":"1"})"), ::testing::StartsWith("duplicate field `version`"));
    EXPECT_THAT(cause(R"({"version":7})"), ::testing::StartsWith("invalid type: integer `7`, expected a string"));
    EXPECT_THAT(cause("{\"version\":\"1\"}\n x"), ::testing::StartsWith("trailing characters at line 2"));
}

TEST(UpdateStatusJson, KeysInDeclaredOrder) {
    UpdateStatus s{"0.6.1", "0.7.0", true, false, "https://x/", "ab", "https://y/", "2025", "n"};
    // A plain nlohmann::json object sorts its keys by name, which would put checksums_url first,
    // so to_json has to return a kind that keeps insertion order.
    EXPECT_EQ(to_json(s).dump(),
              R"({"current_version":"0.6.1","latest_version":"0.7.0","update_available":true,)"
              R"("managed_by_store":false,"download_url":"https://x/","sha256":"ab",)"
              R"("checksums_url":"https://y/","published_at":"2025","notes":"n"})");
}

}  // namespace
}  // namespace kibrax::update
