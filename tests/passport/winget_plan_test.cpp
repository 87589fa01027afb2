// The winget plan of an old PC's passport on this PC, and the installs.
#include <gtest/gtest.h>

#include "fake_tools.h"
#include "passport/winget_plan.h"
#include "test_machine.h"

namespace kibrax::passport {
namespace {

using nlohmann::json;
using testing::FakeTools;
using testing::TestMachine;

// Follows a passport's programs into the rows of winget_plan, and then id and name pairs through
// winget_reinstall into one result each. FakeTools answers in place of winget and records the
// calls, so the tests can check both the command lines and that a dry run starts nothing. The last
// test covers the helpers that turn exit codes and console output into the text of a result.
Program prog(std::string name, std::optional<std::string> id, bool movable, std::optional<std::string> note = {}) {
    Program p;
    p.name = std::move(name);
    p.arch = "x64";
    p.winget_id = std::move(id);
    p.movable = movable;
    p.note = std::move(note);
    return p;
}

TEST(WingetPlan, RowsOnePerIdNotMovableFirstAndWhatIsHere) {
    Passport p;
    p.programs = {
        prog("Zoom", "Zoom.Zoom", true),
        prog("Mozilla Firefox", " Mozilla.Firefox ", true),
        prog("Blank", "   ", false),
        prog("None", std::nullopt, false),
        prog("anti", "Vendor.AntiCheat", false, "traz driver"),
        prog("Git", "Git.Git", true),
        prog("Git again", "git.git", false),
        prog("Visual Studio Code", "Microsoft.VisualStudioCode", true),
        prog("Bravo", "Bravo.Bravo", false),
    };
    // The three names match in different ways: by key once the bracketed part is dropped, by text
    // without case or blanks, and by an id whose dot is read as a space.
    const std::vector<std::string> here = {"Mozilla Firefox (x64 pt-BR)", "  zoom ", "Microsoft VisualStudioCode"};
    // Programs that cannot move come first, then names in order without regard to case, which puts
    // "anti" before "Bravo". Ids are trimmed, and a blank or missing id gives no row. Of the two
    // Git entries the first is kept with its own movable flag, although the second says false.
    const std::vector<WingetPlanRow> want = {
        {"anti", "Vendor.AntiCheat", false, false, "traz driver"},
        {"Bravo", "Bravo.Bravo", false, false, std::nullopt},
        {"Git", "Git.Git", false, true, std::nullopt},
        {"Mozilla Firefox", "Mozilla.Firefox", true, true, std::nullopt},
        {"Visual Studio Code", "Microsoft.VisualStudioCode", true, true, std::nullopt},  // by its id read as a name
        {"Zoom", "Zoom.Zoom", true, true, std::nullopt},
    };
    EXPECT_EQ(winget_plan(p, here), want);
    // A missing reason is written as null, so the key is present in either case.
    EXPECT_EQ(kibrax::json::write_compact(want[1]),
              R"({"name":"Bravo","winget_id":"Bravo.Bravo","already_installed":false,"movable":false,"reason":null})");
}

TEST(WingetPlan, HereReadsTheInstalledProgramsOfThisPc) {
    // The registry spells the name "GIT" while the passport has "Git", so the match must ignore
    // case here as well.
    auto m = TestMachine::create(json{{"registry", json::array({{{"key", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\G"},
                                                                 {"values", json::array({{{"name", "DisplayName"}, {"data", "GIT"}}})}}})}});
    Passport p;
    p.programs = {prog("Git", "Git.Git", true), prog("Other", "Other.Tool", true)};
    const auto rows = winget_plan_here(p);
    // The size has to hold before the rows are indexed, so this check is fatal.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].already_installed);
    EXPECT_FALSE(rows[1].already_installed);
}

TEST(WingetReinstall, DryRunShowsCommandsAndRefusesBadIds) {
    FakeTools tools;
    // winget is present on purpose: the empty call list below then shows that the dry run held
    // back, not that the tool was absent.
    tools.install("winget");
    // Outer blanks are trimmed before the id is checked, so " Git.Git " passes, while the space
    // inside " a b.c " does not. A refusal quotes the id as it was given, blanks included.
    const auto out = winget_reinstall({{" Git.Git ", "Git"}, {"Vendor/App", "Bad"}, {" a b.c ", "Spaced"}, {"Cut.Id…", "Cut"}},
                                      DryRun::Yes);
    const std::vector<WingetInstallResult> want = {
        {"Git.Git", "Git", true,
         "winget install --id Git.Git -e --accept-package-agreements --accept-source-agreements --silent"},
        {"Vendor/App", "Bad", false, "ID winget inválido recusado: Vendor/App"},
        {" a b.c ", "Spaced", false, "ID winget inválido recusado:  a b.c "},
        {"Cut.Id…", "Cut", false, "ID winget inválido recusado: Cut.Id…"},
    };
    EXPECT_EQ(out, want);
    EXPECT_TRUE(tools.calls("winget").empty());
    // An empty list gives an empty result even when the run is real.
    EXPECT_TRUE(winget_reinstall({}, DryRun::No).empty());
}

TEST(WingetReinstall, EachInstallRunsAloneAndReportsItsLastLine) {
    FakeTools tools;
    // This is the answer for any install without a reply of its own below, here Good.One. Its
    // colour codes, indent and blank last line must not reach the result.
    tools.install("winget", {.out = "\x1b[32m  Instalado com êxito\x1b[0m\r\n\r\n"});
    // The "..." stands for the remaining arguments. Both streams have text here, and the last line
    // of the error stream that is not blank is the one reported.
    tools.reply("winget", {.args = {"install", "--id", "Err.Both", "..."},
                           .out = "Encontrado Err.Both\r\nbaixando\r\n", .err = "falha no hash\r\n  \r\n", .exit_code = 2});
    tools.reply("winget", {.args = {"install", "--id", "Err.Out", "..."}, .out = "Nenhum pacote encontrado.\r\n", .exit_code = 1});
    // With no output at all, the exit code becomes the detail.
    tools.reply("winget", {.args = {"install", "--id", "Quiet.Fail", "..."}, .exit_code = 3});
    // Once the colour code is stripped only blanks remain, so a success falls back to the fixed
    // word "instalado".
    tools.reply("winget", {.args = {"install", "--id", "Quiet.Ok", "..."}, .out = "\r\n   \x1b[0m\r\n"});
    const auto out = winget_reinstall(
        {{"Good.One", "Good"}, {"Err.Both", "B"}, {"Err.Out", "O"}, {"Quiet.Fail", "Q"}, {"Quiet.Ok", "K"}}, DryRun::No);
    const std::vector<WingetInstallResult> want = {
        {"Good.One", "Good", true, "Instalado com êxito"},
        {"Err.Both", "B", false, "falha no hash"},
        {"Err.Out", "O", false, "Nenhum pacote encontrado."},
        {"Quiet.Fail", "Q", false, "falhou (exit code: 3)"},
        {"Quiet.Ok", "K", true, "instalado"},
    };
    EXPECT_EQ(out, want);
    const auto calls = tools.calls("winget");
    // Five packages make five separate calls, and the failures in the middle do not stop the ones
    // after them.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", "--id", "Good.One", "-e", "--accept-package-agreements",
                                                       "--accept-source-agreements", "--silent"}));
}

TEST(WingetReinstall, WingetThatCannotStart) {
    FakeTools tools;  // no winget on PATH
    const auto out = winget_reinstall({{"Git.Git", "Git"}}, DryRun::No);
    // A winget that cannot start still gives a result for the package, with the system's error in
    // its detail.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].ok);
    EXPECT_EQ(out[0].detail, "não foi possível executar o winget: No such file or directory (os error 2)");
}

TEST(WingetReinstall, ExitStatusTexts) {
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // This code is negative as an int and prints as eight hex digits, while a small one such as 1
    // prints in decimal.
    EXPECT_EQ(exit_status_text(static_cast<int>(0x8A150014u)), "exit code: 0x8a150014");
    EXPECT_EQ(last_output_line("out\r\nlast out\r\n", ""), "last out");
    // A blank error stream falls back to standard output. A carriage return inside a line does not
    // split it.
    EXPECT_EQ(last_output_line("a\rb\r\n", "  \r\n"), "a\rb");
    // Blanks and colour codes alone count as no line at all, which lets the caller pick its
    // fallback text.
    EXPECT_EQ(last_output_line("\x1b[0m\n", " \n"), std::nullopt);
}

}  // namespace
}  // namespace kibrax::passport
