// Browser profiles, user tasks and Wi-Fi profiles on test machines, with
// fake schtasks and netsh.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "profile/browsers.h"
#include "profile/wifi.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::profile {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// The contents do not matter to these tests, only that the file exists.
json file(const std::string& path) { return {{"path", path}, {"text", "x"}}; }

// Default qualifies by Bookmarks, Profile 2 by Preferences and Profile 10 by an Extensions folder.
// Profile 4 is empty, the System and Guest profiles are left out despite their files, and profile
// 3 fails on its small p. For Firefox, places.sqlite or prefs.js is enough and times.json is not.
TEST(Browsers, ChromiumAndFirefoxProfilesAreFoundByTheirFiles) {
    const std::string chrome = "C:\\Users\\ana\\AppData\\Local\\Google\\Chrome\\User Data\\";
    const std::string ff = "C:\\Users\\ana\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\";
    auto m = TestMachine::create(json{
        {"files", json::array({file(chrome + "Profile 2\\Preferences"), file(chrome + "Default\\Bookmarks"),
                               file(chrome + "Default\\Extensions\\stray.txt"), file(chrome + "System Profile\\Bookmarks"),
                               file(chrome + "Guest Profile\\Preferences"), file(chrome + "profile 3\\Bookmarks"),
                               file(ff + "a.default\\places.sqlite"), file(ff + "a.default\\extensions\\x@y.XPI"),
                               file(ff + "b.prefs\\prefs.js"), file(ff + "c.empty\\times.json")})},
        {"folders", json::array({chrome + "Default\\Extensions\\aaa", chrome + "Default\\Extensions\\bbb",
                                 chrome + "Default\\Extensions\\ccc", chrome + "Default\\Extensions\\Temp",
                                 chrome + "Profile 10\\Extensions", chrome + "Profile 4"})}});
    const auto found = collect_browser_profiles();
    std::vector<std::string> names;
    for (const auto& b : found) names.push_back(b.browser + "/" + b.profile_name);
    // Profile 10 comes before Profile 2 because names are ordered as text, not as numbers. The
    // indexes used below rest on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"Google Chrome/Default", "Google Chrome/Profile 10", "Google Chrome/Profile 2",
                                               "Mozilla Firefox/a.default", "Mozilla Firefox/b.prefs"}));
    EXPECT_TRUE(found[0].has_bookmarks);
    // aaa, bbb and ccc count; the folder Temp and the file stray.txt do not.
    EXPECT_EQ(found[0].extensions_count, 3u);
    EXPECT_EQ(found[0].path, chrome + "Default");
    EXPECT_FALSE(found[2].has_bookmarks);
    // Firefox extensions are counted as .xpi files, whatever the case of the ending.
    EXPECT_EQ(found[3].extensions_count, 1u);
    EXPECT_TRUE(found[3].has_bookmarks);
    EXPECT_FALSE(found[4].has_bookmarks);
    EXPECT_EQ(found[4].extensions_count, 0u);
    EXPECT_EQ(found[4].dpapi_note, kDpapiNote);
    EXPECT_TRUE(find_browser_profiles("", "").empty());
}

TEST(UserTasks, SchtasksCsvKeepsTheUsersOwnTasksOnce) {
    // Tasks below \Microsoft, and that name itself, are dropped, but \MicrosoftEdgeUpdate only
    // shares its letters and stays. \BACKUP repeats \Backup apart from case, so the first spelling
    // is kept. A row with an unclosed quote is passed over, and an unquoted name is trimmed.
    EXPECT_EQ(parse_schtasks_csv("\"TaskName\",\"Next Run Time\",\"Status\"\r\n"
                                 "\"\\Backup\",\"N/A\",\"Ready\"\r\n"
                                 "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\r\n"
                                 "\"\\MicrosoftEdgeUpdate\",\"N/A\",\"Ready\"\r\n"
                                 "\"\\BACKUP\",\"N/A\",\"Ready\"\r\n"
                                 "\"\\Aberta,N/A\r\n"
                                 "  \\Sem aspas , x\r\n"
                                 "\r\n\"\\Microsoft\",\"x\"\n"),
              (std::vector<std::string>{"\\Backup", "\\MicrosoftEdgeUpdate", "\\Sem aspas"}));
    FakeTools tools;
    auto m = TestMachine::create();
    tools.install("schtasks", {.err = "ERRO: serviço parado", .exit_code = 1});
    EXPECT_TRUE(list_user_tasks().empty());
    // The exit code is still 1, yet the rows are used and come back sorted: what counts is the
    // output, not the code.
    tools.install("schtasks", {.out = "\"\\Z\",\"a\"\r\n\"\\A\",\"b\"\r\n", .exit_code = 1});
    EXPECT_EQ(list_user_tasks(), (std::vector<std::string>{"\\A", "\\Z"}));
    EXPECT_EQ(tools.calls("schtasks")[0].args, (std::vector<std::string>{"/Query", "/FO", "CSV", "/NH"}));
}

TEST(Wifi, ExportLeavesTheKeysReadableByTheOwnerOnly) {
    FakeTools tools;
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\Wi-Fi\\antigo.XML"), file("D:\\Wi-Fi\\nota.txt")})}});
    tools.install("netsh");
    // The * stands for the folder argument, whose value the fake then puts into the paths of the
    // files it makes.
    tools.reply("netsh", {.args = {"wlan", "export", "profile", "*", "key=clear"},
                          .out = "O arquivo \"D:\\Wi-Fi\\Wi-Fi-Casa.xml\" foi salvo com êxito.\r\n",
                          .files = {{"{arg:folder=}\\Wi-Fi-Casa.xml", "<WLANProfile><keyMaterial>segredo</keyMaterial></WLANProfile>"},
                                    {"{arg:folder=}\\Wi-Fi-Bar.xml", "<WLANProfile/>"}}});
    auto names = export_wifi_profiles("D:\\Wi-Fi");
    ASSERT_TRUE(names.has_value()) << names.error().chain();
    // antigo.XML was there before the export and is listed all the same; nota.txt has another
    // ending. Byte order puts the capital W before the small a.
    EXPECT_EQ(*names, (std::vector<std::string>{"Wi-Fi-Bar.xml", "Wi-Fi-Casa.xml", "antigo.XML"}));
    EXPECT_EQ(tools.calls("netsh")[0].args,
              (std::vector<std::string>{"wlan", "export", "profile", "folder=D:\\Wi-Fi", "key=clear"}));
    for (const auto& n : *names) {
        struct stat st{};
        ASSERT_EQ(::stat(m.host("D:\\Wi-Fi\\" + n).c_str(), &st), 0);
        // The export asks for the keys in clear text, so no group or other bit may be set. 0600 &
        // 077 gives 0, while 0644 would give 044. The older file is held to this too.
        EXPECT_EQ(st.st_mode & 077, 0u) << n;
    }
}

TEST(Wifi, ExportFailuresSayWhy) {
    struct Case {
        kibrax::testing::FakeReply reply;
        std::string error;
    };
    // The reason is the trimmed text of stderr, or of stdout if stderr has nothing. When both are
    // blank, as in the first case, a fixed sentence takes its place.
    const std::vector<Case> cases = {
        {{.out = " \r\n\r\n", .exit_code = 1},
         "falha ao exportar perfis Wi-Fi: serviço WLAN indisponível ou sem adaptador Wi-Fi"},
        {{.out = "saída\r\n", .err = "\r\n  O serviço de Configuração Automática de WLAN não está em execução.  \r\n",
          .exit_code = 1},
         "falha ao exportar perfis Wi-Fi: O serviço de Configuração Automática de WLAN não está em execução."},
        {{.out = "\r\nThere is no wireless interface on the system.\r\n", .exit_code = 1},
         "falha ao exportar perfis Wi-Fi: There is no wireless interface on the system."},
    };
    auto m = TestMachine::create();
    for (const auto& c : cases) {
        // The fake tools last for one round, so after the loop no netsh is left and the final
        // check meets a missing program.
        FakeTools tools;
        tools.install("netsh", c.reply);
        auto r = export_wifi_profiles("D:\\W");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto absent = export_wifi_profiles("D:\\W");  // no netsh on this host
    EXPECT_EQ(absent.error().message(), "executando netsh para exportar perfis Wi-Fi");
}

TEST(Wifi, ImportCountsWhatNetshAccepted) {
    FakeTools tools;
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\W\\a.xml"), file("D:\\W\\b.XML"), file("D:\\W\\c.xml"),
                                                             file("D:\\W\\leia.txt")})},
                                      {"folders", json::array({"D:\\Vazia"})}});
    tools.install("netsh", {.out = "O perfil a foi adicionado na interface Wi-Fi.\r\n"});
    // true asks for a dry run: the three XML files are counted, b.XML included, and netsh is not
    // started. That leaves the call list empty, so index 0 below is the first real call.
    EXPECT_EQ(import_wifi_profiles("D:\\W", true), 3u);
    EXPECT_TRUE(tools.calls("netsh").empty());
    tools.reply("netsh", {.contains = "b.XML", .out = "  Perfil inválido.\r\n", .exit_code = 1});
    tools.reply("netsh", {.contains = "c.xml", .out = "Perfil inválido.\r\n", .exit_code = 1});
    // Two refused files do not fail the import; the result is the number accepted.
    EXPECT_EQ(import_wifi_profiles("D:\\W", false), 1u);
    EXPECT_EQ(tools.calls("netsh")[0].args, (std::vector<std::string>{"wlan", "add", "profile", "filename=D:\\W\\a.xml"}));
    tools.install("netsh", {.out = "Perfil inválido.\r\n", .exit_code = 1});
    // When no file is accepted the result is an error that quotes the last refusal, here for
    // c.xml. A folder without any profile is not a failure and gives 0, but a missing folder is
    // one even in a dry run.
    auto none = import_wifi_profiles("D:\\W", false);
    EXPECT_EQ(none.error().message(), "nenhum perfil Wi-Fi foi importado (D:\\W\\c.xml: Perfil inválido.)");
    EXPECT_EQ(import_wifi_profiles("D:\\Vazia", false), 0u);
    EXPECT_EQ(import_wifi_profiles("D:\\Nada", true).error().message(), "pasta de perfis Wi-Fi não existe: D:\\Nada");
}

}  // namespace
}  // namespace kibrax::profile
