/*
 * Runs complete moves on a simulated machine and compares the result with the folders, registry
 * and journal left behind. The sequence these tests pin down is: plan, write the journal, copy,
 * add the digests to the journal, then update registry, configuration files, shortcuts and links,
 * and last turn the old folder into a junction or delete it. Faults are injected by path and
 * operation to break one step at a time. A refusal comes back as an error result, while trouble in
 * a later step usually comes back as warnings or errors inside a MoveOutcome.
 */
#include "relocate/move_run.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "move_support.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "relocate/rewrite.h"
#include "support/fake_tools.h"

namespace kibrax::relocate {
namespace {

using test::kToolJournal;
using test::kToolRoot;

// Reads the value back from the 64-bit view, the one the program is registered in. A missing value
// becomes a visible word, so a failed comparison prints something clear.
std::string install_location() {
    return registry::reg_read_sz("HKLM", test::kUninstall, "InstallLocation", "x64").value_or("(absent)");
}

// Bundles what one move needs. Members are built in declaration order, so the machine exists
// before the program is made. The destination is fixed at D:\Apps, which makes the new root
// D:\Apps\Tool, and the cancel flag is a member so that a test can raise it before calling move.
struct ToolMove {
    testing::TestMachine m = testing::TestMachine::create(test::tool_machine());
    scan::InstalledProgram program = test::program_named("Tool");
    std::atomic<bool> cancel{false};

    Result<MoveOutcome> move(const MoveOptions& o, const transfer::ProgressFn& progress = {}) {
        return relocate_program(program, "D:\\Apps", o, cancel, kToolJournal, progress);
    }
};

// Sets the two choices about the old folder and leaves the other options at their defaults.
MoveOptions with(bool junction, bool delete_source) {
    MoveOptions o;
    o.create_junction = junction;
    o.delete_source = delete_source;
    return o;
}

TEST(MoveRun, PlanOnlyChangesNothingAndWritesNoJournal) {
    ToolMove r;
    test::ShortcutShell ps;
    // Taken after the shell is set up, so the later difference holds the move's own effects and
    // nothing from the fixture.
    const auto before = r.m.state();
    MoveOptions o;
    o.plan_only = true;
    auto out = r.move(o);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->plan.registry.size(), 6u);
    EXPECT_EQ(out->new_root, "D:\\Apps\\Tool");
    // Counts cannot be negative, so a sum of zero means that each of them is zero.
    EXPECT_EQ(out->files + out->registry_written + out->shortcuts_written, 0u);
    EXPECT_EQ(testing::state_diff(before, r.m.state()), std::vector<std::string>{});
}

TEST(MoveRun, AFolderAlreadyAtTheDestinationIsNeverOverwritten) {
    ToolMove r;
    test::ShortcutShell ps;
    r.m.write("D:\\Apps\\Tool\\tool.exe", "the user's own file");
    const auto before = r.m.state();
    auto out = r.move(with(true, false));
    ASSERT_FALSE(out.has_value());
    // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the
    // rest of the message free. The same form is used below wherever a message ends in a varying
    // system error.
    EXPECT_EQ(out.error().message().rfind("a pasta de destino D:\\Apps\\Tool já existe e não está vazia", 0), 0u);
    EXPECT_EQ(testing::state_diff(before, r.m.state()), std::vector<std::string>{});

    // A resumed move continues into it (the earlier copy of this same move).
    MoveOptions resumed = with(true, false);
    resumed.resume = true;
    auto again = r.move(resumed);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_TRUE(fs::is_reparse_point(kToolRoot));
}

// The flag is raised before the move begins, so the copy stops at once. The journal already holds
// the six planned registry values, because it is written before copying. Neither the junction nor
// the deletion happens, though both were asked for.
TEST(MoveRun, CancelledCopyLeavesThePlanJournalAndNoChange) {
    ToolMove r;
    test::ShortcutShell ps;
    r.cancel = true;
    auto out = r.move(with(true, true));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->warnings, std::vector<std::string>{"cópia incompleta: nada foi alterado na origem"});
    // A cancelled copy is a failed move, never one shown as done.
    EXPECT_EQ(out->errors, std::vector<std::string>{"cópia cancelada antes do fim"});
    EXPECT_EQ(out->registry_written, 0u);
    EXPECT_EQ(install_location(), kToolRoot);
    // is_dir alone would also be satisfied by a junction leading to a folder, so the second check
    // is what shows that the original is still in place.
    EXPECT_TRUE(fs::is_dir(kToolRoot) && !fs::is_reparse_point(kToolRoot));
    auto journal = deserialize_move_journal(r.m.read(kToolJournal));
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->registry.size(), 6u);
    // The plan does find a configuration file for this program, but the journal lists such files
    // once they have been rewritten, and the move never got that far.
    EXPECT_TRUE(journal->configs.empty());
}

// An empty file counts as a reserved name and a journal of the same move may be continued. Text
// that does not parse, or that lacks a new root, stops the move. The TOOL journal differs from
// this move in letter case alone and is still treated as belonging to another one.
TEST(MoveRun, AJournalAlreadyAtThePathStopsTheMoveUnlessItIsThisOne) {
    struct Case {
        const char* stored;
        const char* error;  // "" when the move goes on
    } cases[] = {
        {"not json", "cannot read journal C:\\ProgramData\\KibraxTest\\journal\\move-tool-1.json"},
        {"", ""},  // the name claimed for this move
        {R"({"app": "Tool", "old_root": "C:\\Program Files\\Tool", "new_root": "", "registry": []})",
         "cannot read journal C:\\ProgramData\\KibraxTest\\journal\\move-tool-1.json"},
        {R"({"app": "TOOL", "old_root": "C:\\Program Files\\TOOL", "new_root": "D:\\Apps\\TOOL", "registry": [],
             "shortcuts": [], "links": [], "configs": []})",
         "o journal C:\\ProgramData\\KibraxTest\\journal\\move-tool-1.json já é de outra movimentação (TOOL)"},
        {R"({"app": "Tool", "old_root": "C:\\Program Files\\Tool", "new_root": "D:\\Apps\\Tool", "registry": [],
             "shortcuts": [], "links": [], "configs": []})",
         ""},
    };
    for (const Case& c : cases) {
        ToolMove r;
        test::ShortcutShell ps;
        r.m.write(kToolJournal, c.stored);
        const auto before = r.m.state();
        auto out = r.move(with(false, true));
        if (*c.error == '\0') {
            ASSERT_TRUE(out.has_value()) << out.error().chain();
            // Deletion is the last step, so a deleted source shows that the move ran to its end
            // and did not merely get past the journal check.
            EXPECT_TRUE(out->source_deleted);
            continue;
        }
        ASSERT_FALSE(out.has_value()) << c.stored;
        EXPECT_EQ(out.error().message(), c.error);
        // Also covers the stored journal itself: a refused move must not overwrite a record that
        // another move may need.
        EXPECT_EQ(testing::state_diff(before, r.m.state()), std::vector<std::string>{}) << c.stored;
    }
}

TEST(MoveRun, JunctionSteps) {
    {  // A file in use in the old folder: no junction, the program is still moved.
        ToolMove r;
        test::ShortcutShell ps;
        // The junction takes the old folder's path, so the folder has to be renamed aside first.
        // Failing that rename stands for a file in use, and the move then gives up both the
        // junction and the deletion.
        platform::inject_fault(kToolRoot, platform::FaultOp::Rename, EBUSY);
        auto out = r.move(with(true, true));
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_TRUE(out->errors.empty());
        EXPECT_EQ(out->warnings.back().rfind("junction NTFS pulada porque algum arquivo na origem estava em uso (", 0), 0u)
            << out->warnings.back();
        EXPECT_FALSE(out->junction_created);
        EXPECT_FALSE(out->source_deleted);
        EXPECT_TRUE(fs::is_file("C:\\Program Files\\Tool\\tool.exe"));
        // The registry already points at the new folder by this stage, so a skipped junction
        // leaves a working program and an extra old copy.
        EXPECT_EQ(install_location(), "D:\\Apps\\Tool");
    }
    {  // The junction cannot be made: the old folder comes back.
        ToolMove r;
        test::ShortcutShell ps;
        // This fault lets the rename aside succeed and hits the creation of the junction, so the
        // folder must be renamed back or the old path would be left empty.
        platform::inject_fault(kToolRoot, platform::FaultOp::Write, EIO);
        auto out = r.move(with(true, false));
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_EQ(out->warnings.back().rfind("não foi possível criar junction NTFS (o app já foi movido normalmente): ", 0), 0u)
            << out->warnings.back();
        EXPECT_TRUE(fs::is_file("C:\\Program Files\\Tool\\tool.exe"));
        EXPECT_FALSE(fs::is_reparse_point(kToolRoot));
    }
    {  // An old folder that is itself a link stays as it is.
        auto m = testing::TestMachine::create(R"({
          "files": [{"path": "E:\\Real\\App\\app.exe", "text": "MZ"}],
          "drives": [{"letter": "E"}],
          "links": [{"path": "C:\\App", "target": "E:\\Real\\App", "type": "junction"}]})");
        test::ShortcutShell ps;
        scan::InstalledProgram p;
        p.name = "App";
        p.hive = "HKCU";
        p.install_location = "C:\\App";
        std::atomic<bool> cancel{false};
        // The first pass asks for a junction and gets a warning; the second asks for deletion and
        // gets none. In both the link stays, since deleting through it would erase the real files
        // in E:\Real\App.
        for (bool junction : {true, false}) {
            // Each pass has a destination of its own: a folder that holds files is never copied into.
            auto out = relocate_program(p, junction ? "D:\\Apps" : "D:\\Apps2", with(junction, !junction), cancel,
                                        junction ? "C:\\j1.json" : "C:\\j2.json", {});
            ASSERT_TRUE(out.has_value()) << out.error().chain();
            EXPECT_EQ(out->warnings, junction ? std::vector<std::string>{"a pasta de origem já era uma junction/symlink; mantida como estava"}
                                              : std::vector<std::string>{});
            EXPECT_EQ(fs::read_link("C:\\App").value(), "E:\\Real\\App");
            EXPECT_TRUE(fs::is_file("E:\\Real\\App\\app.exe"));
            EXPECT_FALSE(out->source_deleted);
        }
    }
}

// Links inside the program folder are counted but not copied, so the new folder lacks them.
// Replacing or deleting the old folder would lose them, and following this one would reach the
// user's documents. Both passes request deletion, and the second requests a junction as well.
TEST(MoveRun, OldFolderWithLinksIsNeverRemoved) {
    auto m = testing::TestMachine::create(test::tool_machine(nlohmann::json::parse(R"({
      "files": [{"path": "C:\\Users\\ana\\Documents\\keep.txt", "text": "mine"}],
      "links": [{"path": "C:\\Program Files\\Tool\\docs", "target": "C:\\Users\\ana\\Documents", "type": "junction"}]})")));
    test::ShortcutShell ps;
    std::atomic<bool> cancel{false};
    // The object keeps the old install location in memory, so the second pass again starts from
    // the old folder although the first has already rewritten the registry.
    const auto program = test::program_named("Tool");
    for (bool junction : {false, true}) {
        // Each pass has a destination of its own: a folder that holds files is never copied into.
        auto out = relocate_program(program, junction ? "D:\\Apps2" : "D:\\Apps", with(junction, true), cancel,
                                    junction ? "C:\\j1.json" : "C:\\j2.json", {});
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_TRUE(out->errors.empty());
        EXPECT_EQ(out->warnings, (std::vector<std::string>{
                                     "1 vínculo(s) (junção/symlink) não foram copiados: confira se o programa depende deles",
                                     "a pasta de origem ficou como estava porque tem vínculos (junção/symlink) que não foram "
                                     "copiados"}));
        EXPECT_FALSE(out->source_deleted || out->junction_created);
        EXPECT_TRUE(fs::is_file("C:\\Program Files\\Tool\\tool.exe"));
        EXPECT_EQ(m.read("C:\\Users\\ana\\Documents\\keep.txt"), "mine");
    }
}

// Deletion depends on the error list: one entry there keeps the old folder, even when the copy and
// the registry went through.
TEST(MoveRun, DeleteSourceRemovesTheOldFolderOnlyAfterACleanMove) {
    {
        ToolMove r;
        test::ShortcutShell ps;
        auto out = r.move(with(false, true));
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_TRUE(out->source_deleted);
        EXPECT_FALSE(fs::exists(kToolRoot));
        EXPECT_TRUE(fs::is_file("D:\\Apps\\Tool\\tool.exe"));
        auto j = deserialize_move_journal(r.m.read(kToolJournal));
        EXPECT_FALSE(j->junction_created);
    }
    {  // Without PowerShell the shortcuts are not rewritten: an error, and the old folder stays.
        ToolMove r;
        test::NoPowerShell none;
        auto out = r.move(with(false, true));
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_EQ(out->warnings.front().rfind("não consegui verificar os atalhos desta máquina (", 0), 0u);
        // The same failure is a warning while planning but an error while running, because now
        // shortcuts may really still point at the old folder. That error is what blocks the
        // deletion.
        EXPECT_EQ(out->errors, std::vector<std::string>{"não reescrevi os atalhos: chamar o powershell para os atalhos"});
        // The registry step does not depend on PowerShell, so all six planned values are written
        // despite the failed shortcuts.
        EXPECT_EQ(out->registry_written, 6u);
        EXPECT_FALSE(out->source_deleted);
        EXPECT_TRUE(fs::is_file("C:\\Program Files\\Tool\\tool.exe"));
    }
}

TEST(MoveRun, ConfigBackupFailureIsAnErrorAndTheFileStaysAsCopied) {
    ToolMove r;
    test::ShortcutShell ps;
    const std::string backup = std::string(kToolJournal) + ".files\\config_settings.ini.bak";
    // The backup is made before the file is rewritten. When it cannot be opened, the rewrite is
    // skipped, so the original text is never lost.
    platform::inject_fault(backup, platform::FaultOp::Open, EACCES);
    auto out = r.move(with(false, true));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    ASSERT_EQ(out->errors.size(), 1u);
    EXPECT_EQ(out->errors[0].rfind("backup D:\\Apps\\Tool\\config\\settings.ini: ", 0), 0u) << out->errors[0];
    EXPECT_EQ(out->configs_written, 0u);
    // Equal to the source byte for byte: the copy still names the old folder, which is why the
    // failure has to be reported and the source kept.
    EXPECT_EQ(r.m.read("D:\\Apps\\Tool\\config\\settings.ini"), r.m.read(test::kToolConfig));
    EXPECT_FALSE(out->source_deleted);
    platform::clear_faults();
    EXPECT_TRUE(deserialize_move_journal(r.m.read(kToolJournal))->configs.empty());
}

// The plan saw the old folder in this file, but its text changes between the copy and the rewrite.
// The rewrite must work on what is there now, not on the planned count.
TEST(MoveRun, AConfigurationFileThatNoLongerNamesTheFolderIsBackedUpOnly) {
    ToolMove r;
    test::ShortcutShell ps;
    const std::string copied = "D:\\Apps\\Tool\\config\\settings.ini";
    bool edited = false;
    // Junction and deletion both asked: the junction wins, the old contents go through the moved-aside folder.
    auto out = r.move(with(true, true), [&](const transfer::CopyProgress& p) {
        // An early report of 0 out of 0 would also satisfy the equality, hence the check on the
        // total. The flag limits the edit to one, in case the final state is reported more than
        // once.
        if (!edited && p.files_total != 0 && p.files_done == p.files_total) {
            r.m.write(copied, "[paths]\r\n");
            edited = true;
        }
    });
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    // Without this, a callback that never fired would let the move rewrite the file normally and
    // the failures below would point at the wrong cause.
    ASSERT_TRUE(edited);
    EXPECT_EQ(out->configs_written, 0u);
    EXPECT_EQ(r.m.read(copied), "[paths]\r\n");
    // The backup holds the text as edited, which shows it is taken from the copy at rewrite time
    // and not from the old folder.
    EXPECT_EQ(r.m.read(std::string(kToolJournal) + ".files\\config_settings.ini.bak"), "[paths]\r\n");
    EXPECT_TRUE(deserialize_move_journal(r.m.read(kToolJournal))->configs.empty());
    EXPECT_TRUE(out->junction_created);
    EXPECT_TRUE(out->source_deleted);
    EXPECT_TRUE(fs::is_reparse_point(kToolRoot));
    std::vector<std::string> names;
    const auto listed = fs::list("C:\\Program Files");
    ASSERT_TRUE(listed.has_value());
    for (const auto& e : *listed) names.push_back(e.name);
    // The old folder was renamed aside to make room for the junction and then deleted, so the
    // parent lists the junction under the old name and no temporary folder.
    EXPECT_EQ(names, (std::vector<std::string>{"Common Files", "Tool"}));  // nothing left aside
}

// The listing script and the rewriting script are separate PowerShell runs. Here the first fails
// and the second succeeds, so the journal has to take its entry from the second one's output, or
// nothing would remember the shortcut's old target.
TEST(MoveRun, ShortcutsTheRunRewroteAreRecordedEvenWhenThePlanCouldNotListThem) {
    ToolMove r;
    testing::FakeTools tools;
    tools.install("powershell", {.err = "scan failed\r\n", .exit_code = 1});
    // Matched on text in the script: a run containing this condition gets the reply, while others
    // fall back to the failing default. The noise line checks that unknown output is ignored.
    tools.reply("powershell", {.contains = "if ('yes' -eq 'yes')",
                               .out = "fixed|C:\\Users\\ana\\Desktop\\Tool.lnk|C:\\Program Files\\Tool\\tool.exe|"
                                      "D:\\Apps\\Tool\\tool.exe\r\nnoise\r\n"});
    auto out = r.move(with(false, false));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_TRUE(out->plan.shortcuts.empty());
    EXPECT_EQ(out->shortcuts_written, 1u);
    auto j = deserialize_move_journal(r.m.read(kToolJournal));
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->shortcuts.size(), 1u);
    EXPECT_EQ(j->shortcuts[0].lnk, test::kToolShortcut);
    EXPECT_EQ(j->shortcuts[0].old_target, "C:\\Program Files\\Tool\\tool.exe");
    EXPECT_EQ(j->shortcuts[0].new_target, "D:\\Apps\\Tool\\tool.exe");
}

TEST(MoveRun, AnAliasLinkThatCannotBeRecreatedIsKeptAndDoesNotBlockTheJunction) {
    ToolMove r;
    test::ShortcutShell ps;
    // The replacement link is made beside the alias with the suffix .kibrax-new and then renamed
    // over it. Failing the rename leaves the alias untouched, and the temporary link must be
    // cleaned up.
    platform::inject_fault(test::kToolAlias, platform::FaultOp::Rename, EIO);
    auto out = r.move(with(true, false));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_TRUE(out->errors.empty());
    EXPECT_EQ(out->links_written, 0u);
    ASSERT_EQ(out->warnings.size(), 1u);
    EXPECT_EQ(out->warnings[0].rfind(std::string("não deu para reapontar o atalho de PATH ") + test::kToolAlias + ": ", 0), 0u)
        << out->warnings[0];
    // The alias still names the old path, which keeps working because the junction created there
    // leads to the new folder. That is why this failure is a warning and does not hold back the
    // junction.
    EXPECT_EQ(fs::read_link(test::kToolAlias).value(), "C:\\Program Files\\Tool\\tool.exe");
    EXPECT_FALSE(fs::exists(std::string(test::kToolAlias) + ".kibrax-new"));
    EXPECT_TRUE(out->junction_created);
}

// The digests of the copy are journaled before anything outside the new
// folder changes: a journal that cannot take them stops the move there.
TEST(MoveRun, AJournalThatCannotTakeTheDigestsStopsTheMoveBeforeAnyChange) {
    ToolMove r;
    test::ShortcutShell ps;
    bool armed = false;
    auto out = r.move(with(true, false), [&](const transfer::CopyProgress& p) {
        // Armed at the last copy report and not before the move, since the plan journal is written
        // to the same path earlier and has to succeed.
        if (!armed && p.files_total != 0 && p.files_done == p.files_total) {
            platform::inject_fault(kToolJournal, platform::FaultOp::Write, EIO);
            armed = true;
        }
    });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), std::string("writing journal ") + kToolJournal);
    EXPECT_FALSE(fs::is_reparse_point(kToolRoot));
    EXPECT_EQ(install_location(), kToolRoot);
    // The plan journal is still there for the undo.
    platform::clear_faults();
    // Six entries show that the failed write left the earlier journal whole instead of cutting it
    // short.
    EXPECT_EQ(deserialize_move_journal(r.m.read(kToolJournal))->registry.size(), 6u);
}

// Each line is split on the bar into shortcut, old target and new target. Lines with another first
// word are skipped, and so is a fixed line without a shortcut path. Missing targets become empty
// strings, so C:\c.lnk is still recorded. Both line endings are accepted, with no carriage return
// left on the last field.
TEST(ParseFixedShortcuts, Table) {
    const auto refs = parse_fixed_shortcuts(
        "fixed|C:\\a.lnk|C:\\App\\a.exe|D:\\X\\a.exe\r\n"
        "hit|C:\\b.lnk|C:\\App\\b.exe\n"
        "fixed|\n"
        "fixed|C:\\c.lnk\n");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].new_target, "D:\\X\\a.exe");
    EXPECT_EQ(refs[1].lnk, "C:\\c.lnk");
    EXPECT_EQ(refs[1].old_target, "");
}

}  // namespace
}  // namespace kibrax::relocate
