// The whole check against a fake powershell.exe put first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "support/fake_tools.h"
#include "update/update_check.h"

namespace kibrax::update {
namespace {

namespace stdfs = std::filesystem;

// Writes the bytes as they are, replacing an existing file. The stream closes on return, so a
// script written this way is complete before it is made executable and run.
void spit(const stdfs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Member order matters: dir_ is initialised from temp_, so temp_ must be declared before it. The
// environment is shared by the whole process, hence the clearing both before and after each test.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Values inherited from the host would otherwise decide the Store question or change the
        // addresses before a test has set anything.
        for (const char* name : {"KIBRAX_STORE_MANAGED", "PackageFamilyName", "KIBRAX_SITE_HOST"})
            platform::set_process_env(name, std::nullopt);
        platform::set_process_env("KIBRAX_DOWNLOAD_HOST", "files.test");
    }
    void TearDown() override {
        for (const char* name : {"KIBRAX_DOWNLOAD_HOST", "KIBRAX_STORE_MANAGED", "PackageFamilyName"})
            platform::set_process_env(name, std::nullopt);
    }

    // A powershell.exe on PATH that prints the given streams and ends with the given code.
    void fake_powershell(std::string out, std::string err, int code, int signal = 0) {
        kibrax::testing::FakeReply reply;
        reply.out = std::move(out);
        reply.err = std::move(err);
        reply.exit_code = code;
        reply.signal = signal;
        tools_.install("powershell.exe", reply);
    }
    // A powershell.exe in the fake tools' folder that writes raw bytes, which
    // need not be valid text, to its error output and fails.
    void raw_failing_powershell(std::string_view err) {
        // The bytes travel through a file that the script prints, so they need no shell quoting
        // and a byte such as 0xFF arrives unchanged.
        spit(dir_ / "err", err);
        stdfs::path exe = stdfs::path(tools_.bin_dir()) / "powershell.exe";
        // The script calls cat by its full path, so it does not depend on what PATH holds. It only
        // writes to the error output and exits with 1; it keeps no record of its arguments.
        spit(exe, "#!/bin/sh\n/bin/cat '" + (dir_ / "err").string() + "' >&2\nexit 1\n");
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started.
        chmod(exe.c_str(), 0755);
    }
    // Gives the arguments of the latest call. With no call it gives an empty list, so a test fails
    // on the comparison instead of calling back() on an empty vector.
    std::vector<std::string> recorded_args() {
        std::vector<kibrax::testing::FakeCall> calls = tools_.calls("powershell.exe");
        return calls.empty() ? std::vector<std::string>{} : calls.back().args;
    }
    bool ran() const { return !tools_.calls("powershell.exe").empty(); }

    kibrax::testing::FakeTools tools_;
    kibrax::testing::TempFolder temp_{"kibrax-update"};
    stdfs::path dir_ = temp_.path();
};

TEST_F(UpdateCheck, FetchesLatestJsonThroughAHiddenPowerShell) {
    // The answer has a byte order mark in front, a line break behind and a "v" before the number;
    // none of them may reach the parsed fields.
    fake_powershell("\xEF\xBB\xBF{\"version\":\"v0.7.0\",\"sha256\":\"abc\",\"notes\":\"Novidades\"}\r\n", "", 0);
    Result<UpdateStatus> r = check_update();
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->latest_version, "0.7.0");
    // This is the program's own version, also written out in the Store test below, so both need
    // changing when the version is raised.
    EXPECT_EQ(r->current_version, "0.6.1");
    EXPECT_TRUE(r->update_available);
    EXPECT_EQ(r->sha256, "abc");
    EXPECT_EQ(r->notes, "Novidades");
    EXPECT_EQ(r->checksums_url, "https://files.test/download/SHA256SUMS.txt");

    // The whole script is one argument after -Command, and the address stands inside single quotes
    // in it. The comparison is exact, so a change of wording or spacing in the script must be made
    // here too.
    const std::vector<std::string> want = {
        "-NoProfile", "-NonInteractive", "-Command",
        "$ProgressPreference='SilentlyContinue'; [Net.ServicePointManager]::SecurityProtocol = "
        "[Net.SecurityProtocolType]::Tls12; $r = Invoke-WebRequest -Uri "
        "'https://files.test/download/latest.json' -UseBasicParsing -TimeoutSec 10; "
        "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Write-Output $r.Content"};
    EXPECT_EQ(recorded_args(), want);
}

TEST_F(UpdateCheck, AFailedRequestCarriesTheTrimmedErrorOutput) {
    // White space around the text is removed, the spaces inside it stay, and the lone 0xFF becomes
    // U+FFFD, which is EF BF BD in UTF-8.
    raw_failing_powershell("\n  Invoke-WebRequest : Não foi possível resolver o nome \xFF remoto\r\n");
    Result<UpdateStatus> r = check_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "não foi possível consultar atualizações: Invoke-WebRequest : Não foi possível resolver o nome "
              "\xEF\xBF\xBD remoto");
}

TEST_F(UpdateCheck, AnAnswerThatIsNotADescriptor) {
    // The process succeeds with exit code 0, so it is the parser that must refuse the page, with
    // the message it gives for other unreadable documents.
    fake_powershell("<html>portal de login</html>", "", 0);
    Result<UpdateStatus> r = check_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "interpretando latest.json");
}

TEST_F(UpdateCheck, APowerShellKilledBeforeItEnds) {
    // The exit code is 0 and only the signal, 9, tells of the failure. Looking at the exit code
    // alone would take this run for a success.
    fake_powershell("", "interrompido", 0, 9);
    Result<UpdateStatus> r = check_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "não foi possível consultar atualizações: interrompido");
}

TEST_F(UpdateCheck, NoPowerShellOnThisMachine) {
    // The fake tools' folder comes first on PATH but holds no powershell.
    // (FakeTools puts PATH back as it was.)
    tools_.install("winget");
    // PATH now holds this one folder, so a real powershell.exe elsewhere on the host cannot be
    // found.
    platform::set_process_env("PATH", tools_.bin_dir());
    Result<UpdateStatus> r = check_update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "consultando latest.json");
    // The message only says which step failed; the reason the program could not be started is kept
    // in the cause.
    EXPECT_NE(r.error().cause(), nullptr);
}

TEST_F(UpdateCheck, StoreOverrideAnswersWithoutARequest) {
    fake_powershell(R"({"version":"9.0.0"})", "", 0);
    // The override counts after trimming and without regard to letter case.
    platform::set_process_env("KIBRAX_STORE_MANAGED", " Yes ");
    Result<UpdateStatus> r = check_update();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(ran());
    // The 9.0.0 offered by the fake must not appear: the latest version repeats the current one,
    // and the download address and digest stay empty. The checksums address is filled in all the
    // same.
    EXPECT_EQ(to_json(*r).dump(),
              R"({"current_version":"0.6.1","latest_version":"0.6.1","update_available":false,)"
              R"("managed_by_store":true,"download_url":"","sha256":"",)"
              R"("checksums_url":"https://files.test/download/SHA256SUMS.txt","published_at":"",)"
              R"("notes":"Atualizações gerenciadas pela Microsoft Store. Abra a Biblioteca da Microsoft Store para atualizar."})");
}

TEST_F(UpdateCheck, PackageIdentityMeansStoreUnlessOverridden) {
    fake_powershell(R"({"version":"0.6.1"})", "", 0);
    platform::set_process_env("PackageFamilyName", "Kibrax_8wekyb3d8bbwe");
    ASSERT_TRUE(check_update().has_value());
    EXPECT_FALSE(ran());

    // The package identity from above is still set, so this shows that an explicit "0" outranks
    // it.
    platform::set_process_env("KIBRAX_STORE_MANAGED", "0");
    Result<UpdateStatus> r = check_update();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(ran());
    EXPECT_FALSE(r->managed_by_store);

    // A blank identity is no identity.
    platform::set_process_env("KIBRAX_STORE_MANAGED", std::nullopt);
    platform::set_process_env("PackageFamilyName", "  ");
    // The override had to be removed first: with "0" still set, the answer would be false whatever
    // the identity held.
    EXPECT_FALSE(is_store_managed());
}

TEST_F(UpdateCheck, StoreDecision) {
    // The flag file beside an executable, and a folder of the same name that does not count.
    stdfs::create_directories(dir_ / "flagged");
    // The flag file is empty because its presence alone counts. No kibrax.exe is created beside it
    // either; the decision works from the path text.
    spit(dir_ / "flagged" / "store-managed.flag", "");
    stdfs::create_directories(dir_ / "dir" / "store-managed.flag");
    const std::string flagged = (dir_ / "flagged" / "kibrax.exe").string();
    const std::string folder_flag = (dir_ / "dir" / "kibrax.exe").string();

    struct Case {
        std::optional<std::string> exe;
        std::optional<std::string> override_value;
        bool identity;
        bool want;
    };
    const std::string apps = "C:/Program Files/WindowsApps/App/app.exe";
    // A recognised override settles the matter: "0", "false" and "no" mean false, "1" and "true"
    // mean true, trimmed and in either letter case. Other values, such as "2" or an empty text,
    // leave it to the remaining signs: {apps, ""} is true by its path, while "2" with no path and
    // no identity is false. Folder names are matched with both kinds of slash, and WindowsAppsX
    // does not pass for WindowsApps.
    const Case cases[] = {
        {apps, std::nullopt, false, true},
        {"C:\\Program Files\\windowsapps\\Kibrax\\kibrax.exe", std::nullopt, false, true},
        {"D:\\Store\\Microsoft.WindowsStore_1\\kibrax.exe", std::nullopt, false, true},
        {"C:\\Program Files\\Kibrax\\kibrax.exe", std::nullopt, false, false},
        {"C:\\WindowsAppsX\\kibrax.exe", std::nullopt, false, false},
        {std::nullopt, std::nullopt, false, false},
        {std::nullopt, std::nullopt, true, true},
        {apps, std::string("0"), true, false},
        {apps, std::string(" FALSE\t"), false, false},
        {apps, std::string("no"), false, false},
        {std::nullopt, std::string("1"), false, true},
        {std::nullopt, std::string("True"), false, true},
        {std::nullopt, std::string("2"), true, true},
        {apps, std::string(""), false, true},
        {std::nullopt, std::string("2"), false, false},
        {flagged, std::nullopt, false, true},
        {folder_flag, std::nullopt, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide_store_managed(c.exe, c.override_value, c.identity), c.want)
            << c.exe.value_or("(none)") << " / " << c.override_value.value_or("(none)") << " / " << c.identity;
}

}  // namespace
}  // namespace kibrax::update
