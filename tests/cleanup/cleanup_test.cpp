// The junk catalogue, its sizes, the cleaning walk with its safety rule and
// the big-file finder, on test machines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "cleanup/big_files.h"
#include "cleanup/clean.h"
#include "cleanup/junk.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "support/test_machine.h"

namespace kibrax::cleanup {
namespace {

using nlohmann::json;
using kibrax::testing::TestMachine;

// These match the default user of the test machine, whose TEMP is kTemp. Neither ends in a
// backslash, while the catalogue's row for the user's temp folder does, so expectations add it by
// hand.
const std::string kLocal = "C:\\Users\\ana\\AppData\\Local";
const std::string kTemp = "C:\\Users\\ana\\AppData\\Local\\Temp";

std::vector<std::string> paths_of(const std::vector<JunkEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
}

json file(const std::string& path, int size) { return {{"path", path}, {"size", size}}; }

// A chosen place for the cleaning tests, which look only at the path; the name and category are
// fillers.
JunkEntry place(const std::string& path) { return {"n", path, "c", std::nullopt, true}; }

// The folders are created in a different order from the expected rows, Edge before Chrome for
// example, so the result can only match if it follows the catalogue's own table.
TEST(JunkCatalogue, ListsExistingPlacesInTableOrderWithBrowserRows) {
    auto m = TestMachine::create(json{
        {"folders", json::array({"C:\\Windows\\Temp", "C:\\Windows\\Logs\\CBS", kLocal + "\\npm-cache",
                                 kLocal + "\\Microsoft\\Edge\\User Data\\Profile 3\\GPUCache",
                                 kLocal + "\\Microsoft\\Edge\\User Data\\Guest Profile\\Cache",
                                 kLocal + "\\Microsoft\\Edge\\User Data\\System Profile\\Cache",
                                 kLocal + "\\Google\\Chrome\\User Data\\Default\\Service Worker\\CacheStorage",
                                 kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache",
                                 "C:\\$Recycle.Bin", "C:\\Windows.old"})},
        {"files", json::array({file(kLocal + "\\pip", 3)})}});  // a file, not a folder
    const auto list = junk_catalogue().entries;
    std::vector<std::string> rows;
    // Each entry becomes one line with its category, name, path, default state and note, where "-"
    // stands for no note.
    for (const auto& e : list)
        rows.push_back(e.category + " | " + e.name + " | " + e.path + " | " + (e.enabled_by_default ? "on" : "off") +
                       " | " + e.note.value_or("-"));
    const std::string cache_note = "cache só; senhas e histórico não são tocados";
    // Only the recycle bin and the old Windows folder start switched off. Profile 3 gets a browser
    // row, but Guest Profile and System Profile do not, although their Cache folders exist. pip is
    // missing because it is a file here, not a folder.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "windows-temp | Arquivos temporários do Windows | C:\\Windows\\Temp | on | -",
                        "user-temp | Temporários do usuário | " + kTemp + "\\ | on | -",
                        "windows-temp | Logs de instalação do Windows | C:\\Windows\\Logs\\CBS | on | -",
                        "package-cache | Cache npm | " + kLocal + "\\npm-cache | on | o próximo npm install baixa de novo",
                        "recycle-bin | Lixeira (por perfil) | C:\\$Recycle.Bin | off | é lixo, mas é SEU lixo: confira antes",
                        "browser-cache | Chrome - Cache (Default) | " + kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache | on | " + cache_note,
                        "browser-cache | Chrome - Service Worker / CacheStorage (Default) | " + kLocal +
                            "\\Google\\Chrome\\User Data\\Default\\Service Worker\\CacheStorage | on | " + cache_note,
                        "browser-cache | Edge - GPUCache (Profile 3) | " + kLocal + "\\Microsoft\\Edge\\User Data\\Profile 3\\GPUCache | on | " + cache_note,
                        "old-windows | Instalação anterior do Windows | C:\\Windows.old | off | o Windows remove sozinho em 10 dias; apagar agora perde o rollback",
                    }));
}

TEST(JunkCatalogue, WithoutLocalAppDataOnlyFixedTempAndDrivePlaces) {
    auto m = TestMachine::create(json{
        {"env", {{"LOCALAPPDATA", nullptr}}},
        {"folders", json::array({"C:\\Windows\\Minidump", kLocal + "\\npm-cache", kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache"})}});
    // Both cache folders exist on disk, but without LOCALAPPDATA their paths cannot be built. The
    // user's temp folder has its own variable and stays, as does the fixed Windows place.
    EXPECT_EQ(paths_of(junk_catalogue().entries), (std::vector<std::string>{kTemp + "\\", "C:\\Windows\\Minidump"}));
}

// A folder variable that is unset, blank or names a whole drive gives no
// place, so no clean can reach a drive.
TEST(JunkCatalogue, FolderVariablesThatNameNoFolderGiveNoPlace) {
    struct Case {
        json value;
        const char* why;
    };
    // Every value here is missing, blank or comes down to a drive root once resolved, including
    // the forward slash and the ".." that climbs out of Users.
    const Case cases[] = {{nullptr, "unset"},  {"", "empty"},        {"   ", "blank"},
                          {"\\", "root"},      {"C:", "drive"},      {"C:\\", "drive root"},
                          {"c:/", "slash root"}, {"C:\\Users\\..", "dots up to the root"}};
    for (const Case& c : cases) {
        auto m = TestMachine::create(json{{"env", {{"TEMP", c.value}, {"LOCALAPPDATA", c.value}}},
                                          {"folders", json::array({"C:\\npm-cache", "C:\\CrashDumps"})}});
        EXPECT_EQ(paths_of(junk_catalogue().entries), std::vector<std::string>{}) << c.why;
    }
}

TEST(JunkCatalogue, APlaceThatResolvesToADriveRootIsLeftOut) {
    // The path in TEMP looks like an ordinary folder; only following the junction shows that it is
    // the root of D:. The check has to work on the resolved path, not on the text.
    auto m = TestMachine::create(json{{"links", json::array({{{"path", kTemp + "2"}, {"target", "D:\\"}, {"type", "junction"}}})},
                                      {"env", {{"TEMP", kTemp + "2"}}}});
    EXPECT_EQ(paths_of(junk_catalogue().entries), std::vector<std::string>{});
    JunkCatalogue list;
    // The same rule applied directly, without environment variables: a root, a path that climbs to
    // a root, no path at all and a folder that does not exist.
    push_junk_if_exists(list, {}, "x", std::string("D:\\"), "c", true, std::nullopt);
    push_junk_if_exists(list, {}, "x", std::string("D:\\Fotos\\.."), "c", true, std::nullopt);
    push_junk_if_exists(list, {}, "x", std::nullopt, "c", true, std::nullopt);
    push_junk_if_exists(list, {}, "x", std::string("D:\\nada"), "c", true, std::nullopt);
    EXPECT_EQ(list.entries.size(), 0u);
    // None of these gets a left-out row either. Such rows are for places that exist but belong to
    // the user, where a reason is worth showing.
    EXPECT_EQ(list.left_out.size(), 0u);
}

// A temp folder variable pointed at the profile, a user folder or a folder
// holding one: the place is left out with its reason, and a clean handed it
// anyway refuses it and deletes nothing.
TEST(JunkCatalogue, APlaceThatIsOrHoldsAUserFolderIsNotJunk) {
    // Windows keeps the locations of moved user folders under this key; the value named Personal
    // is Documents.
    const std::string usf = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    struct Case {
        const char* why;
        // Given to TEMP for the catalogue and later handed straight to the clean.
        std::string temp;
        std::string owned;  // the user place the reason names
        json extra;
    };
    // The cases cover a place that is a user folder, one that holds a user folder, and one that
    // leads to a user folder through a link. The reason names the folder found: for C:\Users the
    // profile, for AppData its Roaming folder, and for the link its target, not the link.
    const std::vector<Case> cases = {
        {"the profile", "C:\\Users\\ana", "C:\\Users\\ana", json::object()},
        {"Documents", "C:\\Users\\ana\\Documents", "C:\\Users\\ana\\Documents", json::object()},
        {"the folder of the profiles", "C:\\Users", "C:\\Users\\ana", json::object()},
        {"AppData, holding Roaming", "C:\\Users\\ana\\AppData", "C:\\Users\\ana\\AppData\\Roaming", json::object()},
        {"a folder holding the moved Documents", "D:\\Dados", "D:\\Dados\\Docs",
         {{"folders", json::array({"D:\\Dados\\Docs"})},
          {"registry", json::array({{{"key", usf}, {"values", {{{"name", "Personal"}, {"data", "D:\\Dados\\Docs"}}}}}})}}},
        {"a link to Documents", "C:\\Temp2", "C:\\Users\\ana\\Documents",
         {{"links", json::array({{{"path", "C:\\Temp2"}, {"target", "C:\\Users\\ana\\Documents"}, {"type", "junction"}}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The extra parts use only the keys folders, registry and links, so setting env and files
        // afterwards overwrites nothing from the case.
        json d = c.extra;
        d["env"] = {{"TEMP", c.temp}};
        d["files"] = json::array({file("C:\\Users\\ana\\Documents\\tese.docx", 10),
                                  file("C:\\Users\\ana\\AppData\\Roaming\\app.ini", 10),
                                  file("D:\\Dados\\Docs\\carta.txt", 10)});
        auto m = TestMachine::create(d);
        const JunkCatalogue catalogue = junk_catalogue();
        EXPECT_EQ(paths_of(catalogue.entries), std::vector<std::string>{});
        // The path carries the backslash added when TEMP is joined with an empty name, so it
        // differs from the plain c.temp that the clean reports further down.
        EXPECT_EQ(catalogue.left_out,
                  (std::vector<LeftOutJunk>{{"Temporários do usuário", c.temp + "\\", "user-temp",
                                             "não é lixo: é ou contém a pasta do usuário " + c.owned}}));
        const auto before = m.state();
        // This goes around the catalogue, so the refusal must come from the clean's own check. It
        // is a real run, not a dry one; without that check the user's files would be deleted here.
        const auto out = clean_junk_paths({place(c.temp)}, false);
        EXPECT_EQ(out.refused, std::vector<std::string>{c.temp});
        EXPECT_EQ(out.files, 0u);
        EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
    }
    // The usual temp folder lies inside Local AppData but holds no user folder.
    auto m = TestMachine::create();
    // A control case: the rule must not be so wide that the ordinary temp folder is lost because
    // it lies inside the profile.
    EXPECT_EQ(paths_of(junk_catalogue().entries), std::vector<std::string>{kTemp + "\\"});
}

TEST(JunkCatalogue, JoinEnvPath) {
    auto m = TestMachine::create(json{{"env", {{"A", "C:\\x"}, {"B", "C:\\y\\"}, {"C", ""}, {"E", "  "}}}});
    // One backslash is put between folder and name, and one already at the end of the variable is
    // not doubled. An empty name still leaves a trailing backslash, which is why the user's temp
    // row ends in one.
    EXPECT_EQ(join_env_path("A", "n"), "C:\\x\\n");
    EXPECT_EQ(join_env_path("A", ""), "C:\\x\\");
    EXPECT_EQ(join_env_path("B", ""), "C:\\y\\");
    EXPECT_EQ(join_env_path("B", "n\\m"), "C:\\y\\n\\m");
    // Empty, blank and unset variables all give no path, rather than one that begins at the root.
    EXPECT_EQ(join_env_path("C", "n"), std::nullopt);
    EXPECT_EQ(join_env_path("E", "n"), std::nullopt);
    EXPECT_EQ(join_env_path("KIBRAX_NO_SUCH_VARIABLE", "n"), std::nullopt);
}

TEST(JunkSizes, CountsRegularFilesOnlyAndSortsStably) {
    // The temp folder also holds a file link to a 50000-byte image and a junction to all of D:.
    // Following either one would make its total far larger than its own two files.
    auto m = TestMachine::create(json{
        {"folders", json::array({"C:\\Windows\\Minidump", kLocal + "\\Yarn"})},
        {"files", json::array({file(kTemp + "\\a\\b.tmp", 100), file(kTemp + "\\c.tmp", 20), file("D:\\big.iso", 50000),
                               file("C:\\Windows\\Temp\\x", 60), file(kLocal + "\\pip\\y", 60)})},
        {"links", json::array({{{"path", kTemp + "\\big.lnk"}, {"target", "D:\\big.iso"}, {"type", "file"}},
                               {{"path", kTemp + "\\d"}, {"target", "D:\\"}, {"type", "junction"}}})}});
    const auto sizes = junk_sizes(junk_catalogue().entries);
    std::vector<std::string> rows;
    for (const auto& c : sizes) rows.push_back(c.name + " " + std::to_string(c.bytes) + "/" + std::to_string(c.files));
    // Largest first. The temp folder has 100 + 20 = 120 bytes in two files. The pairs with 60 and
    // with 0 bytes are ties and keep their order from the catalogue. Empty places are still
    // listed.
    EXPECT_EQ(rows, (std::vector<std::string>{"Temporários do usuário 120/2", "Arquivos temporários do Windows 60/1",
                                              "Cache pip 60/1", "Minidumps do Windows 0/0", "Cache yarn 0/0"}));
    // Parsing and dumping again sorts the keys by name, so this checks the fields and values but
    // not the order in which they are written. A missing note is written as null.
    EXPECT_EQ(json::parse(kibrax::json::to_value(sizes[4]).dump()).dump(),
              R"({"bytes":0,"category":"package-cache","enabled_by_default":true,"files":0,"name":"Cache yarn","note":null,"path":")" +
                  std::string("C:\\\\Users\\\\ana\\\\AppData\\\\Local\\\\Yarn") + "\"}");
}

TEST(JunkClean, DryRunCountsAndChangesNothingRealRunEmptiesBelowThePlace) {
    const std::string root = "C:\\Windows\\Temp";
    auto m = TestMachine::create(json{{"files", json::array({file(root + "\\a\\one", 10), file(root + "\\a\\two", 20),
                                                             file(root + "\\b\\three", 30)})}});
    const auto before = m.state();
    const auto dry = clean_junk_paths({place(root)}, true);
    // The dry run must report the same 3 files and 10 + 20 + 30 = 60 bytes as the real run below,
    // while the state comparison shows that it touched nothing.
    EXPECT_EQ(dry.files, 3u);
    EXPECT_EQ(dry.bytes, 60u);
    EXPECT_TRUE(dry.dry_run);
    EXPECT_TRUE(dry.locked.empty() && dry.refused.empty());
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});

    const auto real = clean_junk_paths({place(root)}, false);
    EXPECT_EQ(real.files, 3u);
    EXPECT_EQ(real.bytes, 60u);
    EXPECT_FALSE(real.dry_run);
    // The place itself stays and only what lies below it goes, subfolders included, because
    // Windows and programs expect the temp folder to exist.
    EXPECT_TRUE(fs::is_dir(root));
    EXPECT_EQ(fs::list(root)->size(), 0u);
}

TEST(JunkClean, ALockedFileStaysWithItsFolderTheRestGoes) {
    const std::string root = "C:\\Windows\\Temp";
    auto m = TestMachine::create(json{{"files", json::array({file(root + "\\a\\held.log", 10), file(root + "\\a\\free", 20),
                                                             file(root + "\\b\\x", 30)})}});
    // Only removal fails; the file can still be listed and measured, as with a log that a program
    // keeps open.
    platform::inject_fault(root + "\\a\\held.log", platform::FaultOp::Remove, EBUSY);
    const auto out = clean_junk_paths({place(root)}, false);
    EXPECT_EQ(out.locked, std::vector<std::string>{root + "\\a\\held.log"});
    // Only what was really deleted counts: 20 + 30 = 50 bytes in two files, without the 10 bytes
    // of held.log.
    EXPECT_EQ(out.files, 2u);
    EXPECT_EQ(out.bytes, 50u);
    EXPECT_TRUE(fs::exists(root + "\\a\\held.log"));
    EXPECT_FALSE(fs::exists(root + "\\a\\free"));
    // Folder b is empty after its file goes and is removed too. Folder a stays, since it still
    // holds the locked file.
    EXPECT_FALSE(fs::exists(root + "\\b"));
}

// A link inside a junk folder goes as one entry; what it points at keeps
// every file, in a dry run and a real one.
TEST(JunkClean, LinksInsideArRemovedNeverFollowed) {
    auto m = TestMachine::create(json{
        {"files", json::array({file("D:\\Fotos\\a.jpg", 100), file("D:\\Fotos\\2024\\b.jpg", 200), file("D:\\doc.txt", 5),
                               file(kTemp + "\\old.tmp", 7)})},
        {"links", json::array({{{"path", kTemp + "\\fotos"}, {"target", "D:\\Fotos"}, {"type", "junction"}},
                               {{"path", kTemp + "\\sub\\fotos2"}, {"target", "D:\\Fotos"}, {"type", "dir"}},
                               {{"path", kTemp + "\\doc"}, {"target", "D:\\doc.txt"}, {"type", "file"}}})}});
    const std::vector<JunkEntry> chosen{place(kTemp + "\\")};
    const auto dry = clean_junk_paths(chosen, true);
    // Four entries are old.tmp and the three links. Only the 7 bytes of old.tmp count, since a
    // link adds nothing for what it points at. The plain folder sub is not counted as a file.
    EXPECT_EQ(dry.files, 4u);
    EXPECT_EQ(dry.bytes, 7u);
    const auto real = clean_junk_paths(chosen, false);
    EXPECT_EQ(real.files, 4u);
    EXPECT_TRUE(real.locked.empty() && real.refused.empty());
    EXPECT_EQ(fs::list(kTemp)->size(), 0u);
    // The targets keep their full sizes, down to the file in a subfolder, so no delete went
    // through a link.
    EXPECT_EQ(m.read("D:\\Fotos\\a.jpg").size(), 100u);
    EXPECT_EQ(m.read("D:\\Fotos\\2024\\b.jpg").size(), 200u);
    EXPECT_EQ(m.read("D:\\doc.txt").size(), 5u);
}

TEST(JunkClean, APlaceThatIsItselfALinkIsNotCleanedThroughIt) {
    auto m = TestMachine::create(json{
        {"files", json::array({file("D:\\Projetos\\main.c", 100), file("D:\\Projetos\\src\\x.c", 50)})},
        {"links", json::array({{{"path", kLocal + "\\npm-cache"}, {"target", "D:\\Projetos"}, {"type", "junction"}}})}});
    const auto before = m.state();
    for (bool dry : {true, false}) {
        const auto out = clean_junk_paths({place(kLocal + "\\npm-cache")}, dry);
        // A link found inside a place is removed as an entry, but a place that is itself a link is
        // refused outright, in a dry run too, so the preview never promises a clean that would not
        // happen.
        EXPECT_EQ(out.refused, std::vector<std::string>{kLocal + "\\npm-cache"});
        EXPECT_EQ(out.files, 0u);
    }
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

TEST(JunkClean, AMissingPlaceGivesAnEmptyReport) {
    auto m = TestMachine::create();
    // A place that is gone is neither refused nor locked. A folder may vanish between listing and
    // cleaning, and that is no reason for an error.
    const auto out = clean_junk_paths({place("C:\\Windows\\Temp"), place("D:\\nada")}, false);
    EXPECT_EQ(out.files, 0u);
    EXPECT_EQ(out.bytes, 0u);
    EXPECT_TRUE(out.locked.empty() && out.refused.empty());
}

TEST(JunkClean, InsideJunkRoots) {
    // One root ends in a backslash and the other has a lower-case drive letter; neither may change
    // the result.
    const std::vector<JunkEntry> chosen{place("C:\\Users\\ana\\Temp\\"), place("d:\\Cache")};
    struct Case {
        const char* path;
        bool inside;
    };
    // The place itself is not inside, with or without its backslash, so it is never deleted. Whole
    // folder names are compared, so Temporary does not match Temp and Cache2 does not match Cache.
    // Drive letters ignore case but folder names do not, doubled backslashes are harmless, and a
    // path that leaves through ".." is outside.
    const Case cases[] = {
        {"C:\\Users\\ana\\Temp\\x", true},      {"c:\\Users\\ana\\Temp\\x\\y", true},
        {"C:\\Users\\ana\\Temp", false},        {"C:\\Users\\ana\\Temp\\", false},
        {"C:\\Users\\ana\\TEMP\\x", false},     {"C:\\Users\\ana\\Temporary\\x", false},
        {"C:\\Users\\ana\\Temp\\\\x\\", true},  {"D:\\Cache\\f", true},
        {"D:\\Cache2\\f", false},               {"C:\\Users\\ana\\Temp\\..\\..\\x", false},
        {"E:\\Cache\\f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_inside_junk_roots(c.path, chosen), c.inside) << c.path;
    // With no chosen places nothing is inside, so an empty selection can delete nothing.
    EXPECT_FALSE(is_inside_junk_roots("C:\\Users\\ana\\Temp\\x", {}));
}

TEST(BigFiles, SizesSystemFlagsAndPrunedFolders) {
    // The files of 99999 bytes lie in folders the search must skip. Being larger than all the
    // others, any one that slipped through would come first in the result.
    auto m = TestMachine::create(json{{"files", json::array({
        file("C:\\pagefile.sys", 9000), file("C:\\Windows\\Installer\\big.msi", 8000), file("C:\\Users\\ana\\disco.img", 7000),
        file("C:\\Windows\\WinSxS\\x\\huge.dll", 99999), file("C:\\System Volume Information\\snap", 99999),
        file("C:\\Windows\\System32\\drv.sys", 99999), file("D:\\$RECYCLE.BIN\\a", 99999),
        file("C:\\$Recycle.Bin\\S-1\\deleted.zip", 6000), file("C:\\exact", 5000), file("C:\\short", 4999)})}});
    const auto found = find_big_files("C:\\", 5000, std::chrono::seconds(60), 100);
    std::vector<std::string> rows;
    for (const auto& f : found) rows.push_back(f.path + " " + std::to_string(f.bytes) + (f.system ? " system" : ""));
    // Largest first. The limit is inclusive: 5000 bytes is listed and 4999 is not. The page file
    // and the installer cache are marked as system but still shown. C:\$Recycle.Bin is searched
    // because the skip rule knows only the upper-case spelling.
    EXPECT_EQ(rows, (std::vector<std::string>{"C:\\pagefile.sys 9000 system", "C:\\Windows\\Installer\\big.msi 8000 system",
                                              "C:\\Users\\ana\\disco.img 7000", "C:\\$Recycle.Bin\\S-1\\deleted.zip 6000",
                                              "C:\\exact 5000"}));
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found[0].modified.has_value());
    EXPECT_EQ(find_big_files("C:\\", 5000, std::chrono::seconds(60), 2).size(), 2u);
    // The count limit keeps the largest files, not the first ones found.
    EXPECT_EQ(find_big_files("C:\\", 5000, std::chrono::seconds(60), 2)[1].path, "C:\\Windows\\Installer\\big.msi");
    EXPECT_EQ(find_big_files("C:\\", 5000, std::chrono::seconds(60), 0).size(), 0u);
    // With no time budget the search ends before it finds anything and returns an empty list, not
    // an error.
    EXPECT_EQ(find_big_files("C:\\", 5000, std::chrono::seconds(0), 100).size(), 0u);
    // Even with a minimum of 0 bytes D: gives nothing, since its only file lies in a skipped
    // folder. A drive that does not exist also gives an empty list.
    EXPECT_EQ(find_big_files("D:\\", 0, std::chrono::seconds(60), 100).size(), 0u);
    EXPECT_EQ(find_big_files("Q:\\", 0, std::chrono::seconds(60), 100).size(), 0u);
    // A budget past the clock's end is no limit.
    EXPECT_EQ(find_big_files("C:\\", 5000, std::chrono::seconds::max(), 100).size(), 5u);
}

TEST(BigFiles, LinksAreNotFollowedAndTimesBeforeEpochAreNull) {
    auto m = TestMachine::create(json{
        {"files", json::array({{{"path", "D:\\Velho\\antigo.bin"}, {"size", 3000}, {"mtime", -100}},
                               {{"path", "D:\\Novo\\novo.bin"}, {"size", 2000}, {"mtime", 1700000000}}})},
        {"links", json::array({{{"path", "D:\\Novo\\atalho"}, {"target", "D:\\Velho"}, {"type", "junction"}},
                               {{"path", "D:\\Novo\\f"}, {"target", "D:\\Velho\\antigo.bin"}, {"type", "file"}}})}});
    const auto found = find_big_files("D:\\Novo", 1, std::chrono::seconds(60), 10);
    // Both links lead to the larger antigo.bin, one directly and one through its folder. Only the
    // real file in Novo is found.
    ASSERT_EQ(found.size(), 1u);
    // The ordered form keeps the fields in their declared order, so this comparison pins the order
    // as well as the values.
    EXPECT_EQ(kibrax::json::to_ordered_value(found[0]).dump(),
              R"({"path":"D:\\Novo\\novo.bin","bytes":2000,"modified":1700000000,"system":false})");
    const auto old = find_big_files("D:\\Velho", 1, std::chrono::seconds(60), 10);
    ASSERT_EQ(old.size(), 1u);
    // A time of -100 seconds lies before 1970 and is given as no time. The file itself is still
    // listed.
    EXPECT_EQ(old[0].modified, std::nullopt);
}

TEST(BigFiles, SkipFilterIsCaseSensitive) {
    EXPECT_TRUE(skip_system_dirs("C:\\Windows\\WinSxS"));
    EXPECT_TRUE(skip_system_dirs("D:\\$RECYCLE.BIN"));
    EXPECT_FALSE(skip_system_dirs("C:\\$Recycle.Bin"));
    EXPECT_FALSE(skip_system_dirs("C:\\windows\\system32"));
    // The filter matches the folder itself and not what lies below it. That is enough for a walk,
    // which never enters a folder it has skipped.
    EXPECT_FALSE(skip_system_dirs("C:\\Windows\\System32\\x"));
}

}  // namespace
}  // namespace kibrax::cleanup
