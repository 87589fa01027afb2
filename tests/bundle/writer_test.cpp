// The bundle writer on a test machine: what is packed, in which order, with
// which digests and warnings, what outside readers make of the archive, and
// that a failed build leaves the output path alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "bundle/verify.h"
#include "bundle/writer.h"
#include "bundle_fixture.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/snapshot.h"
#include "support/test_machine.h"
#include "support/zip_check.h"
#include "util/digest.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::state_diff;
using kibrax::testing::TestMachine;
using kibrax::testing::zip_outside_check;
using testing::app_of;
using testing::plan_of;

// Most bundle tests run on this machine. The junction, the file link and the empty folder under
// Tool never show up among the expected members, and elsewhere.txt can be reached from Tool only
// through those links. The "held" entry gives the holder text for tool.exe but does not by itself
// stop the file from being packed.
constexpr const char* kMachine = R"({
    "files": [
        {"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ tool", "mtime": 1700000000},
        {"path": "C:\\Program Files\\Tool\\data\\a.txt", "text": "alpha"},
        {"path": "C:\\Program Files\\Tool\\data\\b.bin", "size": 300000},
        {"path": "C:\\Users\\ana\\AppData\\Roaming\\tool.ini", "text": "[ui]\ntheme=dark\n"},
        {"path": "C:\\Users\\ana\\Documents\\ação.txt", "text": "acentos"},
        {"path": "D:\\Other\\elsewhere.txt", "text": "not packed"}
    ],
    "folders": ["C:\\Program Files\\Tool\\empty"],
    "links": [
        {"path": "C:\\Program Files\\Tool\\big", "target": "D:\\Other", "type": "junction"},
        {"path": "C:\\Program Files\\Tool\\alias.txt", "target": "D:\\Other\\elsewhere.txt", "type": "file"}
    ],
    "registry": [
        {"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "dark"}]},
        {"key": "HKCU\\Software\\Tool\\Recent", "values": [{"name": "1", "data": "C:\\x.txt"}]}
    ],
    "held": [{"path": "C:\\Program Files\\Tool\\tool.exe", "process": "tool.exe", "pid": 4242}]
})";

// Joins the item id and the relative path, so one comparison of string lists checks the owner, the
// path and the order of every packed file.
std::vector<std::string> names_of(const std::vector<BundleFile>& files) {
    std::vector<std::string> out;
    for (const BundleFile& f : files) out.push_back(f.item_id + " " + f.rel);
    return out;
}

TEST(BundleWriter, PacksEveryKindInPlanOrderWithItsDigests) {
    auto m = TestMachine::create(kMachine);
    // One plan covers the items that succeed and the ones that are only reported: a service, a
    // missing file, a folder given as a File item, a missing tree and an unknown hive. None of
    // these may end the build.
    const Plan plan = plan_of(
        {app_of("Tool", {TreeItem{"app0-tree0", "C:\\Program Files\\Tool", "[ProgramFilesFolder]\\Tool", {}},
                         FileItem{"app0-file0", "C:\\Users\\ana\\AppData\\Roaming\\tool.ini", "[AppDataFolder]\\tool.ini", {}},
                         RegTreeItem{"app0-reg0", "HKCU", "Software\\Tool", "native", {}},
                         ServiceItem{"app0-svc0", "ToolSvc", {}},
                         FileItem{"app0-file1", "C:\\nope.txt", "C:\\nope.txt", {}},
                         FileItem{"app0-file2", "C:\\Program Files\\Tool\\data", "C:\\d", {}},
                         TreeItem{"app0-tree1", "C:\\Program Files\\Gone", "C:\\g", {}},
                         RegTreeItem{"app0-reg1", "HKXX", "Software", "native", {}}}),
         app_of("Extra targets", {FileItem{"app1-file0", "C:\\Users\\ana\\Documents\\ação.txt", "D:\\ação.txt", {}}})},
        {"planned warning"});
    // The build adds its warnings to the plan inside the returned bundle. This copy shows that the
    // caller's own plan stays as it was.
    const Plan before = plan;
    Bundle b = build_bundle(plan, "D:\\out.kbx").value();

    EXPECT_EQ(plan, before);
    EXPECT_EQ(b.schema, "kibrax/bundle/1");
    EXPECT_EQ(b.engine, "0.6.1");
    EXPECT_GT(b.created_unix, 1700000000u);
    // Tree members come in walk order, with the contents of data before tool.exe, and items follow
    // the plan across both apps. A File item's relative path is just its file name, whatever
    // folder it came from.
    EXPECT_EQ(names_of(b.files), (std::vector<std::string>{"app0-tree0 data\\a.txt", "app0-tree0 data\\b.bin",
                                                           "app0-tree0 tool.exe", "app0-file0 tool.ini",
                                                           "app1-file0 ação.txt"}));
    EXPECT_EQ(b.files[0].size, 5u);
    EXPECT_EQ(b.files[0].sha256, sha256_bytes_hex("alpha"));
    EXPECT_EQ(b.files[1].size, 300000u);
    EXPECT_EQ(b.files[1].sha256, sha256_bytes_hex(m.read("C:\\Program Files\\Tool\\data\\b.bin")));
    ASSERT_EQ(b.registry.size(), 1u);
    // The snapshot is taken again here, with the same depth of 8, and serialized. The size and
    // digest in the manifest must describe this serialized text, which is also the exact content
    // of the registry member read further down.
    const std::string snapshot =
        registry::serialize_key_node(registry::reg_snapshot_key("HKCU", "Software\\Tool", "native", 8).value());
    EXPECT_EQ(b.registry[0], (BundleFile{"app0-reg0", "HKCU\\Software\\Tool", snapshot.size(), sha256_bytes_hex(snapshot)}));
    // The plan's own warnings stay in front and the build's follow in item order. A folder given
    // as a File item counts as a missing file, while the missing tree app0-tree1 adds no warning
    // at all.
    EXPECT_EQ(b.plan.warnings, (std::vector<std::string>{"planned warning",
                                                         "app0-svc0: service 'ToolSvc' reported but not written",
                                                         "app0-file1: missing file C:\\nope.txt",
                                                         "app0-file2: missing file C:\\Program Files\\Tool\\data",
                                                         "app0-reg1: unsupported hive: HKXX"}));
    EXPECT_TRUE(b.locked.empty());

    // Outside readers: member order, attributes, ZIP64 extra field on every local header.
    const auto outside = zip_outside_check(m.host("D:\\out.kbx"), true);
    EXPECT_EQ(outside.failure, "");
    // Member names use forward slashes and start with payload or registry plus the item id. The
    // registry member sits at its item's place in the plan, before the second app's file. The
    // manifest comes last, after every member whose digest it lists.
    EXPECT_EQ(outside.names, (std::vector<std::string>{
                                 "payload/app0-tree0/data/a.txt", "payload/app0-tree0/data/b.bin",
                                 "payload/app0-tree0/tool.exe", "payload/app0-file0/tool.ini",
                                 "registry/app0-reg0.json", "payload/app1-file0/ação.txt", "manifest.json"}));

    // The archive holds what the manifest says, and reads back to the same manifest.
    BundleCheck check = bundle_info("D:\\out.kbx").value();
    // Equality covers the whole bundle, warnings and digests included, so any field lost on the
    // way through the manifest would show here.
    EXPECT_EQ(check.bundle, b);
    // Six is the five payload files plus one registry snapshot; the manifest does not count
    // itself.
    EXPECT_EQ(check.checked, 6u);
    EXPECT_TRUE(check.mismatched.empty());
    EXPECT_TRUE(check.missing.empty());
    archive::ZipReader zip = open_bundle_zip("D:\\out.kbx").value();
    EXPECT_EQ(zip.read_all(*zip.find("registry/app0-reg0.json"), 1 << 20).value(), snapshot);
    EXPECT_EQ(zip.read_all(*zip.find("payload/app1-file0/ação.txt"), 1 << 20).value(), "acentos");
}

TEST(BundleWriter, ATreeFileThatCannotBeOpenedIsListedAsLockedWithItsHolders) {
    auto m = TestMachine::create(kMachine);
    // The fault makes opening fail with EBUSY. Without it tool.exe is packed normally even though
    // the machine lists it as held, as the test before this one shows.
    platform::inject_fault("C:\\Program Files\\Tool\\tool.exe", platform::FaultOp::Open, EBUSY);
    const Plan plan = plan_of({app_of("Tool", {TreeItem{"app0-tree0", "C:\\Program Files\\Tool", "x", {}}})});
    Bundle b = build_bundle(plan, "D:\\out.kbx").value();
    EXPECT_EQ(names_of(b.files), (std::vector<std::string>{"app0-tree0 data\\a.txt", "app0-tree0 data\\b.bin"}));
    // A locked entry holds the item id, the path relative to the tree and the holders, whose text
    // is built from the process and pid in the machine's "held" list.
    EXPECT_EQ(b.locked, (std::vector<LockedEntry>{{"app0-tree0", "tool.exe", {"tool.exe (pid 4242)"}}}));
    EXPECT_EQ(b.plan.warnings, (std::vector<std::string>{
                                   "app0-tree0: unreadable (in use?): tool.exe -> Device or resource busy (os error 16)"}));
    // Three members: the two files that could be read and the manifest. The locked file leaves no
    // empty member behind.
    EXPECT_EQ(zip_outside_check(m.host("D:\\out.kbx"), true).names.size(), 3u);

    // The same file as a File item ends the build, and nothing is left at the output.
    m.write("D:\\kept.kbx", "an earlier bundle");
    const Plan file_plan = plan_of({app_of("Tool", {FileItem{"f", "C:\\Program Files\\Tool\\tool.exe", "x", {}}})});
    Result<Bundle> failed = build_bundle(file_plan, "D:\\kept.kbx");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Device or resource busy (os error 16)");
    // The output path keeps its old content when the build fails, so a bundle may replace an
    // earlier one only once it is complete.
    EXPECT_EQ(m.read("D:\\kept.kbx"), "an earlier bundle");
    EXPECT_FALSE(build_bundle(file_plan, "D:\\new.kbx").has_value());
    EXPECT_FALSE(fs::exists("D:\\new.kbx"));
    std::vector<std::string> left;
    // Listing the whole drive also catches a temporary file left under some other name. out.kbx
    // comes from the successful build above, and Other from the machine itself.
    const std::vector<fs::DirEntry> entries = fs::list("D:\\").value();
    for (const fs::DirEntry& e : entries) left.push_back(e.name);
    EXPECT_EQ(left, (std::vector<std::string>{"kept.kbx", "Other", "out.kbx"}));
}

TEST(BundleWriter, AFileThatFailsWhilePackedIsLeftOutOfTheManifest) {
    auto m = TestMachine::create(kMachine);
    // This is a read fault, not an open fault: the file gets past opening and fails during
    // packing. That gives the "could not pack" warning with the full path, where a failed open
    // gives "unreadable" with the relative one.
    platform::inject_fault("C:\\Program Files\\Tool\\data\\b.bin", platform::FaultOp::Read, EIO, 70000);
    const Plan plan = plan_of({app_of("Tool", {TreeItem{"app0-tree0", "C:\\Program Files\\Tool", "x", {}}})});
    Bundle b = build_bundle(plan, "D:\\out.kbx").value();
    EXPECT_EQ(names_of(b.files), (std::vector<std::string>{"app0-tree0 data\\a.txt", "app0-tree0 tool.exe"}));
    EXPECT_EQ(b.plan.warnings, (std::vector<std::string>{"app0-tree0: could not pack C:\\Program Files\\Tool\\data\\b.bin -> "
                                                         "Input/output error (os error 5)"}));
    platform::clear_faults();
    BundleCheck check = bundle_info("D:\\out.kbx").value();
    // Only a.txt and tool.exe are checked. Since b.bin was dropped from the manifest, whatever had
    // been read of it cannot turn up as a mismatch.
    EXPECT_EQ(check.checked, 2u);
    EXPECT_TRUE(check.mismatched.empty());
}

// The digest has to be taken from the same bytes that go into the archive. If the file were read
// once for the digest and again for packing, the writer thread would change it in between and the
// check would report a mismatch.
TEST(BundleWriter, AFileRewrittenWhileItIsPackedStillMatchesItsDigest) {
    auto m = TestMachine::create(kMachine);
    // 24 MiB is large enough for packing to take a while, so that it overlaps with the rewriting
    // thread.
    const size_t size = 24 * 1024 * 1024;
    m.write("C:\\Data\\moving.bin", std::string(size, 'a'));
    std::atomic<bool> done{false};
    std::atomic<int> rewrites{0};
    std::thread writer([&] {
        auto f = fs::File::open("C:\\Data\\moving.bin", fs::File::Mode::ReadWrite).value();
        std::string block(64 * 1024, 'b');
        // The file is 384 blocks of 64 KiB and each step skips 7 blocks. As 7 and 384 share no
        // factor, every block is visited before one repeats. Offsets stay multiples of the block
        // size, so the last possible write ends exactly at the end of the file and its length
        // never changes.
        for (uint64_t at = 0; !done; at = (at + 7 * block.size()) % size) {
            (void)f.seek(at);
            (void)f.write_all(block.data(), block.size());
            // Changing the first byte makes each block differ from the one written before it, so a
            // second pass over the file still alters its content.
            block[0] = char(block[0] + 1);
            ++rewrites;
        }
    });
    // The same moving file is packed twice, as a tree member and as a File item, so both ways of
    // packing are tested against the writer.
    const Plan plan = plan_of({app_of("Data", {TreeItem{"t", "C:\\Data", "x", {}}, FileItem{"f", "C:\\Data\\moving.bin", "y", {}}})});
    Result<Bundle> b = build_bundle(plan, "D:\\out.kbx");
    // The thread is stopped and joined before any ASSERT. A failed ASSERT returns from the test at
    // once, and destroying a thread that is still joinable ends the whole process.
    done = true;
    writer.join();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Guards against an empty pass: if the thread had never written a block, the digest check
    // below would prove nothing.
    EXPECT_GT(rewrites.load(), 0);
    BundleCheck check = bundle_info("D:\\out.kbx").value();
    EXPECT_EQ(check.checked, 2u);
    EXPECT_EQ(check.mismatched, std::vector<std::string>{});
}

TEST(BundleWriter, ARegistrySnapshotCutAtDepthEightSaysSo) {
    std::string deep = "Software\\Deep";
    std::string nine = "Software\\Nine";
    // Deep gets nine levels below its root and Nine only eight, one on each side of the limit of
    // 8.
    for (int i = 1; i <= 9; ++i) deep += "\\L" + std::to_string(i);
    for (int i = 1; i <= 8; ++i) nine += "\\L" + std::to_string(i);
    auto m = TestMachine::create(nlohmann::json{
        {"registry", {{{"key", "HKCU\\" + deep}, {"values", {{{"name", "v"}, {"data", "x"}}}}},
                      {{"key", "HKCU\\" + nine}, {"values", {{{"name", "v"}, {"data", "x"}}}}}}}});
    const Plan plan = plan_of({app_of("R", {RegTreeItem{"deep", "HKCU", "Software\\Deep", "native", {}},
                                            RegTreeItem{"fits", "HKCU", "Software\\Nine", "native", {}}})});
    Bundle b = build_bundle(plan, "D:\\out.kbx").value();
    // Only Deep is reported. Nine ends exactly at level 8, so nothing of it was cut and it must
    // not warn.
    EXPECT_EQ(b.plan.warnings, (std::vector<std::string>{
                                   "deep: registry snapshot of HKCU\\Software\\Deep stops at depth 8; deeper keys were not packed"}));
    archive::ZipReader zip = open_bundle_zip("D:\\out.kbx").value();
    registry::KeyNode node =
        registry::deserialize_key_node(zip.read_all(*zip.find("registry/deep.json"), 1 << 20).value()).value();
    for (int depth = 0; depth < 8; ++depth) {
        ASSERT_EQ(node.keys.size(), 1u) << depth;
        // The child lives inside node, so assigning it straight to node could destroy the source
        // while it is still being read. A separate copy is made first and then moved in.
        node = registry::KeyNode(node.keys[0]);
    }
    // Eight steps from the root Deep lead to L8. That key is kept, but its child L9, which holds
    // the only value, is gone.
    EXPECT_EQ(node.name, "L8");
    EXPECT_TRUE(node.keys.empty());
    EXPECT_EQ(bundle_info("D:\\out.kbx").value().checked, 2u);
}

TEST(BundleWriter, SharedIdsEmptyPlansAndAnOutputThatCannotBeMade) {
    auto m = TestMachine::create(kMachine);
    // A second Tree item of the same id: its members are refused by the archive, as warnings.
    const Plan twice = plan_of({app_of("T", {TreeItem{"t", "C:\\Program Files\\Tool\\data", "x", {}},
                                             TreeItem{"t", "C:\\Program Files\\Tool\\data", "y", {}}})});
    // Member names are built from the item id and the relative path, not from the target, so the
    // differing targets "x" and "y" do not keep the two trees apart. The first tree's files stay
    // and each repeat becomes a warning.
    Bundle b = build_bundle(twice, "D:\\twice.kbx").value();
    EXPECT_EQ(b.files.size(), 2u);
    EXPECT_EQ(b.plan.warnings, (std::vector<std::string>{
                                   "t: could not pack C:\\Program Files\\Tool\\data\\a.txt -> payload/t/a.txt: File already exists",
                                   "t: could not pack C:\\Program Files\\Tool\\data\\b.bin -> payload/t/b.bin: File already exists"}));
    // The same for File items ends the build.
    const Plan files = plan_of({app_of("F", {FileItem{"f", "C:\\Program Files\\Tool\\tool.exe", "x", {}},
                                             FileItem{"f", "C:\\Program Files\\Tool\\tool.exe", "y", {}}})});
    // A File item that cannot be packed is an error, not a warning, unlike a tree member with the
    // same clash. No output may remain.
    EXPECT_EQ(build_bundle(files, "D:\\files.kbx").error().message(), "payload/f/tool.exe: File already exists");
    EXPECT_FALSE(fs::exists("D:\\files.kbx"));

    // Only Service items: one member, the manifest.
    Bundle only = build_bundle(plan_of({app_of("S", {ServiceItem{"s", "Spooler", {}}})}), "D:\\svc.kbx").value();
    EXPECT_EQ(only.plan.warnings, std::vector<std::string>{"s: service 'Spooler' reported but not written"});
    EXPECT_EQ(zip_outside_check(m.host("D:\\svc.kbx"), true).names, std::vector<std::string>{"manifest.json"});
    build_bundle(plan_of({}), "D:\\empty.kbx").value();
    archive::ZipReader zip = open_bundle_zip("D:\\empty.kbx").value();
    // With an empty plan the manifest is the only member, hence index 0.
    const std::string manifest = zip.read_all(0, 1 << 20).value();
    // Pins the layout of the text: empty lists stay on one line, in the order files, registry,
    // locked, with locked closing the document.
    EXPECT_NE(manifest.find("\"files\": [],\n  \"registry\": [],\n  \"locked\": []\n}"), std::string::npos);

    Result<Bundle> nowhere = build_bundle(plan_of({}), "D:\\no\\such\\out.kbx");
    ASSERT_FALSE(nowhere.has_value());
    // The outer message names the output as the caller gave it, and the cause beneath carries the
    // system's reason, here a missing parent folder.
    EXPECT_EQ(nowhere.error().message(), "cannot create D:\\no\\such\\out.kbx");
    EXPECT_EQ(nowhere.error().cause()->message(), "No such file or directory (os error 2)");
    // Nothing that can name a file: no temporary is left where one was tried.
    for (const char* out : {"", "D:\\", "C:\\Program Files\\Tool"}) {
        // An empty path, a drive root and an existing folder all get the same outer message; for
        // the folder, the check below pins the cause as well.
        EXPECT_EQ(build_bundle(plan_of({}), out).error().message(), fmt::format("cannot create {}", out)) << out;
    }
    EXPECT_EQ(build_bundle(plan_of({}), "C:\\Program Files\\Tool").error().cause()->message(), "it is a folder");
}

// A relative output would land wherever the process runs: it is refused
// before anything is written, with the reason beneath.
TEST(BundleWriter, ARelativeOutputIsRefused) {
    auto m = TestMachine::create(kMachine);
    const auto before = m.state();
    // The four forms are a bare name, a name below a relative folder, a path from the root without
    // its drive, and a drive with a path relative to that drive's current folder. The last two
    // look nearly complete but still depend on the process.
    for (const char* out : {"out.kbx", "Bundles\\out.kbx", "\\out.kbx", "D:out.kbx"}) {
        Result<Bundle> r = build_bundle(plan_of({}), out);
        ASSERT_FALSE(r.has_value()) << out;
        EXPECT_EQ(r.error().message(), fmt::format("cannot create {}", out));
        EXPECT_EQ(r.error().cause()->message(), fmt::format("o destino precisa ser um caminho completo: {}", out));
    }
    EXPECT_EQ(state_diff(before, m.state()), std::vector<std::string>{});
}

// A folder that holds the bundle being written (and an older one of the
// same name) is packed without it and without the writer's temporary file,
// under any spelling of the output.
TEST(BundleWriter, TheOutputInsideAPackedFolderIsLeftOut) {
    auto m = TestMachine::create(R"({"files": [{"path": "D:\\Src\\a.txt", "text": "a"},
                                              {"path": "D:\\Src\\out.kbx", "text": "an older bundle"}]})");
    const Plan plan = plan_of({app_of("T", {TreeItem{"t", "D:\\Src", "x", {}}})});
    // The second round packs the folder while it holds the bundle written by the first, and names
    // it in other letter case. Leaving it out therefore has to go by which file it is, not by how
    // the path is spelled.
    for (const char* out : {"D:\\Src\\out.kbx", "D:\\SRC\\OUT.KBX"}) {
        Bundle b = build_bundle(plan, out).value();
        std::vector<std::string> rels;
        for (const BundleFile& f : b.files) rels.push_back(f.rel);
        EXPECT_EQ(rels, std::vector<std::string>{"a.txt"}) << out;
        // The output is skipped silently, since it is not something the user lost from the bundle.
        EXPECT_EQ(b.plan.warnings, std::vector<std::string>{}) << out;
        EXPECT_EQ(zip_outside_check(m.host("D:\\Src\\out.kbx"), true).names,
                  (std::vector<std::string>{"payload/t/a.txt", "manifest.json"}));
    }
}

TEST(BundleWriter, StripPidSuffixKeepsTheHolderName) {
    EXPECT_EQ(strip_pid_suffix("app.exe (pid 4711)"), "app.exe");
    EXPECT_EQ(strip_pid_suffix("service 'Spooler'"), "service 'Spooler'");
    // Blanks around the name are trimmed as well, including the no-break space before the suffix.
    EXPECT_EQ(strip_pid_suffix("  Editor Pro\u00a0 (pid 1)"), "Editor Pro");
    // With nothing in front of the suffix the text is kept whole, so a holder never ends up with
    // an empty name.
    EXPECT_EQ(strip_pid_suffix("(pid 2)"), "(pid 2)");
    // Suffixes are removed until none is left: first (pid 3), then (pid 2).
    EXPECT_EQ(strip_pid_suffix("x (pid 2) (pid 3)"), "x");
}

}  // namespace
}  // namespace kibrax::bundle
