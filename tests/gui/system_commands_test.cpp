// The machine, drive, link, elevation and update commands on a test machine.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/commands.h"
#include "main/machine_info.h"
#include "platform/machine.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"
#include "update/endpoints.h"

using namespace kibrax::gui;
using kibrax::gui::testing::TestApp;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;
using nlohmann::json;

namespace {

// Keeps the test process's own value of a variable away for the test.
class ProcessEnvGone {
public:
    // Saves the current value and then removes the variable. The value is copied into old_ first,
    // because the pointer from getenv may not outlive a change of the environment.
    explicit ProcessEnvGone(std::string name) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) old_ = v;
        kibrax::platform::set_process_env(name_, std::nullopt);
    }
    // A variable that was not set before stays unset.
    ~ProcessEnvGone() {
        if (old_) kibrax::platform::set_process_env(name_, *old_);
    }

private:
    std::string name_;
    // Empty when the variable was not set, which differs from a variable set to an empty text.
    std::optional<std::string> old_;
};

using kibrax::gui::testing::answers::ok;

// All three uninstall entries count as installed, but only Tool is movable: Part is marked as a
// system component and KB1 names a parent entry. That gives installed 3 and movable 1.
TEST(MachineInfo, CountsProgramsAndReadsTheMachine) {
    auto m = TestMachine::create(R"({"registry": [
      {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool",
       "values": [{"name": "DisplayName", "data": "Tool"}]},
      {"key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Part",
       "values": [{"name": "DisplayName", "data": "Runtime"}, {"name": "SystemComponent", "type": "REG_DWORD", "data": 1}]},
      {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KB1", "view": "32",
       "values": [{"name": "DisplayName", "data": "Atualização"}, {"name": "ParentKeyName", "data": "Tool"}]}
    ]})");
    TestApp app;
    auto out = app.call("machine_info");
    ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
    // Compared as text, so the order of the fields is checked along with their values.
    const std::string want =
        R"x({"host":"PC-ANA","user":"ana","os":"Windows 11 Pro 23H2 (build 22631.4460)","engine":"0.6.1",)x"
        R"("elevated":false,"installed":3,"movable":1,"system_drive":"C:",)"
        R"("default_folder":"C:\\Users\\ana\\Documents"})";
    EXPECT_EQ(*out.ok, want);
}

TEST(MachineInfo, FallsBackWhenTheMachineSaysNothing) {
    // The process's own values are removed before the machine is created, so they cannot stand in
    // for the ones its description sets to null. Being declared first, these objects are destroyed
    // last and restore the variables after the machine is gone.
    ProcessEnvGone a("COMPUTERNAME"), b("USERNAME"), c("SystemDrive"), d("USERPROFILE");
    auto m = TestMachine::create(R"({"elevated": true,
        "env": {"COMPUTERNAME": null, "USERNAME": "", "SystemDrive": null, "USERPROFILE": null}})");
    TestApp app;
    json info = ok(app.call("machine_info"));
    EXPECT_EQ(info["host"], "unknown");
    EXPECT_EQ(info["user"], "");  // an empty value is used as it is
    EXPECT_EQ(info["system_drive"], "C:");
    EXPECT_EQ(info["elevated"], true);
    EXPECT_EQ(info["installed"], 0);
    // With no profile and no Documents folder on the drive, the root of the system drive is what
    // remains.
    EXPECT_EQ(info["default_folder"], "C:\\");
}

// A plain file named Documents does not count, so the profile folder itself is answered. A link to
// a folder does count, and is answered by its own path and not by its target.
TEST(MachineInfo, DefaultFolderIsDocumentsOnlyWhenItIsAFolder) {
    struct Case {
        const char* description;
        const char* folder;
    };
    const Case cases[] = {
        {R"({"env": {"USERPROFILE": "D:\\Perfil"}, "folders": ["D:\\Perfil\\Documents"]})", "D:\\Perfil\\Documents"},
        {R"({"env": {"USERPROFILE": "D:\\Perfil"}, "files": [{"path": "D:\\Perfil\\Documents", "text": "x"}]})", "D:\\Perfil"},
        {R"({"env": {"USERPROFILE": "D:\\Perfil"}, "folders": ["D:\\Outro"],
             "links": [{"path": "D:\\Perfil\\Documents", "target": "D:\\Outro", "type": "dir"}]})", "D:\\Perfil\\Documents"},
        {R"({"env": {"USERPROFILE": null}, "folders": ["C:\\Documents"]})", "C:\\\\Documents"},
    };
    ProcessEnvGone profile("USERPROFILE");
    for (const Case& c : cases) {
        auto m = TestMachine::create(c.description);
        EXPECT_EQ(default_folder(), c.folder) << c.description;
    }
}

TEST(ListDrives, AnswersTheDrivesInLetterOrderWithTheirFields) {
    // C: and D: come with the test machine and E: is added here. The CD drive F: is left out of
    // the answer, which makes three.
    auto m = TestMachine::create(R"({"drives": [
        {"letter": "E", "label": "", "filesystem": "", "kind": "removable", "total_bytes": 2048, "free_bytes": 1024},
        {"letter": "F", "label": "DVD", "filesystem": "UDF", "kind": "cdrom", "total_bytes": 1, "free_bytes": 0}]})");
    TestApp app;
    auto out = app.call("list_drives");
    ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
    json drives = json::parse(*out.ok);
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0]["root"], "C:\\");
    EXPECT_EQ(drives[1]["root"], "D:\\");
    // The text ends before the size of C:, which this test does not set, and checks the order of
    // the fields up to there.
    EXPECT_TRUE(out.ok->starts_with(R"([{"root":"C:\\","label":"Windows","filesystem":"NTFS","kind":"fixed","total_bytes":)")) << *out.ok;
    // An empty label becomes "Disco E:", while an empty filesystem becomes null.
    EXPECT_EQ(drives[2], json::parse(R"({"root": "E:\\", "label": "Disco E:", "filesystem": null, "kind": "removable",
                                         "total_bytes": 2048, "free_bytes": 1024})"));
}

TEST(OpenExternal, OpensOnlyTheProductsOwnAddresses) {
    const std::string site = kibrax::update::site_root_url();
    const std::string download = kibrax::update::download_root_url();
    const std::string host = site.substr(8, site.size() - 9);  // without "https://" and "/"
    // An address must begin with one of the roots, including its final "/"; without that slash,
    // the host followed by .example.invalid would match too. Below the root, queries, percent
    // signs, "~", "+" and accented letters are refused, and so is "..", which could lead out of
    // the root.
    const std::pair<std::string, bool> cases[] = {
        {site, true},
        {site + "docs/suporte#faq", true},
        {download + "Kibrax_0.7.0_x64-setup.exe", true},
        {"https://" + host, false},           // without the trailing "/"
        {"http://" + host + "/", false},      // plain http
        {"HTTPS://" + host + "/", false},     // the scheme is compared as written
        {site + "busca?q=x", false},
        {site + "a%20b", false},
        {site + "~ana", false},
        {site + "a+b", false},
        {site + "ação", false},
        {download + "../segredo", false},
        {site + "a/..", false},
        {"https://example.invalid/", false},
        {"https://" + host + ".example.invalid/", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_link(url), allowed) << url;

    FakeTools tools;
    tools.install("xdg-open");
    TestApp app;
    auto refused = app.call("open_external", json{{"url", site + "busca?q=x"}}.dump());
    EXPECT_EQ(refused.err.value_or(""), "link externo não permitido");
    // Blanks, tabs and line breaks around the address are removed before it is checked. The call
    // recorded below shows that the launcher also gets the trimmed form.
    auto opened = app.call("open_external", json{{"url", " \t" + site + "docs/ \n"}}.dump());
    EXPECT_EQ(opened.ok.value_or(""), "null") << opened.err.value_or("");
    std::vector<kibrax::testing::FakeCall> calls;
    // The command can answer before the fake launcher has recorded its call, so the test looks up
    // to 200 times, 10 ms apart, about 2 seconds in all.
    for (int i = 0; i < 200 && calls.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = tools.calls("xdg-open");
    }
    ASSERT_EQ(calls.size(), 1u);  // the refused address started nothing
    EXPECT_EQ(calls[0].args, std::vector<std::string>{site + "docs/"});
}

TEST(OpenExternal, SaysWhenTheBrowserCannotBeStarted) {
    auto m = TestMachine::create();
    const kibrax::testing::TempFolder temp("kibrax-nopath");
    const std::string empty = temp.path();
    const char* old = std::getenv("PATH");
    // Copied before PATH changes, since the pointer from getenv may then no longer be valid.
    const std::string saved = old ? old : "";
    // PATH now names an empty folder, so no program that opens links can be found.
    kibrax::platform::set_process_env("PATH", empty);
    TestApp app;
    auto out = app.call("open_external", json{{"url", kibrax::update::site_root_url()}}.dump());
    kibrax::platform::set_process_env("PATH", saved);
    EXPECT_TRUE(out.err.value_or("").starts_with("não consegui abrir o navegador: ")) << out.err.value_or("<answered>");
}

// The page's links come from the same setting that open_external checks.
TEST(SiteSettingsScript, HandsThePageTheConfiguredSiteRoot) {
    // The host is changed only around this one call. It is removed again before the last check,
    // which compares the script with the root that then applies.
    kibrax::platform::set_process_env("KIBRAX_SITE_HOST", "outro.test");
    const std::string script = site_settings_script();
    kibrax::platform::set_process_env("KIBRAX_SITE_HOST", std::nullopt);
    EXPECT_EQ(script, "Object.defineProperty(window, '__kibraxSiteRoot', { value: \"https://outro.test/\" });\n");
    EXPECT_NE(site_settings_script().find(kibrax::update::site_root_url()), std::string::npos);
}

// Holds -1 until the exit hook runs. It is atomic because the hook runs on another thread: the
// test only sleeps while it waits and does not pump the main queue.
std::atomic<int> exit_code_seen{-1};

TEST(RelaunchElevated, StartsTheElevatedCopyThenEndsThisOneAfterTheAnswer) {
    auto m = TestMachine::create();
    exit_code_seen = -1;
    // Takes the place of the real exit, which would end the test process.
    set_exit_after_relaunch([](int code) { exit_code_seen = code; });
    {
        const kibrax::testing::TempFolder temp("kibrax-nopath");
        const std::string empty = temp.path();
        const char* old = std::getenv("PATH");
        const std::string saved = old ? old : "";
        // With an empty folder as PATH there is no tool to ask for elevation, and the page gets
        // the same message as when the prompt is refused.
        kibrax::platform::set_process_env("PATH", empty);
        TestApp app;
        auto refused = app.call("relaunch_elevated");
        kibrax::platform::set_process_env("PATH", saved);
        EXPECT_EQ(refused.err.value_or(""), "o Windows não abriu como administrador (o aviso do UAC foi cancelado?)");
    }
    FakeTools tools;
    {
        // The prompt refused: the page gets the refusal, this copy goes on.
        tools.install("pkexec", {.exit_code = 126, .sleep_ms = 200});
        TestApp app;
        // The fake fails only after 200 ms, so the command has to watch the started tool for a
        // while and not take a successful start as consent.
        auto refused = app.call("relaunch_elevated");
        EXPECT_EQ(refused.err.value_or("<answered>"),
                  "o Windows não abriu como administrador (o aviso do UAC foi cancelado?)");
        EXPECT_EQ(exit_code_seen.load(), -1);
    }
    // Replaces the failing fake with one that uses the default behaviour, for the accepted prompt.
    tools.install("pkexec");
    TestApp app;
    // Taken before the call, so the time measured below covers the answer and the delay after it.
    const auto asked = std::chrono::steady_clock::now();
    auto out = app.call("relaunch_elevated");
    EXPECT_EQ(out.ok.value_or(""), "null") << out.err.value_or("");
    EXPECT_EQ(exit_code_seen.load(), -1);  // not at once: the answer goes first
    // Waits at most 10 seconds, so a hook that never runs fails the check below instead of hanging
    // the test.
    while (exit_code_seen.load() < 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(exit_code_seen.load(), 0);
    // The exit must come at least 1.4 seconds after the request, which leaves the answer time to
    // reach the page.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1400));
    // The refused prompt and the accepted one. The attempt with the empty PATH started nothing.
    ASSERT_EQ(tools.calls("pkexec").size(), 2u);
    // Removes the hook, which would otherwise stay in place for later tests in the same process.
    set_exit_after_relaunch(nullptr);
}

// With the store in charge of updates, the running version is also given as the latest, so no
// update is offered.
TEST(UpdateCheck, AStoreManagedCopyAnswersWithoutTheNetwork) {
    auto m = TestMachine::create(R"({"env": {"KIBRAX_STORE_MANAGED": "1"}})");
    TestApp app;
    auto out = app.call("update_check");
    ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
    json status = json::parse(*out.ok);
    EXPECT_EQ(status["managed_by_store"], true);
    EXPECT_EQ(status["update_available"], false);
    EXPECT_EQ(status["latest_version"], "0.6.1");
    EXPECT_TRUE(out.ok->starts_with(R"({"current_version":"0.6.1","latest_version":"0.6.1","update_available":false,"managed_by_store":true,)")) << *out.ok;
}

}  // namespace
