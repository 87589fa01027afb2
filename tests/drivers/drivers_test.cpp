// Driver packages with a fake pnputil: its English, Portuguese and Latin-1
// listings, the export with its manifest and the install, as administrator
// and not.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/drivers.h"
#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::drivers {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// The blocks are irregular on purpose. No blank line separates oem3 from oem7, one signer is
// empty, one block has no published name, and the last version holds a time whose colon must stay
// part of the value.
const std::string kEnglish =
    "Microsoft PnP Utility\r\n\r\n"
    "Published Name:     oem3.inf\r\n"
    "Original Name:      netwifi.inf\r\n"
    "Provider Name:      Intel\r\n"
    "Class Name:         Net\r\n"
    "Class GUID:         {4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
    "Driver Version:     05/10/2023 22.230.0.8\r\n"
    "Signer Name:        Microsoft Windows Hardware Compatibility Publisher\r\n"
    "Published Name:     oem7.inf\r\n"
    "Original Name:      gpu.inf\r\n"
    "Signer Name:\r\n"
    "\r\n"
    "Original Name:      orphan.inf\r\n"
    "Provider Name:      Ninguém\r\n"
    "\r\n"
    "Published Name:     oem9.inf\r\n"
    "Provider Name:      Realtek\r\n"
    "Driver Version:     01/02/2020 10:30 6.0.1\r\n";

// Portuguese Windows prints its labels in its console code page: here Latin-1.
const std::string kPortugueseLatin1 =
    "Utilitário PnP da Microsoft\r\n\r\n"
    "NOME PUBLICADO:      oem12.inf\r\n"
    "Nome original:       audio.inf\r\n"
    "Provedor:            Realtek\r\n"
    "Nome da Classe:      MEDIA\r\n"
    "Vers\xe3o do driver:   03/04/2022 6.0.9\r\n"
    "Nome do Signat\xe1rio:  Microsoft Windows\r\n";

TEST(Drivers, PnputilListingsInEnglishAndPortuguese) {
    const auto en = parse_pnputil_drivers(kEnglish);
    ASSERT_EQ(en.size(), 3u);
    // Class GUID has no place in the entry and is passed over. The second Published Name line
    // alone starts a new driver, as no blank line comes before it.
    EXPECT_EQ(en[0], (DriverEntry{"oem3.inf", "netwifi.inf", "Intel", "Net", "05/10/2023 22.230.0.8",
                                  "Microsoft Windows Hardware Compatibility Publisher"}));
    EXPECT_EQ(en[1], (DriverEntry{"oem7.inf", "gpu.inf", "", "", "", ""}));
    // A block without a published name carries its fields into the next one.
    EXPECT_EQ(en[2], (DriverEntry{"oem9.inf", "orphan.inf", "Realtek", "", "01/02/2020 10:30 6.0.1", ""}));

    // The byte e1 followed by r is not valid UTF-8, so the text is read as Latin-1. The next line
    // passes text that is already UTF-8, which must come back unchanged rather than be encoded a
    // second time.
    EXPECT_EQ(decode_tool_output("Signat\xe1rio"), "Signatário");
    EXPECT_EQ(decode_tool_output("Signatário"), "Signatário");
    const auto pt = parse_pnputil_drivers(decode_tool_output(kPortugueseLatin1));
    ASSERT_EQ(pt.size(), 1u);
    // The labels are matched after decoding, so the version and signer lines with their accented
    // letters are found, and so is the published name in capitals.
    EXPECT_EQ(pt[0], (DriverEntry{"oem12.inf", "audio.inf", "Realtek", "MEDIA", "03/04/2022 6.0.9", "Microsoft Windows"}));
}

class DriversOnMachine : public ::testing::Test {
protected:
    // Belongs to the fixture, so the fake programs and the record of their calls last through a
    // whole test while the machines inside it come and go.
    FakeTools tools_;
};

TEST_F(DriversOnMachine, ListRunsPnputilAndReportsItsFailures) {
    auto m = TestMachine::create();
    // No pnputil.exe has been installed yet. The program cannot be started, and the message names
    // the command line instead of an exit code.
    EXPECT_EQ(list_drivers().error().message(), "executando pnputil /enum-drivers");
    tools_.install("pnputil.exe", {.out = kPortugueseLatin1, .exit_code = 0});
    auto listed = list_drivers();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)[0].signer, "Microsoft Windows");
    EXPECT_EQ(tools_.calls("pnputil.exe")[0].args, std::vector<std::string>{"/enum-drivers"});
    // Standard output holds only blanks, so the message comes from standard error, trimmed of its
    // spaces and line end.
    tools_.install("pnputil.exe", {.out = " \r\n", .err = "  Acesso negado.\r\n", .exit_code = 5});
    EXPECT_EQ(list_drivers().error().message(), "pnputil falhou: Acesso negado.");
    // A nonzero exit code alone does not make a failure: with 259 and a readable listing the three
    // drivers are still returned.
    tools_.install("pnputil.exe", {.out = kEnglish, .exit_code = 259});
    EXPECT_EQ(list_drivers()->size(), 3u);
}

TEST_F(DriversOnMachine, ExportNeedsAnAdministratorAndWritesTheManifest) {
    tools_.install("pnputil.exe", {.out = kEnglish});
    {
        auto m = TestMachine::create();
        // The blank folder is refused even in a dry run and without administrator rights, so this
        // check does not depend on either.
        EXPECT_EQ(export_drivers("  \t", true).error().message(), "informe uma pasta de destino para exportar os drivers");
        // Without elevation a dry run still reports its plan, with the folder trimmed and the
        // missing rights as a warning. The real run further down turns the same condition into an
        // error and leaves the folder uncreated.
        auto dry = export_drivers(" D:\\Drivers ", true);
        ASSERT_TRUE(dry.has_value());
        EXPECT_EQ(kibrax::json::to_ordered_value(*dry).size(), 7u);
        EXPECT_EQ(dry->out_dir, "D:\\Drivers");
        EXPECT_EQ(dry->driver_count, 3u);
        EXPECT_EQ(dry->manifest_path, "D:\\Drivers\\kibrax-drivers-manifest.json");
        EXPECT_EQ(dry->warnings, std::vector<std::string>{"Exportar drivers exige executar o Kibrax como Administrador (UAC)."});
        EXPECT_EQ(export_drivers("D:\\Drivers", false).error().message(),
                  "Exportar drivers exige privilégios de Administrador (clique no botão UAC no topo).");
        EXPECT_FALSE(fs::exists("D:\\Drivers"));
    }
    // The folder already holds an .INF in a subfolder before the export, which matters for the
    // count below.
    auto m = TestMachine::create(json{{"elevated", true}, {"files", json::array({{{"path", "D:\\Drivers\\velho\\old.INF"}, {"text", "x"}}})}});
    // This answer applies to the export command with exactly these arguments. The listing command
    // still gets the general answer installed at the top, which is where the manifest's three
    // drivers come from.
    tools_.reply("pnputil.exe", {.args = {"/export-driver", "*", "D:\\Drivers"},
                                 .out = "Exportando pacote de driver:   oem3.inf\r\n",
                                 .files = {{"D:\\Drivers\\netwifi.inf_amd64\\netwifi.inf", "[Version]"},
                                           {"D:\\Drivers\\netwifi.inf_amd64\\netwifi.sys", "MZ"},
                                           {"D:\\Drivers\\gpu.inf_amd64\\gpu.inf", "[Version]"}}});
    auto real = export_drivers("D:\\Drivers", false);
    ASSERT_TRUE(real.has_value()) << real.error().chain();
    // Counts the .inf files found in the folder tree afterwards, whatever their case: netwifi.inf
    // and gpu.inf from this export plus the old.INF that was there before. The .sys file does not
    // count.
    EXPECT_EQ(real->exported_infs, 3u);
    EXPECT_TRUE(real->warnings.empty());
    const json manifest = json::parse(m.read("D:\\Drivers\\kibrax-drivers-manifest.json"));
    ASSERT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest[0]["published_name"], "oem3.inf");

    // The fake gives no standard error here, so the failure message has to fall back on standard
    // output.
    tools_.reply("pnputil.exe", {.args = {"/export-driver", "..."}, .out = "Falha ao exportar.\r\n", .exit_code = 1});
    EXPECT_EQ(export_drivers("D:\\Outra", false).error().message(), "pnputil /export-driver falhou: Falha ao exportar.");
}

TEST_F(DriversOnMachine, RestoreInstallsEveryInfOfTheFolder) {
    tools_.install("pnputil.exe", {.out = "Adicionando pacotes de driver...\r\n", .err = "", .exit_code = 0});
    {
        auto m = TestMachine::create(json{{"files", json::array({{{"path", "D:\\Drv\\a\\x.inf"}, {"text", "x"}}})},
                                          {"folders", json::array({"D:\\Vazia"})}});
        EXPECT_EQ(restore_drivers(" D:\\Nada ", true).error().message(), "pasta de drivers não encontrada: D:\\Nada");
        // A real run without administrator rights, yet no error: with no .inf file there is
        // nothing to install, and the result is a warning with applied left false.
        auto empty = restore_drivers("D:\\Vazia", false);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->inf_files_found, 0u);
        EXPECT_FALSE(empty->applied);
        EXPECT_EQ(empty->warnings, std::vector<std::string>{"Nenhum arquivo .inf encontrado na pasta selecionada."});
        auto dry = restore_drivers("D:\\Drv", true);
        EXPECT_EQ(dry->warnings, std::vector<std::string>{"Instalar drivers exige executar o Kibrax como Administrador (UAC)."});
        EXPECT_EQ(restore_drivers("D:\\Drv", false).error().message(), "Instalar drivers exige privilégios de Administrador (UAC).");
        // Neither the refusals, the empty folder nor the dry run may have started the program.
        EXPECT_TRUE(tools_.calls("pnputil.exe").empty());
    }
    auto m = TestMachine::create(json{{"elevated", true}, {"files", json::array({{{"path", "D:\\Drv\\a\\x.inf"}, {"text", "x"}},
                                                                                  {{"path", "D:\\Drv\\b\\Y.Inf"}, {"text", "y"}}})}});
    // The doubled backslash at the end must not reach the command line, which expects
    // D:\Drv\*.inf.
    auto ok = restore_drivers("D:\\Drv\\\\", false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->applied);
    // Both files lie in subfolders and one ends in .Inf, so the count is recursive and ignores
    // case, in step with the /subdirs argument.
    EXPECT_EQ(ok->inf_files_found, 2u);
    EXPECT_EQ(ok->output_summary, "Adicionando pacotes de driver...");
    EXPECT_EQ(tools_.calls("pnputil.exe")[0].args,
              (std::vector<std::string>{"/add-driver", "D:\\Drv\\*.inf", "/subdirs", "/install"}));

    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += "linha " + std::to_string(i) + "\r\n";
    // Exit code 3010 gives a result rather than an error: applied is false and a warning is added.
    // The summary keeps the first 12 of the 30 lines, joined by a plain line feed, so it starts
    // with "linha 1" and ends with "linha 12".
    tools_.install("pnputil.exe", {.out = lines, .err = "erro", .exit_code = 3010});
    auto partial = restore_drivers("D:\\Drv", false);
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->applied);
    EXPECT_EQ(partial->output_summary.substr(0, 16), "linha 1\nlinha 2\n");
    EXPECT_EQ(partial->output_summary.substr(partial->output_summary.size() - 8), "linha 12");
    EXPECT_EQ(partial->warnings,
              std::vector<std::string>{"Alguns drivers já podem estar atualizados ou incompatíveis com o hardware atual."});
}

}  // namespace
}  // namespace kibrax::drivers
