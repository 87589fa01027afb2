// Moving a user folder and undoing it on a test machine.
#include "folders/folder_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folders/folder_journal.h"
#include "folders/folder_removal.h"
#include "folders/user_folders.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "registry/registry.h"
#include "support/test_machine.h"
#include "transfer/copy_tree.h"

namespace kibrax::folders {
namespace {

using kibrax::testing::TestMachine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using J = nlohmann::json;
namespace reg = platform::reg;

const std::string kSf = "HKCU\\" + std::string(kShellFoldersKey);
const char* kDocs = "C:\\Users\\ana\\Documents";
// Shared by the moves that are meant to run to their end. Nothing here sets it, because a true
// value would cancel the tests that follow; the cancellation test has its own flag.
std::atomic<bool> no_cancel{false};

// A machine whose Documents hold a few files, with a Shell Folders key as
// Windows keeps it.
TestMachine documents_machine(J extra = J::object()) {
    // Three files of 11, 70000 and 4 bytes plus an empty folder; the tests count on these numbers.
    // Only the Shell Folders value is set here, so the User Shell Folders value is the one the
    // test machine itself supplies.
    J d = {
        {"files", {{{"path", "C:\\Users\\ana\\Documents\\carta.txt"}, {"text", "Querida Ana"}, {"mtime", 1700000000}},
                   {{"path", "C:\\Users\\ana\\Documents\\fotos\\praia.jpg"}, {"size", 70000}},
                   {{"path", "C:\\Users\\ana\\Documents\\fotos\\2024\\ano.txt"}, {"text", "novo"}}}},
        {"folders", {"C:\\Users\\ana\\Documents\\vazia"}},
        {"registry", J::array({{{"key", kSf}, {"values", {{{"name", "Personal"}, {"data", kDocs}}}}}})},
    };
    // Adds to the machine without losing its base content: when a key such as "files" already
    // holds an array, the new elements are appended to it. A key not there yet, such as "links",
    // is taken over whole.
    for (auto& [k, v] : extra.items()) {
        if (d.contains(k) && d[k].is_array())
            for (auto& e : v) d[k].push_back(e);
        else
            d[k] = v;
    }
    return TestMachine::create(d);
}

// The journal goes to a temporary folder outside the test machine, so writing it does not show up
// in the state comparisons.
std::string journal_in(const std::string& dir) { return dir + "/folder-documents-1.json"; }

// Reads the raw value with its type in the 64-bit view, and gives nullopt when the value is
// absent. Tests use it where the expanded path alone would hide a changed type.
std::optional<registry::RegValue> personal(std::string_view key) {
    return registry::reg_read_value("HKCU", key, "Personal", "64");
}

// Sets only the removal choice and leaves the other options at their defaults, so the move really
// runs. Dry-run tests switch dry_run on afterwards.
FolderMoveOptions real(bool delete_source) {
    FolderMoveOptions o;
    o.delete_source = delete_source;
    return o;
}

// Diff lines that are not the copy left at the target or the journal.
std::vector<std::string> diff_outside(const kibrax::testing::MachineState& a, const kibrax::testing::MachineState& b,
                                      std::string_view target) {
    // A line is dropped when the target's text occurs anywhere in it. What is left should be empty
    // when the old folder and the registry are as they were.
    std::vector<std::string> out;
    for (const std::string& line : kibrax::testing::state_diff(a, b))
        if (line.find(target) == std::string::npos) out.push_back(line);
    return out;
}

TEST(MoveUserFolder, DocumentsToAnotherDriveAndBack) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string jdir = temp.path();
    const std::string journal = journal_in(jdir);
    const auto first = m.state();

    // The folder is named by its label here and by its id in the tests below; the report gives the
    // id "documents" either way. The folder's own name is added to the destination, so D:\Dados
    // becomes D:\Dados\Documents.
    Result<FolderMoveReport> r = move_user_folder("Documentos", "D:\\Dados", real(true), no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->id, "documents");
    EXPECT_EQ(r->label, "Documentos");
    EXPECT_EQ(r->old_path, kDocs);
    EXPECT_EQ(r->new_path, "D:\\Dados\\Documents");
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->verified, 3u);
    EXPECT_EQ(r->bytes, 11u + 70000u + 4u);
    EXPECT_TRUE(r->registry_updated);
    EXPECT_TRUE(r->source_deleted);
    EXPECT_TRUE(r->moved);
    EXPECT_EQ(r->journal, journal);
    EXPECT_THAT(r->warnings, ElementsAre());
    EXPECT_THAT(r->errors, ElementsAre());

    EXPECT_EQ(m.read("D:\\Dados\\Documents\\carta.txt"), "Querida Ana");
    EXPECT_EQ(m.read("D:\\Dados\\Documents\\fotos\\2024\\ano.txt"), "novo");
    // Empty folders are recreated too, although the count of files does not include them.
    EXPECT_TRUE(fs::is_dir("D:\\Dados\\Documents\\vazia"));
    // Removal empties the old folder but leaves the folder itself in place.
    ASSERT_TRUE(fs::is_dir(kDocs));
    EXPECT_TRUE(fs::list(kDocs)->empty());
    // Both keys must name the new place, each as a plain REG_SZ with the full path, even though
    // User Shell Folders held an expandable value before.
    for (std::string_view key : {kUserShellFoldersKey, kShellFoldersKey}) {
        std::optional<registry::RegValue> v = personal(key);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->vtype, reg::kSz);
        EXPECT_EQ(v->data, reg::sz_bytes("D:\\Dados\\Documents"));
    }
    Result<FolderJournal> j = deserialize_folder_journal(*fs::read_file(journal));
    ASSERT_TRUE(j.has_value()) << j.error().message();
    // The old values are recorded raw, with their types. Storing the expanded path would lose
    // %USERPROFILE%, and the undo could not put back the value as it was.
    EXPECT_EQ(j->old_user_shell_raw, "%USERPROFILE%\\Documents");
    EXPECT_EQ(j->old_user_shell_type, reg::kExpandSz);
    EXPECT_EQ(j->old_shell_raw, kDocs);
    EXPECT_EQ(j->old_shell_type, reg::kSz);
    EXPECT_TRUE(j->source_deleted);

    Result<FolderUndoReport> u = folder_undo(journal, false);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_TRUE(u->registry_restored);
    EXPECT_EQ(u->files_restored, 3u);
    EXPECT_THAT(u->errors, ElementsAre());
    // Files, times, registry values and their types as they were; only the
    // copy on D: stays.
    EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
    // The undo must also be visible through the ordinary lookup, not only in the comparison of raw
    // values.
    EXPECT_EQ(read_shell_folders(*find_user_folder("documents")), kDocs);
}

TEST(MoveUserFolder, WithoutRemovalTheUndoOnlyPutsTheRegistryBack) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    // The backslash at the end of the destination makes no difference to the resulting path.
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados\\", real(false), no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->moved);
    EXPECT_FALSE(r->source_deleted);
    EXPECT_EQ(m.read("C:\\Users\\ana\\Documents\\carta.txt"), "Querida Ana");
    Result<FolderUndoReport> u = folder_undo(journal, false);
    ASSERT_TRUE(u.has_value());
    // Nothing was removed from the old folder, so there is nothing to copy back and the count is
    // zero, not three.
    EXPECT_EQ(u->files_restored, 0u);
    EXPECT_TRUE(u->registry_restored);
    EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
}

TEST(MoveUserFolder, DryRunWritesNothing) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    FolderMoveOptions o = real(true);
    o.dry_run = true;
    // A drive root works as a destination and gives E:\Documents. The counts come from scanning
    // the source: 11 + 70000 + 4 = 70015 bytes.
    Result<FolderMoveReport> r = move_user_folder("documents", "E:\\", o, no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->dry_run);
    EXPECT_EQ(r->new_path, "E:\\Documents");
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->bytes, 70015u);
    // The report names the journal a real run would write, while the check further down makes sure
    // that no such file exists.
    EXPECT_EQ(r->journal, journal);
    EXPECT_FALSE(r->registry_updated);
    EXPECT_FALSE(r->moved);
    EXPECT_THAT(r->warnings,
                ElementsAre("Arquivos originais só serão removidos após 100% de conferência SHA-256 sem erros."));
    EXPECT_FALSE(fs::exists(journal));
    // Compares the whole machine without leaving out the target, since a dry run may not even
    // create the destination folder.
    EXPECT_THAT(kibrax::testing::state_diff(first, m.state()), ElementsAre());
}

TEST(MoveUserFolder, RefusalsChangeNothing) {
    struct Case {
        const char* id;
        const char* to;
        const char* error;
    } cases[] = {
        {"fotos", "D:\\", "pasta de usuário desconhecida: fotos"},
        {"documents", "   ", "informe uma pasta de destino"},
        {"documents", "C:\\Users\\ana\\Documents\\Sub",
         "o destino (C:\\Users\\ana\\Documents\\Sub\\Documents) não pode ser igual nem estar dentro da origem "
         "(C:\\Users\\ana\\Documents)"},
        {"documents", "c:\\users\\ana\\documents",
         "o destino (c:\\users\\ana\\documents) não pode ser igual nem estar dentro da origem "
         "(C:\\Users\\ana\\Documents)"},
        {"videos", "D:\\", "a pasta de origem não existe: V:\\Nada"},
    };
    TestMachine m = documents_machine({{"registry", J::array({{{"key", "HKCU\\" + std::string(kUserShellFoldersKey)},
                                                              {"values", {{{"name", "My Video"}, {"data", "V:\\Nada"}}}}}})}});
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        Result<FolderMoveReport> r = move_user_folder(c.id, c.to, real(true), no_cancel, journal);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // A journal inside the old folder would be part of the tree that is copied and then removed,
    // and the undo depends on that file, so the move is refused before it starts.
    Result<FolderMoveReport> inside =
        move_user_folder("documents", "D:\\", real(true), no_cancel, "C:\\Users\\ana\\Documents\\j.json");
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error().message(), "o journal (C:\\Users\\ana\\Documents\\j.json) não pode ficar dentro da "
                                        "pasta que vai ser movida (C:\\Users\\ana\\Documents)");
    EXPECT_FALSE(fs::exists(journal));
    // One comparison covers all six refusals, because a change made by any of them would still be
    // there at the end.
    EXPECT_THAT(kibrax::testing::state_diff(first, m.state()), ElementsAre());
}

TEST(MoveUserFolder, ADigestMismatchLeavesRegistryAndOldFolderAlone) {
    TestMachine m = documents_machine({{"folders", {"D:\\Dados\\Documents"}}});
    // The copy of carta.txt reads back other bytes than were written.
    platform::inject_fault("D:\\Dados\\Documents\\carta.txt", platform::FaultOp::Corrupt, 0);
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    // The call succeeds although the copy failed: a mismatch is reported inside the result, so
    // callers have to look at errors and moved, not only at whether a value came back.
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // One bad file gives two entries, the first in the words of the copy step and the second in
    // those of the move. An undo reports its own copy step in the same words.
    EXPECT_THAT(r->errors, ElementsAre("carta.txt: hash mismatch after copy", "carta.txt: divergência SHA-256 após cópia"));
    EXPECT_THAT(r->warnings, ElementsAre("Cópia incompleta: o registro do Windows não foi alterado."));
    EXPECT_FALSE(r->registry_updated);
    EXPECT_FALSE(r->moved);
    EXPECT_FALSE(r->source_deleted);
    EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
    Result<FolderJournal> j = deserialize_folder_journal(*fs::read_file(journal));
    ASSERT_TRUE(j.has_value());
    // The journal is written although the move stopped. Both flags are false, which records that
    // the old folder is still whole.
    EXPECT_FALSE(j->source_deleted);
    EXPECT_FALSE(j->removal_started);
}

TEST(MoveUserFolder, AFileInUseStaysAndTheUndoStillBringsEverythingBack) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    // Only removal fails, and removal comes after the copy, the check and the registry change. The
    // move therefore counts as done, with a warning instead of an error.
    platform::inject_fault("C:\\Users\\ana\\Documents\\fotos\\praia.jpg", platform::FaultOp::Remove, EBUSY);
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal);
    // Cleared before the results are checked, so that the undo below works on a machine without
    // faults.
    platform::clear_faults();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->moved);
    EXPECT_TRUE(r->registry_updated);
    EXPECT_FALSE(r->source_deleted);
    ASSERT_EQ(r->warnings.size(), 1u);
    // Only the start of the warning is compared, because the system's own error text follows it.
    EXPECT_THAT(r->warnings[0], HasSubstr("não foi possível remover C:\\Users\\ana\\Documents\\fotos\\praia.jpg (em uso?): "));
    // Removed around it; kept with the folder that holds it.
    EXPECT_FALSE(fs::exists("C:\\Users\\ana\\Documents\\carta.txt"));
    EXPECT_TRUE(fs::exists("C:\\Users\\ana\\Documents\\fotos\\praia.jpg"));
    Result<FolderJournal> j = deserialize_folder_journal(*fs::read_file(journal));
    ASSERT_TRUE(j.has_value());
    EXPECT_FALSE(j->source_deleted);
    // The pair of flags tells the two kinds of unfinished removal apart: started but not completed
    // means that some originals are gone, and the undo has to bring files back even though
    // source_deleted is false.
    EXPECT_TRUE(j->removal_started);

    Result<FolderUndoReport> u = folder_undo(journal, false);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_TRUE(u->registry_restored);
    // The count covers the whole folder, praia.jpg included, although that file never left its old
    // place.
    EXPECT_EQ(u->files_restored, 3u);
    EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
}

TEST(MoveUserFolder, ALinkInsideMovesTheFolderButRemovesNothing) {
    // The junction inside Documents leads to another folder on D:, whose content is not part of
    // the move.
    TestMachine m = documents_machine({{"folders", {"D:\\Outro"}},
                                       {"links", {{{"path", "C:\\Users\\ana\\Documents\\atalho"}, {"target", "D:\\Outro"}, {"type", "junction"}}}}});
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->moved);
    EXPECT_TRUE(r->registry_updated);
    // The skipped link has no copy at the target, so the old folder cannot be given up as fully
    // copied. Files that were copied and checked stay as well, and the reason shows in the skipped
    // count, not in a warning.
    EXPECT_FALSE(r->source_deleted);
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_THAT(r->warnings, ElementsAre());
    EXPECT_EQ(m.read("C:\\Users\\ana\\Documents\\carta.txt"), "Querida Ana");
    EXPECT_TRUE(fs::is_reparse_point("C:\\Users\\ana\\Documents\\atalho"));
}

TEST(MoveUserFolder, NeverReplacesADifferentFileAtTheTarget) {
    // carta.txt differs from the source while ano.txt has the same text, so the message must name
    // the first and pass over the second.
    TestMachine m = documents_machine({{"files", {
        {{"path", "D:\\Dados\\Documents\\carta.txt"}, {"text", "outra carta"}},
        {{"path", "D:\\Dados\\Documents\\fotos\\2024\\ano.txt"}, {"text", "novo"}}}}});
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    // The dry run has to meet the same refusal as the real one, otherwise it would promise a move
    // that cannot happen.
    for (bool dry_run : {true, false}) {
        FolderMoveOptions o = real(true);
        o.dry_run = dry_run;
        Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", o, no_cancel, journal);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "o destino já tem D:\\Dados\\Documents\\carta.txt com outro conteúdo; "
                                       "mova ou renomeie esse arquivo antes");
    }
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_THAT(kibrax::testing::state_diff(first, m.state()), ElementsAre());

    // The same file already there (an earlier attempt) is no obstacle.
    m.write("D:\\Dados\\Documents\\carta.txt", "Querida Ana");
    // The time is given in nanoseconds and equals the source's 1700000000 seconds, so the file at
    // the target matches in content, size and time.
    ASSERT_TRUE(fs::set_mtime("D:\\Dados\\Documents\\carta.txt", 1700000000LL * 1000000000LL));
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->moved);
    EXPECT_TRUE(r->source_deleted);
}

// A retry after a failed attempt replaces what that attempt wrote (here
// carta.txt, edited in the source between the two attempts), never a file
// that was at the target before any attempt; a copy that did not match is
// never left at the target to stand in the way.
TEST(MoveUserFolder, ARetryReplacesOnlyWhatAnEarlierAttemptWrote) {
    // Faulting only this file makes the first attempt fail while the other copies stay at the
    // target for the second one to meet.
    const std::string praia = "D:\\Dados\\Documents\\fotos\\praia.jpg";
    {
        TestMachine m =
            documents_machine({{"files", {{{"path", "D:\\Dados\\Documents\\antigo.txt"}, {"text", "meu"}}}}});
        const kibrax::testing::TempFolder temp("kibrax-fj");
        const std::string dir = temp.path();
        platform::inject_fault(praia, platform::FaultOp::Corrupt, 0);
        Result<FolderMoveReport> first =
            move_user_folder("documents", "D:\\Dados", real(true), no_cancel, dir + "/folder-documents-1.json");
        platform::clear_faults();
        ASSERT_TRUE(first.has_value()) << first.error().message();
        // The attempt returns a value but has not moved anything, which is the starting point the
        // retry needs.
        ASSERT_FALSE(first->moved);
        // The copy that failed its check is gone, while the good copy of carta.txt below remains.
        EXPECT_FALSE(fs::exists(praia));
        EXPECT_EQ(m.read("D:\\Dados\\Documents\\carta.txt"), "Querida Ana");

        m.write("C:\\Users\\ana\\Documents\\carta.txt", "Querida Ana, de novo");
        // The second attempt gets a new journal name in the same folder, so the first attempt's
        // journal is not overwritten. carta.txt at the target now differs from the source, and
        // would be refused as in the test before if the first attempt had not written it.
        Result<FolderMoveReport> second =
            move_user_folder("documents", "D:\\Dados", real(true), no_cancel, dir + "/folder-documents-2.json");
        ASSERT_TRUE(second.has_value()) << second.error().message();
        EXPECT_TRUE(second->moved);
        EXPECT_EQ(m.read("D:\\Dados\\Documents\\carta.txt"), "Querida Ana, de novo");
        // This file was at the target before either attempt and has no counterpart in the source,
        // so it must come through both untouched.
        EXPECT_EQ(m.read("D:\\Dados\\Documents\\antigo.txt"), "meu");
    }

    // A file the earlier attempt wrote and someone changed since is kept.
    TestMachine n = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string other = temp.path();
    platform::inject_fault(praia, platform::FaultOp::Corrupt, 0);
    ASSERT_TRUE(move_user_folder("documents", "D:\\Dados", real(true), no_cancel, other + "/folder-documents-1.json")
                    .has_value());
    platform::clear_faults();
    // Both sides change now. The source differs from the target as in the first half, but the
    // target no longer holds what the first attempt wrote, so replacing it would destroy
    // somebody's edit.
    n.write("D:\\Dados\\Documents\\carta.txt", "mudada no destino");
    n.write("C:\\Users\\ana\\Documents\\carta.txt", "Querida Ana, de novo");
    Result<FolderMoveReport> refused =
        move_user_folder("documents", "D:\\Dados", real(true), no_cancel, other + "/folder-documents-2.json");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "o destino já tem D:\\Dados\\Documents\\carta.txt com outro conteúdo; "
              "mova ou renomeie esse arquivo antes");
}

// Each failure of a real move ends it where it happened: the message, and
// what is on disk and in the registry afterwards.
TEST(MoveUserFolder, FailuresEndTheMoveWhereTheyHappen) {
    // How far the move got, in order: before the journal was on disk, after it but before the
    // target folder existed, or after the copy but before the registry was changed. The expected
    // leftovers follow from this order.
    enum class Left { Nothing, JournalOnly, CopyAndJournal };
    struct Case {
        const char* what;
        // Takes the machine as well as the journal path, because the registry fault targets a file
        // in the machine's own folder, which is only known once the machine exists.
        std::function<void(const TestMachine&, const std::string& journal)> fault;
        std::function<std::string(const std::string& journal)> error;
        Left left;
    } cases[] = {
        {"journal cannot be written",
         [](const TestMachine&, const std::string& journal) {
             platform::inject_fault(journal, platform::FaultOp::Write, ENOSPC);
         },
         [](const std::string& journal) { return "gravando journal " + journal; }, Left::Nothing},
        {"target cannot be created",
         [](const TestMachine&, const std::string&) {
             platform::inject_fault("D:\\Dados\\Documents", platform::FaultOp::Write, EACCES);
         },
         [](const std::string&) { return std::string("criando pasta de destino D:\\Dados\\Documents"); },
         Left::JournalOnly},
        {"registry cannot be written",
         [](const TestMachine& m, const std::string&) {
             platform::inject_fault(m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
         },
         [](const std::string&) { return std::string("atualizando User Shell Folders\\Personal"); },
         Left::CopyAndJournal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine m = documents_machine();
        // Makes sure that the registry case hits the file the program really writes. With another
        // folder the fault would affect nothing and the case would test an undisturbed move.
        ASSERT_EQ(platform::machine()->registry_dir(), m.folder() + "/registry");
        const kibrax::testing::TempFolder temp("kibrax-fj");
        const std::string journal = journal_in(temp.path());
        const auto first = m.state();
        // Injected after the first state is taken and cleared right after the move, so neither
        // reading of the machine's state is affected by it.
        c.fault(m, journal);
        Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal);
        platform::clear_faults();
        ASSERT_FALSE(r.has_value());
        // Only the outermost message is compared: it names the step that failed, without the
        // system's cause.
        EXPECT_EQ(r.error().message(), c.error(journal));
        // The old folder and every registry value stay as they were.
        EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
        EXPECT_EQ(fs::exists(journal), c.left != Left::Nothing);
        EXPECT_EQ(fs::exists("D:\\Dados\\Documents"), c.left == Left::CopyAndJournal);
        // In this case there is no journal to read, so the checks below would have nothing to work
        // on.
        if (c.left == Left::Nothing) continue;
        Result<FolderJournal> j = deserialize_folder_journal(*fs::read_file(journal));
        ASSERT_TRUE(j.has_value());
        // None of these failures comes after the start of removal, so both flags must still say
        // that the old folder is complete.
        EXPECT_FALSE(j->source_deleted);
        EXPECT_FALSE(j->removal_started);
        if (c.left == Left::CopyAndJournal) {
            EXPECT_EQ(m.read("D:\\Dados\\Documents\\carta.txt"), "Querida Ana");
        }
    }
}

TEST(MoveUserFolder, ACancelledCopyChangesNoRegistryValue) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    const auto first = m.state();
    // Already set when the move begins, so the copy is told to stop from the start and the result
    // does not depend on timing.
    std::atomic<bool> stop{true};
    Result<FolderMoveReport> r = move_user_folder("documents", "D:\\Dados", real(true), stop, journal);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Cancelling gives the same warning as a failed check, and a result rather than an error. An
    // incomplete copy for either reason leaves the registry pointing at the old folder.
    EXPECT_THAT(r->warnings, ElementsAre("Cópia incompleta: o registro do Windows não foi alterado."));
    EXPECT_FALSE(r->registry_updated);
    EXPECT_FALSE(r->moved);
    EXPECT_THAT(diff_outside(first, m.state(), "D:\\Dados"), ElementsAre());
}

TEST(FolderUndo, NeverOverwritesWhatCameBackToTheOldFolder) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    ASSERT_TRUE(move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal).has_value());
    // An app wrote its own carta.txt to the old place after the move.
    m.write("C:\\Users\\ana\\Documents\\carta.txt", "escrita depois");
    const auto moved = m.state();
    // The dry run refuses just like the real undo. The registry must not be put back first either:
    // the comparison below covers it, so the check has to come before the first change.
    for (bool dry_run : {true, false}) {
        Result<FolderUndoReport> u = folder_undo(journal, dry_run);
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().message(), "a pasta antiga já tem C:\\Users\\ana\\Documents\\carta.txt com outro "
                                       "conteúdo; mova ou renomeie esse arquivo e desfaça de novo");
    }
    EXPECT_THAT(kibrax::testing::state_diff(moved, m.state()), ElementsAre());
}

TEST(RemoveCopied, KeepsWhatChangedOrAppearedAfterTheCopy) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "D:\\Old\\a.txt", "text": "aaa", "mtime": 1600000000},
        {"path": "D:\\Old\\b.txt", "text": "bbb", "mtime": 1600000000},
        {"path": "D:\\Old\\sub\\c.txt", "text": "ccc", "mtime": 1600000000},
        {"path": "D:\\Old\\same\\d.txt", "text": "ddd", "mtime": 1600000000}]})");
    // Taken before the copy. Removal later compares the old folder with this record, so a snapshot
    // taken after the copy would miss a change made in between.
    const FolderSnapshot before = snapshot_files("D:\\Old");
    transfer::TransferOptions o;
    o.verify = true;
    o.overwrite = true;
    ASSERT_TRUE(transfer::copy_tree_verified("D:\\Old", "D:\\New", o, no_cancel, [](const transfer::CopyProgress&) {}));
    // After the copy: b.txt rewritten, sub gets a new file, and d.txt's copy
    // is altered without changing its size or time.
    m.write("D:\\Old\\b.txt", "BBB");
    m.write("D:\\Old\\sub\\novo.txt", "recém-chegado");
    m.write("D:\\New\\same\\d.txt", "DDD");
    // Puts back the time the copy had, so that only a comparison of contents can show that d.txt
    // no longer has a good copy. Removing the original would then lose the last "ddd".
    ASSERT_TRUE(fs::set_mtime("D:\\New\\same\\d.txt", 1600000000LL * 1000000000LL));

    Removal r = remove_copied("D:\\Old", "D:\\New", before, true);
    EXPECT_FALSE(r.complete);
    // The order is left open because it follows the folder listing. All three files share one
    // wording, even d.txt, where it is the copy that changed and not the original.
    EXPECT_THAT(r.warnings, ::testing::UnorderedElementsAre(
                                "D:\\Old\\b.txt mudou ou apareceu depois da cópia e ficou na pasta antiga",
                                "D:\\Old\\sub\\novo.txt mudou ou apareceu depois da cópia e ficou na pasta antiga",
                                "D:\\Old\\same\\d.txt mudou ou apareceu depois da cópia e ficou na pasta antiga"));
    EXPECT_FALSE(fs::exists("D:\\Old\\a.txt"));
    // Files are judged one by one: c.txt goes although novo.txt keeps its folder sub in place.
    EXPECT_FALSE(fs::exists("D:\\Old\\sub\\c.txt"));
    EXPECT_EQ(m.read("D:\\Old\\b.txt"), "BBB");
    EXPECT_EQ(m.read("D:\\Old\\sub\\novo.txt"), "recém-chegado");
    EXPECT_EQ(m.read("D:\\Old\\same\\d.txt"), "ddd");
    EXPECT_EQ(m.read("D:\\New\\a.txt"), "aaa");
}

TEST(RemoveCopied, AnUnlistableFolderIsNotAnEmptiedOne) {
    TestMachine m = TestMachine::create(R"({"files": [{"path": "D:\\Old\\a.txt", "text": "aaa"}]})");
    // Has to come before the fault, since it reads the same folder that can no longer be listed
    // afterwards.
    const FolderSnapshot before = snapshot_files("D:\\Old");
    platform::inject_fault("D:\\Old", platform::FaultOp::List, EACCES);
    Removal r = remove_copied("D:\\Old", "D:\\New", before, false);
    platform::clear_faults();
    // With no listing there are no files to remove, which could look like a finished job. The
    // result must say incomplete and name the folder in a warning, or the caller would record the
    // source as deleted.
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_THAT(r.warnings[0], HasSubstr("D:\\Old"));
    EXPECT_EQ(m.read("D:\\Old\\a.txt"), "aaa");
}

TEST(FolderUndo, DryRunChangesNothingAndRestoresNothing) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    ASSERT_TRUE(move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal).has_value());
    const auto moved = m.state();
    Result<FolderUndoReport> u = folder_undo(journal, true);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_TRUE(u->dry_run);
    EXPECT_FALSE(u->registry_restored);
    // In a dry run this is the number of files an undo would bring back, not the number copied.
    // registry_restored stays false because nothing was written.
    EXPECT_EQ(u->files_restored, 3u);
    EXPECT_THAT(kibrax::testing::state_diff(moved, m.state()), ElementsAre());
}

TEST(FolderUndo, AMismatchCopyingBackKeepsTheRegistryOnTheNewFolder) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string journal = journal_in(temp.path());
    ASSERT_TRUE(move_user_folder("documents", "D:\\Dados", real(true), no_cancel, journal).has_value());
    // The copy back of carta.txt reads back other bytes than were written.
    platform::inject_fault(std::string(kDocs) + "\\carta.txt", platform::FaultOp::Corrupt, 0);
    Result<FolderUndoReport> u = folder_undo(journal, false);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_THAT(u->errors, ElementsAre("carta.txt: hash mismatch after copy",
                                       "houve divergência SHA-256 ao restaurar os arquivos para a origem"));
    // The undo restores files first and the registry last. When the files do not arrive intact,
    // the registry keeps naming the new folder, which still holds the complete set.
    EXPECT_FALSE(u->registry_restored);
    EXPECT_EQ(read_shell_folders(*find_user_folder("documents")), "D:\\Dados\\Documents");
}

TEST(FolderUndo, JournalsThatCannotBeUsed) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string dir = temp.path();
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        const char* error;
    } cases[] = {
        {"nada.json", nullptr, "lendo journal {dir}/nada.json"},
        {"fotos.json",
         R"({"id":"fotos","user_shell_value":"x","shell_value":"x","old_path":"C:\\a","new_path":"D:\\a","source_deleted":false})",
         "pasta desconhecida no journal: fotos"},
        {"sem-id.json", R"({"user_shell_value":"x"})", "missing field `id` at line 1 column 24"},
        {"lixo.json", "não é json", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (c.text) {
            ASSERT_TRUE(fs::write_file(path, c.text));
        }
        Result<FolderUndoReport> u = folder_undo(path, false);
        ASSERT_FALSE(u.has_value());
        if (c.error == nullptr) continue;
        std::string expected = c.error;
        // The temporary folder's name is only known at run time, so the table holds a
        // five-character placeholder that is filled in here.
        if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir);
        EXPECT_EQ(u.error().message(), expected);
    }
}

// The empty journal a move stopped before its first write leaves (its name
// claimed): nothing was changed, and the undo changes nothing.
TEST(FolderUndo, AnEmptyJournalIsNothingToUndo) {
    TestMachine m = documents_machine();
    // This journal lies on the test machine itself, and it is written before the state is taken.
    // The comparison at the end therefore also shows that the undo leaves the empty file in place.
    const std::string journal = "C:\\K\\journal\\folder-documents-1.json";
    m.write(journal, "");
    const auto before = m.state();
    for (bool dry : {true, false}) {
        Result<FolderUndoReport> u = folder_undo(journal, dry);
        ASSERT_TRUE(u.has_value()) << u.error().chain();
        EXPECT_FALSE(u->registry_restored);
        EXPECT_EQ(u->files_restored, 0u);
        EXPECT_EQ(u->errors, std::vector<std::string>{});
    }
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

// A pick that is no journal, a pipe or a file past any journal's size, is
// refused before anything is read from it.
TEST(FolderUndo, APipeOrAnOversizedFileIsRefusedUnread) {
    TestMachine m = documents_machine();
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string dir = temp.path();
    const std::string pipe = dir + "/pipe.json", big = dir + "/big.json";
    // Opening a pipe for reading blocks until someone writes to it, and nobody does here. An undo
    // that opened it before checking its kind would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_TRUE(fs::write_file(big, "").has_value());
    // Sets the length one byte past the limit without writing any data, so the smallest size that
    // must be refused costs nothing to make.
    ASSERT_EQ(::truncate(big.c_str(), off_t(fs::kFolderJournalLimit + 1)), 0);
    const std::pair<std::string, std::string> cases[] = {
        {big, big + " is larger than " + std::to_string(fs::kFolderJournalLimit) + " bytes"},
        {pipe, pipe + " is not a file"},
    };
    for (const auto& [path, cause] : cases) {
        Result<FolderUndoReport> u = folder_undo(path, false);
        ASSERT_FALSE(u.has_value());
        // The message is the same for both files and names only the path; the reason is found
        // further down the error chain.
        EXPECT_EQ(u.error().message(), "lendo journal " + path);
        EXPECT_NE(u.error().chain().find(cause), std::string::npos) << u.error().chain();
    }
}

TEST(FolderUndo, JournalsWithoutTypesAndWithAbsentValues) {
    TestMachine m = documents_machine();
    const auto first = m.state();
    const UserFolderSpec& docs = *find_user_folder("documents");
    // Changes the registry the way a move does, without copying any file. That is enough here,
    // because source_deleted is false and the undo has only registry values to put back.
    ASSERT_TRUE(write_shell_folder(docs, "D:\\Docs"));
    // Written by a version that kept no types: the "%" says REG_EXPAND_SZ.
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string path = temp.path() + "/velho.json";
    // The fields for the types, removal_started and written are all missing, and the journal must
    // still be readable. The value without a percent sign goes back as REG_SZ, or the comparison
    // below would show a changed type.
    ASSERT_TRUE(fs::write_file(path, R"({"id":"documents","user_shell_value":"Personal","shell_value":"Personal",
        "old_path":"C:\\Users\\ana\\Documents","new_path":"D:\\Docs",
        "old_user_shell_raw":"%USERPROFILE%\\Documents","old_shell_raw":"C:\\Users\\ana\\Documents",
        "source_deleted":false})"));
    ASSERT_TRUE(folder_undo(path, false).has_value());
    EXPECT_THAT(kibrax::testing::state_diff(first, m.state()), ElementsAre());

    // Values that did not exist before the move are taken away again.
    ASSERT_TRUE(write_shell_folder(docs, "D:\\Docs"));
    // One old value is null and the other is left out; both mean that the value did not exist.
    // Writing an empty string instead of deleting would leave the folder without a usable path.
    ASSERT_TRUE(fs::write_file(path, R"({"id":"documents","user_shell_value":"Personal","shell_value":"Personal",
        "old_path":"C:\\Users\\ana\\Documents","new_path":"D:\\Docs","old_user_shell_raw":null,"source_deleted":false})"));
    ASSERT_TRUE(folder_undo(path, false).has_value());
    EXPECT_FALSE(personal(kUserShellFoldersKey).has_value());
    EXPECT_FALSE(personal(kShellFoldersKey).has_value());
    // With both values gone the lookup falls back to the standard place under the user's profile,
    // which is the same path as before.
    EXPECT_EQ(read_shell_folders(docs), kDocs);
}

TEST(FolderJournal, FileFormAndStrictReading) {
    FolderJournal j;
    j.id = "music";
    j.user_shell_value = "My Music";
    j.shell_value = "My Music";
    j.old_path = "C:\\Users\\ana\\Music";
    j.new_path = "D:\\Music";
    j.old_user_shell_raw = "%USERPROFILE%\\Music";
    // Type 2 is REG_EXPAND_SZ, in keeping with the percent signs in the raw value. The Shell
    // Folders fields stay unset, to show how absent values are written.
    j.old_user_shell_type = 2;
    const kibrax::testing::TempFolder temp("kibrax-fj");
    const std::string dir = temp.path();
    // The folder sub does not exist yet, so writing the journal has to create it.
    ASSERT_TRUE(write_folder_journal(j, dir + "/sub/j.json"));
    const std::string text = *fs::read_file(dir + "/sub/j.json");
    // Compared byte for byte: the order of the fields, two spaces of indent, null for absent
    // values and no line end after the last brace. A new field or another order changes the file
    // form and shows up here.
    EXPECT_EQ(text, R"({
  "id": "music",
  "user_shell_value": "My Music",
  "shell_value": "My Music",
  "old_path": "C:\\Users\\ana\\Music",
  "new_path": "D:\\Music",
  "old_user_shell_raw": "%USERPROFILE%\\Music",
  "old_shell_raw": null,
  "source_deleted": false,
  "old_user_shell_type": 2,
  "old_shell_type": null,
  "removal_started": false,
  "written": []
})");
    Result<FolderJournal> back = deserialize_folder_journal(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->old_user_shell_raw, j.old_user_shell_raw);
    EXPECT_EQ(back->old_shell_raw, std::nullopt);
    // Many JSON readers quietly keep the last of two equal keys. For a journal that would leave
    // open which folder is meant, so the repetition is an error, and it is reported even though
    // other required fields are missing too.
    Result<FolderJournal> twice = deserialize_folder_journal(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_THAT(twice.error().message(), HasSubstr("duplicate field `id`"));
}

}  // namespace
}  // namespace kibrax::folders
