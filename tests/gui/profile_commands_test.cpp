// The profile, Wi-Fi and driver commands through the dispatcher on test
// machines: export with its history entry, inspection, import and undo,
// the extras, Wi-Fi through a fake netsh and drivers through a fake pnputil.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "registry/registry.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

class ProfileCommands : public testing::CommandTest {
protected:
    ProfileCommands() {
        tools_.install("schtasks");
        tools_.install("netsh");
    }
    FakeTools tools_;
};

json machine() {
    std::vector<json> many;
    for (int i = 0; i < 45; ++i) many.push_back({{"name", "V" + std::to_string(100 + i)}, {"data", "x"}});
    return {{"env", {{"KIBRAX_DATA_DIR", "C:\\KibraxData"}}},
            {"registry", json::array({{{"key", "HKCU\\Environment"}, {"values", many}},
                                      {{"key", "HKCU\\Control Panel\\Mouse"}, {"values", json::array({{{"name", "MouseSpeed"}, {"data", "1"}}})}}})}};
}

TEST_F(ProfileCommands, ExportInfoImportAndUndo) {
    auto m = TestMachine::create(machine());
    json saved = ok("profile_export", {{"outFolder", "C:\\Users\\ana\\Documents"}, {"all", false}});
    const std::string path = "C:\\Users\\ana\\Documents\\kibrax-perfil.kprof";
    EXPECT_EQ(saved.dump(), json({{"path", path},
                                  {"sections", json::array({{{"machine_specific", false}, {"title", "Variáveis de ambiente do usuário"}, {"values", 45}}})},
                                  {"summary", "1 seção(ões), 45 valor(es)"}}).dump());
    const std::string log = m.read("C:\\KibraxData\\history.jsonl");
    const json entry = json::parse(log.substr(0, log.find('\n')));
    EXPECT_EQ(entry["kind"], "profile");
    EXPECT_EQ(entry["title"], "perfil de PC-ANA / ana");
    EXPECT_EQ(entry["detail"]["files"], 1);
    EXPECT_EQ(entry["detail"]["path"], path);
    EXPECT_GT(entry["detail"]["bytes"].get<uint64_t>(), 100u);
    ok("profile_export", {{"outFolder", "C:\\Users\\ana\\Documents"}, {"all", false}});
    const std::string twice = m.read("C:\\KibraxData\\history.jsonl");
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2);

    // A new PC where none of the values exists yet.
    const std::string text = m.read(path);
    auto fresh = TestMachine::create(json{{"env", {{"KIBRAX_DATA_DIR", "C:\\KibraxData"}}}});
    fresh.write("D:\\p.kprof", text);
    json info = ok("profile_info", {{"path", "D:\\p.kprof"}});
    EXPECT_EQ(info["changed"], 45) << info.dump();
    EXPECT_EQ(info["changes"].size(), 40u);
    EXPECT_EQ(info["changes"][0].dump(), R"({"name":"V100","new":true,"path":"Environment"})");
    EXPECT_EQ(info["skipped_sections"], json::array());
    EXPECT_EQ(info["unchanged"], 0);

    json dry = ok("profile_import", {{"path", "D:\\p.kprof"}, {"forReal", false}, {"all", false}});
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["journal"], "");
    EXPECT_FALSE(fs::exists("D:\\p.kprof.journal.json"));
    json real = ok("profile_import", {{"path", "D:\\p.kprof"}, {"forReal", true}, {"all", false}});
    EXPECT_EQ(real.dump(), R"({"changed":45,"dry_run":false,"errors":[],"journal":"D:\\p.kprof.journal.json","skipped_sections":[],"unchanged":0})");
    EXPECT_EQ(registry::reg_read_sz("HKCU", "Environment", "V101", "x64"), "x");
    EXPECT_EQ(ok("profile_undo", {{"journal", real["journal"]}, {"forReal", false}}).dump(), R"({"dry_run":true,"not_undone":[],"undone":45,"warnings":[]})");
    EXPECT_EQ(registry::reg_read_sz("HKCU", "Environment", "V101", "x64"), "x");
    EXPECT_EQ(ok("profile_undo", {{"journal", real["journal"]}, {"forReal", true}})["undone"], 45);
    EXPECT_EQ(registry::reg_read_sz("HKCU", "Environment", "V101", "x64"), std::nullopt);
    // The undone journal is retired: undoing again says so, below the Part's words.
    EXPECT_EQ(refusal("profile_undo", {{"journal", real["journal"]}, {"forReal", true}}),
              "abrir D:\\p.kprof.journal.json: este registro já foi revertido");
    EXPECT_TRUE(fs::exists("D:\\p.kprof.journal.json.undone"));

    EXPECT_NE(refusal("profile_import", {{"path", "D:\\p.kprof"}, {"forReal", true}}).find("invalid args `all`"),
              std::string::npos);
    EXPECT_NE(refusal("profile_undo", {{"journal", "D:\\x"}, {"forReal", "true"}}).find("invalid args `forReal`"), std::string::npos);
    EXPECT_EQ(refusal("profile_info", {{"path", "D:\\nada.kprof"}}),
              "abrir D:\\nada.kprof: No such file or directory (os error 2)");
    EXPECT_EQ(refusal("profile_info", {{"path", "/dev/zero"}}), "/dev/zero is not a file");
}

TEST_F(ProfileCommands, ExtrasAndWifi) {
    auto m = TestMachine::create();
    json extras = ok("profile_extras");
    EXPECT_EQ(extras["browsers"], json::array());
    EXPECT_EQ(extras["user_tasks"], json::array());
    EXPECT_NE(extras["browser_dpapi_note"].get<std::string>().find("DPAPI"), std::string::npos);
    EXPECT_NE(extras["wifi_security_note"].get<std::string>().find("texto claro"), std::string::npos);

    tools_.reply("netsh", {.args = {"wlan", "export", "..."}, .files = {{"{arg:folder=}\\Wi-Fi-Casa.xml", "<x/>"}}});
    json exported = ok("profile_wifi_export", {{"folder", "D:\\Wi-Fi"}});
    EXPECT_EQ(exported["count"], 1);
    EXPECT_EQ(exported["files"], json::array({"Wi-Fi-Casa.xml"}));
    EXPECT_EQ(exported["paths"], json::array({"D:\\Wi-Fi\\Wi-Fi-Casa.xml"}));
    EXPECT_EQ(exported["folder"], "D:\\Wi-Fi");
    EXPECT_EQ(ok("profile_wifi_import", {{"folder", "D:\\Wi-Fi"}, {"forReal", false}}).dump(),
              R"({"count":1,"dry_run":true,"folder":"D:\\Wi-Fi"})");
    tools_.reply("netsh", {.args = {"wlan", "add", "..."}, .out = "Erro.\r\n", .exit_code = 1});
    EXPECT_EQ(refusal("profile_wifi_import", {{"folder", "D:\\Wi-Fi"}, {"forReal", true}}),
              "nenhum perfil Wi-Fi foi importado (D:\\Wi-Fi\\Wi-Fi-Casa.xml: Erro.)");
}

TEST_F(ProfileCommands, Drivers) {
    auto m = TestMachine::create();
    EXPECT_EQ(refusal("drivers_list", json::object()), "executando pnputil /enum-drivers");
    tools_.install("pnputil.exe", {.out = "Published Name: oem1.inf\r\nProvider Name: Intel\r\n\r\nPublished Name: oem2.inf\r\n"});
    auto listed = app_.call("drivers_list", "{}");
    EXPECT_EQ(*listed.ok, R"([{"published_name":"oem1.inf","original_name":"","provider":"Intel","class_name":"","version":"","signer":""},)"
                          R"({"published_name":"oem2.inf","original_name":"","provider":"","class_name":"","version":"","signer":""}])");
    EXPECT_EQ(refusal("drivers_export", {{"to", "  "}, {"forReal", false}}), "informe uma pasta de destino para exportar os drivers");
    auto dry = app_.call("drivers_export", json{{"to", "D:\\Drv"}, {"forReal", false}}.dump());
    EXPECT_EQ(dry.ok->rfind(R"({"out_dir":"D:\\Drv","dry_run":true,"driver_count":2,"exported_infs":0,"manifest_path":"D:\\Drv\\kibrax)", 0), 0u);
    EXPECT_EQ(refusal("drivers_export", {{"to", "D:\\Drv"}, {"forReal", true}}),
              "Exportar drivers exige privilégios de Administrador (clique no botão UAC no topo).");
    EXPECT_EQ(refusal("drivers_restore", {{"from", "D:\\Nada"}, {"forReal", true}}), "pasta de drivers não encontrada: D:\\Nada");
    EXPECT_NE(refusal("drivers_restore", {{"from", "D:\\Nada"}}).find("invalid args `forReal`"), std::string::npos);
}

}  // namespace
}  // namespace kibrax::gui
