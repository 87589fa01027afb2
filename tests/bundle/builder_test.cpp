// The plan builder on a test machine: item order and ids, evidence, notes,
// warnings, vendor branches, definitions and extras.
#include <gtest/gtest.h>

#include "bundle/builder.h"
#include "platform/faults.h"
#include "support/test_machine.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::TestMachine;

// Builds an uninstall entry that is always HKLM and x86. A nullopt publisher or location stands
// for a value the entry does not record, which is what drives the notes in the second test.
scan::InstalledProgram program(std::string name, std::optional<std::string> publisher, std::optional<std::string> location) {
    scan::InstalledProgram p;
    p.name = std::move(name);
    p.version = "2.1";
    p.publisher = std::move(publisher);
    p.hive = "HKLM";
    // Reads p.name, not the parameter, because name has already been moved from.
    p.key_path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + p.name;
    p.arch = "x86";
    p.install_location = std::move(location);
    return p;
}

// Keeps the plan's order, so comparing the result checks both the ids and the sequence of the
// items.
std::vector<std::string> ids(const PlannedApp& app) {
    std::vector<std::string> out;
    for (const Item& i : app.items) out.push_back(item_id(i));
    return out;
}

TEST(PlanBuilder, ProgramWithFolderServiceVendorAndDefinition) {
    // plan_build takes no machine argument, so m is held in scope for the whole test although
    // nothing reads it.
    auto m = TestMachine::create(R"({
        "user": "Ana",
        "files": [{"path": "C:\\Program Files\\Editor\\editor.exe", "size": 5000},
                  {"path": "C:\\Program Files\\Editor\\svc.exe", "size": 10},
                  {"path": "C:\\defs\\editor.inc", "text": "APPNAME: editor\nCOMPONENTSREG: HKCU , Software\\Acme,Tool\nCOMPONENTSREG: HKCU\\Software\\Editor\nCOMPONENTSREG: nocomma\nCOMPONENTSFILE: C:\\Users\\Ana\\AppData\\Roaming\\Editor\\e.ini\nCOMPONENTSDIR: C:\\Users\\Ana\\AppData\\Roaming\\Editor\n"},
                  {"path": "C:\\Users\\Ana\\AppData\\Roaming\\Editor\\e.ini", "text": "x"}],
        "registry": [
            {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EditorSvc", "values": [{"name": "ImagePath", "data": "\"C:\\Program Files\\Editor\\svc.exe\""}]},
            {"key": "HKLM\\SOFTWARE\\Acme Corp", "values": []},
            {"key": "HKLM\\SOFTWARE\\WOW6432Node\\Acme Corp", "values": []},
            {"key": "HKCU\\Software\\WOW6432Node\\Acme Corp", "values": []}
        ],
        "held": [{"path": "C:\\Program Files\\Editor\\editor.exe", "process": "editor.exe", "pid": 1},
                 {"path": "C:\\Program Files\\Editor\\editor.exe", "process": "editor.exe", "pid": 2}]
    })");
    // The publisher's padding, brackets and final dot must go before the vendor lookup, leaving
    // "Acme Corp" to match the registry keys above.
    const Plan plan = plan_build({program("Editor", "  (Acme Corp.) ", "C:\\Program Files\\Editor")},
                                 {{}, {}, {"C:\\defs"}});
    EXPECT_EQ(plan.source.host, "PC-ANA");
    EXPECT_EQ(plan.source.user, "Ana");
    EXPECT_EQ(plan.source.os, "Windows 11 Pro 23H2 (build 22631.4460)");
    ASSERT_EQ(plan.apps.size(), 1u);
    const PlannedApp& app = plan.apps[0];
    // The number in an id is the item's position in the list, except for the uninstall key, which
    // is app0-reg0 even at position 3. Three vendor keys exist but only two become items: the HKLM
    // WOW6432Node one gets none of its own. The "nocomma" definition line adds no item either.
    EXPECT_EQ(ids(app), (std::vector<std::string>{"app0-tree0", "app0-svc1", "app0-svcreg2", "app0-reg0", "app0-reg4",
                                                  "app0-reg5", "app0-imported6", "app0-imported7", "app0-importedfile8",
                                                  "app0-importedtree9"}));
    EXPECT_EQ(std::get<TreeItem>(app.items[0]).dest, "[ProgramFilesFolder]\\Editor");
    EXPECT_EQ(std::get<RegTreeItem>(app.items[3]).view, "x86");
    EXPECT_EQ(std::get<RegTreeItem>(app.items[4]).path, "SOFTWARE\\Acme Corp");
    EXPECT_EQ(std::get<RegTreeItem>(app.items[5]).hive, "HKCU");
    EXPECT_EQ(std::get<RegTreeItem>(app.items[5]).path, "SOFTWARE\\WOW6432Node\\Acme Corp");
    // The definition line "HKCU , Software\Acme,Tool" is split at its first comma only and the
    // spaces around it are dropped, so the second comma stays in the path. The next line shows
    // that a backslash after the hive works as well.
    EXPECT_EQ(std::get<RegTreeItem>(app.items[6]).path, "Software\\Acme,Tool");
    EXPECT_EQ(std::get<RegTreeItem>(app.items[7]).path, "Software\\Editor");
    EXPECT_EQ(std::get<FileItem>(app.items[8]).dest, "[AppDataFolder]\\Editor\\e.ini");
    EXPECT_EQ(std::get<TreeItem>(app.items[9]).dest, "[AppDataFolder]\\Editor");
    EXPECT_EQ(app.evidence.front(), "directory exists on disk: C:\\Program Files\\Editor");
    EXPECT_EQ(app.evidence[1], "service found: EditorSvc -> \"C:\\Program Files\\Editor\\svc.exe\"");
    // Two processes of the same name holding one file give a single warning with a count.
    // Comparing the whole vector also proves that the skipped "nocomma" line raises no warning.
    EXPECT_EQ(plan.warnings, std::vector<std::string>{
                                 "Editor: está aberto agora (editor.exe (2 processos)) — feche antes de empacotar, arquivo em uso não é copiado"});
}

TEST(PlanBuilder, NotesWarningsAndExtras) {
    auto m = TestMachine::create(R"({"folders": ["D:\\Games\\X", "C:\\ProgramData\\Vendor"]})");
    const Plan plan = plan_build({program("Gone", std::nullopt, "C:\\Nowhere"), program("Suite", "Microsoft", std::nullopt),
                                  program("Tiny", "HP", std::nullopt)},
                                 {{"C:\\Missing", "D:\\Games\\X", "C:\\ProgramData\\Vendor"},
                                  {"HKLM", "\\Software\\X", "HKCU\\", "HKLM\\SOFTWARE\\X"},
                                  {}});
    // Three programs plus one further app that gathers the extras.
    ASSERT_EQ(plan.apps.size(), 4u);
    // C:\Nowhere is recorded but does not exist, so it counts as no install directory and only the
    // uninstall key remains.
    EXPECT_EQ(ids(plan.apps[0]), std::vector<std::string>{"app0-reg0"});
    EXPECT_EQ(plan.apps[0].notes, (std::vector<std::string>{"no install directory found in the uninstall entry; registry targets only",
                                                            "no publisher recorded; vendor registry branch not searched"}));
    EXPECT_EQ(plan.apps[2].notes, std::vector<std::string>{"no install directory found in the uninstall entry; registry targets only"});
    // One counter runs through folders and then registry keys, and rejected extras do not use up a
    // number: C:\Missing comes first, yet D:\Games\X is extra0.
    EXPECT_EQ(ids(plan.apps[3]), (std::vector<std::string>{"extra0-tree", "extra1-tree", "extra2-reg"}));
    EXPECT_EQ(std::get<TreeItem>(plan.apps[3].items[1]).dest, "[CommonAppDataFolder]\\Vendor");
    EXPECT_EQ(std::get<RegTreeItem>(plan.apps[3].items[2]).path, "SOFTWARE\\X");
    EXPECT_EQ(plan.apps[3].arch, "-");
    // Warnings follow the order of the work: programs, extra folders, extra registry targets.
    // D:\Games\X is warned about but still packed, while a registry target lacking its hive or its
    // path is dropped.
    EXPECT_EQ(plan.warnings,
              (std::vector<std::string>{
                  "Suite: chave de fabricante Microsoft não entra no pacote (raiz compartilhada do Windows)",
                  "extra directory does not exist: C:\\Missing",
                  "extra directory D:\\Games\\X: 'D:\\Games\\X' is outside the standard Windows roots; the bundle keeps the "
                  "absolute path and will need that location on the target PC",
                  "unparsable registry target (want HIVE\\PATH): HKLM",
                  "unparsable registry target (want HIVE\\PATH): \\Software\\X",
                  "unparsable registry target (want HIVE\\PATH): HKCU\\"}));
    // When every extra is rejected, no empty app is added to hold them.
    EXPECT_TRUE(plan_build({}, {{"C:\\Missing"}, {}, {}}).apps.empty());
    // Only the ends are trimmed: the leading bracket and final dot go, while the inner bracket,
    // comma and spaces stay.
    EXPECT_EQ(trim_non_alphanumeric("(c) Acme, Inc."), "c) Acme, Inc");
    EXPECT_EQ(trim_non_alphanumeric("..."), "");
    // The quotation marks take more than one byte each in UTF-8 and must be removed whole, with
    // the accented letters inside left intact.
    EXPECT_EQ(trim_non_alphanumeric("«Ação»"), "Ação");
}

}  // namespace
}  // namespace kibrax::bundle
