// Steam's key-value files: library folders and game manifests.
#include "packs/steam_files.h"

#include <gtest/gtest.h>

namespace kibrax::packs {
namespace {

TEST(SteamFiles, LibraryPathsManifestsAndPaths) {
    // The word pair inside the // line must not be read as a key and value, and the bare word
    // unquoted must not upset the pairing. The app ids also form a number key with a number value,
    // yet they give no path.
    const std::string vdf = R"("libraryfolders"
{
    // a comment "ignored" "pair"
    "0"
    {
        "path"      "C:\\Program Files (x86)\\Steam"
        "apps" { "228980" "123456" }
    }
    "1" { "path" "D:\\SteamLibrary" unquoted }
})";
    EXPECT_EQ(steam_library_paths(vdf), (std::vector<std::string>{"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}));
    // Here the number keys hold their values directly. "12345" is dropped because it is no path.
    EXPECT_EQ(steam_library_paths(R"("1" "E:\\Games\\Steam" "2" "12345")"), (std::vector<std::string>{"E:\\Games\\Steam"}));
    EXPECT_EQ(to_backslash_path("F:/Steam/"), "F:\\Steam");

    auto [name, size] = read_acf_game_name(R"("AppState" { "name" "Exemplo" "SizeOnDisk" "12345" })");
    EXPECT_EQ(name, "Exemplo");
    EXPECT_EQ(size, 12345u);
    // None of these fits a uint64_t size: the last exceeds 18446744073709551615. Each one reads as
    // 0.
    for (const char* bad : {"-5", "12.5", "99999999999999999999"}) {
        auto [n, s] = read_acf_game_name(std::string(R"("AppState" { "SizeOnDisk" ")") + bad + "\" }");
        EXPECT_FALSE(n.has_value());
        EXPECT_EQ(s, 0u) << bad;
    }
}

}  // namespace
}  // namespace kibrax::packs
