// Choosing a program's main executable from its install folder.
#include <gtest/gtest.h>

#include "relocate/main_exe.h"
#include "test_machine.h"

namespace kibrax::relocate {
namespace {

using nlohmann::json;
using testing::TestMachine;

// Lays out install folders on test machines and checks which executable find_main_exe picks. The
// helper turns a path and a size into an entry of a machine's file list. The table covers name,
// depth and size; the separate tests cover full ties, links, folders that cannot be searched, and
// an icon hint passed ahead of the folder.
json file(const std::string& path, uint64_t size = 10) { return {{"path", path}, {"size", size}}; }

struct Case {
    const char* what;
    std::string name;
    json files;
    std::optional<std::string> want;
};

TEST(MainExe, TheBestScoreWinsThenTheLargerFile) {
    constexpr uint64_t MB = 1024 * 1024;
    const std::string d = "D:\\Apps\\X\\";
    // Sizes often pull against the expected answer, so that the score must decide: in the first
    // case app.exe has 10 bytes and beats a tool.exe of 5 MB. Size counts on equal scores, as with
    // big.exe at 40 MB over small.exe at 3 MB, while launcher.exe loses at 100 MB.
    const std::vector<Case> cases = {
        {"equal stem at depth 1 beats a deeper tool", "App",
         json::array({file(d + "bin\\tool.exe", 5 * MB), file(d + "app.exe")}), d + "app.exe"},
        {"equal stem at depth 2", "App", json::array({file(d + "other.exe", 9 * MB), file(d + "bin\\APP.EXE")}),
         d + "bin\\APP.EXE"},
        {"one name contains the other; a blank keeps foostudio apart", "Foo Studio",
         json::array({file(d + "foostudio.exe", 9 * MB), file(d + "foo.exe")}), d + "foo.exe"},
        {"equal scores: the larger file", "Zeta",
         json::array({file(d + "small.exe", 3 * MB), file(d + "big.exe", 40 * MB), file(d + "launcher.exe", 100 * MB)}),
         d + "big.exe"},
        {"launcher and start score below the rest", "",
         json::array({file(d + "startup.exe", 50 * MB), file(d + "tiny.exe", 1)}), d + "tiny.exe"},
        {"an empty name never scores 2", "",
         json::array({file(d + "a.exe", 2 * MB), file(d + "b.exe", 1 * MB)}), d + "a.exe"},
        {"only launchers: one of them", "Q", json::array({file(d + "launcher.exe", 2)}), d + "launcher.exe"},
        {"extension in any case; other files ignored", "Tool",
         json::array({file(d + "tool.dll", 9 * MB), file(d + "tool.exe.bak"), file(d + "Tool.ExE")}), d + "Tool.ExE"},
        {"executables only at depth 3", "App", json::array({file(d + "a\\b\\app.exe")}), std::nullopt},
        {"no executables", "App", json::array({file(d + "readme.txt")}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = TestMachine::create(json{{"files", c.files}});
        EXPECT_EQ(find_main_exe(std::string("D:\\Apps\\X"), c.name), c.want);
    }
}

TEST(MainExe, FullTieKeepsTheFirstFound) {
    // Which entry the file system lists first is its own business: whatever
    // comes first must win, and asking again gives the same.
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\X\\one.exe"), file("D:\\X\\two.exe")})}});
    // Both files have the default 10 bytes and neither name resembles the one asked for, so score
    // and size tie.
    const auto first = find_main_exe(std::string("D:\\X"), "other");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first == "D:\\X\\one.exe" || *first == "D:\\X\\two.exe");
    EXPECT_EQ(find_main_exe(std::string("D:\\X"), "other"), first);
}

TEST(MainExe, LinksAreNotFollowed) {
    auto m = TestMachine::create(json{
        {"files", json::array({file("D:\\Elsewhere\\app.exe", 100), file("D:\\X\\small.exe", 1)})},
        {"links", json::array({{{"path", "D:\\X\\linked"}, {"target", "D:\\Elsewhere"}, {"type", "junction"}},
                               {{"path", "D:\\X\\app.exe"}, {"target", "D:\\Elsewhere\\app.exe"}, {"type", "file"}}})}});
    // Had either link counted, an app.exe would match the name exactly and win. The one-byte
    // small.exe is the answer because it is the sole real executable under D:\X.
    EXPECT_EQ(find_main_exe(std::string("D:\\X"), "app"), "D:\\X\\small.exe");
}

TEST(MainExe, NoFolderNoResult) {
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\X\\app.exe")})}});
    EXPECT_EQ(find_main_exe(std::nullopt, "app"), std::nullopt);
    EXPECT_EQ(find_main_exe(std::string("D:\\Nowhere"), "app"), std::nullopt);
    // A path to a file is not a folder to search, even when that file is the executable wanted.
    EXPECT_EQ(find_main_exe(std::string("D:\\X\\app.exe"), "app"), std::nullopt);
}

TEST(MainExe, ADisplayIconHintThatExistsIsTheAnswer) {
    auto m = TestMachine::create(json{{"files", json::array({file("D:\\X\\app.exe"), file("D:\\X\\icons\\logo.ico")})}});
    const std::optional<std::string> folder = "D:\\X";
    // The quotes and the icon index ',0' are taken off before the file is looked up. An existing
    // hint wins over the matching app.exe, though it is not an executable.
    EXPECT_EQ(find_main_exe(std::string("\"D:\\X\\icons\\logo.ico\",0"), folder, "app"), "D:\\X\\icons\\logo.ico");
    // The hinted file does not exist, so the folder is searched as if there were no hint.
    EXPECT_EQ(find_main_exe(std::string("D:\\X\\gone.exe,0"), folder, "app"), "D:\\X\\app.exe");
    EXPECT_EQ(find_main_exe(std::nullopt, folder, "app"), "D:\\X\\app.exe");
}

}  // namespace
}  // namespace kibrax::relocate
