// The pack catalogue on test machines: tool output decoding and the
// developer, creator and gamer items.
#include <gtest/gtest.h>

#include "packs/catalogue.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::packs {
namespace {

using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

std::string utf16le(std::string_view ascii, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::vector<std::string> ids_of(const std::vector<PackItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

const PackItem& item(const std::vector<PackItem>& items, std::string_view id) {
    for (const auto& i : items)
        if (i.id == id) return i;
    throw std::runtime_error("no item " + std::string(id));
}

TEST(ToolOutput, DecodesUtf8AndUtf16Lines) {
    struct Case {
        std::string name, bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"utf-8 crlf", "a\r\nb\r\n\r\n", {"a", "b"}},
        {"utf-16le", utf16le("a\r\nb\r\n\r\n", false), {"a", "b"}},
        {"utf-16le with mark", utf16le("a\r\nb\r\n\r\n", true), {"a", "b"}},
        {"one byte", "x", {"x"}},
        {"utf-8 mark", "\xEF\xBB\xBFUbuntu\n", {"Ubuntu"}},
        // Two or three bytes of UTF-8 hold no zero byte: never UTF-16.
        {"two bytes", "a\n", {"a"}},
        {"three bytes", "ab\n", {"ab"}},
        {"nul padded names", utf16le(std::string("Ubuntu\0\r\nDebian", 15), false), {"Ubuntu", "Debian"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_output_lines(c.bytes), c.lines);
    }
}

TEST(DevItems, ListsByWhatThePcHolds) {
    {
        TestMachine m = TestMachine::create(R"({})");
        FakeTools tools;
        tools.install("wsl", {.exit_code = 1});
        const auto items = scan_dev_items(resolve_user_dirs());
        EXPECT_EQ(ids_of(items), (std::vector<std::string>{"dev-ssh", "dev-gitconfig", "dev-vscode", "dev-cursor",
                                                           "dev-wsl", "dev-cargo", "dev-toolchains-hint"}));
        const auto& hint = item(items, "dev-toolchains-hint");
        EXPECT_EQ(hint.path, "");
        EXPECT_FALSE(hint.exists);
        EXPECT_EQ(hint.kind_detail, "virtual");
        EXPECT_EQ(item(items, "dev-cargo").path, "C:\\Users\\ana\\.cargo\\config.toml");
        EXPECT_EQ(item(items, "dev-wsl").title, "WSL2 (0 distros)");
        EXPECT_TRUE(tools.calls("code").empty());  // no User folder: the editor is not asked
    }
    {
        TestMachine m = TestMachine::create(R"({"files": [
            {"path": "C:\\Users\\ana\\.npmrc", "text": "//registry/:_authToken=x"},
            {"path": "C:\\Users\\ana\\pip\\pip.ini", "text": "[global]"},
            {"path": "C:\\Users\\ana\\.ssh\\id_ed25519", "text": "key"},
            {"path": "C:\\Users\\ana\\AppData\\Roaming\\Code\\User\\settings.json", "text": "{}"},
            {"path": "C:\\Users\\ana\\AppData\\Roaming\\Code\\User\\snippets\\a.json", "text": "{1}"},
            {"path": "C:\\Users\\ana\\AppData\\Roaming\\Code\\User\\workspaceStorage\\big.bin", "size": 1000}]})");
        FakeTools tools;
        tools.install("wsl", {.out = utf16le("Ubuntu\r\nDebian\r\n", false)});
        // A listing that yields no valid id goes on to the next candidate.
        tools.install("code.cmd", {.out = "not an id\n"});
        tools.install("code", {.out = "ms-python.python\nesbenp.prettier-vscode\n"});
        const auto items = scan_dev_items(resolve_user_dirs());
        EXPECT_EQ(ids_of(items), (std::vector<std::string>{"dev-ssh", "dev-gitconfig", "dev-vscode", "dev-cursor",
                                                           "dev-wsl", "dev-cargo", "dev-npmrc", "dev-pip"}));
        EXPECT_EQ(item(items, "dev-pip").path, "C:\\Users\\ana\\pip\\pip.ini");
        const auto& code = item(items, "dev-vscode");
        EXPECT_EQ(code.kind_detail, "editor-user:2ext");
        EXPECT_EQ(code.files, 2u);  // settings.json and the snippet, not the workspace storage
        EXPECT_EQ(code.bytes, 5u);
        const auto& wsl = item(items, "dev-wsl");
        EXPECT_EQ(wsl.title, "WSL2 (2 distros)");
        EXPECT_TRUE(wsl.exists);
        EXPECT_NE(wsl.note.find("Distros detectadas: Ubuntu, Debian."), std::string::npos);
        EXPECT_TRUE(item(items, "dev-ssh").exists);
    }
}

TEST(GamerItems, SteamEpicAndGogFromTheirFiles) {
    TestMachine m = TestMachine::create(R"({
        "drives": [{"letter": "E"}],
        "files": [
          {"path": "C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
           "text": "\"libraryfolders\" { \"0\" { \"path\" \"c:\\\\program files (x86)\\\\steam\" } \"1\" { \"path\" \"E:\\\\SteamLibrary\" } \"2\" { \"path\" \"Q:\\\\Gone\" } }"},
          {"path": "C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_1.acf", "text": "\"AppState\" { \"name\" \"Zeta\" \"SizeOnDisk\" \"100\" }"},
          {"path": "C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_2.acf", "text": "\"AppState\" { \"SizeOnDisk\" \"50\" }"},
          {"path": "E:\\SteamLibrary\\steamapps\\appmanifest_3.acf", "text": "\"AppState\" { \"name\" \"Alpha\" }"},
          {"path": "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests\\A.ITEM", "text": "{\"DisplayName\": \"Fortnite\", \"InstallSize\": 2048}"},
          {"path": "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests\\b.item", "text": "{\"DisplayName\": 7, \"InstallSize\": 1.5}"},
          {"path": "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests\\c.txt", "text": "{}"}
        ],
        "registry": [
          {"key": "HKCU\\Software\\Valve\\Steam", "values": [{"name": "SteamPath", "data": "c:/program files (x86)/steam"}]},
          {"key": "HKLM\\SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1", "values": [{"name": "gameName", "data": "Witcher"}]},
          {"key": "HKLM\\SOFTWARE\\GOG.com\\Games\\1", "view": "32", "values": [{"name": "GAMENAME", "data": "Witcher"}]},
          {"key": "HKLM\\SOFTWARE\\GOG.com\\Games\\2", "values": [{"name": "gameName", "data": "  "}]}
        ]})");
    const auto items = scan_gamer_items(resolve_user_dirs());
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"gamer-my-games", "gamer-saved-games", "gamer-steam-0",
                                                       "gamer-steam-1", "gamer-steam-2", "gamer-epic", "gamer-gog"}));
    const auto& s0 = item(items, "gamer-steam-0");
    EXPECT_EQ(s0.path, "c:\\program files (x86)\\steam");  // as the file lists it; the root joins no second time
    EXPECT_EQ(s0.title, "Biblioteca Steam #1 (2 jogos)");
    EXPECT_EQ(s0.bytes, 150u);
    EXPECT_EQ(s0.note.substr(0, 34), "2 jogo(s) (150 B): Zeta, appmanife");
    EXPECT_EQ(item(items, "gamer-steam-1").files, 1u);
    const auto& gone = item(items, "gamer-steam-2");
    EXPECT_FALSE(gone.exists);
    EXPECT_EQ(gone.note, "Nenhum appmanifest_*.acf encontrado nesta biblioteca.");
    const auto& epic = item(items, "gamer-epic");
    EXPECT_EQ(epic.files, 2u);
    EXPECT_EQ(epic.bytes, 2048u);
    EXPECT_NE(epic.note.find("Fortnite, Jogo Epic"), std::string::npos);
    const auto& gog = item(items, "gamer-gog");
    EXPECT_TRUE(gog.exists);
    EXPECT_EQ(gog.path, "");
    EXPECT_EQ(gog.files, 1u);
    EXPECT_EQ(gog.note, "1 jogo(s) GOG detectado(s): Witcher.");
}

TEST(GamerItems, NoSteamGivesOneAbsentLibrary) {
    TestMachine m = TestMachine::create(R"({})");
    const auto items = scan_gamer_items(resolve_user_dirs());
    const auto& s = item(items, "gamer-steam-0");
    EXPECT_EQ(s.title, "Biblioteca Steam");
    EXPECT_FALSE(s.exists);
    EXPECT_EQ(s.path, "C:\\Program Files (x86)\\Steam");
    const auto creators = scan_creator_items(resolve_user_dirs());
    EXPECT_EQ(ids_of(creators), (std::vector<std::string>{"creator-obs", "creator-vst3"}));
}

}  // namespace
}  // namespace kibrax::packs
