// The user-folder table, locations read from the registry, measuring and targets.
#include "folders/user_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/registry_store.h"
#include "registry/registry.h"
#include "support/test_machine.h"

namespace kibrax::folders {
namespace {

using kibrax::testing::TestMachine;
using nlohmann::json;
namespace reg = platform::reg;

// Paths in the test machine's JSON carry the hive in front, while the registry functions below
// take "HKCU" and the bare key as separate arguments. These two strings are for the JSON side.
const std::string kUsf = "HKCU\\" + std::string(kUserShellFoldersKey);
const std::string kSf = "HKCU\\" + std::string(kShellFoldersKey);

// Surrounding blanks are dropped and letter case is ignored for ASCII letters alone. "Área de
// trabalho" differs from the label in a plain T and matches, while "MÚSICAS" fails because Ú and ú
// are different bytes. The registry value name "My Music" and the GUID form are no aliases either,
// so callers must pass an id or one of the two labels.
TEST(FindUserFolder, AcceptsIdsEnglishAndPortugueseNames) {
    struct Case {
        const char* name;
        const char* id;  // nullptr: not found
    } cases[] = {
        {"documents", "documents"}, {"Documentos", "documents"}, {"DOCUMENTS", "documents"},
        {"  documents \t", "documents"}, {"Área de Trabalho", "desktop"}, {"Área de trabalho", "desktop"},
        {"área de trabalho", nullptr},  // the accented capital is not ASCII
        {"Desktop", "desktop"}, {"MÚSICAS", nullptr}, {"Músicas", "music"}, {"My Music", nullptr},
        {"{374DE290-123F-4565-9164-39C4925E467B}", nullptr}, {"", nullptr}, {"vídeos", "videos"},
        {"Vídeos", "videos"}, {"pictures", "pictures"}, {"Imagens", "pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UserFolderSpec* row = find_user_folder(c.name);
        if (c.id == nullptr) {
            EXPECT_EQ(row, nullptr);
        } else {
            // ASSERT leaves the test here, so the next line can't dereference a null row.
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->id, c.id);
        }
    }
}

// The lookup goes from User Shell Folders to Shell Folders and then to a default under the
// profile. What counts as "no value" decides how far it goes: a refused key moves on to Shell
// Folders, but a value that is present and blank ends the search and gives the default, even with
// E:\Docs waiting in Shell Folders. Text is trimmed, variables are expanded without regard to
// case, and an unknown variable is left in place.
TEST(ReadShellFolders, LocationFromTheRegistry) {
    struct Case {
        const char* what;
        json registry;  // entries appended to the default machine's
        json env;
        const char* expected;
    } cases[] = {
        {"default value", json::array(), json::object(), "C:\\Users\\ana\\Documents"},
        {"profile reference without case",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"type", "REG_EXPAND_SZ"}, {"data", "%userprofile%\\Docs"}}}}}}),
         json::object(), "C:\\Users\\ana\\Docs"},
        {"another variable is expanded",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"type", "REG_EXPAND_SZ"}, {"data", "%OneDrive%\\Documents"}}}}}}),
         json{{"OneDrive", "D:\\OneDrive"}}, "D:\\OneDrive\\Documents"},
        {"unknown variable stays",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"data", "%NaoExiste%\\Documents"}}}}}}),
         json::object(), "%NaoExiste%\\Documents"},
        {"no profile variable",
         json::array(), json{{"USERPROFILE", nullptr}}, "C:\\Users\\Default\\Documents"},
        {"trimmed",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"data", "  D:\\Docs \t"}}}}}}),
         json::object(), "D:\\Docs"},
        {"blank value ignores Shell Folders",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"data", "  "}}}}},
                      {{"key", kSf}, {"values", {{{"name", "Personal"}, {"data", "E:\\Docs"}}}}}}),
         json::object(), "C:\\Users\\ana\\Documents"},
        {"Shell Folders when User Shell Folders lacks it",
         json::array({{{"key", kSf}, {"values", {{{"name", "Desktop"}, {"data", "E:\\Mesa"}}}}}}),
         json::object(), nullptr},
        {"a refused User Shell Folders key is no value",
         json::array({{{"key", kUsf}, {"access", "denied"}},
                      {{"key", kSf}, {"values", {{{"name", "Personal"}, {"data", "E:\\Docs"}}}}}}),
         json::object(), "E:\\Docs"},
        {"a value of another type is no value",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"type", "REG_DWORD"}, {"data", 7}}}}}}),
         json::object(), "C:\\Users\\ana\\Documents"},
        {"multi-string",
         json::array({{{"key", kUsf}, {"values", {{{"name", "Personal"}, {"type", "REG_MULTI_SZ"}, {"data", {"E:\\Docs"}}}}}}}),
         json::object(), "E:\\Docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json d = {{"registry", c.registry}, {"env", c.env}};
        // Entries are added on top of the default machine, which already has a Desktop value in
        // User Shell Folders, so JSON can't express its absence. The one case with a null
        // expectation deletes that value after creation and checks desktop instead of documents.
        if (c.expected == nullptr) {
            // Desktop's User Shell Folders value removed: Shell Folders answers.
            TestMachine m = TestMachine::create(d);
            // If this value stayed, User Shell Folders would answer first and E:\Mesa would not be
            // reached.
            ASSERT_TRUE(registry::reg_delete_value("HKCU", kUserShellFoldersKey, "Desktop", "64"));
            EXPECT_EQ(read_shell_folders(*find_user_folder("desktop")), "E:\\Mesa");
            continue;
        }
        TestMachine m = TestMachine::create(d);
        EXPECT_EQ(read_shell_folders(*find_user_folder("documents")), c.expected);
    }
}

// This reader gives the stored form, unlike read_shell_folders: %USERPROFILE% stays unexpanded and
// the registry type comes along, which is what restore_shell_folder needs to put a value back as
// it was. The strings of a REG_MULTI_SZ are joined with a newline, so {"a", "b"} reads as "a\nb".
TEST(ReadShellFolderValue, KeepsTextAndType) {
    TestMachine m = TestMachine::create(json{{"registry", json::array({{{"key", kUsf}, {"values", {
        {{"name", "My Music"}, {"type", "REG_MULTI_SZ"}, {"data", {"a", "b"}}},
        {{"name", "My Video"}, {"type", "REG_SZ"}, {"data", "V:\\"}}}}}})}});
    EXPECT_EQ(read_shell_folder_value(kUserShellFoldersKey, "Personal"),
              (ShellValue{"%USERPROFILE%\\Documents", reg::kExpandSz}));
    EXPECT_EQ(read_shell_folder_value(kUserShellFoldersKey, "My Music"), (ShellValue{"a\nb", reg::kMultiSz}));
    EXPECT_EQ(read_shell_folder_value(kUserShellFoldersKey, "My Video"), (ShellValue{"V:\\", reg::kSz}));
    // Here the key exists and the value doesn't; on the next line the default machine lacks the
    // whole Shell Folders key. Both give nullopt, not an error.
    EXPECT_EQ(read_shell_folder_value(kUserShellFoldersKey, "Nada"), std::nullopt);
    EXPECT_EQ(read_shell_folder_value(kShellFoldersKey, "Personal"), std::nullopt);
}

// Personal starts as REG_EXPAND_SZ in User Shell Folders, so the type check shows that the write
// replaces the type as well as the text. Shell Folders has to be seeded because the write doesn't
// create that key.
TEST(WriteShellFolder, BothKeysBecomePlainText) {
    TestMachine m = TestMachine::create(json{{"registry", json::array({{{"key", kSf}, {"values", {
        {{"name", "Personal"}, {"data", "C:\\Users\\ana\\Documents"}}}}}})}});
    ASSERT_TRUE(write_shell_folder(*find_user_folder("documents"), "D:\\Dados\\Documents").has_value());
    for (std::string_view key : {kUserShellFoldersKey, kShellFoldersKey}) {
        // Each key is read directly, since read_shell_folders stops at User Shell Folders and
        // would hide a stale Shell Folders value.
        std::optional<registry::RegValue> v = registry::reg_read_value("HKCU", key, "Personal", "64");
        ASSERT_TRUE(v.has_value()) << key;
        EXPECT_EQ(v->vtype, reg::kSz);
        EXPECT_EQ(v->data, reg::sz_bytes("D:\\Dados\\Documents"));
    }
    EXPECT_EQ(read_shell_folders(*find_user_folder("documents")), "D:\\Dados\\Documents");
}

// User Shell Folders is the key that decides the outcome. With Shell Folders missing or refused,
// the write still reports success, and the new location is read back from User Shell Folders.
TEST(WriteShellFolder, ShellFoldersProblemsAreSilentAndItsKeyIsNeverMade) {
    {
        TestMachine m = TestMachine::create();  // no Shell Folders key at all
        ASSERT_TRUE(write_shell_folder(*find_user_folder("music"), "D:\\Music").has_value());
        EXPECT_FALSE(registry::reg_key_exists("HKCU", kShellFoldersKey, "64"));
        EXPECT_EQ(read_shell_folders(*find_user_folder("music")), "D:\\Music");
    }
    {
        TestMachine m = TestMachine::create(json{{"registry", json::array({{{"key", kSf}, {"access", "denied"}}})}});
        ASSERT_TRUE(write_shell_folder(*find_user_folder("music"), "D:\\Music").has_value());
        EXPECT_EQ(read_shell_folders(*find_user_folder("music")), "D:\\Music");
    }
}

// A missing key and a refused one end in the same error. The write doesn't recreate User Shell
// Folders, and it leaves no partial change behind.
TEST(WriteShellFolder, UserShellFoldersMissingOrDeniedChangesNothing) {
    for (const char* access : {"missing", "denied"}) {
        SCOPED_TRACE(access);
        TestMachine m = TestMachine::create();
        if (std::string(access) == "missing")
            ASSERT_TRUE(registry::reg_delete_key("HKCU", kUserShellFoldersKey, "64"));
        else
            ASSERT_TRUE(reg::set_access(reg::Hive::CurrentUser, kUserShellFoldersKey, reg::View::Bits64,
                                        reg::Access::Denied).has_value());
        // Taken after the key was deleted or refused, so that this setup doesn't show up in the
        // diff.
        auto before = m.state();
        Status st = write_shell_folder(*find_user_folder("music"), "D:\\Music");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), "abrindo HKCU User Shell Folders");
        EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
    }
}

// The first ShellValue goes to User Shell Folders and the second to Shell Folders, where nullopt
// means that the value wasn't there and must be gone again. Comparing whole states also catches a
// wrong type: text put back as REG_SZ in place of REG_EXPAND_SZ would appear in the diff.
TEST(RestoreShellFolder, PutsBackTypesAndRemovesWhatWasAbsent) {
    // The Shell Folders key exists here but is given no values, which is the state that the
    // nullopt below describes.
    TestMachine m = TestMachine::create(json{{"registry", json::array({{{"key", kSf}}})}});
    const UserFolderSpec& row = *find_user_folder("documents");
    auto before = m.state();
    ASSERT_TRUE(write_shell_folder(row, "D:\\Docs").has_value());
    ASSERT_TRUE(restore_shell_folder(row, ShellValue{"%USERPROFILE%\\Documents", reg::kExpandSz}, std::nullopt)
                    .has_value());
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

// The result is a pair of file count and bytes, while the cap counts visited entries, including
// the root, folders and links. A cap of 3 is used up by the root, a.bin and j, leaving 1 file and
// 10 bytes; a cap of 5 also reaches s and s\b.bin, for 2 files and 30 bytes.
TEST(CountTreeCapped, FoldersTakePlacesAndLinksAreNotFiles) {
    TestMachine m = TestMachine::create(R"({
        "files": [{"path": "D:\\T\\a.bin", "size": 10}, {"path": "D:\\T\\s\\b.bin", "size": 20},
                  {"path": "D:\\T\\s\\c.bin", "size": 30}, {"path": "D:\\Fora\\x.bin", "size": 1000}],
        "links": [{"path": "D:\\T\\j", "target": "D:\\Fora", "type": "junction"}]
    })");
    // The tree has six entries, so 100 doesn't cut it short: 10 + 20 + 30 = 60. The 1000 bytes of
    // x.bin would be added if the junction were followed.
    EXPECT_EQ(count_tree_capped("D:\\T", 100), (std::pair<uint64_t, uint64_t>{3, 60}));
    // NTFS lists by name: the root, a.bin, j, s, s\b.bin, s\c.bin.
    EXPECT_EQ(count_tree_capped("D:\\T", 3), (std::pair<uint64_t, uint64_t>{1, 10}));
    EXPECT_EQ(count_tree_capped("D:\\T", 5), (std::pair<uint64_t, uint64_t>{2, 30}));
    EXPECT_EQ(count_tree_capped("D:\\T", 1), (std::pair<uint64_t, uint64_t>{0, 0}));
    // A missing root and, on the next line, a root that is a file both count as nothing.
    EXPECT_EQ(count_tree_capped("D:\\Nada", 100), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(count_tree_capped("D:\\T\\a.bin", 100), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ListUserFolders, DrivesSizesAndTheSystemDrive) {
    // The lower-case round checks that the system drive is compared without case: music on C: must
    // still be marked as on it.
    for (const char* system_drive : {"C:", "c:"}) {
        SCOPED_TRACE(system_drive);
        TestMachine m = TestMachine::create(json{
            {"env", {{"SystemDrive", system_drive}}},
            {"files", {{{"path", "d:\\Docs\\a.txt"}, {"text", "12345"}}, {{"path", "C:\\Users\\ana\\Music\\m.mp3"}, {"size", 7}}}},
            {"registry", json::array({{{"key", kUsf}, {"values", {
                {{"name", "Personal"}, {"data", "d:\\Docs"}},
                {{"name", "My Video"}, {"data", "\\\\server\\share\\Videos"}}}}}})}});
        std::vector<UserFolderInfo> list = list_user_folders();
        // The checks below index the list by position, so its length has to be certain first.
        ASSERT_EQ(list.size(), 6u);
        std::vector<std::string> ids;
        for (const UserFolderInfo& f : list) ids.push_back(f.id);
        EXPECT_THAT(ids, ::testing::ElementsAre("downloads", "documents", "desktop", "pictures", "videos", "music"));
        // Both sides are parsed, so key order and spacing don't matter here. The drive comes out
        // as "D:" although the path keeps its "d:", and the 5 bytes are the text "12345".
        EXPECT_EQ(json::parse(::kibrax::json::write_compact(list[1])),
                  json::parse(R"({"id":"documents","label_pt":"Documentos","label_en":"Documents","path":"d:\\Docs",)"
                              R"("drive":"D:","on_system_drive":false,"exists":true,"files":1,"bytes":5})"));
        // This one compares raw output, which fixes the key order and shows that í is written as
        // itself and not as an escape. The 60 are bytes, with í taking two, so the cut falls
        // inside "path".
        EXPECT_EQ(::kibrax::json::write_compact(list[4]).substr(0, 60), R"({"id":"videos","label_pt":"Vídeos","label_en":"Videos","pat)");
        // A network path has no drive letter, so the drive is empty and can't match the system
        // drive.
        EXPECT_EQ(list[4].drive, "");
        EXPECT_FALSE(list[4].on_system_drive);
        EXPECT_FALSE(list[4].exists);
        EXPECT_EQ(list[5].drive, "C:");
        EXPECT_TRUE(list[5].on_system_drive);
        EXPECT_EQ(list[5].files, 1u);
        EXPECT_EQ(list[5].bytes, 7u);
        EXPECT_EQ(list[2].label_pt, "Área de Trabalho");
    }
}

TEST(SameOrInside, EitherWay) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"C:\\Users\\ana\\Documents", "C:\\Users\\ana\\Documents\\", true},
        {"C:\\Users\\ana\\Documents", "C:\\Users\\ana\\Documents2", false},
        {"D:\\", "D:\\Docs", true},
        {"D:\\Docs", "D:\\", true},
        {"c:\\users\\ANA\\documents", "C:\\Users\\ana\\Documents\\Sub", true},
        {"D:\\Docs", "E:\\Docs", false},
        {"D:\\Docs", "D:/Docs/x", false},  // taken as written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(same_or_inside(c.a, c.b), c.expected);
    }
}

// The folder's own name is added unless the last part of the destination already is that name, in
// either language and without regard to case. "E:\Musicas" lacks the accent of the label, so it
// counts as an ordinary parent and gets \Music. Blanks and trailing backslashes go first, which is
// why a destination made of nothing else is reported as empty. "D:" becomes the root, but
// "D:Dados" and "\Dados" are refused because they depend on a current folder or drive.
TEST(FolderTargetPath, DefaultNameAddedOnlyWhenMissing) {
    struct Case {
        const char* id;
        const char* destination;
        const char* expected;  // or the error
        bool ok;
    } cases[] = {
        {"documents", "D:\\Dados\\Documentos", "D:\\Dados\\Documentos", true},
        {"documents", "D:\\", "D:\\Documents", true},
        {"documents", "D:", "D:\\Documents", true},
        {"documents", "E:\\Backup", "E:\\Backup\\Documents", true},
        {"music", "  E:\\Backup\\\\ ", "E:\\Backup\\Music", true},
        {"music", "E:\\Musicas", "E:\\Musicas\\Music", true},
        {"music", "D:\\MUSIC", "D:\\MUSIC", true},
        {"Área de Trabalho", "D:\\Dados", "D:\\Dados\\Desktop", true},
        {"music", "", "informe uma pasta de destino", false},
        {"music", " \\\\ ", "informe uma pasta de destino", false},
        {"fotos", "D:\\", "pasta de usuário desconhecida: fotos", false},
        {"documents", "\\\\server\\share\\", "\\\\server\\share\\Documents", true},
        // Only a full path can go into the registry.
        {"documents", "Dados", "o destino precisa ser um caminho completo: Dados", false},
        {"documents", "Dados\\Documents", "o destino precisa ser um caminho completo: Dados\\Documents", false},
        {"documents", "\\Dados", "o destino precisa ser um caminho completo: \\Dados", false},
        {"documents", "D:Dados", "o destino precisa ser um caminho completo: D:Dados", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " -> " + c.destination);
        Result<std::string> r = folder_target_path(c.id, c.destination);
        if (c.ok) {
            // The error is read only when the assertion fails, since a successful result has none.
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
}

}  // namespace
}  // namespace kibrax::folders
