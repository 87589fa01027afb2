// The cleanup commands through the dispatcher on test machines: the measured
// list with its totals, cleaning a chosen catalogue place (and nothing else)
// and the big-file search.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <thread>

#include "platform/faults.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "test_app.h"
#include "transfer/folder_claims.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using kibrax::testing::TestMachine;

// Builds small Windows machines from JSON, runs list_junk, clean_junk and find_big on them through
// the fixture's ok() and refusal(), then compares the answers and the files left behind. Listing
// and cleaning share junk_machine(), whose sizes add up to the totals expected later. Where
// nothing may change, a test takes m.state() first and compares it afterwards with state_diff. The
// two commands are tied by the path: what list_junk answers as a place is what clean_junk accepts
// as a choice.
const std::string kTemp = "C:\\Users\\ana\\AppData\\Local\\Temp";
const std::string kNpm = "C:\\Users\\ana\\AppData\\Local\\npm-cache";

class CleanupCommands : public testing::CommandTest {};

json file(const std::string& path, int size) { return {{"path", path}, {"size", size}}; }

// Four places hold 1560 bytes: 1000 in Windows.old, 400 in the npm cache, 100 + 50 in the user's
// Temp and 10 in the Windows Temp. A size changed here shifts the totals, the group order and the
// cleaned bytes expected below.
json junk_machine() {
    return {{"folders", json::array({"C:\\Windows.old"})},
            {"files", json::array({file(kTemp + "\\a.tmp", 100), file(kTemp + "\\x\\b.tmp", 50), file(kNpm + "\\p.tgz", 400),
                                   file("C:\\Windows.old\\w", 1000), file("C:\\Windows\\Temp\\t", 10)})}};
}

TEST_F(CleanupCommands, ListJunkAnswersTheMeasuredPlacesAndTotals) {
    auto m = TestMachine::create(junk_machine());
    json list = ok("list_junk");
    EXPECT_EQ(list["all_bytes"], 1560);
    // Windows.old is not enabled by default, so its bytes stay out of the safe total: 1560 - 1000
    // = 560.
    EXPECT_EQ(list["safe_bytes"], 560);
    ASSERT_EQ(list["groups"].size(), 4u);
    // Groups come largest first: 1000, 400, 150, 10. Comparing the whole dump also catches a field
    // added or lost.
    EXPECT_EQ(list["groups"][0].dump(),
              R"({"bytes":1000,"category":"old-windows","enabled_by_default":false,"files":1,"name":"Instalação anterior do Windows","note":"o Windows remove sozinho em 10 dias; apagar agora perde o rollback","path":"C:\\Windows.old"})");
    EXPECT_EQ(list["groups"][1]["path"], kNpm);
    // This path ends in a backslash while the npm one does not; clean_junk wants each of them as
    // listed.
    EXPECT_EQ(list["groups"][2].dump(),
              R"({"bytes":150,"category":"user-temp","enabled_by_default":true,"files":2,"name":"Temporários do usuário","note":null,"path":"C:\\Users\\ana\\AppData\\Local\\Temp\\"})");
    EXPECT_EQ(list["groups"][3]["path"], "C:\\Windows\\Temp");
}

TEST_F(CleanupCommands, ListJunkOnAPcWithoutJunkPlaces) {
    auto m = TestMachine::create(json{{"env", {{"TEMP", nullptr}}}});
    EXPECT_EQ(ok("list_junk").dump(), R"({"all_bytes":0,"groups":[],"left_out":[],"safe_bytes":0})");
}

TEST_F(CleanupCommands, CleanJunkChoosesOnlyCatalogueEntries) {
    auto m = TestMachine::create(junk_machine());
    m.write("D:\\Fotos\\f.jpg", "foto");
    const auto before = m.state();
    struct Refused {
        json paths;
        const char* why;
    };
    const Refused refused[] = {
        {json::array(), "no path"},
        {json::array({"D:\\Fotos"}), "not a catalogue place"},
        {json::array({kNpm + "\\"}), "a trailing backslash"},
        {json::array({"C:/Windows/Temp"}), "forward slashes"},
        {json::array({"C:\\Windows\\..\\Windows\\Temp"}), "dot steps"},
    };
    // forReal is true for these refusals, so a path accepted by mistake would delete files and
    // show up in the state_diff after the loop.
    for (const Refused& r : refused)
        EXPECT_EQ(refusal("clean_junk", {{"paths", r.paths}, {"forReal", true}}), "nada escolhido") << r.why;
    EXPECT_NE(refusal("clean_junk", {{"paths", json::array({kNpm})}}).find("invalid args `forReal` for command `clean_junk`"),
              std::string::npos);
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});

    // The two spellings differ only in case and name one place, which counts once: 400 bytes in 1
    // file, not 800 in 2.
    json dry = ok("clean_junk", {{"paths", json::array({"c:\\users\\ana\\appdata\\local\\npm-cache", kNpm})}, {"forReal", false}});
    EXPECT_EQ(dry.dump(), R"({"bytes":400,"dry_run":true,"files":1,"locked":0,"refused":0})");
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});

    // The busy file stays on disk and counts as locked, outside the bytes: 400 from the npm cache
    // + 100 from a.tmp = 500, in 2 files.
    platform::inject_fault(kTemp + "\\x\\b.tmp", platform::FaultOp::Remove, EBUSY);
    json real = ok("clean_junk", {{"paths", json::array({"c:\\users\\ana\\appdata\\local\\npm-cache", kTemp + "\\"})},
                                  {"forReal", true}});
    EXPECT_EQ(real.dump(), R"({"bytes":500,"dry_run":false,"files":2,"locked":1,"refused":0})");
    EXPECT_FALSE(fs::exists(kNpm + "\\p.tgz"));
    // Cleaning empties a place but keeps its folder.
    EXPECT_TRUE(fs::is_dir(kNpm));
    EXPECT_TRUE(fs::exists(kTemp + "\\x\\b.tmp"));
    EXPECT_TRUE(fs::exists("C:\\Windows\\Temp\\t"));
    EXPECT_TRUE(fs::exists("C:\\Windows.old\\w"));
    EXPECT_EQ(m.read("D:\\Fotos\\f.jpg"), "foto");
}

// TEMP pointed at the profile: the place is listed as left out with its
// reason, cannot be chosen, and nothing of the profile goes.
TEST_F(CleanupCommands, APlaceHoldingTheProfileIsLeftOutAndNeverCleaned) {
    auto m = TestMachine::create(json{{"env", {{"TEMP", "C:\\Users\\ana"}}},
                                      {"files", json::array({file("C:\\Users\\ana\\Documents\\tese.docx", 10)})}});
    json list = ok("list_junk");
    EXPECT_EQ(list["groups"], json::array());
    EXPECT_EQ(list["left_out"].dump(),
              R"([{"category":"user-temp","name":"Temporários do usuário","path":"C:\\Users\\ana\\","reason":"não é lixo: é ou contém a pasta do usuário C:\\Users\\ana"}])");
    const auto before = m.state();
    // The path is spelled as left_out answers it, backslash included, so the refusal is about the
    // place and not the spelling.
    EXPECT_EQ(refusal("clean_junk", {{"paths", json::array({"C:\\Users\\ana\\"})}, {"forReal", true}}), "nada escolhido");
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

// A cleaning waits for no one: a copy or move holding one of its folders
// makes it refuse before deleting anything.
TEST_F(CleanupCommands, CleanJunkRefusesFoldersThatAnotherJobHolds) {
    auto m = TestMachine::create(junk_machine());
    // The claim is on Local, a parent of npm-cache, so the refusal shows that a held folder also
    // covers what lies beneath it.
    auto held = transfer::FolderClaim::take({"C:\\Users\\ana\\AppData\\Local"});
    ASSERT_TRUE(held.has_value());
    EXPECT_NE(refusal("clean_junk", {{"paths", json::array({kNpm})}, {"forReal", true}}).find("já está em uso"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(kNpm + "\\p.tgz"));
}

TEST_F(CleanupCommands, FindBig) {
    // With minMb 1 the threshold is 1048576 bytes: tres.bin, one byte short, drops out, and the
    // files of 5, 3 and 2 MiB come back largest first.
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\a\\um.bin", 3 << 20), file("D:\\dois.bin", 2 << 20),
                                                             file("D:\\b\\tres.bin", (1 << 20) - 1), file("D:\\Windows\\x.bin", 5 << 20)})}});
    json args = {{"drive", "D:\\"}, {"minMb", 1}, {"seconds", 10}, {"limit", 30}};
    json found = ok("find_big", args);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]["path"], "D:\\Windows\\x.bin");
    EXPECT_EQ(found[0]["system"], true);
    // Each record keeps its declared field order.
    const std::string raw = app_.call("find_big", args.dump()).ok.value_or("");
    EXPECT_NE(raw.find(R"({"path":"D:\\a\\um.bin","bytes":3145728,"modified":)"), std::string::npos) << raw;
    EXPECT_EQ(found[1]["path"], "D:\\a\\um.bin");
    EXPECT_EQ(found[2]["path"], "D:\\dois.bin");
    args["limit"] = 2;
    EXPECT_EQ(ok("find_big", args).size(), 2u);
    // Zero is a real limit and gives an empty list; it does not mean unlimited. The same holds for
    // seconds further down.
    args["limit"] = 0;
    EXPECT_EQ(ok("find_big", args), json::array());
    args["limit"] = 30;
    args["minMb"] = 0;
    EXPECT_EQ(ok("find_big", args).size(), 4u);
    args["seconds"] = 0;
    EXPECT_EQ(ok("find_big", args), json::array());
    // Past what the clock holds: no limit; past what a size holds: nothing is that big.
    args["seconds"] = UINT64_MAX;
    EXPECT_EQ(ok("find_big", args).size(), 4u);
    // The time is still unlimited here, so the empty list comes from the size alone.
    args["minMb"] = UINT64_MAX;
    EXPECT_EQ(ok("find_big", args), json::array());
    // Back to values that find files, so that the drive is the only reason left for a refusal.
    args["minMb"] = 0;
    args["seconds"] = 10;
    // A relative text would walk the program's own current folder.
    for (const char* relative : {"D:", "D:a", "\\a", "a", ""}) {
        args["drive"] = relative;
        EXPECT_EQ(refusal("find_big", args), std::string("a pasta precisa ser um caminho completo: ") + relative);
    }
    // A complete path with nothing behind it is no error, unlike the relative ones above.
    args["drive"] = "Q:\\";
    EXPECT_EQ(ok("find_big", args), json::array());
    EXPECT_NE(refusal("find_big", {{"drive", "D:\\"}, {"minMb", -1}, {"seconds", 10}, {"limit", 30}}).find("invalid args `minMb`"),
              std::string::npos);
}

}  // namespace
}  // namespace kibrax::gui
