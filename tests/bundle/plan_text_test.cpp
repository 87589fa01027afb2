// Plan summary, report, item lines and sizes.
#include <gtest/gtest.h>

#include "bundle/plan_text.h"
#include "support/test_machine.h"

namespace kibrax::bundle {
namespace {

// Builds small plans in memory and compares the text made from them, character by character, with
// what is expected. The helper fixes the source to host PC1 and user ana, so a test supplies only
// apps, warnings and the optional system name. Item lines and the summary come from the records
// alone, while file counts and sizes are read from the disk of a test machine, which must
// therefore exist before a report with sizes is asked for.
Plan plan_of(std::vector<PlannedApp> apps, std::vector<std::string> warnings, std::optional<std::string> os) {
    return Plan{std::string(kPlanSchema), SourceInfo{"PC1", "ana", std::move(os), "0.6.1", 1}, std::move(apps),
                std::move(warnings)};
}

// The kind word is padded to five columns, so "dir", "reg" and "svc" take two spaces where "file"
// takes one. The note of the tree and the view "32" of the registry item do not appear in the
// line.
TEST(PlanText, ItemLinesLineTheirArgumentsUp) {
    EXPECT_EQ(plan_item_line(TreeItem{"t", "C:\\A", "[ProgramFilesFolder]\\A", "n"}), "dir  C:\\A  ->  [ProgramFilesFolder]\\A");
    EXPECT_EQ(plan_item_line(FileItem{"f", "C:\\a.ini", "D:\\a.ini", {}}), "file C:\\a.ini  ->  D:\\a.ini");
    EXPECT_EQ(plan_item_line(RegTreeItem{"r", "HKLM", "SOFTWARE\\X", "32", {}}), "reg  HKLM\\SOFTWARE\\X");
    EXPECT_EQ(plan_item_line(ServiceItem{"s", "Spooler", {}}), "svc  Spooler");
}

TEST(PlanText, ReportWithSizes) {
    // The Editor tree holds 1000 + 23 = 1023 bytes in two files. The link inside it leads to 5000
    // more bytes, which the expected report leaves out.
    auto m = kibrax::testing::TestMachine::create(R"({
        "files": [{"path": "C:\\Program Files\\Editor\\a.bin", "size": 1000},
                  {"path": "C:\\Program Files\\Editor\\sub\\b.bin", "size": 23},
                  {"path": "D:\\Big\\x.bin", "size": 5000},
                  {"path": "C:\\one.ini", "size": 1}],
        "links": [{"path": "C:\\Program Files\\Editor\\big", "target": "D:\\Big", "type": "dir"}]
    })");
    // Ids are padded to 12 columns plus a space. The second id has 20 characters, so it is kept
    // whole and pushes its line to the right.
    PlannedApp editor{"Editor", "2.1", {}, "x64", "HKLM\\SOFTWARE\\Uninstall\\Editor",
                      {TreeItem{"app0-tree0", "C:\\Program Files\\Editor", "[ProgramFilesFolder]\\Editor", {}},
                       RegTreeItem{"app12-importedfile15", "HKLM", "SOFTWARE\\Editor", "x64", {}}},
                      {"directory exists on disk: C:\\Program Files\\Editor"},
                      {"no publisher recorded"}};
    // The second file item names a directory and adds nothing, hence 1 file and 1 B. A missing
    // version leaves two spaces before the bracket.
    PlannedApp kb{"Exactly", {}, {}, "-", "", {FileItem{"f", "C:\\one.ini", "C:\\one.ini", {}},
                                               FileItem{"g", "C:\\Program Files", "C:\\x", {}}}, {}, {}};
    PlannedApp regs{"Regs", {}, {}, "x86", "k", {ServiceItem{"s", "Svc", {}}}, {}, {}};
    const std::string expected =
        "plan from PC1 (ana / Windows 11 Pro) - 3 app(s), 5 item(s), 1 warning(s)\n"
        "\nEditor 2.1 (x64) - 2 file(s), 1023 B\n"
        "   app0-tree0   dir  C:\\Program Files\\Editor  ->  [ProgramFilesFolder]\\Editor\n"
        "   app12-importedfile15 reg  HKLM\\SOFTWARE\\Editor\n"
        "   evidence: directory exists on disk: C:\\Program Files\\Editor\n"
        "   note: no publisher recorded\n"
        "\nExactly  (-) - 1 file(s), 1 B\n"
        "   f            file C:\\one.ini  ->  C:\\one.ini\n"
        "   g            file C:\\Program Files  ->  C:\\x\n"
        "\nRegs  (x86) - 0 file(s), 0 B\n"
        "   s            svc  Svc\n"
        "\nwarnings:\n"
        "  - Editor: está aberto agora\n";
    EXPECT_EQ(plan_report(plan_of({editor, kb, regs}, {"Editor: está aberto agora"}, "Windows 11 Pro"), true), expected);
    // This must come after the report, which expects 1023 B. The extra byte gives 3 files and 1024
    // B, so sizes are measured anew.
    m.write("C:\\Program Files\\Editor\\c.bin", "x");
    EXPECT_EQ(tree_size(editor.items[0]), (TreeSize{3, 1024}));
    EXPECT_EQ(tree_size(TreeItem{"t", "C:\\one.ini", "d", {}}), (TreeSize{1, 1}));
    // A link given as the root is followed, unlike one met inside a tree.
    EXPECT_EQ(tree_size(TreeItem{"t", "C:\\Program Files\\Editor\\big", "d", {}}), (TreeSize{1, 5000}));
    // A path that does not exist counts as zero and is no error.
    EXPECT_EQ(tree_size(TreeItem{"t", "C:\\nowhere", "d", {}}), (TreeSize{0, 0}));
    EXPECT_EQ(tree_size(FileItem{"f", "C:\\nowhere.txt", "d", {}}), (TreeSize{0, 0}));
}

TEST(PlanText, EmptyPlanGivesTheHeaderAlone) {
    EXPECT_EQ(plan_report(plan_of({}, {}, std::nullopt), true), "plan from PC1 (ana / ?) - 0 app(s), 0 item(s), 0 warning(s)\n");
    PlannedApp one{"A", "1", {}, "x64", "k", {}, {}, {}};
    // With false as the second argument the app line ends after the architecture, without count
    // and size.
    EXPECT_EQ(plan_report(plan_of({one}, {}, std::nullopt), false), "plan from PC1 (ana / ?) - 1 app(s), 0 item(s), 0 warning(s)\n\nA 1 (x64)\n");
    EXPECT_EQ(plan_summary(plan_of({one, one}, {"w"}, std::nullopt)), "2 app(s), 0 item(s), 1 warning(s)");
}

}  // namespace
}  // namespace kibrax::bundle
