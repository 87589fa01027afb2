// A whole program moved to another drive and undone, on a test machine.
#include <atomic>

#include <gtest/gtest.h>

#include "move_support.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "relocate/move_plan.h"
#include "relocate/move_run.h"
#include "relocate/move_undo.h"
#include "relocate/rewrite.h"

namespace kibrax::relocate {
namespace {

using test::kToolJournal;

const std::vector<std::string> kLeftOut = {"D:\\Apps", "C:\\ProgramData\\KibraxTest"};

std::string sz(std::string_view hive, std::string_view path, std::string_view name, std::string_view view) {
    return registry::reg_read_sz(hive, path, name, view).value_or("(absent)");
}

MoveOptions junction_move() {
    MoveOptions o;
    o.create_junction = true;
    return o;
}

TEST(MoveEndToEnd, JunctionMoveRewritesEverythingAndUndoRestoresTheMachine) {
    auto m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    const auto program = test::program_named("Tool");
    const auto first = m.state();
    std::atomic<bool> cancel{false};

    auto out = relocate_program(program, "D:\\Apps", junction_move(), cancel, kToolJournal, {});
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->errors, std::vector<std::string>{});
    EXPECT_EQ(out->new_root, "D:\\Apps\\Tool");
    EXPECT_EQ(out->files, 4u);
    EXPECT_EQ(out->verified, 4u);
    // Uninstall entry (4 values, one of them a level down), the service, the App Paths default value.
    EXPECT_EQ(out->registry_written, 6u);
    EXPECT_EQ(out->configs_written, 1u);
    EXPECT_EQ(out->shortcuts_written, 1u);
    EXPECT_EQ(out->links_written, 1u);
    EXPECT_TRUE(out->junction_created);
    EXPECT_TRUE(out->source_deleted);

    EXPECT_EQ(sz("HKLM", test::kUninstall, "InstallLocation", "x64"), "D:\\Apps\\Tool");
    EXPECT_EQ(sz("HKLM", test::kUninstall, "UninstallString", "x64"), "\"D:\\Apps\\Tool\\uninstall.exe\" /S");
    EXPECT_EQ(registry::reg_read_value("HKLM", test::kUninstall, "UninstallString", "x64")->vtype, 2u);
    EXPECT_EQ(sz("HKLM", std::string(test::kUninstall) + "\\Components\\Core", "Path", "x64"), "D:\\Apps\\Tool\\core");
    EXPECT_EQ(sz("HKLM", test::kService, "ImagePath", "x64"), "\"D:\\Apps\\Tool\\svc.exe\" -k");
    EXPECT_EQ(registry::reg_read_value("HKLM", test::kService, "ImagePath", "x64")->vtype, 2u);
    EXPECT_EQ(sz("HKLM", test::kAppPath, "", "x86"), "D:\\Apps\\Tool\\tool.exe");
    // Another program's values and the other view's entry are not this move's.
    EXPECT_EQ(sz("HKLM", "SYSTEM\\CurrentControlSet\\Services\\Other", "ImagePath", "x64"),
              "C:\\Program Files\\Tools\\other.exe");
    EXPECT_EQ(sz("HKLM", test::kUninstall, "InstallLocation", "x86"), "C:\\Program Files\\Tool");

    EXPECT_EQ(m.read("D:\\Apps\\Tool\\config\\settings.ini"),
              "[paths]\r\ndata=D:\\Apps\\Tool\\data\r\nplugins=D:\\Apps\\Tool\\plugins\r\nother=C:\\Program Files\\Tools\r\n");
    const std::string backup = std::string(kToolJournal) + ".files\\config_settings.ini.bak";
    EXPECT_NE(m.read(backup).find("C:\\Program Files\\Tool\\data"), std::string::npos);
    EXPECT_EQ(m.read(test::kToolShortcut),
              "target=D:\\Apps\\Tool\\tool.exe\nworkdir=D:\\Apps\\Tool\nicon=D:\\Apps\\Tool\\tool.exe,0\n");
    EXPECT_EQ(fs::read_link(test::kToolAlias).value(), "D:\\Apps\\Tool\\tool.exe");
    EXPECT_TRUE(is_reparse_point(test::kToolRoot));
    EXPECT_EQ(fs::read_link(test::kToolRoot).value(), "D:\\Apps\\Tool");
    EXPECT_FALSE(fs::exists("C:\\Program Files\\Tool.kibrax-prejunction-0"));

    auto journal = deserialize_move_journal(m.read(kToolJournal));
    ASSERT_TRUE(journal.has_value()) << journal.error().chain();
    EXPECT_TRUE(journal->junction_created);
    EXPECT_EQ(journal->registry.size(), 6u);
    ASSERT_EQ(journal->configs.size(), 1u);
    EXPECT_EQ(journal->configs[0].file, "D:\\Apps\\Tool\\config\\settings.ini");
    // Counted without looking at what follows (C:\\Program Files\\Tools too); rewritten by the root rule.
    EXPECT_EQ(journal->configs[0].occurrences, 3u);
    ASSERT_EQ(journal->shortcuts.size(), 1u);
    ASSERT_EQ(journal->links.size(), 1u);

    // A dry run changes nothing and counts what a real undo would restore.
    const auto moved = m.state();
    auto dry = undo_move(kToolJournal, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().chain();
    EXPECT_EQ(testing::state_diff(moved, m.state()), std::vector<std::string>{});
    EXPECT_EQ(dry->restored, 1u + 6u + 1u + 1u + 1u);
    EXPECT_EQ(dry->missing, 0u);
    EXPECT_TRUE(dry->old_exists);

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_EQ(undo->warnings, std::vector<std::string>{});
    EXPECT_EQ(undo->restored, 10u);
    EXPECT_EQ(undo->missing, 0u);
    EXPECT_TRUE(undo->old_exists);
    EXPECT_EQ(undo_summary_text(*undo), "10 referência(s) restauradas");
    // The configuration file the program reads again is the one in the old
    // folder, with its own text and time.
    EXPECT_EQ(testing::state_diff(test::comparable(first, kLeftOut), test::comparable(m.state(), kLeftOut)),
              std::vector<std::string>{});
    // The new folder stays, as undo never deletes it.
    EXPECT_TRUE(fs::is_file("D:\\Apps\\Tool\\tool.exe"));
}

TEST(MoveEndToEnd, FailureInTheMiddleOfARunThenUndoRestoresTheMachine) {
    auto m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    const auto program = test::program_named("Tool");
    const auto first = m.state();
    std::atomic<bool> cancel{false};
    MoveOptions o;
    o.delete_source = true;
    // The copy is done when the registry stops taking writes: every value
    // fails, the configuration, shortcut and alias are still rewritten, and
    // the old folder is kept because the move is incomplete.
    const std::string store = m.folder() + "/registry/registry.json";
    bool broke = false;
    auto out = relocate_program(program, "D:\\Apps", o, cancel, kToolJournal, [&](const transfer::CopyProgress& p) {
        if (p.files_total != 0 && p.files_done == p.files_total && !broke) {
            platform::inject_fault(store, platform::FaultOp::Write, EIO);
            broke = true;
        }
    });
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    ASSERT_TRUE(broke);
    EXPECT_EQ(out->registry_written, 0u);
    ASSERT_EQ(out->errors.size(), 6u);
    EXPECT_EQ(out->errors[0].rfind("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe: cannot write value", 0), 0u)
        << out->errors[0];
    EXPECT_EQ(out->configs_written, 1u);
    EXPECT_EQ(out->shortcuts_written, 1u);
    EXPECT_FALSE(out->source_deleted);
    EXPECT_TRUE(fs::is_dir(test::kToolRoot));
    platform::clear_faults();

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_EQ(undo->missing, 0u);
    EXPECT_EQ(testing::state_diff(test::comparable(first, kLeftOut), test::comparable(m.state(), kLeftOut)),
              std::vector<std::string>{});
}

TEST(MoveEndToEnd, CopyBrokenHalfWayChangesNothingOutsideTheNewFolder) {
    auto m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    const auto program = test::program_named("Tool");
    const auto first = m.state();
    std::atomic<bool> cancel{false};
    platform::inject_fault("D:\\Apps\\Tool\\data\\big.bin", platform::FaultOp::Write, ENOSPC, 100000);

    auto out = relocate_program(program, "D:\\Apps", junction_move(), cancel, kToolJournal, {});
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_FALSE(out->errors.empty());
    EXPECT_EQ(out->warnings.back(), "cópia incompleta: nada foi alterado na origem");
    EXPECT_EQ(out->registry_written, 0u);
    EXPECT_FALSE(out->junction_created);
    EXPECT_EQ(testing::state_diff(test::comparable(first, kLeftOut), test::comparable(m.state(), kLeftOut)),
              std::vector<std::string>{});
    // The plan journal is there, with every reference the plan found.
    auto journal = deserialize_move_journal(m.read(kToolJournal));
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->registry.size(), 6u);
    EXPECT_FALSE(journal->junction_created);
    platform::clear_faults();

    // Undo from that journal: the references were never changed, the
    // values are written back to what they already are.
    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_EQ(testing::state_diff(test::comparable(first, kLeftOut), test::comparable(m.state(), kLeftOut)),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace kibrax::relocate
