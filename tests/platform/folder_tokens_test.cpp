/*
 * Checks how bracketed folder tokens in path text are expanded, against tables of input and
 * expected output. The values behind the tokens come from environment variables, which a test sets
 * in one of two ways: an Env object writes them to the process for the length of the test, or a
 * test machine's description lists them. Set, empty and unset variables each give a different
 * result.
 */
#include "platform/folder_tokens.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

// Sets process variables for one test and restores them after.
class Env {
public:
    Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [k, v] : vars) {
            names_.push_back(k);
            // A null value unsets the variable, while an empty string sets it to empty.
            set_process_env(k, v == nullptr ? std::nullopt : std::optional<std::string_view>(v));
        }
    }
    ~Env() {
        for (const auto& k : names_) set_process_env(k, std::nullopt);
    }

private:
    std::vector<std::string> names_;
};

TEST(FolderTokens, ExpandsKnownTokensAnyCase) {
    Env env{{"ProgramFiles", "D:\\PF"}, {"USERPROFILE", "C:\\Users\\ana"}, {"ProgramData", "C:\\PD"},
            {"TEMP", "C:\\T"}, {"windir", "E:\\Win"}, {"APPDATA", "C:\\R"}};
    // Text that is not a known token stays as written, brackets included. A value is inserted as
    // it is, even in mid-path, so the row with two tokens ends as C:\PD\x\C:\T.
    const std::pair<const char*, const char*> cases[] = {
        {"[ProgramFilesFolder]\\App", "D:\\PF\\App"},
        {"[programfiles64folder]", "D:\\PF"},
        {"[personalfolder]\\Documents", "C:\\Users\\ana\\Documents"},
        {"[PERSONALFOLDER]\\Documents", "C:\\Users\\ana\\Documents"},
        {"[Personal Folder]\\x", "[Personal Folder]\\x"},
        {"[Unknown]\\x", "[Unknown]\\x"},
        {"[]", "[]"},
        {"abc[def", "abc[def"},
        {"[a[b]c", "[a[b]c"},
        {"[WindowsVolume]\\", "E:\\"},
        {"[SystemFolder]", "E:\\Win\\System32"},
        {"[SystemX86Folder]", "E:\\Win\\SysWOW64"},
        {"[DesktopFolder]", "C:\\Users\\ana\\Desktop"},
        {"[ProgramMenuFolder]", "C:\\R\\Microsoft\\Windows\\Start Menu\\Programs"},
        {"[CommonAppDataFolder]\\x\\[TempFolder]", "C:\\PD\\x\\C:\\T"},
        {"[CommonStartMenuFolder]", "C:\\PD\\Microsoft\\Windows\\Start Menu\\Programs"},
        {"[CommonDesktopFolder]", "C:\\PD\\Desktop"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_folder_tokens(in), out) << in;
}

TEST(FolderTokens, EmptyAndShortValues) {
    // A variable set to empty counts as set: no fixed folder replaces it, so
    // [ProgramFilesFolder]\App gives \App. A one-letter windir is shorter than a drive prefix and
    // is used whole.
    Env env{{"ProgramFiles", ""}, {"windir", "D"}, {"USERPROFILE", ""}};
    EXPECT_EQ(expand_folder_tokens("[ProgramFilesFolder]\\App"), "\\App");
    EXPECT_EQ(expand_folder_tokens("[WindowsVolume]\\"), "D\\");
    EXPECT_EQ(expand_folder_tokens("[DesktopFolder]"), "\\Desktop");
    EXPECT_FALSE(resolve_folder_token("").has_value());
    EXPECT_FALSE(resolve_folder_token("nope").has_value());
}

}  // namespace
}  // namespace kibrax::platform

namespace kibrax::platform {
namespace {

TEST(FolderTokens, UnsetVariablesTakeTheFixedValues) {
    // A JSON null leaves the variable unset. USERPROFILE and TEMP have no fixed value to fall back
    // on, so [TempFolder]\x shrinks to \x.
    auto m = testing::TestMachine::create(R"j({"env": {"ProgramFiles": null, "ProgramFiles(x86)": null,
        "windir": null, "ProgramData": null, "USERPROFILE": null, "TEMP": null}})j");
    const std::pair<const char*, const char*> cases[] = {
        {"[ProgramFilesFolder]\\App", "C:\\Program Files\\App"},
        {"[ProgramFilesX86Folder]", "C:\\Program Files (x86)"},
        {"[WindowsVolume]\\", "C:\\"},
        {"[System64Folder]", "C:\\Windows\\System32"},
        {"[CommonProgramsFolder]", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
        {"[DesktopFolder]", "\\Desktop"},
        {"[TempFolder]\\x", "\\x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_folder_tokens(in), out) << in;
}

}  // namespace
}  // namespace kibrax::platform
