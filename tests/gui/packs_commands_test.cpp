// The pack commands through the dispatcher: the catalogue, an export with
// its history entry, the inspection and a dry and a real restore.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/long_job.h"
#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

constexpr const char* kLog = "C:\\ProgramData\\KibraxTest\\history.jsonl";

std::vector<json> history(const TestMachine& m) { return testing::history_log(m, kLog); }

class PacksCommands : public testing::CommandTest {
protected:
    PacksCommands()
        : m_(TestMachine::create(R"({"env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"}, "files": [
              {"path": "C:\\Users\\ana\\.gitconfig", "text": "[user]\n\tname = Ana\n"},
              {"path": "C:\\Users\\ana\\.ssh\\id_rsa", "text": "k"}]})")) {
        tools_.install("wsl", {.exit_code = 1});
        tools_.install("icacls");
    }
    TestMachine m_;
    FakeTools tools_;
};

TEST_F(PacksCommands, ScanAnswersTheCatalogueInOrderWithEveryField) {
    auto out = app_.call("packs_scan");
    ASSERT_TRUE(out.ok.has_value());
    EXPECT_TRUE(out.ok->starts_with(
        R"J([{"id":"dev-ssh","kind":"dev","title":"Chaves SSH (.ssh)","path":"C:\\Users\\ana\\.ssh","exists":true,"bytes":1,"files":1,"note":)J"))
        << *out.ok;
    const json items = json::parse(*out.ok);
    EXPECT_EQ(items.back()["id"], "gamer-gog");
    EXPECT_EQ(items[1]["exists"], true);
    EXPECT_EQ(items[2]["exists"], false);  // no VS Code here, still listed
}

// A refused export never stops the long job that is running.
TEST_F(PacksCommands, ARefusedExportLeavesTheRunningJobAlone) {
    JobStopSlot.reset_for_tests();
    LongJob running(app_, {});
    refusal("packs_export", {{"itemIds", json::array()}, {"dst", "D:\\P"}});
    refusal("packs_export", {{"itemIds", {"dev-gitconfig"}}, {"dst", "P"}});
    EXPECT_FALSE(running.stopped());
    JobStopSlot.reset_for_tests();
}

TEST_F(PacksCommands, ExportRefusesNothingValidAndRecordsARealExport) {
    EXPECT_EQ(refusal("packs_export", {{"itemIds", json::array()}, {"dst", "D:\\P"}}), "nenhum pack válido selecionado");
    EXPECT_EQ(refusal("packs_export", {{"itemIds", {"DEV-GITCONFIG", "dev-vscode"}}, {"dst", "D:\\P"}}),
              "nenhum pack válido selecionado");
    EXPECT_EQ(refusal("packs_export", {{"itemIds", {"dev-gitconfig"}}, {"dst", "P"}}),
              "o destino precisa ser um caminho completo: P");
    EXPECT_FALSE(fs::exists("D:\\P"));
    EXPECT_TRUE(history(m_).empty());

    const json rep = ok("packs_export", {{"itemIds", {"dev-gitconfig", "dev-ssh", "dev-gitconfig", "dev-vscode"}},
                                         {"dst", "D:\\P"}});
    EXPECT_EQ(rep["items_exported"], 2);
    EXPECT_EQ(rep["results"].size(), 2u);
    EXPECT_EQ(rep["results"][0]["id"], "dev-ssh");  // catalogue order
    const auto h = history(m_);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["title"], "packs exportados -> D:\\P (2 item(ns), 2 arquivo(s), 20 B)");
    EXPECT_EQ(h[0]["ok"], true);
    EXPECT_EQ(h[0]["detail"]["dst"], "D:\\P");

    const json plan = ok("packs_inspect", {{"path", "D:\\P\\pack-manifest.json"}});
    EXPECT_EQ(plan["host"], "PC-ANA");
    ASSERT_EQ(plan["items"].size(), 2u);
    EXPECT_EQ(plan["items"][1]["target_path"], "C:\\Users\\ana\\.gitconfig");

    const json dry = ok("packs_restore", {{"path", "D:\\P"}, {"ids", json::array()}, {"forReal", false}});
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["items_restored"], 2);
    EXPECT_EQ(history(m_).size(), 1u);

    const json real = ok("packs_restore", {{"path", "D:\\P"}, {"ids", {"dev-ssh"}}, {"forReal", true}});
    EXPECT_EQ(real["ssh_acl_applied"], true);
    EXPECT_EQ(real["verified"], 1);  // the key, against the digest its manifest records
    const auto h2 = history(m_);
    ASSERT_EQ(h2.size(), 2u);
    EXPECT_EQ(h2[1]["title"], "pack restaurado de D:\\P (1 item(ns), 1 arquivo(s), 1 B)");
    EXPECT_EQ(h2[1]["ok"], true);
    EXPECT_EQ(h2[1]["detail"]["pack"], "D:\\P");
    EXPECT_EQ(refusal("packs_restore", {{"path", "D:\\P"}, {"ids", json::array()}}).substr(0, 16), "invalid args `fo");
    EXPECT_EQ(refusal("packs_inspect", {{"path", "D:\\Nada"}}), "pack não encontrado: D:\\Nada");
    m_.write("D:\\Grande\\pack-manifest.json", "");
    ASSERT_EQ(::truncate(m_.host("D:\\Grande\\pack-manifest.json").c_str(), 1ll << 30), 0);
    EXPECT_EQ(refusal("packs_inspect", {{"path", "D:\\Grande"}}), "D:\\Grande\\pack-manifest.json is larger than 67108864 bytes");
}

// An export stopped by volume_stop answers its report with cancelled set
// and is recorded as not ok.
TEST_F(PacksCommands, ExportStoppedByVolumeStopIsCancelledAndRecorded) {
    m_.write("C:\\Users\\ana\\Documents\\My Games\\big.bin", std::string(256u << 20, 'x'));
    auto out = std::make_shared<testing::Outcome>();
    ASSERT_TRUE(invoke_dispatch(
        TestApp::make_call("packs_export", json{{"itemIds", {"gamer-my-games"}}, {"dst", "D:\\P"}}.dump(), out), app_));
    // volume_stop runs where it is dispatched; this thread pumps the answers.
    std::atomic<bool> answered{false};
    std::thread stopper([&] {
        while (!answered) {
            invoke_dispatch(TestApp::make_call("volume_stop", "{}", std::make_shared<testing::Outcome>()), app_);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    app_.pump_until([&] { return out->done(); });
    answered = true;
    stopper.join();
    ASSERT_TRUE(out->done()) << "packs_export gave no answer within 30 s";
    ASSERT_TRUE(out->ok.has_value()) << out->err.value_or("");
    const json rep = json::parse(*out->ok);
    EXPECT_EQ(rep["cancelled"], true);
    const auto h = history(m_);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["ok"], false);
    EXPECT_EQ(h[0]["detail"]["cancelled"], true);
}

}  // namespace
}  // namespace kibrax::gui
