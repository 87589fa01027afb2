/*
 * Runs undo_move on a simulated machine, first with a hand-written journal and then with journals
 * that real moves of a sample program leave behind. The table test starts each case from one
 * accepted journal and makes a small edit, so a refusal can be traced to that edit. The move tests
 * call relocate_program, disturb the files, the registry or the journal, undo, and compare machine
 * snapshots, warnings and counts. Snapshots must be taken after the setup writes and before the
 * undo, or the setup itself shows up as a difference. Many checks also do a dry run first, which
 * must report without changing anything.
 */
#include "relocate/move_undo.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "move_support.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "relocate/move_run.h"
#include "relocate/move_plan.h"
#include "relocate/rewrite.h"
#include "util/clock.h"

namespace kibrax::relocate {
namespace {

using test::kToolJournal;
using test::kToolRoot;

// The backup path in valid_journal and in the edits below is this path plus ".files" and a file
// name. Changing the name here alone would turn the accepted cases that carry a backup into
// refusals.
constexpr const char* kJournal = "C:\\K\\journal\\move-app-1.json";

// Builds the journal that the table edits. The edits index registry[0] and configs[0] directly, so
// each list must keep at least one entry. The configuration file lies under the new root and its
// backup under the journal's own folder, which is what the path checks ask for.
MoveJournal valid_journal() {
    MoveJournal j;
    j.app = "App";
    j.old_root = "C:\\App";
    j.new_root = "D:\\Apps\\App";
    // The last two strings are the data under the old root and under the new root. The four before
    // them say where the value lives: hive, key, value name and registry view.
    j.registry = {{"HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App", "InstallLocation", "x64",
                   "C:\\App", "D:\\Apps\\App"}};
    j.configs = {{"D:\\Apps\\App\\a.ini", 1, "C:\\K\\journal\\move-app-1.json.files\\a.ini.bak"}};
    return j;
}

// Reads the 64-bit InstallLocation. The placeholder makes a missing value fail a comparison with
// readable text, where taking the value of an empty optional would throw.
std::string install_location() {
    return registry::reg_read_sz("HKLM", test::kUninstall, "InstallLocation", "x64").value_or("(absent)");
}

// Covers the limits on what a journal may name: absolute roots, backups inside the journal's own
// folder, files under one of the two roots, and the kinds of registry value a move rewrites. Paths
// are judged by whole components: C:\Apps\a.ini begins with the text C:\App yet is refused, and
// C:\App\..\Windows\win.ini is refused because it climbs out. Letter case and slash direction do
// not matter, as the backup in capitals shows.
TEST(UndoChecks, JournalsNamingPlacesOutsideTheMoveAreRefusedBeforeAnyChange) {
    // The edit is a plain function pointer, so the lambdas in the table cannot capture anything.
    // Each one has to work on the journal it is handed.
    struct Case {
        const char* what;
        void (*edit)(MoveJournal&);
        const char* error;  // "" when accepted
    } cases[] = {
        {"valid", [](MoveJournal&) {}, ""},
        {"blank old root", [](MoveJournal& j) { j.old_root = " \t"; }, "registro sem pasta de origem ou de destino"},
        {"blank new root", [](MoveJournal& j) { j.new_root = ""; }, "registro sem pasta de origem ou de destino"},
        {"relative old root", [](MoveJournal& j) { j.old_root = "App"; }, "registro com caminho de origem não absoluto: App"},
        {"drive-relative new root", [](MoveJournal& j) { j.new_root = "D:Apps"; },
         "registro com caminho de destino não absoluto: D:Apps"},
        {"share and verbatim roots", [](MoveJournal& j) { j.old_root = "\\\\pc\\c$\\App"; j.new_root = "\\\\?\\D:\\Apps\\App"; j.configs.clear(); }, ""},
        {"backup elsewhere", [](MoveJournal& j) { j.configs[0].backup = "C:\\Windows\\a.ini.bak"; },
         "o registro quer restaurar o backup C:\\Windows\\a.ini.bak que não é desta movimentação; recusando para não "
         "sobrescrever arquivo de fora"},
        {"backup climbing out", [](MoveJournal& j) { j.configs[0].backup = "C:\\K\\journal\\move-app-1.json.files\\..\\x.bak"; },
         "o registro quer restaurar o backup C:\\K\\journal\\move-app-1.json.files\\..\\x.bak que não é desta "
         "movimentação; recusando para não sobrescrever arquivo de fora"},
        {"backup in capitals with slashes", [](MoveJournal& j) { j.configs[0].backup = "c:/K/JOURNAL/move-app-1.json.files/a.ini.bak"; }, ""},
        {"file outside both roots", [](MoveJournal& j) { j.configs[0].file = "C:\\Windows\\win.ini"; },
         "o registro quer reescrever C:\\Windows\\win.ini que está fora das pastas desta movimentação"},
        {"file climbing out", [](MoveJournal& j) { j.configs[0].file = "C:\\App\\..\\Windows\\win.ini"; },
         "o registro quer reescrever C:\\App\\..\\Windows\\win.ini que está fora das pastas desta movimentação"},
        {"file in a sibling folder", [](MoveJournal& j) { j.configs[0].file = "C:\\Apps\\a.ini"; },
         "o registro quer reescrever C:\\Apps\\a.ini que está fora das pastas desta movimentação"},
        {"unknown hive", [](MoveJournal& j) { j.registry[0].hive = "HKXX"; }, "registro aponta para um hive desconhecido: HKXX"},
        {"hive in lower case", [](MoveJournal& j) { j.registry[0].hive = "hkcu"; }, ""},
        {"a service's image", [](MoveJournal& j) { j.registry[0] = {"HKLM", "SYSTEM\\CurrentControlSet\\Services\\App", "ImagePath", "x64", "a", "b"}; }, ""},
        {"an App Paths default", [](MoveJournal& j) { j.registry[0] = {"HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\app.exe", "", "x86", "a", "b"}; }, ""},
        {"classes root", [](MoveJournal& j) { j.registry[0].hive = "HKCR"; },
         "o registro quer mudar o valor 'InstallLocation' de HKCR\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App, "
         "que uma movimentação não altera; recusando para não mexer no registro de fora"},
        {"a run key", [](MoveJournal& j) { j.registry[0].path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"; },
         "o registro quer mudar o valor 'InstallLocation' de HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run, "
         "que uma movimentação não altera; recusando para não mexer no registro de fora"},
        {"a service's other value", [](MoveJournal& j) { j.registry[0] = {"HKLM", "SYSTEM\\CurrentControlSet\\Services\\App", "Start", "x64", "a", "b"}; },
         "o registro quer mudar o valor 'Start' de HKLM\\SYSTEM\\CurrentControlSet\\Services\\App, que uma movimentação "
         "não altera; recusando para não mexer no registro de fora"},
        {"a user's service", [](MoveJournal& j) { j.registry[0].path = "SYSTEM\\CurrentControlSet\\Services\\App"; j.registry[0].name = "ImagePath"; },
         "o registro quer mudar o valor 'ImagePath' de HKCU\\SYSTEM\\CurrentControlSet\\Services\\App, que uma "
         "movimentação não altera; recusando para não mexer no registro de fora"},
        {"an App Paths named value", [](MoveJournal& j) { j.registry[0] = {"HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\app.exe", "Path", "x64", "a", "b"}; },
         "o registro quer mudar o valor 'Path' de HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\app.exe, "
         "que uma movimentação não altera; recusando para não mexer no registro de fora"},
        {"the uninstall key itself", [](MoveJournal& j) { j.registry[0].path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"; },
         "o registro quer mudar o valor 'InstallLocation' de HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall, "
         "que uma movimentação não altera; recusando para não mexer no registro de fora"},
    };
    // The machine has no D:\Apps\App\a.ini and no backup file, so an accepted case shows that the
    // journal passed the checks, not that files were restored. The Run key does exist, so its
    // refusal cannot be put down to a missing key.
    auto m = testing::TestMachine::create(R"({"files": [{"path": "C:\\App\\a.ini", "text": "x"}],
      "registry": [{"key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "values": [{"name": "InstallLocation", "data": "C:\\App"}]}]})");
    for (const Case& c : cases) {
        // A new journal for each case keeps one edit from leaking into the next. The machine is
        // shared by all the cases, though, and the journal file is overwritten each time.
        MoveJournal j = valid_journal();
        c.edit(j);
        m.write(kJournal, serialize_move_journal(j));
        // Taken after the journal is written, so that the journal file does not count as a change
        // made by the undo.
        const auto before = m.state();
        // A refused journal goes through both passes, since the checks must hold in a dry run and
        // in a real one. An accepted journal leaves the loop after the dry pass, so no real undo
        // alters the machine that later cases use.
        for (bool dry : {true, false}) {
            auto r = undo_move(kJournal, dry);
            if (*c.error == '\0') {
                // The streamed text is evaluated only when the expectation fails, so error() is
                // not called on a result that holds a value. The same pattern is used throughout
                // these tests.
                EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().chain();
                break;
            }
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
            EXPECT_EQ(testing::state_diff(before, m.state()), std::vector<std::string>{}) << c.what;
        }
    }
}

// Both failures are found in a dry run, so a bad journal is reported before a user confirms
// anything. The first case has no file at all; the second has one that can be read but not
// understood.
TEST(UndoChecks, UnreadableAndMalformedJournals) {
    auto m = testing::TestMachine::create();
    auto missing = undo_move("C:\\K\\none.json", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "reading journal C:\\K\\none.json");
    // This is valid JSON with both roots and an empty registry list, so the refusal comes from the
    // absent shortcuts field and not from a syntax error.
    m.write(kJournal, R"({"app": "App", "old_root": "C:\\App", "new_root": "D:\\App", "registry": []})");
    auto malformed = undo_move(kJournal, true);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_NE(malformed.error().message().find("missing field `shortcuts`"), std::string::npos) << malformed.error().message();
}

// A pick that is no journal, a pipe or a file past any journal's size, is
// refused before anything is read from it.
TEST(UndoChecks, APipeOrAnOversizedFileIsRefusedUnread) {
    auto m = testing::TestMachine::create();
    const std::string pipe = "C:\\K\\pipe.json", big = "C:\\K\\big.json";
    m.write(big, "");
    // Extending the empty file with truncate gives it a size one byte past the limit without
    // writing that much data. The host path is needed because this is a direct system call that
    // knows nothing of the simulated drive letters.
    ASSERT_EQ(::truncate(m.host(big).c_str(), off_t(fs::kMoveJournalLimit + 1)), 0);
    // A plain open of a pipe for reading waits until a writer appears. None does here, so an undo
    // that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(m.host(pipe).c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {big, big + " is larger than " + std::to_string(fs::kMoveJournalLimit) + " bytes"},
        {pipe, pipe + " is not a file"},
    };
    for (const auto& [path, cause] : cases) {
        auto undo = undo_move(path, false);
        ASSERT_FALSE(undo.has_value());
        // The outer message names just the step and the path. The reason sits deeper, which is why
        // the next check searches the whole chain.
        EXPECT_EQ(undo.error().message(), "reading journal " + path);
        EXPECT_NE(undo.error().chain().find(cause), std::string::npos) << undo.error().chain();
    }
}

// Fixes the wording for finished and unfinished undos. The third and fourth rows both lack the old
// folder, but once the undo is unfinished the text says where the program still runs and drops the
// advice to reinstall. The fifth row has the old folder and gives the same text as the fourth, so
// old_exists has no effect there.
TEST(UndoSummary, Table) {
    struct Case {
        uint64_t restored, missing;
        bool old_exists;
        const char* runs_from;  // set for an undo that did not finish ("" when its files are back)
        const char* text;
    } cases[] = {
        {5, 0, true, nullptr, "5 referência(s) restauradas"},
        {5, 2, true, nullptr, "5 referência(s) restauradas; 2 já não existiam nesta máquina"},
        {0, 0, false, nullptr,
         "0 referência(s) restauradas ATENÇÃO: a pasta antiga não existe mais, então o programa não tem os arquivos: "
         "restaure do backup ou reinstale"},
        {0, 0, false, "D:\\Apps\\Tool",
         "0 referência(s) restauradas ATENÇÃO: o desfazer não terminou; o programa continua em D:\\Apps\\Tool e pode "
         "ser desfeito de novo"},
        {0, 0, true, "D:\\Apps\\Tool",
         "0 referência(s) restauradas ATENÇÃO: o desfazer não terminou; o programa continua em D:\\Apps\\Tool e pode "
         "ser desfeito de novo"},
        {3, 1, true, "", "3 referência(s) restauradas; 1 já não existiam nesta máquina ATENÇÃO: o desfazer não terminou e pode ser feito de novo"},
    };
    for (const Case& c : cases) {
        MoveUndoReport r;
        r.restored = c.restored;
        r.missing = c.missing;
        r.old_exists = c.old_exists;
        // A null pointer leaves the report's defaults alone, and the first rows rely on a default
        // report counting as finished. An empty string is a different case: the undo is
        // unfinished, but there is no new folder to name.
        if (c.runs_from != nullptr) {
            r.finished = false;
            r.runs_from = c.runs_from;
        }
        EXPECT_EQ(undo_summary_text(r), c.text);
    }
}

struct MovedTool {
    testing::TestMachine m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    testing::MachineState first = m.state();

    // Moves the sample program and requires a move without errors, even partial ones, which come
    // back in the errors list of a successful result. ASSERT macros need a void function, and a
    // failure here ends only this helper: the calling test goes on.
    void move(bool junction, bool delete_source) {
        MoveOptions o;
        o.create_junction = junction;
        o.delete_source = delete_source;
        std::atomic<bool> cancel{false};
        auto out = relocate_program(test::program_named("Tool"), "D:\\Apps", o, cancel, kToolJournal, {});
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        ASSERT_TRUE(out->errors.empty()) << out->errors[0];
    }
    // An empty result means the undo brought the machine back. Both snapshots lose the paths that
    // start with D:\Apps or the test's ProgramData folder, because the copy and the journal folder
    // stay after an undo. Leftovers anywhere else, such as a folder put aside next to the old
    // root, still show up.
    std::vector<std::string> diff_from_first() const {
        static const std::vector<std::string> left_out = {"D:\\Apps", "C:\\ProgramData\\KibraxTest"};
        return testing::state_diff(test::comparable(first, left_out), test::comparable(m.state(), left_out));
    }
};

TEST(MoveUndo, AfterADeletedSourceTheFilesComeBackFirst) {
    MovedTool t;
    t.move(false, true);
    ASSERT_FALSE(fs::exists(kToolRoot));
    auto dry = undo_move(kToolJournal, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().chain();
    // The dry run reports the old folder as it would stand after the files are copied back. The
    // next check shows that it was not actually created.
    EXPECT_TRUE(dry->old_exists);
    EXPECT_FALSE(fs::exists(kToolRoot));

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_EQ(undo->warnings, std::vector<std::string>{});
    EXPECT_TRUE(undo->old_exists);
    // The dry run's count is a forecast, and it has to equal what the real undo then restores.
    EXPECT_EQ(undo->restored, dry->restored);
    EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
}

TEST(MoveUndo, AnOldFolderRemovedHalfWayIsBroughtBackWhole) {
    MovedTool t;
    // The old folder is renamed aside before it is removed; a file in use
    // stops the removal there, never at the old place.
    const uint64_t now = unix_now();
    // The name of the folder put aside ends in the second at which the removal starts, which is
    // not known yet. Faults are set for three seconds in a row: if now is 1000, they cover the
    // names ending in 1000, 1001 and 1002.
    for (uint64_t s = now; s < now + 3; ++s)
        platform::inject_fault(fmt::format("{}.kibrax-removing-{}\\data\\big.bin", kToolRoot, s),
                               platform::FaultOp::Remove, EBUSY);
    MoveOptions o;
    o.delete_source = true;
    std::atomic<bool> cancel{false};
    auto out = relocate_program(test::program_named("Tool"), "D:\\Apps", o, cancel, kToolJournal, {});
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    // A failed removal does not make the move fail. The result still holds a value, with the
    // problem listed in its errors.
    ASSERT_EQ(out->errors.size(), 1u);
    EXPECT_EQ(out->errors[0].rfind("removendo origem: ", 0), 0u) << out->errors[0];
    // Both hold at once because the rename comes before the removal: nothing is left at the old
    // path, yet part of the source still exists under the name it was put aside with.
    EXPECT_FALSE(out->source_deleted);
    EXPECT_FALSE(fs::exists(kToolRoot));
    platform::clear_faults();

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_TRUE(undo->old_exists);
    // What the removal left comes back from where it was put aside, the rest
    // from the new folder: the machine is as it was, nothing left aside.
    EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
}

TEST(MoveUndo, WithoutTheProgramsFilesNothingIsChanged) {
    MovedTool t;
    t.move(false, true);
    // The move already deleted the source, so this removes the last copy. Pointing the registry
    // back now would only make it name a folder that is not there.
    ASSERT_TRUE(fs::remove_tree("D:\\Apps\\Tool").has_value());
    const auto before = t.m.state();
    for (bool dry : {true, false}) {
        auto undo = undo_move(kToolJournal, dry);
        ASSERT_TRUE(undo.has_value()) << undo.error().chain();
        EXPECT_FALSE(undo->old_exists);
        EXPECT_EQ(undo->restored, 0u);
        EXPECT_EQ(undo->warnings,
                  (std::vector<std::string>{"a pasta de origem C:\\Program Files\\Tool não existe mais",
                                            "nada foi desfeito: os arquivos do programa não estão em C:\\Program "
                                            "Files\\Tool nem em D:\\Apps\\Tool"}));
        EXPECT_NE(undo_summary_text(*undo).find("ATENÇÃO"), std::string::npos);
        // The comparison includes the journal, so it must still have its own name. The real pass
        // did not retire it, and the dry pass left it alone too.
        EXPECT_EQ(testing::state_diff(before, t.m.state()), std::vector<std::string>{});
    }
}

// A copy back that fails leaves the old place as the move left it: the
// junction back over it, or no folder at all (never a partial copy), and
// nothing pointed back; once the disk takes the files the same journal undoes.
TEST(MoveUndo, ACopyBackThatFailsLeavesTheOldPlaceAsTheMoveLeftItAndPointsNothingBack) {
    for (const bool junction : {true, false}) {
        SCOPED_TRACE(junction ? "with a junction" : "with the old folder removed");
        MovedTool t;
        // The flags are opposites, but neither way leaves real files at the old path. With a
        // junction, the link takes the place of the old folder even though delete_source is false;
        // without one, the folder is deleted. In both cases the undo has to copy the files back
        // first.
        t.move(junction, !junction);
        ASSERT_EQ(is_reparse_point(kToolRoot), junction);
        ASSERT_EQ(fs::exists(kToolRoot), junction);
        // The fault is on the old path and is set after the move, so it hits the copy back and not
        // the copy the move made.
        platform::inject_fault("C:\\Program Files\\Tool\\data\\big.bin", platform::FaultOp::Write, ENOSPC, 1000);
        auto undo = undo_move(kToolJournal, false);
        ASSERT_TRUE(undo.has_value()) << undo.error().chain();
        EXPECT_EQ(undo->restored, 0u);
        // Only the last warning is compared, which leaves room for earlier ones about the files
        // that failed.
        EXPECT_EQ(undo->warnings.back(),
                  "alguns arquivos não puderam ser copiados de volta do destino; nada mais foi desfeito e o programa "
                  "continua em D:\\Apps\\Tool");
        EXPECT_EQ(undo->old_exists, junction);
        EXPECT_FALSE(undo->finished);
        EXPECT_EQ(undo->runs_from, "D:\\Apps\\Tool");
        if (junction) {
            EXPECT_TRUE(is_reparse_point(kToolRoot));
            EXPECT_EQ(fs::read_link(kToolRoot).value(), "D:\\Apps\\Tool");
        } else {
            EXPECT_FALSE(fs::exists(kToolRoot)) << "a partial copy was left at the old place";
        }
        // The registry still names the new folder, which shows that the files are copied back
        // before any reference is changed.
        EXPECT_EQ(install_location(), "D:\\Apps\\Tool");
        platform::clear_faults();
        // The failed undo did not retire the journal, so the same path can be undone again. This
        // second run must also cope with whatever the first one left behind.
        auto again = undo_move(kToolJournal, false);
        ASSERT_TRUE(again.has_value()) << again.error().chain();
        EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
    }
}

// Contrasts two kinds of failure. A missing value or a failing shortcut script is counted or
// warned about, and the undo goes on; a registry that cannot be written ends the undo with an
// error.
TEST(MoveUndo, MissingValuesWriteFailuresAndAFailingShortcutScript) {
    {
        MovedTool t;
        t.move(false, false);
        // The move rewrote this value, so the journal lists it. With the value gone, the undo
        // counts it as missing and does not fail or create it again.
        ASSERT_TRUE(registry::reg_delete_value("HKLM", test::kService, "ImagePath", "x64"));
        // A shortcut that cannot be saved makes the script fail.
        t.m.write(test::kToolShortcut, t.m.read(test::kToolShortcut) + "locked=1\n");
        auto undo = undo_move(kToolJournal, false);
        ASSERT_TRUE(undo.has_value()) << undo.error().chain();
        // The service value and the shortcut are missing; the rest came back.
        EXPECT_EQ(undo->missing, 2u);
        // Five registry values, the configuration file and the command alias make seven. With the
        // two missing ones, the journal accounts for nine references.
        EXPECT_EQ(undo->restored, 5u + 1u + 1u);
        ASSERT_EQ(undo->warnings.size(), 1u);
        // Calling rfind with position 0 tests for a prefix. What follows it is the script's own
        // output, which this test does not fix.
        EXPECT_EQ(undo->warnings[0].rfind("atalhos não voltaram: o powershell recusou o comando (exit code: 1): ", 0), 0u)
            << undo->warnings[0];
        EXPECT_EQ(install_location(), kToolRoot);
        EXPECT_EQ(fs::read_link(test::kToolAlias).value(), "C:\\Program Files\\Tool\\tool.exe");
    }
    {
        MovedTool t;
        t.move(false, false);
        // The simulated registry is stored in a file on the host, so the fault names a host path
        // and not a Windows one. It is set after the move, which must be able to write the
        // registry.
        platform::inject_fault(t.m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
        auto undo = undo_move(kToolJournal, false);
        ASSERT_FALSE(undo.has_value());
        EXPECT_EQ(undo.error().message().rfind("cannot ", 0), 0u) << undo.error().message();
        // Nothing after the registry ran.
        EXPECT_EQ(fs::read_link(test::kToolAlias).value(), "D:\\Apps\\Tool\\tool.exe");
    }
}

// A registry value and a configuration file the user changed after the move
// are theirs: the undo leaves them, names them, and puts back the rest.
TEST(MoveUndo, WhatChangedSinceTheMoveIsLeftAsItIs) {
    MovedTool t;
    t.move(false, false);
    const std::string config = "D:\\Apps\\Tool\\config\\settings.ini";
    // Only the 64-bit value is changed. The 32-bit one still holds what the move wrote, so it must
    // come back, as the check on the x86 view below shows.
    ASSERT_TRUE(registry::reg_write_value("HKLM", test::kUninstall, "InstallLocation", 1,
                                          reg_sz_bytes("E:\\Outro\\Tool"), "x64").has_value());
    const std::string edited = t.m.read(config) + "mine=1\r\n";
    t.m.write(config, edited);
    // The order matters because the whole list is compared: registry values are reported before
    // configuration files. The dry run must give the same two warnings as the real one.
    const std::vector<std::string> left = {
        std::string("HKLM\\") + test::kUninstall + "::InstallLocation: mudou depois da movimentação; ficou como está",
        config + ": mudou depois da movimentação; ficou como está"};
    for (bool dry : {true, false}) {
        SCOPED_TRACE(dry);
        auto undo = undo_move(kToolJournal, dry);
        ASSERT_TRUE(undo.has_value()) << undo.error().chain();
        EXPECT_EQ(undo->warnings, left);
        // Leaving a user's change alone does not make the undo unfinished. That is why the journal
        // is still retired at the end of this test.
        EXPECT_TRUE(undo->finished);
    }
    EXPECT_EQ(install_location(), "E:\\Outro\\Tool");
    EXPECT_EQ(t.m.read(config), edited);
    // This value sits in the same key as the edited InstallLocation and still comes back, so the
    // decision to leave something alone is made for each value and not for the key.
    EXPECT_EQ(registry::reg_read_sz("HKLM", test::kUninstall, "DisplayIcon", "x64"), "C:\\Program Files\\Tool\\tool.exe,0");
    EXPECT_EQ(registry::reg_read_sz("HKLM", test::kUninstall, "InstallLocation", "x86"), kToolRoot);
    EXPECT_TRUE(fs::exists(std::string(kToolJournal) + ".undone"));
}

// An undone journal is retired: neither its old name nor the retired one is
// undone again, and a move's empty journal (a move stopped before it wrote
// it) is nothing to undo, with what its killed run left beside it gone.
TEST(MoveUndo, ARetiredJournalIsRefusedAndAnEmptyOneIsNothingToUndo) {
    MovedTool t;
    t.move(false, false);
    ASSERT_TRUE(undo_move(kToolJournal, false).has_value());
    EXPECT_FALSE(fs::exists(kToolJournal));
    const auto undone = t.m.state();
    for (const std::string& again : {std::string(kToolJournal), std::string(kToolJournal) + ".undone"})
        for (bool dry : {true, false}) {
            SCOPED_TRACE(again);
            auto r = undo_move(again, dry);
            ASSERT_FALSE(r.has_value());
            // The old name no longer exists on disk, yet the cause given is that the move was
            // already undone and not that a file is missing. Only that name carries the "reading
            // journal" context; the retired name is refused with the bare message.
            EXPECT_EQ(r.error().chain(), again == kToolJournal ? "reading journal " + again + ": este registro já foi revertido"
                                                               : "este registro já foi revertido");
        }
    EXPECT_EQ(testing::state_diff(undone, t.m.state()), std::vector<std::string>{});

    // A process that has ended (its id reaped) and one that runs (this one).
    const pid_t child = ::fork();
    // The child leaves through _exit so that it runs none of the cleanup it inherited from the
    // test process. The parent then waits for it, because an ended process keeps its id until it
    // is reaped and could still pass for a running one.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string folder = "C:\\ProgramData\\KibraxTest\\journal\\";
    // The process id is part of the temporary file's name, and it decides what may be cleared: the
    // file of an ended process is a leftover, while the one named after this running process must
    // be kept.
    const std::string dead = folder + fmt::format(".kibrax-{}-0.tmp", child);
    const std::string live = folder + fmt::format(".kibrax-{}-0.tmp", ::getpid());
    const std::string empty = folder + "move-tool-2.json";
    t.m.write(dead, "{\"app\": ");
    t.m.write(live, "em uso");
    t.m.write(empty, "");
    const auto before = t.m.state();
    auto dry = undo_move(empty, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().chain();
    EXPECT_EQ(dry->restored, 0u);
    // The dry run leaves both the leftover and the empty journal in place, so clearing is part of
    // the real undo only.
    EXPECT_EQ(testing::state_diff(before, t.m.state()), std::vector<std::string>{});
    auto real = undo_move(empty, false);
    ASSERT_TRUE(real.has_value()) << real.error().chain();
    EXPECT_EQ(real->restored, 0u);
    EXPECT_EQ(real->warnings, std::vector<std::string>{});
    EXPECT_EQ(undo_summary_text(*real), "0 referência(s) restauradas");
    // The full list of changes: the dead process's file is gone and the empty journal has been
    // renamed as retired. The live process's file does not appear, so it was left alone.
    EXPECT_EQ(testing::state_diff(before, t.m.state()),
              (std::vector<std::string>{"removed " + dead, "removed " + empty, "added " + empty + ".undone"}));

    // A move's start clears them too (this one goes on where the first left
    // its copy).
    t.m.write(dead, "{\"app\": ");
    MoveOptions o;
    o.resume = true;
    std::atomic<bool> cancel{false};
    auto again = relocate_program(test::program_named("Tool"), "D:\\Apps", o, cancel, kToolJournal, {});
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
}

TEST(MoveUndo, AJunctionSomeoneReplacedIsLeftAlone) {
    MovedTool t;
    t.move(true, false);
    // Removes the junction itself and not the program's files behind it. The write that follows
    // then creates a real folder at the old path.
    ASSERT_TRUE(fs::remove_file(kToolRoot).has_value());
    t.m.write("C:\\Program Files\\Tool\\mine.txt", "kept");
    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_TRUE(undo->old_exists);
    EXPECT_EQ(t.m.read("C:\\Program Files\\Tool\\mine.txt"), "kept");
    // The user's folder counts as the old one, so nothing is copied into it, although the
    // references are still pointed back to that path.
    EXPECT_FALSE(fs::exists("C:\\Program Files\\Tool\\tool.exe"));
    EXPECT_EQ(install_location(), kToolRoot);
}

// A junction that now leads somewhere else is not the one the move made: it
// stays, and nothing is copied through it.
TEST(MoveUndo, AJunctionThatLeadsElsewhereIsLeftAlone) {
    MovedTool t;
    t.move(true, false);
    ASSERT_TRUE(fs::remove_file(kToolRoot).has_value());
    t.m.write("D:\\Outro\\mine.txt", "kept");
    // The target comes first and the place of the link second. The old path now leads to a folder
    // the move knows nothing about.
    ASSERT_TRUE(fs::create_junction("D:\\Outro", kToolRoot).has_value());
    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    ASSERT_FALSE(undo->warnings.empty());
    EXPECT_EQ(undo->warnings[0], "C:\\Program Files\\Tool não aponta mais para D:\\Apps\\Tool: ficou como está");
    EXPECT_EQ(fs::read_link(kToolRoot).value(), "D:\\Outro");
    // A copy made through the link would have landed in this folder, so a single entry shows that
    // nothing was written there.
    EXPECT_EQ(fs::list("D:\\Outro")->size(), 1u);
    EXPECT_EQ(t.m.read("D:\\Outro\\mine.txt"), "kept");
}

}  // namespace
}  // namespace kibrax::relocate
