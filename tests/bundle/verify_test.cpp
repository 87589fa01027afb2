// Opening and verifying bundles: every refusal with its message, members
// missing, altered or damaged, and the summary line.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "archive/zip_writer.h"
#include "bundle/verify.h"
#include "bundle_fixture.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_machine.h"
#include "util/digest.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::TestMachine;
using Members = std::vector<std::pair<std::string, std::string>>;

// A bundle file made member by member, the manifest written as given.
void make_zip(const std::string& path, const Members& members) {
    // Members are stored in the order given, which lets a test put them in another order than the
    // manifest does.
    archive::ZipWriter w = archive::ZipWriter::create(path).value();
    for (const auto& [name, bytes] : members) w.add_bytes(name, bytes).value();
    // A fatal assertion needs a function that returns void. It leaves only this helper, so the
    // calling test goes on after a failure.
    ASSERT_TRUE(w.finish().has_value());
}

// The two apps have no items, so the summaries below start with 2 app(s). The file and registry
// entries are not matched to the plan.
Bundle manifest_of(std::vector<BundleFile> files, std::vector<BundleFile> registry) {
    Bundle b;
    b.schema = std::string(kBundleSchema);
    b.engine = "0.6.1";
    b.created_unix = 1;
    b.plan = testing::plan_of({testing::app_of("A", {}), testing::app_of("B", {})});
    b.files = std::move(files);
    b.registry = std::move(registry);
    return b;
}

// Size and digest come from the content passed here, not from a zip. A test makes a mismatch by
// storing other bytes under the same name.
BundleFile entry(std::string item, std::string rel, std::string_view content) {
    return {std::move(item), std::move(rel), content.size(), sha256_bytes_hex(content)};
}

TEST(BundleVerify, MissingAndAlteredMembersAreListedInManifestOrder) {
    auto m = TestMachine::create();
    BundleFile a = entry("t", "a\\x.txt", "aaa");
    BundleFile b = entry("t", "b.txt", "bbb");
    BundleFile upper = entry("f", "c.txt", "ccc");
    // The bytes of c.txt are stored unchanged, yet the member is expected among the mismatched
    // ones, because digests are compared with their letter case.
    for (char& c : upper.sha256) c = char(std::toupper(c));
    BundleFile reg = entry("r", "HKCU\\Software\\X", "{}");
    BundleFile gone_reg = entry("q", "HKCU\\Software\\Q", "{}");
    // One file entry is repeated and one has no member in the zip, as does one registry entry.
    // That makes seven entries, two of them without a member.
    Bundle manifest = manifest_of({a, b, upper, a, entry("t", "gone.txt", "")}, {reg, gone_reg});
    make_zip(m.host("D:\\b.kbx"), {{"payload/t/a/x.txt", "aaa"},
                                   {"payload/t/b.txt", "BBB"},
                                   {"payload/f/c.txt", "ccc"},
                                   {"registry/r.json", "{}"},
                                   {"payload/unlisted.txt", "not looked at"},
                                   {"manifest.json", serialize_bundle(manifest)}});
    BundleCheck check = bundle_info("D:\\b.kbx").value();
    EXPECT_EQ(check.bundle, manifest);
    EXPECT_EQ(check.mismatched, (std::vector<std::string>{"payload/t/b.txt", "payload/f/c.txt"}));
    // Files come before registry entries, and a missing member is not listed as mismatched as
    // well.
    EXPECT_EQ(check.missing, (std::vector<std::string>{"payload/t/gone.txt", "registry/q.json"}));
    // x.txt is listed twice and checked for each entry.
    EXPECT_EQ(check.checked, 5u);
    // The sum is 3 + 3 + 3 + 3 + 0 = 12 bytes from the sizes in the manifest. The repeated file
    // counts twice and the registry entries are left out.
    EXPECT_EQ(bundle_summary(check.bundle), "2 app(s), 5 file(s) (12 B), 2 registry subtree(s)");
}

TEST(BundleVerify, RefusalsCarryTheirMessages) {
    auto m = TestMachine::create();
    m.write("D:\\plain.kbx", "just text");
    make_zip(m.host("D:\\nomanifest.kbx"), {{"payload/a", "a"}});
    const std::string plan_text = serialize_plan(testing::plan_of({}));
    make_zip(m.host("D:\\plan.kbx"), {{"manifest.json", plan_text}});
    Bundle other = manifest_of({}, {});
    other.schema = "kibrax/bundle/9";
    make_zip(m.host("D:\\other.kbx"), {{"manifest.json", serialize_bundle(other)}});
    // Python's zipfile writes the climbing name here. The manifest `{}` could not be read either,
    // so the expected message shows that member names are checked before the manifest is parsed.
    auto made = platform::run({.program = "python3",
                               .args = {"-c",
                                        "import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                        "    z.writestr('payload/t/../../../evil.txt', 'x')\n"
                                        "    z.writestr('manifest.json', '{}')\n",
                                        m.host("D:\\evil.kbx")}});
    ASSERT_TRUE(made.has_value() && made->success());
    // A colon names another drive or a data stream: refused like a climb.
    made = platform::run({.program = "python3",
                          .args = {"-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                   "    z.writestr('payload/t/a:b', 'x')\n"
                                   "    z.writestr('manifest.json', '{}')\n",
                                   m.host("D:\\colon.kbx")}});
    ASSERT_TRUE(made.has_value() && made->success());

    // A null cause means that the row checks the message only.
    struct Case {
        const char* path;
        const char* message;
        const char* cause;
    };
    for (const Case& c : {Case{"D:\\none.kbx", "cannot open D:\\none.kbx", "No such file or directory (os error 2)"},
                          Case{"D:\\plain.kbx", "not a movable bundle (zip)", "Not a zip archive"},
                          Case{"D:\\nomanifest.kbx", "bundle has no manifest.json", "no member manifest.json"},
                          Case{"D:\\plan.kbx", "manifest.json is not readable", "missing field `engine` at line 12 column 1"},
                          Case{"D:\\evil.kbx", "unsafe member name: payload/t/../../../evil.txt", nullptr},
                          Case{"D:\\colon.kbx", "unsafe member name: payload/t/a:b", nullptr}}) {
        SCOPED_TRACE(c.path);
        Result<BundleCheck> r = bundle_info(c.path);
        // This must end the test when a bundle is accepted, because the following lines ask for
        // the error.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        if (c.cause != nullptr) {
            ASSERT_NE(r.error().cause(), nullptr);
            EXPECT_EQ(r.error().cause()->message(), c.cause);
        }
        // Opening alone gives the same message as the full check, so these refusals come before
        // any digest is compared.
        EXPECT_EQ(open_bundle(c.path).error().message(), c.message);
    }
    // Opening only the zip does not ask for a manifest, so this file with a single member is
    // accepted.
    EXPECT_EQ(open_bundle_zip("D:\\nomanifest.kbx").value().entries().size(), 1u);
    // A different schema text is no reason to refuse here; it is handed back for the caller to
    // look at.
    BundleCheck ok = bundle_info("D:\\other.kbx").value();
    EXPECT_EQ(ok.bundle.schema, "kibrax/bundle/9");
    EXPECT_EQ(ok.checked, 0u);
    EXPECT_EQ(bundle_summary(ok.bundle), "2 app(s), 0 file(s) (0 B), 0 registry subtree(s)");
}

TEST(BundleVerify, ADamagedMemberEndsTheCheckWithTheReadersError) {
    auto m = TestMachine::create();
    std::string noise;
    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the stored
    // member stays about as large as its content.
    std::mt19937 random(7);
    for (int i = 0; i < 400000; ++i) noise.push_back(char(random()));
    Bundle manifest = manifest_of({entry("t", "noise.bin", noise)}, {});
    make_zip(m.host("D:\\b.kbx"), {{"payload/t/noise.bin", noise}, {"manifest.json", serialize_bundle(manifest)}});
    // The intact file is checked first, which ties the later error to the one changed byte.
    EXPECT_EQ(bundle_info("D:\\b.kbx").value().checked, 1u);
    std::string bytes = m.read("D:\\b.kbx");
    ASSERT_GT(bytes.size(), 400000u);
    // A third of the way in lies inside the large member, away from the manifest at the end. The
    // complement differs from the old byte whatever that was.
    bytes[bytes.size() / 3] = char(~bytes[bytes.size() / 3]);
    m.write("D:\\b.kbx", bytes);
    Result<BundleCheck> r = bundle_info("D:\\b.kbx");
    ASSERT_FALSE(r.has_value());
    // Searching backwards from position 0 tests for a prefix, so the wording after the member name
    // stays open. Damage inside the zip is an error, whereas a well-stored member with other
    // content is only listed as mismatched.
    EXPECT_EQ(r.error().message().rfind("payload/t/noise.bin: ", 0), 0u) << r.error().message();
}

// A large member is digested on a thread of its own while it is read: every
// byte still counts, the first and the last, and a failing read still ends
// the check.
TEST(BundleVerify, ALargeMemberIsDigestedFromItsFirstToItsLastByte) {
    auto m = TestMachine::create();
    std::string noise;
    std::mt19937 random(11);
    // The length is 3145805 bytes, 77 more than three whole mebibytes, so reading in blocks of a
    // power of two leaves a partial block at the end.
    for (int i = 0; i < 3 * 1024 * 1024 + 77; ++i) noise.push_back(char(random()));
    std::string first = noise;
    first.front() = char(~first.front());
    std::string last = noise;
    last.back() = char(~last.back());
    // The three entries carry the digest of the same bytes. Only the stored members differ, one in
    // its first byte and one in its last.
    Bundle manifest = manifest_of(
        {entry("t", "same.bin", noise), entry("t", "last.bin", noise), entry("t", "first.bin", noise)}, {});
    make_zip(m.host("D:\\b.kbx"), {{"payload/t/same.bin", noise},
                                   {"payload/t/last.bin", last},
                                   {"payload/t/first.bin", first},
                                   {"manifest.json", serialize_bundle(manifest)}});
    BundleCheck check = bundle_info("D:\\b.kbx").value();
    EXPECT_EQ(check.checked, 3u);
    // The order follows the manifest. A digest that skipped either end of the data would leave one
    // of these names out.
    EXPECT_EQ(check.mismatched, (std::vector<std::string>{"payload/t/last.bin", "payload/t/first.bin"}));

    std::string bytes = m.read("D:\\b.kbx");
    bytes[2 * 1024 * 1024] = char(~bytes[2 * 1024 * 1024]);  // inside same.bin, the first member
    m.write("D:\\b.kbx", bytes);
    Result<BundleCheck> r = bundle_info("D:\\b.kbx");
    ASSERT_FALSE(r.has_value());
    // The changed byte lies in the first entry, and the check returns an error that names it
    // instead of a list of mismatches.
    EXPECT_EQ(r.error().message().rfind("payload/t/same.bin: ", 0), 0u) << r.error().message();
}

TEST(BundleVerify, SummaryWritesTheSizeOfTheFiles) {
    // The sum is 1000 + 200 + 48 = 1248 bytes, written with one decimal as 1.2 KB. The summary
    // needs only the record; no bundle file exists here.
    Bundle b = manifest_of({{"a", "1", 1000, ""}, {"a", "2", 200, ""}, {"a", "3", 48, ""}}, {{"r", "HKCU\\X", 9, ""}});
    EXPECT_EQ(bundle_summary(b), "2 app(s), 3 file(s) (1.2 KB), 1 registry subtree(s)");
}

}  // namespace
}  // namespace kibrax::bundle
