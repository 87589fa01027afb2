// folders_list, folders_move and folders_undo on a test machine.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "util/clock.h"
#include "support/test_machine.h"
#include "test_app.h"

using kibrax::gui::testing::TestApp;
using kibrax::testing::TestMachine;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

// The listing takes folder paths from this key: with a value named Personal set to D:\Docs, the
// documents row must report that path.
const char* kUsf = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

using kibrax::gui::testing::answers::ok;

// Writes all four keys, so a call with a key left out has to spell its JSON by hand, as Rejections
// does.
std::string move_args(const std::string& id, const std::string& to, bool for_real, bool delete_source) {
    return json{{"id", id}, {"to", to}, {"forReal", for_real}, {"deleteSource", delete_source}}.dump();
}

// Holds one file in Documents (11 bytes) and one on the Desktop (7 bytes), and gives no registry
// values of its own. The file counts and byte totals expected below come from these two texts.
TestMachine docs_machine() {
    return TestMachine::create(json{
        {"files", {{{"path", "C:\\Users\\ana\\Documents\\carta.txt"}, {"text", "Querida Ana"}},
                   {{"path", "C:\\Users\\ana\\Desktop\\nota.txt"}, {"text", "lembrar"}}}}});
}

TEST(FoldersList, SixRowsInTableOrder) {
    TestMachine m = TestMachine::create(json{
        {"files", {{{"path", "D:\\Docs\\a.txt"}, {"text", "12345"}}}},
        {"registry", {{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"data", "D:\\Docs"}}}}}}}});
    TestApp app;
    auto out = app.call("folders_list");
    json rows = ok(out);
    ASSERT_EQ(rows.size(), 6u);
    // Searches the raw reply, because parsing into json sorts the keys and would hide the order
    // the page receives. The five bytes are the text 12345.
    EXPECT_NE(out.ok->find(R"({"id":"documents","label_pt":"Documentos","label_en":"Documents","path":"D:\\Docs",)"
                           R"("drive":"D:","on_system_drive":false,"exists":true,"files":1,"bytes":5})"),
              std::string::npos);
    EXPECT_EQ(rows[0]["id"], "downloads");
    EXPECT_EQ(rows[0]["drive"], "C:");
    EXPECT_EQ(rows[0]["on_system_drive"], true);
}

TEST(FoldersMove, DryRunNamesAJournalAndWritesNothing) {
    TestMachine m = docs_machine();
    // Taken before the app exists, so whatever the app writes while starting is part of the
    // comparison too.
    const auto first = m.state();
    TestApp app;
    json r = ok(app.call("folders_move", move_args("documents", "E:\\", false, true)));
    EXPECT_EQ(r["dry_run"], true);
    EXPECT_EQ(r["old_path"], "C:\\Users\\ana\\Documents");
    EXPECT_EQ(r["new_path"], "E:\\Documents");
    EXPECT_EQ(r["files"], 1);
    EXPECT_EQ(r["bytes"], 11);
    const std::string journal = r["journal"];
    EXPECT_TRUE(std::regex_match(journal, std::regex(R"(C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal\\folder-documents-\d+\.json)")))
        << journal;
    // A dry run only proposes the journal name; no file may exist under it.
    EXPECT_FALSE(kibrax::fs::exists(journal));
    // The journal folder is made even by a dry run; nothing else changes.
    for (const std::string& line : kibrax::testing::state_diff(first, m.state()))
        EXPECT_TRUE(line.starts_with("added C:\\Users\\ana\\AppData\\Local\\Kibrax")) << line;
}

TEST(FoldersMove, MoveByLabelAndUndo) {
    TestMachine m = docs_machine();
    TestApp app;
    // The id argument also accepts the Portuguese label, and the reply gives back the plain id,
    // desktop. The outcome is kept so that its raw text can be checked below.
    auto out = app.call("folders_move", move_args("Área de Trabalho", "D:\\Dados", true, true));
    json r = ok(out);
    EXPECT_EQ(r["id"], "desktop");
    EXPECT_EQ(r["label"], "Área de Trabalho");
    EXPECT_EQ(r["new_path"], "D:\\Dados\\Desktop");
    EXPECT_EQ(r["moved"], true);
    EXPECT_EQ(r["registry_updated"], true);
    EXPECT_EQ(r["source_deleted"], true);
    // Only the raw text can show that id comes first, since the parsed object has its keys sorted.
    EXPECT_EQ(out.ok->substr(0, 7), R"({"id":")");
    const std::string journal = r["journal"];
    // The journal is named after what the caller typed, lowercased and with hyphens for spaces,
    // not after the id desktop. The accented capital is lowercased as well.
    EXPECT_THAT(journal, ::testing::HasSubstr("\\folder-área-de-trabalho-"));
    EXPECT_TRUE(kibrax::fs::exists(journal));
    EXPECT_EQ(m.read("D:\\Dados\\Desktop\\nota.txt"), "lembrar");

    // The undo preview counts the file it would bring back but reports the registry as not
    // restored.
    json dry = ok(app.call("folders_undo", json{{"journal", journal}, {"forReal", false}}.dump()));
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["registry_restored"], false);
    EXPECT_EQ(dry["files_restored"], 1);
    // The move deleted the source, so a file here would mean that the preview had copied
    // something.
    EXPECT_FALSE(kibrax::fs::exists("C:\\Users\\ana\\Desktop\\nota.txt"));

    json undone = ok(app.call("folders_undo", json{{"journal", journal}, {"forReal", true}}.dump()));
    EXPECT_EQ(undone["registry_restored"], true);
    EXPECT_THAT(undone["errors"].get<std::vector<std::string>>(), ElementsAre());
    EXPECT_EQ(m.read("C:\\Users\\ana\\Desktop\\nota.txt"), "lembrar");
    json rows = ok(app.call("folders_list"));
    EXPECT_EQ(rows[2]["path"], "C:\\Users\\ana\\Desktop");
}

// Journal names carry a time in whole seconds, and two quick moves can fall within the same one.
// The names must differ even then.
TEST(FoldersMove, TwoMovesNeverShareAJournal) {
    TestMachine m = docs_machine();
    TestApp app;
    json a = ok(app.call("folders_move", move_args("documents", "D:\\A", true, false)));
    // Starts from D:\A\Documents, because the first move has already made that the current folder.
    json b = ok(app.call("folders_move", move_args("documents", "D:\\B", true, false)));
    ASSERT_EQ(a["moved"], true);
    ASSERT_EQ(b["moved"], true);
    EXPECT_NE(a["journal"], b["journal"]);
    // Each journal still undoes its own move.
    json first_back = json::parse(m.read(b["journal"].get<std::string>()));
    // This is the second move's journal. Its old path is where the first move ended, so undoing it
    // goes back one step and not to C:.
    EXPECT_EQ(first_back["old_path"], "D:\\A\\Documents");
}

// Names another Kibrax claimed on disk (empty, nothing written yet) for
// every second the move may run in are left to it.
TEST(FoldersMove, AJournalNameClaimedElsewhereIsNotTaken) {
    TestMachine m = docs_machine();
    const std::string dir = "C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal";
    ASSERT_TRUE(kibrax::fs::create_dirs(dir).has_value());
    // Names for 30 seconds from now are claimed, so the move meets a taken name whichever of those
    // seconds it runs in.
    const uint64_t now = kibrax::unix_now();
    std::vector<std::string> theirs;
    for (uint64_t s = now; s < now + 30; ++s) {
        theirs.push_back(fmt::format("{}\\folder-documents-{}.json", dir, s));
        m.write(theirs.back(), "");
    }
    TestApp app;
    json r = ok(app.call("folders_move", move_args("documents", "D:\\A", true, false)));
    ASSERT_EQ(r["moved"], true);
    const std::string journal = r["journal"];
    // A taken name gets a counter after the seconds: if folder-documents-1700000000.json exists,
    // the move uses folder-documents-1700000000-2.json.
    EXPECT_TRUE(std::regex_match(journal, std::regex(R"(.*\\folder-documents-\d+-2\.json)"))) << journal;
    EXPECT_EQ(json::parse(m.read(journal))["new_path"], "D:\\A\\Documents");
    // The claimed files must still be empty, which shows that the move did not write its journal
    // into one of them.
    for (const std::string& t : theirs) EXPECT_EQ(m.read(t), "") << t;
}

// A real move refused before its first change leaves no claimed name behind.
TEST(FoldersMove, ARefusedMoveLeavesNoJournalName) {
    TestMachine m = docs_machine();
    TestApp app;
    // The destination lies inside the folder being moved, which is refused even though forReal is
    // set.
    auto refused = app.call("folders_move", move_args("documents", "C:\\Users\\ana\\Documents\\sub", true, false));
    EXPECT_THAT(refused.err.value_or(""), ::testing::HasSubstr("dentro da origem"));
    const std::string dir = "C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal";
    // Asserted first because the next line dereferences the listing, which needs the folder to be
    // there. The refusal leaves the folder itself in place.
    ASSERT_TRUE(kibrax::fs::is_dir(dir));
    EXPECT_THAT(*kibrax::fs::list(dir), ::testing::IsEmpty());
}

TEST(FoldersMove, WithoutAJournalFolderTheJournalStaysOutOfTheMovingFolder) {
    TestMachine m = docs_machine();
    // With writes to the journal folder refused, the journal falls back to the Documents folder
    // under a name starting with kibrax-folder-.
    kibrax::platform::inject_fault("C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal", kibrax::platform::FaultOp::Write, EACCES);
    TestApp app;
    json music = ok(app.call("folders_move", move_args("music", "D:\\", false, false)));
    EXPECT_TRUE(std::regex_match(music["journal"].get<std::string>(),
                                 std::regex(R"(C:\\Users\\ana\\Documents\\kibrax-folder-music-\d+\.json)")))
        << music["journal"];
    // When Documents itself moves, a journal inside it would be deleted along with the source, so
    // it goes one level up, into the profile folder.
    json docs = ok(app.call("folders_move", move_args("documents", "D:\\", true, true)));
    EXPECT_TRUE(std::regex_match(docs["journal"].get<std::string>(),
                                 std::regex(R"(C:\\Users\\ana\\kibrax-folder-documents-\d+\.json)")))
        << docs["journal"];
    EXPECT_EQ(docs["source_deleted"], true);
    EXPECT_TRUE(kibrax::fs::exists(docs["journal"].get<std::string>()));
    kibrax::platform::clear_faults();
}

TEST(FoldersMove, Rejections) {
    TestMachine m = docs_machine();
    TestApp app;
    EXPECT_EQ(app.call("folders_move", move_args("fotos", "D:\\", true, false)).err,
              "pasta de usuário desconhecida: fotos");
    // A destination of blanks alone counts as no destination.
    EXPECT_EQ(app.call("folders_move", move_args("documents", " ", true, false)).err, "informe uma pasta de destino");
    EXPECT_EQ(app.call("folders_move", R"({"id": "documents", "to": "D:\\", "forReal": true})").err,
              "invalid args `deleteSource` for command `folders_move`: command folders_move missing required key deleteSource");
    // The message joins the journal's path with the system's own error text and number.
    EXPECT_EQ(app.call("folders_undo", R"({"journal": "C:\\nada.json", "forReal": true})").err,
              "lendo journal C:\\nada.json: No such file or directory (os error 2)");
}

}  // namespace
