// Names another system wrote, not valid UTF-8 (a Linux-made file on a shared
// disk): every command that lists them answers a form the page sends back
// as it got it, and that form names the same file; what a command writes
// lands under the very bytes of the source, and only what it wrote under
// them counts as verified.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/hive_fixture.h"
#include "support/test_machine.h"
#include "test_app.h"
#include "util/json.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;
using testing::TestApp;

// A Latin-1 folder name, two stray bytes, and a real character of the range
// that stands for bytes (which must not be taken for one).
const std::string kFolder = "caf\xE9 antigo";
const std::string kFile = "bad\xFF\xFEname.bin";
const std::string kReal = "r\xF4\x8F\xBF\xA9.txt";  // U+10FFE9 itself

// The tree every case starts from, relative names with "/" as on the host.
const std::map<std::string, std::string> kTree = {
    {kFolder + "/nota.txt", "nota"}, {kFile, "binário"}, {kReal, "real"}, {"normal.txt", "normal"}};

void plant(const TestMachine& m, const std::string& folder) {
    for (const auto& [rel, bytes] : kTree) {
        std::string windows = rel;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        m.write(folder + "\\" + windows, bytes);
    }
}

// Every file below a host folder and its bytes, read straight from the disk.
std::map<std::string, std::string> disk_tree(const std::string& host_dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out[std::filesystem::relative(it->path(), host_dir).string()] = bytes.str();
    }
    return out;
}

// The page's side: an answer's JSON text read by a plain reader (as the
// page's own is), and arguments built from what it holds.
json page_call(TestApp& app, const std::string& command, const json& args) {
    const testing::Outcome out = app.call(command, args.dump());
    EXPECT_TRUE(out.ok.has_value()) << command << ": " << out.err.value_or("");
    return out.ok.has_value() ? json::parse(*out.ok) : json::object();
}

// The names a list of objects answers under `key`, as the bytes they stand for.
std::set<std::string> names_in(const json& list, const std::string& key) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(kibrax::json::decode_text(e.value(key, "")));
    return out;
}

struct RoundTrip {
    std::map<std::string, std::string> written;  // the tree as the command left it on the disk
    uint64_t verified = 0;                       // what its answer counts as verified
    std::set<std::string> listed;                // names its listings showed, as bytes
    std::set<std::string> expected_listed;
};

// The image of a folder restores under the same bytes, each file checked by hash.
RoundTrip folder_image(TestMachine& m, TestApp& app) {
    plant(m, "D:\\Fonte");
    page_call(app, "image_create", {{"source", "D:\\Fonte"}, {"out", "D:\\img\\f.kbi"}, {"compress", true}});
    const json info = page_call(app, "image_info", {{"path", "D:\\img\\f.kbi"}, {"top", 10}});
    const json real = page_call(app, "image_apply", {{"path", "D:\\img\\f.kbi"}, {"target", "D:\\Volta"},
                                                     {"overwrite", false}, {"forReal", true}});
    EXPECT_EQ(real["errors"], json::array());
    EXPECT_EQ(real["mismatches"], json::array());
    return {disk_tree(m.host("D:\\Volta")), real.value("verified", uint64_t{0}), names_in(info["biggest"], "path"),
            {kFolder + "/nota.txt", kFile, kReal, "normal.txt"}};
}

// A bundle brings the names back exact, and its rollback finds them again;
// the plan the page hands back as JSON text names its folder in the form the
// page was given.
RoundTrip bundle(TestMachine& m, TestApp& app) {
    const std::string tool = "C:\\Program Files\\" + kFolder;
    plant(m, tool);
    json plan = json::parse(R"({
        "apps": [{"arch": "x64", "evidence": [], "items": [
            {"id": "app0-tree0", "kind": "Tree", "note": null}],
          "name": "Tool", "notes": [], "publisher": null, "uninstall_key": "HKLM\\X", "version": "1.0"}],
        "schema": "kibrax/plan/1",
        "source": {"created_unix": 1, "engine": "0.6.1", "host": "PC-ANA", "os": null, "user": "ana"},
        "warnings": []})");
    plan["apps"][0]["items"][0]["src"] = kibrax::json::encode_text(tool);
    plan["apps"][0]["items"][0]["dest"] = kibrax::json::encode_text("[ProgramFilesFolder]\\" + kFolder);
    const json packed = page_call(app, "pack_plan", {{"planJson", plan.dump()}, {"out", "D:\\tool.kbx"}});
    EXPECT_EQ(packed["files"], kTree.size());
    EXPECT_TRUE(fs::remove_tree(tool).has_value());
    const auto before = m.state();
    const json seen = page_call(app, "inspect_bundle", {{"path", "D:\\tool.kbx"}});
    EXPECT_EQ(seen["ok"], true);
    const json real = page_call(app, "apply_bundle", {{"path", "D:\\tool.kbx"}, {"forReal", true},
                                                      {"journal", "D:\\tool.journal.json"}});
    EXPECT_EQ(real["files"], kTree.size());
    RoundTrip trip{disk_tree(m.host(tool)), seen.value("checked", uint64_t{0}), {}, {}};
    const json undone = page_call(app, "rollback_journal", {{"path", real.value("journal", "")}, {"forReal", true}});
    EXPECT_EQ(undone["stopped"], false);
    // All that stays is the journal, retired.
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()),
              std::vector<std::string>{"added D:\\tool.journal.json.undone"});
    return trip;
}

// Disks & Folders lists the names, opens the folder it listed, and copies it.
RoundTrip folders(TestMachine& m, TestApp& app) {
    plant(m, "D:\\Fonte");
    const json top = page_call(app, "scan_folder", {{"path", "D:\\Fonte"}});
    std::string opened;
    for (const auto& e : top)
        if (kibrax::json::decode_text(e.value("name", "")) == kFolder) opened = e.value("path", "");
    EXPECT_FALSE(opened.empty()) << top.dump();
    const json inside = page_call(app, "scan_folder", {{"path", opened}});
    std::set<std::string> listed = names_in(top, "name");
    for (const auto& name : names_in(inside, "name")) listed.insert(kFolder + "/" + name);
    const json copied = page_call(app, "start_transfer", {{"src", "D:\\Fonte"}, {"dst", "D:\\Copia"}, {"verify", true},
                                                          {"overwrite", false}, {"deleteSource", false},
                                                          {"subfolder", false}});
    EXPECT_EQ(copied["errors"], json::array());
    return {disk_tree(m.host("D:\\Copia")), copied.value("verified", uint64_t{0}), listed,
            {kFolder, kFile, kReal, "normal.txt", kFolder + "/nota.txt"}};
}

// A pack restores the files under their names and counts each one checked
// against the digest its manifest records.
RoundTrip packs(TestMachine& m, TestApp& app) {
    plant(m, "C:\\Users\\ana\\.ssh");
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("icacls");
    const json exported = page_call(app, "packs_export", {{"itemIds", {"dev-ssh"}}, {"dst", "D:\\P"}});
    EXPECT_EQ(exported["items_exported"], 1);
    EXPECT_TRUE(fs::remove_tree("C:\\Users\\ana\\.ssh").has_value());
    const json real = page_call(app, "packs_restore", {{"path", "D:\\P"}, {"ids", {"dev-ssh"}}, {"forReal", true}});
    EXPECT_EQ(real["errors"], json::array());
    return {disk_tree(m.host("C:\\Users\\ana\\.ssh")), real.value("verified", uint64_t{0}), {}, {}};
}

// A rescued user whose name is not UTF-8 is listed and its folder copied.
RoundTrip rescue(TestMachine& m, TestApp& app) {
    plant(m, "E:\\Users\\" + kFolder + "\\Documents");
    kibrax::testing::write_hive(m.host("E:\\Windows\\System32\\config\\SOFTWARE"),
                                {{"Microsoft\\Windows NT\\CurrentVersion",
                                  {kibrax::testing::HiveValue::sz("ProductName", "Windows 10 Home")}}});
    const json scan = page_call(app, "rescue_scan", {{"root", "E:\\"}});
    std::string documents;
    for (const auto& u : scan["users"])
        if (kibrax::json::decode_text(u.value("name", "")) == kFolder && !u["folders"].empty())
            documents = u["folders"][0].value("path", "");
    EXPECT_FALSE(documents.empty()) << scan.dump();
    const json copied = page_call(app, "rescue_folder", {{"src", documents}, {"dst", "D:\\Resgate"}});
    EXPECT_EQ(copied["errors"], json::array());
    EXPECT_EQ(kibrax::json::decode_text(copied.value("target", "")), "D:\\Resgate\\" + kFolder + "\\Documents");
    return {disk_tree(m.host("D:\\Resgate\\" + kFolder + "\\Documents")), copied.value("verified", uint64_t{0}),
            names_in(scan["users"], "name"), {kFolder}};
}

TEST(NamesNotUtf8, EveryCommandRoundTripsTheNameToTheSameBytesOnDisk) {
    struct Case {
        const char* what;
        std::function<RoundTrip(TestMachine&, TestApp&)> run;
    };
    const Case cases[] = {
        {"folder image", folder_image}, {"bundle", bundle}, {"folders", folders}, {"packs", packs}, {"rescue", rescue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine m = TestMachine::create(json{
            {"env", {{"KIBRAX_DATA_DIR", "C:\\ProgramData\\KibraxTest"}}},
            {"drives", json::array({{{"letter", "E"}, {"label", "Velho"}, {"kind", "fixed"}}})},
            {"folders", json::array({"E:\\Windows\\System32\\config", "C:\\ProgramData\\KibraxTest", "D:\\img"})}});
        TestApp app;
        const RoundTrip trip = c.run(m, app);
        EXPECT_EQ(trip.written, kTree);
        EXPECT_EQ(trip.verified, kTree.size());
        EXPECT_EQ(trip.listed, trip.expected_listed);
    }
}

}  // namespace
}  // namespace kibrax::gui
