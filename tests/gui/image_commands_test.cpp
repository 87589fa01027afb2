// The folder and volume image commands through the dispatcher, on a test machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/faults.h"
#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"
#include "util/format.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using testing::answers::ok;
using kibrax::testing::FakeReply;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// Drives the folder and volume image commands by name and JSON arguments through a TestApp, then
// checks the answer, the files on the test machine, the history log and the progress events. A
// machine has to be alive before a command is called, because the paths in the arguments live on
// it. Images made early in a test feed its later steps, such as info, dry run, real restore and
// incremental image, so the steps can't be reordered freely. The history is read from the log file
// itself, where a new entry comes last, so an index into it follows the order of the jobs.
constexpr const char* kLog = "C:\\ProgramData\\KibraxTest\\history.jsonl";

// The expected numbers of the tests come from here. The four files hold 4 + 3000 + 3000 + 1 = 6005
// bytes, since the á in "olá" takes two bytes in UTF-8. Drive F has a total of 2097152 bytes on a
// device of 3145728, so a test can tell which of the two sizes a command used. The text is a raw
// string, so it is the JSON parser that turns each double backslash into one.
TestMachine machine(bool elevated) {
    json d = json::parse(R"({
        "env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"},
        "folders": ["D:\\img", "C:\\ProgramData\\KibraxTest"],
        "drives": [{"letter": "F", "label": "Backup", "filesystem": "NTFS", "kind": "fixed",
                    "total_bytes": 2097152, "device_size": 3145728}],
        "files": [{"path": "C:\\Users\\ana\\Documents\\Fotos\\a.txt", "text": "olá"},
                  {"path": "C:\\Users\\ana\\Documents\\Fotos\\sub\\b.bin", "size": 3000},
                  {"path": "C:\\Users\\ana\\Documents\\Fotos\\sub\\c.bin", "size": 3000},
                  {"path": "C:\\Users\\ana\\Documents\\Fotos\\preso.txt", "text": "x"}]
    })");
    d["elevated"] = elevated;
    return TestMachine::create(d);
}

// nlohmann::json keeps object keys sorted by default, so the result is alphabetical. Comparing it
// with a whole list fails on an added key as well as on a missing one.
std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// kLog lies in the folder that machine() gives as KIBRAX_DATA_DIR, so the two paths have to change
// together.
std::vector<json> history(const TestMachine& m) { return testing::history_log(m, kLog); }

TEST(ImageCommands, CreateInspectAndRestoreAFolderImage) {
    auto m = machine(false);
    // Has to be set before the image is made. The file that can't be opened becomes one line in
    // "errors", and the image is still written with the other three.
    platform::inject_fault(m.host("C:\\Users\\ana\\Documents\\Fotos\\preso.txt"), platform::FaultOp::Open, EBUSY);
    TestApp app;
    json made = ok(app.call("image_create", R"({"source": "C:\\Users\\ana\\Documents\\Fotos",
                                                 "out": "D:\\img\\fotos.kbi", "compress": true})"));
    EXPECT_EQ(keys(made), (std::vector<std::string>{"bytes", "compression", "dirs", "errors", "files", "on_disk",
                                                    "path", "source"}));
    EXPECT_EQ(made["files"], 3);
    EXPECT_EQ(made["dirs"], 1);
    // 4 + 3000 + 3000: the unreadable file's single byte is not counted.
    EXPECT_EQ(made["bytes"], 6004);
    EXPECT_EQ(made["on_disk"], fs::stat("D:\\img\\fotos.kbi")->size);
    ASSERT_EQ(made["errors"].size(), 1u);
    EXPECT_TRUE(made["errors"][0].get<std::string>().starts_with("preso.txt: Device or resource busy"));
    auto h = history(m);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["kind"], "image");
    // The size in the title is that of the image on disk, not the 6004 bytes that were read, so it
    // is formatted from the answer instead of being fixed here.
    EXPECT_EQ(h[0]["title"], "imagem de C:\\Users\\ana\\Documents\\Fotos  ->  D:\\img\\fotos.kbi  (" +
                                 format_bytes(made["on_disk"].get<uint64_t>()) + ")");
    bool progressed = false;
    for (const auto& [name, payload] : app.events()) progressed |= name == "image-progress";
    EXPECT_TRUE(progressed);

    json info = ok(app.call("image_info", R"({"path": "D:\\img\\fotos.kbi", "top": 0})"));
    EXPECT_EQ(keys(info), (std::vector<std::string>{"biggest", "bytes", "compression", "created", "dirs", "files",
                                                    "host", "source", "summary", "user"}));
    // A "top" of 0 still gives one entry. Two files tie at 3000 bytes, and sub/b.bin comes before
    // sub/c.bin.
    EXPECT_EQ(info["biggest"], json::parse(R"([{"bytes": 3000, "path": "sub/b.bin"}])"));
    // 6004 / 1024 is 5.86, shown as 5.9 KB.
    EXPECT_EQ(info["summary"], "3 arquivo(s), 5.9 KB em 1 pasta(s), deflate");

    json dry = ok(app.call("image_apply", R"({"path": "D:\\img\\fotos.kbi", "target": "D:\\volta",
                                              "overwrite": true, "forReal": false})"));
    // The dry run counts the same three files as the real one but must not even create the target
    // folder.
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["files"], 3);
    EXPECT_FALSE(fs::exists("D:\\volta"));
    json real = ok(app.call("image_apply", R"({"path": "D:\\img\\fotos.kbi", "target": "D:\\volta",
                                               "overwrite": true, "forReal": true})"));
    EXPECT_EQ(keys(real), (std::vector<std::string>{"bytes", "cancelled", "dirs", "dry_run", "errors", "files",
                                                    "mismatches", "skipped", "target", "verified"}));
    EXPECT_EQ(real["verified"], 3);
    EXPECT_EQ(real["dirs"], 1);
    EXPECT_EQ(real["cancelled"], false);
    EXPECT_EQ(m.read("D:\\volta\\a.txt"), "olá");
    EXPECT_EQ(history(m).size(), 1u);  // restores are not recorded

    auto refused = app.call("image_info", R"({"path": "D:\\img\\nada.kbi", "top": 1})");
    EXPECT_EQ(refused.err, "abrir D:\\img\\nada.kbi: No such file or directory (os error 2)");
}

TEST(VolumeCommands, InfoCreateShowAndRestore) {
    auto m = machine(true);
    TestApp app;
    json info = ok(app.call("volume_info", R"({"source": "f:\\Users"})"));
    // The answer echoes the source as typed, while the raw device is built from the drive letter
    // alone: "f:\\Users" loses its path and gets a capital F.
    EXPECT_EQ(info["device"], "f:\\Users");
    EXPECT_EQ(info["raw_device"], "\\\\.\\F:");
    // This is the drive's total_bytes; the images further down read the whole device of 3145728
    // bytes.
    EXPECT_EQ(info["size_bytes"], 2097152);
    EXPECT_EQ(info["filesystem"], "NTFS");
    EXPECT_EQ(info["elevated"], true);
    // A letter without its colon is refused, not completed.
    EXPECT_EQ(app.call("volume_info", R"({"source": "F"})").err, "não sei abrir F: use F:, F:\\ ou \\.\\F:");

    json made = ok(app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\f.kbi", "blockMb": 0,
                                                  "compress": true, "limitMb": null, "base": null, "snapshot": false})"));
    EXPECT_EQ(keys(made), (std::vector<std::string>{"block_bytes", "blocks", "bytes", "imaged_bytes", "on_disk",
                                                    "path", "seconds", "snapshot", "source"}));
    // A blockMb of 0 works as 1 MiB, so the device of 3145728 bytes makes 3145728 / 1048576 = 3
    // blocks.
    EXPECT_EQ(made["block_bytes"], 1048576);
    EXPECT_EQ(made["blocks"], 3);
    EXPECT_EQ(made["bytes"], 3145728);
    auto h = history(m);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["kind"], "volume");
    EXPECT_EQ(h[0]["detail"]["files"], 3);
    EXPECT_EQ(h[0]["detail"]["base"], nullptr);

    // F: has not changed since f.kbi was made, so measured against that base no block differs and
    // nothing is stored, though the source total is still the full device. The missing limitMb is
    // accepted just like the null in the call before.
    ok(app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\inc.kbi", "blockMb": 1, "compress": false,
                                     "base": "D:\\img\\f.kbi", "snapshot": false})"));
    json shown = ok(app.call("volume_show", R"({"path": "D:\\img\\inc.kbi"})"));
    EXPECT_EQ(shown["kind"], "incremental");
    EXPECT_EQ(shown["changed_blocks"], 0);
    EXPECT_EQ(shown["stored_bytes"], 0);
    EXPECT_EQ(shown["source_total_bytes"], 3145728);
    EXPECT_EQ(shown["snapshot"], nullptr);
    EXPECT_TRUE(shown["created_utc"].get<std::string>().ends_with(" UTC"));

    json dry = ok(app.call("volume_restore", R"({"image": "D:\\img\\f.kbi", "target": "D:\\nada.bin", "forReal": false})"));
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["blocks_written"], 3);
    // Two images were recorded, and the dry restore added nothing.
    EXPECT_EQ(history(m).size(), 2u);
    // The target is filled with bytes of its own, at the full size of three blocks, so the
    // comparison with F: at the end looks at what the restore wrote over them.
    m.write("D:\\alvo.bin", std::string(3145728, 'z'));
    json real = ok(app.call("volume_restore", R"({"image": "D:\\img\\f.kbi", "target": "D:\\alvo.bin", "forReal": true})"));
    EXPECT_EQ(real["verified"], 3);
    EXPECT_EQ(real["cancelled"], false);
    // The earlier copy of the log holds one entry, so it is read again. The restore is the third
    // job recorded and sits at index 2.
    h = history(m);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[2]["ok"], true);
    EXPECT_EQ(h[2]["detail"]["image"], "D:\\img\\f.kbi");
    EXPECT_EQ(h[2]["title"], "restauração de D:\\img\\f.kbi  ->  D:\\alvo.bin  (3 bloco(s), 3.0 MB)");
    EXPECT_EQ(m.read("D:\\alvo.bin"), m.read("\\\\.\\F:"));
}

// The payload of the last event of that name, or null when there was none.
json last_event(TestApp& app, const std::string& name) {
    // Starts as JSON null and is overwritten by each match, so the event sent last wins.
    json last;
    for (const auto& [event, payload] : app.events())
        if (event == name) last = json::parse(payload);
    return last;
}

TEST(ImageAndVolumeCommands, TheLastProgressEventOfEachJobCarriesItsTotals) {
    auto m = machine(true);
    TestApp app;
    ok(app.call("image_create", R"({"source": "C:\\Users\\ana\\Documents\\Fotos", "out": "D:\\img\\fotos.kbi",
                                    "compress": true})"));
    json made = last_event(app, "image-progress");
    made.erase("current");  // the file last listed, in the host's order
    // With no fault set, all four files count, including the single byte of preso.txt: 4 + 3000 +
    // 3000 + 1 = 6005.
    EXPECT_EQ(made, json::parse(R"({"files_done": 4, "files_total": 4, "bytes_done": 6005, "bytes_total": 6005})"));
    ok(app.call("image_apply", R"({"path": "D:\\img\\fotos.kbi", "target": "D:\\volta", "overwrite": true,
                                   "forReal": true})"));
    json restored = last_event(app, "image-restore-progress");
    EXPECT_EQ(restored["files_done"], 4);
    EXPECT_EQ(restored["bytes_done"], 6005);

    ok(app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\f.kbi", "blockMb": 1, "compress": true,
                                     "limitMb": null, "base": null, "snapshot": false})"));
    EXPECT_EQ(last_event(app, "volume-progress"),
              json::parse(R"({"blocks_done": 3, "blocks_total": 3, "bytes_done": 3145728, "bytes_total": 3145728,
                              "changed_bytes": 3145728})"));
    // A target file that does not exist yet is made, as the dry run said it would be.
    json dry = ok(app.call("volume_restore", R"({"image": "D:\\img\\f.kbi", "target": "D:\\img\\novo.bin",
                                                 "forReal": false})"));
    EXPECT_EQ(dry["blocks_written"], 3);
    json real = ok(app.call("volume_restore", R"({"image": "D:\\img\\f.kbi", "target": "D:\\img\\novo.bin",
                                                  "forReal": true})"));
    EXPECT_EQ(real["verified"], 3);
    EXPECT_EQ(m.read("D:\\img\\novo.bin"), m.read("\\\\.\\F:"));
    // A restore reports its progress in blocks; the byte fields that it shares with the imaging
    // event stay at 0.
    EXPECT_EQ(last_event(app, "volume-restore-progress"),
              json::parse(R"({"blocks_done": 3, "blocks_total": 3, "bytes_done": 0, "bytes_total": 0,
                              "changed_bytes": 0})"));
}

TEST(VolumeCommands, ASnapshotIsDeletedWhateverTheImagingDid) {
    FakeTools tools;
    const std::string id = "{0123abcd-0000-1111-2222-333344445555}";
    const std::string device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2";
    {
        // This machine lives in its own block so that it is gone before the elevated one is
        // created.
        auto m = machine(false);
        TestApp app;
        // Without elevation the request is refused outright and no image file is left behind. It
        // does not fall back to reading the live volume.
        auto refused = app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\s.kbi", "blockMb": 4,
                                                     "compress": true, "snapshot": true})");
        EXPECT_EQ(refused.err, "snapshot do VSS precisa de elevação: abra o Kibrax como administrador para fotografar "
                               "o volume em vez de ler ele mudando");
        EXPECT_FALSE(fs::exists("D:\\img\\s.kbi"));
    }
    auto m = machine(true);
    tools.install("powershell");
    // Answers the script that creates the snapshot with its id and device name, and puts 5000
    // bytes at that device path.
    tools.reply("powershell", {.contains = "MethodName Create",
                               .out = "SHADOW_ID=" + id + "\r\nDEVICE=" + device + "\r\n",
                               .files = {{device, std::string(5000, 's')}}});
    TestApp app;
    json made = ok(app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\s.kbi", "blockMb": 4,
                                                  "compress": true, "snapshot": true})"));
    EXPECT_EQ(made["snapshot"], true);
    // The 5000 bytes are the snapshot's content. Reading F: itself would have given 3145728.
    EXPECT_EQ(made["bytes"], 5000);
    // Writing a file below pasta.kbi makes that name a folder.
    m.write("D:\\img\\pasta.kbi\\x", "x");
    auto failed = app.call("volume_create", R"({"source": "F:", "out": "D:\\img\\pasta.kbi", "blockMb": 4,
                                                "compress": true, "snapshot": true})");
    // A folder stands where the image would go: the imaging fails after the snapshot was made.
    EXPECT_TRUE(failed.err.has_value());
    // Each call adds 0 or 1, and 1 takes both the removal command and this snapshot's id in the
    // script, which is the last argument. The good run and the failed one must each delete theirs,
    // hence 2.
    int deletions = 0;
    for (const auto& call : tools.calls("powershell"))
        deletions += call.args.back().find("Remove-CimInstance }") != std::string::npos &&
                     call.args.back().find("ID='" + id + "'") != std::string::npos;
    EXPECT_EQ(deletions, 2);
    json shown = ok(app.call("volume_show", R"({"path": "D:\\img\\s.kbi"})"));
    // The image names the volume as its source and keeps the snapshot device in a field of its
    // own.
    EXPECT_EQ(shown["source"], "\\\\.\\F:");
    EXPECT_EQ(shown["snapshot"], device);
}

}  // namespace
}  // namespace kibrax::gui
