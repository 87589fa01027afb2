// The dead-PC rescue commands through the dispatcher, on a test machine whose
// drive E: is the old PC's disk with a SOFTWARE hive written by hivex.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "support/hive_fixture.h"
#include "support/test_machine.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using kibrax::testing::HiveValue;
using kibrax::testing::TestMachine;
using testing::TestApp;

class RescueCommands : public testing::CommandTest {
protected:
    RescueCommands()
        : m_(TestMachine::create(json{
              {"env", {{"KIBRAX_DATA_DIR", "C:\\KibraxData"}}},
              {"drives", json::array({{{"letter", "E"}, {"label", "Velho"}, {"kind", "fixed"}}})},
              {"folders", json::array({"E:\\Windows\\System32\\config"})},
              {"files", json::array({{{"path", "E:\\Users\\Ana\\Documents\\carta.txt"}, {"text", "Querida"}},
                                     {{"path", "E:\\Users\\Ana\\Documents\\fotos\\gato.jpg"}, {"size", 3000}}})}})) {
        // The hive goes to the path that m_.host gives for E:, so the machine must exist first,
        // with the config folder its description lists.
        kibrax::testing::write_hive(
            m_.host("E:\\Windows\\System32\\config\\SOFTWARE"),
            {{"Microsoft\\Windows NT\\CurrentVersion", {HiveValue::sz("ProductName", "Windows 10 Home")}},
             {"Microsoft\\Cryptography", {HiveValue::sz("MachineGuid", "old-disk")}},
             {"Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zip", {HiveValue::sz("DisplayName", "7-Zip")}}});
    }
    // Faults are set through a free function and not through m_, so they are cleared here rather
    // than left for the next test.
    ~RescueCommands() override { platform::clear_faults(); }
    TestMachine m_;
};

TEST_F(RescueCommands, ScanAnswersTheRecordInItsOrder) {
    auto out = app_.call("rescue_scan", R"({"root": " E:\\ "})");
    ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
    EXPECT_TRUE(out.ok->starts_with(R"J({"root":"E:\\","windows_found":true,"os_name":"Windows 10 Home","users":[{"name":"Ana")J"))
        << *out.ok;
    // The hive gives the program only a DisplayName, so the other details must appear as null and
    // not be left out.
    EXPECT_NE(out.ok->find(R"J("programs":[{"name":"7-Zip","version":null,"publisher":null,"arch":"x64","install_location":null,"estimated_size_kb":null}],"windows_key_masked":null,"notes":[)J"),
              std::string::npos)
        << *out.ok;
    // A root of blanks counts as missing and gets a different refusal from a drive that does not
    // exist.
    EXPECT_EQ(refusal("rescue_scan", {{"root", "   "}}), "informe a letra ou pasta raiz do disco offline (ex.: E:\\)");
    EXPECT_EQ(refusal("rescue_scan", {{"root", "Z:\\"}}), "unidade ou pasta não encontrada: Z:\\");
}

TEST_F(RescueCommands, PassportOfTheDiskOpensAsAnotherPc) {
    json r = ok("rescue_passport", {{"root", "E:\\"}, {"out", "C:\\Resgate\\velho.json"}});
    EXPECT_EQ(r, (json{{"os", "Windows 10 Home"}, {"path", "C:\\Resgate\\velho.json"}, {"programs", 1},
                       {"summary", "PC-Offline (E:\\) · Ana · Windows 10 Home · 1 programa(s), 0 migrável(is)"}}));
    json opened = ok("passport_open", {{"path", "C:\\Resgate\\velho.json"}});
    EXPECT_EQ(opened["de_outro_pc"], true);
    EXPECT_TRUE(opened["machine_id"].get<std::string>().starts_with("offline-"));

    // A disk whose registry lists no program gives no passport that could not be opened.
    kibrax::testing::write_hive(m_.host("E:\\Windows\\System32\\config\\SOFTWARE"), {});
    // The refusal must come before anything is written, which the check for the file below
    // confirms.
    EXPECT_EQ(refusal("rescue_passport", {{"root", "E:\\"}, {"out", "C:\\Resgate\\vazio.json"}}),
              "nenhum programa encontrado no registro de E:\\: um passaporte vazio não poderia ser aberto depois");
    EXPECT_FALSE(fs::exists("C:\\Resgate\\vazio.json"));
}

TEST_F(RescueCommands, FolderCopyLandsUnderTheDestinationAndIsRecorded) {
    json r = ok("rescue_folder", {{"src", "E:\\Users\\Ana\\Documents"}, {"dst", "D:\\Resgate"}});
    // The 3007 bytes are the 7 of "Querida" plus the 3000 of gato.jpg. The target keeps the last
    // two names of the source, Ana\Documents, below the destination.
    EXPECT_EQ(r, (json{{"bytes", 3007}, {"cancelled", false}, {"errors", json::array()}, {"files", 2}, {"skipped", 0},
                       {"target", "D:\\Resgate\\Ana\\Documents"}, {"verified", 2}}));
    EXPECT_EQ(m_.read("D:\\Resgate\\Ana\\Documents\\carta.txt"), "Querida");
    auto h = history_read(0);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].kind, HistoryKind::Transfer);
    EXPECT_TRUE(h[0].ok);
    // 3007 / 1024 is about 2.94, shown as 2.9 KB.
    EXPECT_EQ(h[0].title, "resgate offline E:\\Users\\Ana\\Documents -> D:\\Resgate\\Ana\\Documents (2 arquivo(s), 2.9 KB)");
    EXPECT_EQ(h[0].detail["dst"], "D:\\Resgate\\Ana\\Documents");
    EXPECT_EQ(h[0].detail["src"], "E:\\Users\\Ana\\Documents");

    // A source ending in ".." is taken as the folder it names: it stays inside dst.
    json up = ok("rescue_folder", {{"src", "E:\\Users\\Ana\\.."}, {"dst", "D:\\Resgate2"}});
    // E:\Users\Ana\.. comes down to E:\Users, which has a single name below the drive, so only
    // Users is added to the destination.
    EXPECT_EQ(up["target"], "D:\\Resgate2\\Users");
    EXPECT_TRUE(fs::is_file("D:\\Resgate2\\Users\\Ana\\Documents\\carta.txt"));

    // A file that cannot be read is an error of the copy and a failed entry.
    platform::inject_fault("E:\\Users\\Ana\\Documents\\carta.txt", platform::FaultOp::Read, 5);
    // One unreadable file does not make the command refuse: it still answers, and the failure
    // shows in errors and in the history entry.
    json bad = ok("rescue_folder", {{"src", "E:\\Users\\Ana\\Documents"}, {"dst", "D:\\Outro"}});
    EXPECT_EQ(bad["errors"].size(), 1u);
    EXPECT_FALSE(history_read(1)[0].ok);
    EXPECT_EQ(refusal("rescue_folder", {{"src", "E:\\Nada"}, {"dst", "D:\\X"}}), "source is not a folder: E:\\Nada");
}

// A destination without its drive would land wherever the program runs.
TEST_F(RescueCommands, FolderCopyRefusesADestinationThatIsNotAFullPath) {
    // The three forms are a path with no drive, a relative path, and D:Resgate, which Windows
    // resolves against the current folder of D:.
    for (const std::string dst : {"\\Kibrax Resgate", "Resgate", "D:Resgate"}) {
        SCOPED_TRACE(dst);
        EXPECT_EQ(refusal("rescue_folder", {{"src", "E:\\Users\\Ana\\Documents"}, {"dst", dst}}),
                  "o destino precisa ser um caminho completo: " + dst);
    }
    EXPECT_TRUE(history_read(1).empty());
}

}  // namespace
}  // namespace kibrax::gui
