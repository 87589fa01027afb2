// The installed-program scan over a test machine's uninstall keys, and the
// questions asked about one program.
#include <gtest/gtest.h>

#include "scan/installed_program.h"
#include "test_machine.h"

namespace kibrax::scan {
namespace {

using nlohmann::json;
using testing::TestMachine;

// Checks how uninstall keys become program records and how later questions about a record are
// answered. The scan tests describe a registry in JSON through sz, dword, hex and entry, hand it
// to machine_with, and keep that machine in a local while list_installed_programs reads it. The
// later tests build records directly, because the install folder, the need for admin rights, the
// blockers and the movable filter work from a record's fields. The admin and blocker test still
// needs a machine, since its environment variables decide which folders are protected.
const std::string kLm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kCu = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

json sz(const std::string& name, const std::string& data, const std::string& type = "REG_SZ") {
    return {{"name", name}, {"type", type}, {"data", data}};
}
// The data is a number whatever the type, so a test can store the same value in either byte order
// or as a QWORD. Use hex when the exact bytes matter.
json dword(const std::string& name, uint64_t data, const std::string& type = "REG_DWORD") {
    return {{"name", name}, {"type", type}, {"data", data}};
}
// Gives the raw bytes, for values the other two helpers cannot express, such as a REG_DWORD of
// three bytes or text with a broken character.
json hex(const std::string& name, const std::string& type, const std::string& bytes) {
    return {{"name", name}, {"type", type}, {"hex", bytes}};
}

// One uninstall subkey: hive root (kLm or kCu), view, subkey name, values.
json entry(const std::string& root, const std::string& view, const std::string& subkey, json values) {
    // The subkey is appended without a separator, so root must end in a backslash, as kLm and kCu
    // do.
    return {{"key", root + subkey}, {"view", view}, {"values", std::move(values)}};
}

TestMachine machine_with(json keys, json env = json::object()) {
    return TestMachine::create(json{{"registry", std::move(keys)}, {"env", std::move(env)}});
}

// The version is left out, so two versions of one program produce equal lines; OrderAndDuplicates
// shows this with App.
std::vector<std::string> names_of(const std::vector<InstalledProgram>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name + "|" + p.hive + "|" + p.arch);
    return out;
}

TEST(UninstallScan, ARecordTakesEveryValueAsStored) {
    auto m = machine_with(json::array({entry(kLm, "64", "{ABC}", json::array({
        sz("DisplayName", "  Editor Pro  "), sz("DisplayVersion", "2.1"), sz("Publisher", "Acme"),
        sz("InstallLocation", "%ProgramFiles%\\Editor\\", "REG_EXPAND_SZ"),
        sz("UninstallString", "\"C:\\Program Files\\Editor\\unins000.exe\" /S"),
        sz("DisplayIcon", "C:\\Program Files\\Editor\\ed.exe,0"), dword("EstimatedSize", 20480),
        dword("SystemComponent", 0)}))}));
    const auto list = list_installed_programs();
    ASSERT_EQ(list.size(), 1u);
    const InstalledProgram& p = list[0];
    // The display name is trimmed, unlike the paths and commands below, which keep their
    // backslashes, quotes and arguments exactly as stored.
    EXPECT_EQ(p.name, "Editor Pro");
    EXPECT_EQ(p.version, "2.1");
    EXPECT_EQ(p.publisher, "Acme");
    EXPECT_EQ(p.hive, "HKLM");
    EXPECT_EQ(p.arch, "x64");
    // The hive is not repeated in the path; it has a field of its own, and both are needed to find
    // the key again.
    EXPECT_EQ(p.key_path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}");
    EXPECT_EQ(p.install_location, "%ProgramFiles%\\Editor\\");  // not expanded
    EXPECT_EQ(p.uninstall_string, "\"C:\\Program Files\\Editor\\unins000.exe\" /S");
    EXPECT_EQ(p.display_icon, "C:\\Program Files\\Editor\\ed.exe,0");
    EXPECT_EQ(p.estimated_size_kb, 20480u);
    // A SystemComponent of 0 counts the same as having no such value.
    EXPECT_FALSE(p.system_component);
    EXPECT_FALSE(p.is_update);
}

TEST(UninstallScan, TextValues) {
    struct Case {
        const char* what;
        json display_name;  // the DisplayName value, or null for none
        json publisher;
        std::optional<std::string> name, pub;
    };
    // An entry without a usable DisplayName is dropped, while a blank Publisher just leaves that
    // field empty. Blank includes Unicode spaces such as U+3000. The first hex case is A, B and
    // three NULs, all of which are cut. In the second, 00D8 is the lone surrogate D800, which
    // becomes U+FFFD while the B after it survives.
    const std::vector<Case> cases = {
        {"no DisplayName", nullptr, nullptr, std::nullopt, std::nullopt},
        {"empty DisplayName", sz("DisplayName", ""), nullptr, std::nullopt, std::nullopt},
        {"blank DisplayName", sz("DisplayName", " \t\u3000 "), nullptr, std::nullopt, std::nullopt},
        {"DisplayName of another type", dword("DisplayName", 7), nullptr, std::nullopt, std::nullopt},
        {"blank Publisher", sz("DisplayName", "A"), sz("Publisher", "   "), "A", std::nullopt},
        {"names in other letter case", sz("DISPLAYNAME", "A"), sz("publisher", "Acme"), "A", "Acme"},
        {"expandable text stays unexpanded", sz("DisplayName", "%windir%", "REG_EXPAND_SZ"), nullptr, "%windir%",
         std::nullopt},
        {"multi-string lines joined", sz("DisplayName", "A"),
         {{"name", "Publisher"}, {"type", "REG_MULTI_SZ"}, {"data", {"One", "Two"}}}, "A", "One\nTwo"},
        {"several NULs at the end", hex("DisplayName", "REG_SZ", "41004200000000000000"), nullptr, "AB",
         std::nullopt},
        {"unpaired surrogate", hex("DisplayName", "REG_SZ", "4100 00D8 4200 0000"), nullptr, "A\uFFFDB",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json values = json::array();
        // A null means that the value is not written to the key at all, which is a different case
        // from writing it empty.
        if (!c.display_name.is_null()) values.push_back(c.display_name);
        if (!c.publisher.is_null()) values.push_back(c.publisher);
        auto m = machine_with(json::array({entry(kCu, "64", "k", values)}));
        const auto list = list_installed_programs();
        if (!c.name) {
            EXPECT_TRUE(list.empty());
            // There is no record to look at, so the checks on list[0] must be skipped.
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, *c.name);
        EXPECT_EQ(list[0].publisher, c.pub);
    }
}

TEST(UninstallScan, UpdatesComponentsAndSizes) {
    struct Case {
        const char* what;
        json values;
        bool update, component;
        std::optional<uint64_t> size;
    };
    // ParentKeyName marks an update by itself, even beside a ReleaseType of Service Pack, which
    // alone does not. SystemComponent has to be a number equal to 1, in either byte order. The
    // size 4000000000 is above the signed 32-bit limit, so it would turn negative in an int. Bytes
    // 01 02 03 04 in big-endian order read as 0x01020304, not 0x04030201. A QWORD or a value of
    // three bytes is ignored, not converted.
    const std::vector<Case> cases = {
        {"plain", json::array(), false, false, std::nullopt},
        {"ParentKeyName wins over ReleaseType", json::array({sz("ParentKeyName", "Office"), sz("ReleaseType", "Service Pack")}),
         true, false, std::nullopt},
        {"Security Update", json::array({sz("ReleaseType", "Security Update")}), true, false, std::nullopt},
        {"HOTFIX in capitals", json::array({sz("ReleaseType", "HOTFIX")}), true, false, std::nullopt},
        {"Service Pack is not an update", json::array({sz("ReleaseType", "Service Pack")}), false, false,
         std::nullopt},
        {"SystemComponent 1", json::array({dword("SystemComponent", 1)}), false, true, std::nullopt},
        {"SystemComponent 2", json::array({dword("SystemComponent", 2)}), false, false, std::nullopt},
        {"SystemComponent as text", json::array({sz("SystemComponent", "1")}), false, false, std::nullopt},
        {"SystemComponent big-endian", json::array({dword("SystemComponent", 1, "REG_DWORD_BIG_ENDIAN")}), false,
         true, std::nullopt},
        {"EstimatedSize", json::array({dword("EstimatedSize", 4000000000u)}), false, false, 4000000000u},
        {"EstimatedSize big-endian", json::array({dword("EstimatedSize", 0x01020304, "REG_DWORD_BIG_ENDIAN")}),
         false, false, 0x01020304u},
        {"EstimatedSize as QWORD", json::array({dword("EstimatedSize", 5, "REG_QWORD")}), false, false,
         std::nullopt},
        {"EstimatedSize of 3 bytes", json::array({hex("EstimatedSize", "REG_DWORD", "010203")}), false, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json values = c.values;
        // Added to every case because an entry without a name would not be listed, and nothing
        // could be checked.
        values.push_back(sz("DisplayName", "X"));
        auto m = machine_with(json::array({entry(kLm, "32", "x", values)}));
        const auto list = list_installed_programs();
        // Updates and system components are still listed, just flagged; movable_programs is what
        // drops them later.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].arch, "x86");
        EXPECT_EQ(list[0].is_update, c.update);
        EXPECT_EQ(list[0].system_component, c.component);
        EXPECT_EQ(list[0].estimated_size_kb, c.size);
    }
}

TEST(UninstallScan, OrderAndDuplicates) {
    auto named = [](const std::string& name, const std::string& version) {
        return json::array({sz("DisplayName", name), sz("DisplayVersion", version)});
    };
    // The HKCU Tool is written first, but the HKLM one survives, so the order of the keys here
    // does not decide which twin is kept. The twins differ in letter case, which does not count,
    // while a different version or view makes two entries distinct.
    auto m = machine_with(json::array({
        entry(kCu, "64", "tool", named("Tool", "1")),   // same as the HKLM one: dropped
        entry(kLm, "64", "tool", named("TOOL", "1")),
        entry(kLm, "64", "kit", named("Kit", "3")),
        entry(kLm, "32", "kit", named("Kit", "3")),     // other view: kept
        entry(kLm, "64", "beta", named("beta", "1")),
        entry(kLm, "64", "arvore", named("Árvore", "1")),
        entry(kLm, "64", "alpha", named("Alpha", "1")),
        entry(kLm, "64", "app1", named("App", "1")),
        entry(kLm, "64", "app2", named("App", "2")),
        entry(kCu, "64", "app1", named("App", "1")),    // not next to its twin: kept
    }));
    // Names sort without letter case, which puts beta between App and Kit; Árvore comes last
    // because its first letter lies beyond ASCII. Duplicates are dropped between neighbours: the
    // App lines are version 1, version 2 and version 1 again, so the 2 in between keeps the outer
    // pair apart.
    EXPECT_EQ(names_of(list_installed_programs()),
              (std::vector<std::string>{"Alpha|HKLM|x64", "App|HKLM|x64", "App|HKLM|x64", "App|HKCU|x64",
                                        "beta|HKLM|x64", "Kit|HKLM|x64", "Kit|HKLM|x86", "TOOL|HKLM|x64",
                                        "Árvore|HKLM|x64"}));
}

TEST(UninstallScan, WhatCannotBeReadAddsNothing) {
    // A denied subkey loses just itself, and Visible beside it is still read. A denied Uninstall
    // key hides everything below it, so Hidden is lost although its own key has no restriction.
    // Neither makes the scan fail.
    auto m = machine_with(json::array({
        entry(kLm, "64", "ok", json::array({sz("DisplayName", "Visible")})),
        {{"key", kLm + "locked"}, {"access", "denied"}, {"values", json::array({sz("DisplayName", "Locked")})}},
        entry(kCu, "64", "hidden", json::array({sz("DisplayName", "Hidden")})),
        {{"key", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}, {"access", "denied"}},
    }));
    EXPECT_EQ(names_of(list_installed_programs()), (std::vector<std::string>{"Visible|HKLM|x64"}));

    // A machine without the usual base has no programs to offer, and the answer is an empty list,
    // not an error.
    auto empty = TestMachine::create(json{{"base", "none"}});
    EXPECT_TRUE(list_installed_programs().empty());
}

// The default is HKCU because HKLM alone already calls for admin rights, which would hide the
// effect of the folder.
InstalledProgram program(std::optional<std::string> location, std::optional<std::string> uninstall,
                         std::string hive = "HKCU") {
    InstalledProgram p;
    p.name = "P";
    p.hive = std::move(hive);
    p.arch = "x64";
    p.install_location = std::move(location);
    p.uninstall_string = std::move(uninstall);
    return p;
}

TEST(InstallDir, FirstRuleThatGivesAFolder) {
    struct Case {
        std::optional<std::string> location, uninstall, want;
    };
    const std::vector<Case> cases = {
        {"\"D:\\Jogos\\X\\\"", std::nullopt, "D:\\Jogos\\X\\"},
        {"  D:\\Apps\\Y  ", "\"C:\\Other\\u.exe\"", "D:\\Apps\\Y"},
        {"\"\"", "\"C:\\Program Files\\X\\unins000.exe\" /SILENT", "C:\\Program Files\\X"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "MsiExec.exe /X{1234}", std::nullopt},
        {std::nullopt, "C:\\Program Files\\X\\uninst.exe", std::nullopt},
        {std::nullopt, "C:\\Tools\\x\\remove.EXE /quiet", "C:\\Tools\\x"},
        {std::nullopt, "C:\\Windows\\msiexec.exe /x", std::nullopt},
        {std::nullopt, "\"C:\\\"", std::nullopt},                   // a quoted drive root
        {std::nullopt, "\"\" C:\\Tools\\x\\remove.exe", std::nullopt},  // quoted and empty: no fallback
        {std::nullopt, "\"unins.exe\"", ""},                        // a bare file name
        {std::nullopt, "C:\\Tools\\remove.sh", std::nullopt},
        {std::nullopt, "C:\\Tools\\y\\remove.exe\u00A0/quiet", "C:\\Tools\\y"},  // a Unicode space ends the token
        {std::nullopt, "  C:\\Tools\\z\\remove.exe", "C:\\Tools\\z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_install_dir(program(c.location, c.uninstall)), c.want)
            << c.location.value_or("-") << " / " << c.uninstall.value_or("-");
}

TEST(AdminAndBlockers, AnswersForOneProgram) {
    // The folders sit on other drives than usual, so a rule that compares just with texts such as
    // C:\Program Files would miss them.
    auto m = TestMachine::create(json{{"env", {{"ProgramFiles", "E:\\Programas"},
                                               {"ProgramFiles(x86)", "E:\\Programas (x86)"},
                                               {"windir", "F:\\WIN"},
                                               {"SystemRoot", "F:\\WIN"}}}});
    struct Case {
        std::string hive;
        std::optional<std::string> location;
        bool component;
        bool admin;
        std::optional<std::string> blocker;
    };
    const std::optional<std::string> none;
    // Admin rights and blockers are separate answers: a Steam folder on D: is blocked without
    // needing admin, and Program Files needs admin without being blocked. A protected folder has
    // to match whole names, so E:\ProgramasExtra is not inside E:\Programas. Where several reasons
    // fit, one is given: the last case is a system component in a WindowsApps folder under
    // Windows, and being a component wins.
    const std::vector<Case> cases = {
        {"HKLM", "D:\\Apps\\X", false, true, none},
        {"hklm", std::nullopt, false, true, none},
        {"HKCU", "C:\\Program Files (x86)\\X", false, true, none},
        {"HKCU", "c:\\PROGRAM FILES\\X", false, true, none},
        {"HKCU", "D:\\Apps\\X", false, false, none},
        {"HKCU", std::nullopt, false, false, none},
        {"HKCU", "C:\\Windows\\Tools", false, true, "está dentro da pasta do Windows"},
        // This machine's own folders count, not only the usual texts.
        {"HKCU", "E:\\Programas\\X", false, true, none},
        {"HKCU", "e:\\programas (x86)\\X", false, true, none},
        {"HKCU", "E:\\ProgramasExtra\\X", false, false, none},
        {"HKCU", "F:\\WIN\\Tools", false, true, "está dentro da pasta do Windows"},
        {"HKCU", "F:\\WINDOWS2\\Tools", false, false, none},
        {"HKCU", "C:\\Program Files\\WindowsApps\\Pkg", false, true,
         "veio da Microsoft Store: o Windows controla essa pasta"},
        {"HKCU", "D:\\SteamLibrary\\steamapps\\common\\X", false, false,
         "está numa biblioteca do Steam: quem move é o Steam"},
        {"HKCU", "D:\\Games\\Steam\\X", false, false, "está numa biblioteca do Steam: quem move é o Steam"},
        {"HKCU", "C:\\ProgramData\\Package Cache\\{X}", false, false, "é cache de instalador, não o programa"},
        {"HKCU", std::nullopt, true, false, "é componente do próprio Windows"},
        {"HKCU", "C:\\Windows\\WindowsApps\\X", true, true, "é componente do próprio Windows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location.value_or("(no folder)"));
        InstalledProgram p = program(c.location, std::nullopt, c.hive);
        // Set after the record is built, since program() has no parameter for it.
        p.system_component = c.component;
        EXPECT_EQ(needs_admin_to_move(p), c.admin);
        EXPECT_EQ(relocate_blocker_text(p), c.blocker);
    }
}

TEST(MovablePrograms, KeepsOrdinaryProgramsInOrder) {
    EXPECT_TRUE(movable_programs({}).empty());
    std::vector<InstalledProgram> list;
    // The names are out of order on purpose, so a filter that sorted them would fail. One entry is
    // a component and one an update, and each must be dropped for its own flag.
    for (const char* n : {"z", "a", "comp", "upd", "m"}) {
        InstalledProgram p;
        p.name = n;
        p.system_component = std::string_view(n) == "comp";
        p.is_update = std::string_view(n) == "upd";
        list.push_back(p);
    }
    const auto kept = movable_programs(list);
    std::vector<std::string> names;
    for (const auto& p : kept) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
    // Both functions must agree on the same list, so a new rule for what counts as movable has to
    // reach both.
    EXPECT_EQ(collect_movable_programs(list), kept);
}

}  // namespace
}  // namespace kibrax::scan
