// The passport, product-key and report commands through the dispatcher: a
// passport saved on one test machine and opened on another, the winget plan
// and installs with a fake winget, the keys with fake PowerShell answers.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tools.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

const std::string kLm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

json program(const std::string& key, const std::string& name, json extra = json::array()) {
    json values = json::array({{{"name", "DisplayName"}, {"data", name}}});
    for (auto& v : extra) values.push_back(v);
    return {{"key", kLm + key}, {"values", values}};
}
json guid(const std::string& g) {
    return {{"key", "HKLM\\SOFTWARE\\Microsoft\\Cryptography"},
            {"values", json::array({{{"name", "MachineGuid"}, {"data", g}}})}};
}

// The old PC: three programs, one of them a Windows component, a product key.
json old_pc() {
    return {{"env", {{"KIBRAX_DATA_DIR", "C:\\KibraxData"}}},
            {"registry", json::array({program("Firefox", "Mozilla Firefox (x64 pt-BR)"),
                                      program("Game", "Jogo", json::array({{{"name", "InstallLocation"},
                                                                            {"data", "D:\\Steam\\steamapps\\common\\Jogo"}}})),
                                      program("Runtime", "Runtime Helper",
                                              json::array({{{"name", "SystemComponent"}, {"type", "REG_DWORD"}, {"data", 1}}})),
                                      {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                                       {"values", json::array({{{"name", "ProductId"}, {"data", "00330-80000-00000-AA000"}}})}},
                                      guid("old-pc-guid")})}};
}

const std::string kWinget =
    "\r   - \r   \\ \r                \r"
    "\x1b[1mName                          Id                  Version\x1b[0m\r\n"
    "-------------------------------------------------------------\r\n"
    "Mozilla Firefox (x64 pt-BR)   Mozilla.Firefox     128.0\r\n"
    "Jogo                          Vendor.Jogo         1.0\r\n"
    "Runtime Helper                Microsoft.Runtime   8.0\r\n";

class PassportCommands : public testing::CommandTest {
protected:
    // A passport of the old PC saved to the host folder `dir`.
    std::string save_old_pc(const std::string& dir) {
        auto m = TestMachine::create(old_pc());
        tools_.install("winget", {.out = kWinget});
        tools_.install("powershell");
        const std::string path = dir + "/fundo/passaporte.json";
        json saved = ok("passport_save", {{"out", path}});
        EXPECT_EQ(saved["path"], path);
        return path;
    }
    FakeTools tools_;
};

TEST_F(PassportCommands, SavedOnTheOldPcOpenedAndPlannedOnTheNewOne) {
    const kibrax::testing::TempFolder temp("kibrax-passport-cmd");
    const std::string dir = temp.path();
    const std::string path = save_old_pc(dir);

    // The new PC: Firefox is already here, under another letter case.
    auto m = TestMachine::create(json{{"registry", json::array({program("FF", "MOZILLA FIREFOX (X64 PT-BR)"), guid("new-pc")})}});
    json opened = ok("passport_open", {{"path", path}});
    EXPECT_EQ(opened["de_outro_pc"], true);
    EXPECT_EQ(opened["ja_existem_aqui"], 1);
    EXPECT_EQ(opened["counts"].dump(), R"J({"installed":3,"movable":2,"needs_admin":2})J");
    EXPECT_EQ(opened["host"], "PC-ANA");
    EXPECT_EQ(opened["summary"], "PC-ANA · ana · Windows 11 Pro 23H2 (build 22631.4460) · 3 programa(s), 2 migrável(is) · "
                                 "2 dos migráveis precisam de administrador");
    EXPECT_EQ(opened["keys"][0].dump(),
              R"J({"masked":null,"note":"este Windows não guarda a chave aqui: é licença digital (a chave está na sua conta Microsoft, ou no firmware em PCs de fábrica)","source":"Windows (registro da instalação)"})J");
    EXPECT_EQ(opened["keys"].back()["masked"], "XXXXX-XXXXX-XXXXX-XXXXX-AA000");
    std::vector<std::string> keys;
    for (auto& [k, v] : opened.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "counts", "created", "de_outro_pc", "disks", "host", "ja_existem_aqui",
                                              "keys", "machine_id", "notes", "os", "summary", "text", "user", "when"}));

    auto plan = app_.call("passport_winget_plan", json{{"path", path}}.dump());
    ASSERT_TRUE(plan.ok.has_value()) << plan.err.value_or("");
    EXPECT_EQ(*plan.ok,
              R"J([{"name":"Runtime Helper","winget_id":"Microsoft.Runtime","already_installed":false,"movable":false,"reason":"é componente do próprio Windows"},)J"
              R"J({"name":"Jogo","winget_id":"Vendor.Jogo","already_installed":false,"movable":true,"reason":"está numa biblioteca do Steam: quem move é o Steam"},)J"
              R"J({"name":"Mozilla Firefox (x64 pt-BR)","winget_id":"Mozilla.Firefox","already_installed":true,"movable":true,"reason":null}])J");

    tools_.install("winget", {.out = "Instalado com êxito\r\n"});
    const size_t listed = tools_.calls("winget").size();  // the list run of the save
    auto dry = app_.call("passport_winget_reinstall",
                         json{{"ids", json::array({json::array({"Vendor.Jogo", "Jogo"}), json::array({"bad id", "X"})})},
                              {"forReal", false}}.dump());
    EXPECT_EQ(*dry.ok,
              R"J([{"winget_id":"Vendor.Jogo","name":"Jogo","ok":true,"detail":"winget install --id Vendor.Jogo -e --accept-package-agreements --accept-source-agreements --silent"},)J"
              R"J({"winget_id":"bad id","name":"X","ok":false,"detail":"ID winget inválido recusado: bad id"}])J");
    EXPECT_EQ(tools_.calls("winget").size(), listed);
    auto real = ok("passport_winget_reinstall", json{{"ids", json::array({json::array({"Vendor.Jogo", "Jogo"})})}, {"forReal", true}});
    EXPECT_EQ(real[0]["detail"], "Instalado com êxito");
    EXPECT_EQ(tools_.calls("winget").size(), listed + 1);
    EXPECT_EQ(ok("passport_winget_reinstall", json{{"ids", json::array()}, {"forReal", true}}), json::array());
}

TEST_F(PassportCommands, OpenedOnTheSamePcIsNotFromAnother) {
    const kibrax::testing::TempFolder temp("kibrax-passport-cmd");
    const std::string dir = temp.path();
    const std::string path = save_old_pc(dir);
    auto m = TestMachine::create(old_pc());
    json opened = ok("passport_open", {{"path", path}});
    EXPECT_EQ(opened["de_outro_pc"], false);
    EXPECT_EQ(opened["ja_existem_aqui"], 3);
}

TEST_F(PassportCommands, PreviewWritesNothingAndSuggestsAPath) {
    auto m = TestMachine::create(old_pc());
    tools_.install("winget", {.out = kWinget});
    const auto before = m.state();
    json view = ok("passport_preview");
    EXPECT_EQ(view["suggested_path"], "C:\\Users\\ana\\Documents\\kibrax-passaporte.json");
    EXPECT_EQ(view["counts"]["installed"], 3);
    EXPECT_TRUE(view["text"].get<std::string>().starts_with("passaporte : PC-ANA · ana"));
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

TEST_F(PassportCommands, RefusalsCarryTheLoaderText) {
    auto m = TestMachine::create();
    m.write("C:\\b.kbx", std::string("PK\x03\x04\x14\x00\x08\x00\xff\xfe", 10));
    m.write("C:\\ascii.kbi", "PK\x03\x04 text");
    m.write("C:\\plan.json", R"J({"schema":"kibrax/plan/1"})J");
    EXPECT_EQ(refusal("passport_open", {{"path", "C:\\b.kbx"}}),
              "abrir C:\\b.kbx: não é texto UTF-8 (é outro tipo de arquivo, como um pacote .kbx ou uma imagem?)");
    EXPECT_EQ(refusal("passport_open", {{"path", "C:\\ascii.kbi"}}),
              "C:\\ascii.kbi não é um passaporte do Kibrax (é outro tipo de arquivo, como um pacote .kbx ou uma imagem?): "
              "syntax error while parsing value - invalid literal at line 1 column 1");
    EXPECT_EQ(refusal("passport_winget_plan", {{"path", "C:\\plan.json"}}),
              "C:\\plan.json não é um passaporte do Kibrax (é outro tipo de arquivo, como um pacote .kbx ou uma imagem?): "
              "missing field `created` at line 1 column 26");
    // A device is no passport: refused before a byte of it is read.
    for (const char* command : {"passport_open", "passport_winget_plan"})
        EXPECT_EQ(refusal(command, {{"path", "/dev/urandom"}}), "/dev/urandom is not a file") << command;
    EXPECT_EQ(refusal("report_generate", {{"out", "C:\\r.html"}, {"passportPath", "/dev/zero"}, {"openAfter", false}}),
              "/dev/zero is not a file");
    EXPECT_FALSE(fs::exists("C:\\r.html"));
    m.write("C:\\file", "x");
    EXPECT_EQ(refusal("passport_save", {{"out", "C:\\file\\p.json"}}), "criar a pasta de C:\\file");
    EXPECT_EQ(refusal("passport_winget_reinstall", {{"ids", json::array()}}),
              "invalid args `forReal` for command `passport_winget_reinstall`: command passport_winget_reinstall missing required key forReal");
}

TEST_F(PassportCommands, KeysMaskedUnlessRevealedAndSavedInClear) {
    auto m = TestMachine::create(old_pc());
    tools_.install("powershell");
    tools_.reply("powershell", {.contains = "SoftwareLicensingProduct", .out = "T83GX\r\n"});
    tools_.reply("powershell", {.contains = "OA3x", .out = "W269N-WFGWX-YVC9B-4J6C9-T83GX\r\n"});
    json masked = ok("keys_find", {{"reveal", false}});
    ASSERT_EQ(masked.size(), 4u);
    EXPECT_EQ(masked[0].dump(),
              R"J({"found":false,"note":"este Windows não guarda a chave aqui: é licença digital (a chave está na sua conta Microsoft, ou no firmware em PCs de fábrica)","source":"Windows (registro da instalação)","value":"não encontrado"})J");
    EXPECT_EQ(masked[1]["value"], "XXXXX-XXXXX-XXXXX-XXXXX-T83GX");
    EXPECT_EQ(masked[2]["value"], "XXXXX-XXXXX-XXXXX-XXXXX-T83GX");
    EXPECT_EQ(masked[3]["value"], "00330-80000-00000-AA000");  // the Product ID is no key
    json shown = ok("keys_find", {{"reveal", true}});
    EXPECT_EQ(shown[2]["value"], "W269N-WFGWX-YVC9B-4J6C9-T83GX");
    EXPECT_EQ(shown[0]["value"], "não encontrado");

    json saved = ok("keys_save", {{"folder", "C:\\Users\\ana\\Desktop"}});
    EXPECT_EQ(saved["path"], "C:\\Users\\ana\\Desktop\\kibrax-chaves.txt");
    const std::string text = m.read("C:\\Users\\ana\\Desktop\\kibrax-chaves.txt");
    EXPECT_NE(text.find("  W269N-WFGWX-YVC9B-4J6C9-T83GX\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(m.host("C:\\Users\\ana\\Desktop\\kibrax-chaves.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder that is not there yet is made, as for every output.
    EXPECT_EQ(ok("keys_save", {{"folder", "C:\\Nao\\Existe"}})["path"], "C:\\Nao\\Existe\\kibrax-chaves.txt");
    EXPECT_EQ(m.read("C:\\Nao\\Existe\\kibrax-chaves.txt"), text);
}

TEST_F(PassportCommands, ReportIsWrittenAndOnlyAPageIsOpened) {
    auto m = TestMachine::create(old_pc());
    tools_.install("rundll32");
    json plain = ok("report_generate", {{"out", "C:\\Rel\\r.html"}, {"brand", "   "}, {"passportPath", ""}, {"openAfter", false}});
    EXPECT_EQ(plain["path"], "C:\\Rel\\r.html");
    const std::string page = m.read("C:\\Rel\\r.html");
    EXPECT_NE(page.find("<div class=\"brand\">Kibrax v0.6.1</div>"), std::string::npos);
    EXPECT_EQ(page.find("Passaporte do PC"), std::string::npos);

    ok("report_generate", {{"out", "C:\\Rel\\r.HTM"}, {"brand", nullptr}, {"passportPath", nullptr}, {"openAfter", true}});
    ok("report_generate", {{"out", "C:\\Rel\\r.bat"}, {"openAfter", true}});
    // Started detached: wait for its log line, bounded.
    std::vector<kibrax::testing::FakeCall> calls;
    for (int i = 0; i < 500 && calls.empty(); ++i) {
        calls = tools_.calls("rundll32");
        if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(calls.size(), 1u) << "rundll32 was not started for the .HTM report";
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"url.dll,FileProtocolHandler", "C:\\Rel\\r.HTM"}));
    EXPECT_TRUE(fs::is_file("C:\\Rel\\r.bat"));  // written, never opened

    EXPECT_EQ(refusal("report_generate", {{"out", "C:\\r.html"}, {"passportPath", "C:\\nada.json"}, {"openAfter", false}}),
              "abrir C:\\nada.json: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kibrax::gui
