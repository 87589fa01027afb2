// Shadow copies through the fake powershell and vssadmin.
#include "image/shadow_copy.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::image {
namespace {

using testing::FakeReply;
using testing::FakeTools;
using testing::TestMachine;

// The braces belong to the id: is_braced_guid refuses the same digits without them, and the delete
// commands are expected to carry them too.
constexpr const char* kId = "{0123abcd-0000-1111-2222-333344445555}";
constexpr const char* kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
// F: gives the machine its devices folder, where snapshot devices appear.
const char* kElevated = R"({"elevated": true, "drives": [{"letter": "F", "device_size": 4096}]})";

// Folds a success into "ok", so one EXPECT_EQ checks both that the call failed and what it said.
// An unexpected success then shows up as a text difference instead of a read of an error that is
// not there.
std::string message(const Result<SnapshotGuard>& r) { return r.has_value() ? "ok" : r.error().message(); }

TEST(ShadowCopy, CreatesASnapshotFromTheScriptsTwoLines) {
    auto m = TestMachine::create(kElevated);
    FakeTools tools;
    // The warning ahead of the two wanted lines and the CRLF endings show that the output is
    // searched by its prefixes, not by line position. The reply also puts a file at the device
    // path.
    tools.install("powershell", {.out = std::string("WARNING: slow\r\nSHADOW_ID=") + kId + "\r\nDEVICE=" + kDevice +
                                        "\r\n",
                                 .files = {{kDevice, "snapshot bytes"}}});
    // Each spelling must come down to the root of its drive: "c" gains its capital, colon and
    // backslash, and "C:\Users" loses its folder, because a snapshot covers a whole volume.
    for (const char* text : {"c", "C:", "C:\\", "C:\\\\", "C::", "C:\\Users"}) {
        auto g = vss_create_snapshot(text);
        ASSERT_TRUE(g.has_value()) << text << ": " << g.error().message();
        EXPECT_EQ(g->id(), kId);
        EXPECT_EQ(g->device(), kDevice);
        EXPECT_EQ(g->volume(), "C:\\");
        EXPECT_TRUE(g->held());
        // Releasing deletes through powershell as well, so the call log mixes creations and
        // deletions. The first entry is still the creation made for "c".
        g->release();
    }
    auto calls = tools.calls("powershell");
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].args.size(), 4u);
    EXPECT_EQ(calls[0].args[0], "-NoProfile");
    EXPECT_EQ(calls[0].args[2], "-Command");
    // The fake does not run the script, so its text is compared whole. It names 'C:\' although the
    // input was "c". If the new snapshot has no device, the script removes it before exiting with
    // 1, so that a failed creation leaves no snapshot behind.
    EXPECT_EQ(calls[0].args[3],
              "$ErrorActionPreference = 'Stop'; $r = Invoke-CimMethod -ClassName Win32_ShadowCopy -MethodName Create "
              "-Arguments @{ Volume = 'C:\\'; Context = 'ClientAccessible' }; if ($r.ReturnValue -ne 0 -or -not "
              "$r.ShadowID) { Write-Error \"VSS Create falhou (ReturnValue=$($r.ReturnValue))\"; exit 1 }; $id = "
              "$r.ShadowID; $dev = (Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object { $_.ID -eq $id } | "
              "Select-Object -ExpandProperty DeviceObject); if (-not $dev) { Get-CimInstance -ClassName "
              "Win32_ShadowCopy -Filter \"ID='$id'\" -ErrorAction SilentlyContinue | Remove-CimInstance; Write-Error "
              "\"DeviceObject não encontrado para $id\"; exit 1 }; Write-Output \"SHADOW_ID=$id\"; Write-Output "
              "\"DEVICE=$dev\"");
}

TEST(ShadowCopy, RefusesBeforeRunningAnything) {
    FakeTools tools;
    // Installed although no call is expected: had the code reached for powershell, the fake would
    // have logged it, which gives the empty log at the end its meaning.
    tools.install("powershell");
    {
        // The default machine is not elevated. "nonsense" gets the elevation message, so elevation
        // is checked before the volume text.
        auto m = TestMachine::create();
        EXPECT_EQ(message(vss_create_snapshot("nonsense")),
                  "snapshot do VSS precisa de elevação: abra o Kibrax como administrador para fotografar o volume em "
                  "vez de ler ele mudando");
    }
    auto m = TestMachine::create(kElevated);
    // With elevation the text itself is judged: two letters without a colon, a digit for a letter,
    // and nothing at all. The message quotes the input as given, so for "" it ends right after the
    // space.
    for (const char* text : {"CD", "1:", ""})
        EXPECT_EQ(message(vss_create_snapshot(text)), std::string("volume inválido: ") + text);
    EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST(ShadowCopy, AFailedOrIncompleteScriptGivesItsFirstLine) {
    auto m = TestMachine::create(kElevated);
    FakeTools tools;
    struct Case {
        FakeReply reply;
        std::string want;
    };
    // In order: a clean exit with a malformed id; a good id with an unusable device; empty output,
    // where the trimmed error stream is quoted; good output spoiled by exit code 2; and blank
    // output, which gives "sem detalhe". Success thus needs the exit code, the id and the device
    // together.
    const Case cases[] = {
        {{.out = "SHADOW_ID=not-a-guid\n", .exit_code = 0}, "o VSS não devolveu um snapshot para D: (SHADOW_ID=not-a-guid)"},
        {{.out = std::string("  \nSHADOW_ID=") + kId + "\nDEVICE=C:\\nope\n"},
         std::string("o VSS não devolveu um snapshot para D: (SHADOW_ID=") + kId + ")"},
        {{.err = "\n  VSS Create falhou (ReturnValue=5)  \n", .exit_code = 1},
         "o VSS não devolveu um snapshot para D: (VSS Create falhou (ReturnValue=5))"},
        {{.out = std::string("SHADOW_ID=") + kId + "\nDEVICE=" + kDevice + "\n", .exit_code = 2},
         std::string("o VSS não devolveu um snapshot para D: (SHADOW_ID=") + kId + ")"},
        {{.out = " \r\n", .exit_code = 1}, "o VSS não devolveu um snapshot para D: (sem detalhe)"},
    };
    for (const auto& c : cases) {
        // Installing again under the same name replaces the previous reply.
        tools.install("powershell", c.reply);
        EXPECT_EQ(message(vss_create_snapshot("D:")), c.want);
    }
}

TEST(ShadowCopy, PowerShellMissingIsReported) {
    auto m = TestMachine::create(kElevated);
    FakeTools tools;  // nothing installed: powershell is not on PATH
    // A tool that cannot be started has its own message, apart from the one for a script that ran
    // and gave no snapshot.
    EXPECT_EQ(message(vss_create_snapshot("C:")), "chamando PowerShell CIM para criar snapshot VSS");
}

TEST(ShadowCopy, RecognisesBracedGuidsAndBlankLines) {
    EXPECT_TRUE(is_braced_guid(std::string(" ") + kId + "\t"));
    // The places of the dashes are not checked: 32 hex digits followed by four dashes pass.
    EXPECT_TRUE(is_braced_guid("{0123456789abcdef0123456789ABCDEF----}"));
    EXPECT_FALSE(is_braced_guid("0123abcd-0000-1111-2222-333344445555"));
    EXPECT_FALSE(is_braced_guid("{0123abcd-0000-1111-2222-33334444555g}"));
    // Blank lines are skipped and the found line is trimmed at its ends; the space inside it
    // stays.
    EXPECT_EQ(first_nonempty_line({"", "  ", " a b "}), "a b");
    EXPECT_EQ(first_nonempty_line({" "}), std::nullopt);
}

TEST(ShadowCopy, DeletionFallsBackToVssadminAndAGuardDeletesOnce) {
    auto m = TestMachine::create(kElevated);
    FakeTools tools;
    // With powershell failing, each deletion has to go on to vssadmin.
    tools.install("powershell", {.exit_code = 1});
    tools.install("vssadmin");
    {
        // The guard gets three chances to delete, two releases and its destructor, and must use
        // one.
        SnapshotGuard g(kDevice, kId, "C:\\");
        g.release();
        g.release();
    }
    ASSERT_EQ(tools.calls("vssadmin").size(), 1u);
    EXPECT_EQ(tools.calls("vssadmin")[0].args,
              (std::vector<std::string>{"delete", "shadows", std::string("/shadow=") + kId, "/quiet"}));
    EXPECT_EQ(tools.calls("powershell")[0].args[3],
              std::string("$s = Get-CimInstance -ClassName Win32_ShadowCopy -Filter \"ID='") + kId +
                  "'\" -ErrorAction SilentlyContinue; if ($s) { $s | Remove-CimInstance }");

    // Now both tools fail. The error quotes the trimmed error stream of vssadmin, the last one
    // tried, and the id without its leading space.
    tools.install("vssadmin", {.err = " Erro: nada \n", .exit_code = 2});
    auto r = vss_delete_snapshot(std::string(" ") + kId);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("não consegui remover o snapshot VSS ") + kId + ": Erro: nada");
    // A malformed id is refused before a tool is started, which the call counts below confirm.
    EXPECT_EQ(vss_delete_snapshot(" {x} ").error().message(), "ID de snapshot VSS inválido: {x}");

    tools.install("powershell");
    { SnapshotGuard moved = SnapshotGuard(kDevice, kId, "C:\\"); }  // dropped: deleted by PowerShell
    // Still two: the first release and the failed deletion. Reinstalling a fake keeps its log, so
    // the counts run through the whole test.
    EXPECT_EQ(tools.calls("vssadmin").size(), 2u);
    { SnapshotGuard empty(kDevice, "", "C:\\"); }
    // Three: the first release, the failed deletion and the dropped guard. The malformed id and
    // the guard with an empty id add none.
    EXPECT_EQ(tools.calls("powershell").size(), 3u);
}

}  // namespace
}  // namespace kibrax::image
