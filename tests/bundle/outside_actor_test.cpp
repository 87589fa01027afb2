// Another program at work on the same PC while a bundle is applied or rolled
// back: it plants links at the run's own names, swaps folders for links,
// makes files and keys where the run writes, and the user changes things
// between a stopped rollback and its retry. The progress events give the
// moment; the whole machine is compared.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <functional>

#include <fmt/format.h>

#include "bundle/apply.h"
#include "bundle_fixture.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "support/test_machine.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::state_diff;
using kibrax::testing::TestMachine;
using testing::entry_of;
using testing::manifest_of;
using testing::write_bundle;
using testing::write_tree_bundle;

using Diff = std::vector<std::string>;

class OutsideActor : public testing::BundleFolderTest {
protected:
    OutsideActor() : BundleFolderTest("kibrax-outside", "b.kbx") {}

    // f00.txt ... with the bundle's own bytes, for a Tree item landing in dest.
    static std::vector<std::pair<std::string, std::string>> numbered(int n, std::string_view prefix = "") {
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < n; ++i) files.emplace_back(fmt::format("{}f{:02}.txt", prefix, i), fmt::format("bundle {}", i));
        return files;
    }

    // A control whose progress calls act once when it returns true.
    static RunControl acting(std::function<bool(const RunProgress&)> act) {
        RunControl control;
        auto done = std::make_shared<bool>(false);
        control.progress = [act = std::move(act), done](const RunProgress& p) {
            if (!*done && p.phase != RunPhase::Verify) *done = act(p);
        };
        return control;
    }
};

// A part file planted as a link to the user's file, before the apply or
// before its rollback, is removed as a link: the bundle's bytes and the
// former content go to the target, and the user's file is never written.
TEST_F(OutsideActor, APlantedPartLinkIsRemovedNeverFollowed) {
    write_tree_bundle(bundle_, "D:\\T", {{"new.txt", "bundle new"}, {"old.txt", "bundle old"}});
    struct Case {
        const char* when;
        const char* part;
    };
    for (const Case c : {Case{"apply", "D:\\T\\new.txt.kibrax-part"}, Case{"apply", "D:\\T\\old.txt.kibrax-part"},
                         Case{"rollback", "D:\\T\\old.txt.kibrax-part"}, Case{"rollback", "D:\\T\\new.txt.kibrax-part"}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.when, c.part));
        (void)fs::remove_file(journal_);
        (void)fs::remove_file(journal_ + ".undone");
        auto pc = TestMachine::create(R"({"files": [
            {"path": "D:\\T\\old.txt", "text": "the user's old"},
            {"path": "C:\\Users\\ana\\Documents\\victim\\precious.txt", "text": "precious"}]})");
        const auto before = pc.state();
        auto plant = [&] {
            ASSERT_TRUE(fs::create_symlink("C:\\Users\\ana\\Documents\\victim\\precious.txt", c.part, false).has_value());
        };
        if (std::string_view(c.when) == "apply") plant();
        Journal j = bundle_apply(bundle_, false, journal_).value();
        EXPECT_EQ(j.skipped, std::vector<std::string>{});
        EXPECT_EQ(pc.read("D:\\T\\new.txt"), "bundle new");
        EXPECT_EQ(pc.read("D:\\T\\old.txt"), "bundle old");
        EXPECT_EQ(pc.read("C:\\Users\\ana\\Documents\\victim\\precious.txt"), "precious");
        EXPECT_FALSE(fs::exists(c.part));
        if (std::string_view(c.when) == "rollback") plant();
        RollbackReport back = bundle_rollback(journal_, false).value();
        EXPECT_EQ(back.not_undone, std::vector<std::string>{});
        EXPECT_EQ(state_diff(before, pc.state()), Diff{});
    }
}

// The folder an apply fills is swapped for a link to the user's folder as
// the first bytes are written, once ten files are, or once the first group
// is on disk: what is written lands in the folder that was reached or is
// refused, never in the user's, and the rollback refuses to delete through
// the link, naming it, until the user puts things right.
TEST_F(OutsideActor, AFolderSwappedForALinkMidRunSteersNoWriteAndNoDelete) {
    struct Moment {
        const char* what;
        int files;
        std::function<bool(const RunProgress&)> reached;
        size_t written;  // the files of a later group are refused as they are planned
    };
    const std::vector<Moment> moments{
        {"first bytes", 30, [](const RunProgress& p) { return p.bytes > 0; }, 30},
        {"ten files", 30, [](const RunProgress& p) { return p.done >= 10; }, 30},
        {"first group", 1030, [](const RunProgress& p) { return p.done >= 1024; }, 1024},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        const int kFiles = m.files;
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < kFiles; ++i) files.emplace_back(fmt::format("f{:04}.txt", i), fmt::format("bundle {}", i));
        write_tree_bundle(bundle_, "C:\\Users\\ana\\App\\data", files);
        (void)fs::remove_file(journal_);
        (void)fs::remove_file(journal_ + ".undone");
        auto pc = TestMachine::create(R"({"folders": ["C:\\Users\\ana\\App\\data"], "files": [
            {"path": "C:\\Users\\ana\\Documents\\victim\\f0000.txt", "text": "mine 0"},
            {"path": "C:\\Users\\ana\\Documents\\victim\\f1029.txt", "text": "mine 1029"}]})");
        const auto before = pc.state();
        RunControl control = acting([&](const RunProgress& p) {
            if (!m.reached(p)) return false;
            EXPECT_TRUE(fs::rename("C:\\Users\\ana\\App\\data", "C:\\Users\\ana\\App\\moved").has_value());
            EXPECT_TRUE(fs::create_junction("C:\\Users\\ana\\Documents\\victim", "C:\\Users\\ana\\App\\data").has_value());
            return true;
        });
        Journal j = bundle_apply(bundle_, false, journal_, control).value();
        EXPECT_EQ(fs::list("C:\\Users\\ana\\Documents\\victim").value().size(), 2u);
        EXPECT_EQ(pc.read("C:\\Users\\ana\\Documents\\victim\\f0000.txt"), "mine 0");
        EXPECT_EQ(pc.read("C:\\Users\\ana\\Documents\\victim\\f1029.txt"), "mine 1029");
        const size_t written = apply_counts(j).files;
        EXPECT_EQ(written + j.skipped.size(), size_t(kFiles));
        EXPECT_EQ(fs::list("C:\\Users\\ana\\App\\moved").value().size(), written);
        for (const std::string& line : j.skipped) EXPECT_TRUE(line.ends_with(": refused to write through the link C:\\Users\\ana\\App\\data")) << line;
        EXPECT_EQ(written, m.written);

        const auto applied = pc.state();
        RollbackReport refused = bundle_rollback(journal_, false).value();
        EXPECT_EQ(refused.undone, 0u);
        ASSERT_EQ(refused.not_undone.size(), written);
        EXPECT_EQ(refused.not_undone.back(),
                  "C:\\Users\\ana\\App\\data\\f0000.txt: refused to go through the link C:\\Users\\ana\\App\\data");
        EXPECT_EQ(state_diff(applied, pc.state()), Diff{});

        // Put right, the journal kept for it undoes what the apply did.
        ASSERT_TRUE(fs::remove_dir("C:\\Users\\ana\\App\\data").has_value());
        ASSERT_TRUE(fs::rename("C:\\Users\\ana\\App\\moved", "C:\\Users\\ana\\App\\data").has_value());
        RollbackReport back = bundle_rollback(journal_, false).value();
        EXPECT_EQ(back.undone, written);
        EXPECT_EQ(state_diff(before, pc.state()), Diff{});
    }
}

// After the apply, the folder it filled is replaced by a link to a folder of
// the user's holding files of the same names and bytes: the rollback deletes
// none of them.
TEST_F(OutsideActor, ARollbackDeletesNothingThroughAFolderSwappedForALink) {
    write_tree_bundle(bundle_, "D:\\Filled", numbered(5));
    std::string mine = R"({"files": [)";
    for (int i = 0; i < 5; ++i)
        mine += fmt::format(R"({}{{"path": "C:\\Users\\ana\\Documents\\mine\\f{:02}.txt", "text": "bundle {}"}})", i ? "," : "", i, i);
    auto pc = TestMachine::create(std::string_view(mine + "]}"));
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    ASSERT_TRUE(fs::remove_tree("D:\\Filled").has_value());
    ASSERT_TRUE(fs::create_junction("C:\\Users\\ana\\Documents\\mine", "D:\\Filled").has_value());
    const auto swapped = pc.state();
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.undone, 0u);
    EXPECT_EQ(back.not_undone.size(), 6u);  // five files and the folder
    EXPECT_EQ(back.not_undone.back(), "D:\\Filled: refused to go through the link D:\\Filled");
    EXPECT_EQ(state_diff(swapped, pc.state()), Diff{});
    EXPECT_TRUE(fs::is_file(journal_));
}

// A rollback stopped part-way, or failing on one file, then the user makes a
// file where the apply had made one the first run removed and edits a file
// the first run put back: the retry keeps both, and undoes only what is
// left, with no line for what was already done.
TEST_F(OutsideActor, ARetryUndoesOnlyWhatIsLeftAndKeepsTheUsersWork) {
    // z_old.txt, overwritten by the apply, is the last step: undone first.
    auto files = numbered(20);
    files.emplace_back("z_old.txt", "bundle old");
    write_tree_bundle(bundle_, "D:\\T", files);
    enum class Cut { Stop, Fault };
    for (Cut cut : {Cut::Stop, Cut::Fault}) {
        SCOPED_TRACE(cut == Cut::Stop ? "stopped" : "failed");
        (void)fs::remove_file(journal_);
        (void)fs::remove_file(journal_ + ".undone");
        auto pc = TestMachine::create(R"({"files": [{"path": "D:\\T\\z_old.txt", "text": "the user's old"}]})");
        const auto before = pc.state();
        ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());

        std::atomic<bool> stop{false};
        RunControl control;
        control.stop = stop;
        if (cut == Cut::Stop)
            control.progress = [&](const RunProgress& p) { stop = p.done == 3; };
        else
            platform::inject_fault("D:\\T\\f10.txt", platform::FaultOp::Remove, EACCES);
        RollbackReport first = bundle_rollback(journal_, false, control).value();
        platform::clear_faults();
        EXPECT_EQ(control.stopped, cut == Cut::Stop);
        EXPECT_EQ(pc.read("D:\\T\\z_old.txt"), "the user's old");
        EXPECT_FALSE(fs::exists("D:\\T\\f19.txt"));
        EXPECT_TRUE(fs::is_file(journal_));

        pc.write("D:\\T\\z_old.txt", "edited after the first rollback");
        pc.write("D:\\T\\f19.txt", "the user's own f19");
        RollbackReport retry = bundle_rollback(journal_, false).value();
        EXPECT_EQ(retry.not_undone, std::vector<std::string>{});
        EXPECT_EQ(first.undone + retry.undone, 21u);
        const Diff diff = state_diff(before, pc.state());
        ASSERT_EQ(diff.size(), 2u);
        EXPECT_EQ(diff[0], "added D:\\T\\f19.txt");
        EXPECT_TRUE(diff[1].starts_with("changed D:\\T\\z_old.txt: ")) << diff[1];
        EXPECT_EQ(pc.read("D:\\T\\f19.txt"), "the user's own f19");
        EXPECT_EQ(pc.read("D:\\T\\z_old.txt"), "edited after the first rollback");
        EXPECT_TRUE(fs::is_file(journal_ + ".undone"));
    }
}

// Files the user changed after the apply, one it made and one it
// overwrote, are what the user has now: the rollback keeps both and says
// so, and undoes the rest.
TEST_F(OutsideActor, ARollbackKeepsFilesChangedSinceTheApply) {
    write_tree_bundle(bundle_, "D:\\T", {{"made.txt", "bundle made"}, {"old.txt", "bundle old"}, {"other.txt", "bundle other"}});
    auto pc = TestMachine::create(R"({"files": [{"path": "D:\\T\\old.txt", "text": "the user's old"}]})");
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    pc.write("D:\\T\\made.txt", "edited after the apply");
    pc.write("D:\\T\\old.txt", "edited after the apply too");
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, (std::vector<std::string>{"D:\\T\\old.txt: changed since the apply - kept",
                                                         "D:\\T\\made.txt: changed since the apply - kept"}));
    EXPECT_EQ(back.undone, 1u);
    EXPECT_EQ(pc.read("D:\\T\\made.txt"), "edited after the apply");
    EXPECT_EQ(pc.read("D:\\T\\old.txt"), "edited after the apply too");
    EXPECT_FALSE(fs::exists("D:\\T\\other.txt"));
}

// A file written twice by one apply keeps one backup: a rollback stopped
// after putting it back for the later write keeps the backup for the
// earlier write's step, which the retry finds already put back.
TEST_F(OutsideActor, AStoppedRollbackKeepsTheBackupsItsRestStillNeeds) {
    {
        auto old_pc = TestMachine::create();
        write_bundle(bundle_,
                     manifest_of({FileItem{"a", "C:\\a.ini", "D:\\Data\\a.ini", {}}, FileItem{"b", "C:\\b.ini", "D:\\DATA\\A.INI", {}}},
                                 {entry_of("a", "a.ini", "first write"), entry_of("b", "b.ini", "second write")}),
                     {{"payload/a/a.ini", "first write"}, {"payload/b/b.ini", "second write"}});
    }
    auto pc = TestMachine::create(R"({"files": [{"path": "D:\\Data\\a.ini", "text": "mine"}]})");
    const auto before = pc.state();
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    std::atomic<bool> stop{false};
    RunControl control;
    control.stop = stop;
    control.progress = [&](const RunProgress& p) { stop = p.done == 1; };
    RollbackReport first = bundle_rollback(journal_, false, control).value();
    ASSERT_TRUE(control.stopped);
    EXPECT_EQ(first.undone, 1u);
    EXPECT_EQ(pc.read("D:\\Data\\a.ini"), "mine");
    RollbackReport rest = bundle_rollback(journal_, false).value();
    EXPECT_EQ(rest.not_undone, std::vector<std::string>{});
    EXPECT_EQ(rest.undone, 1u);
    EXPECT_EQ(state_diff(before, pc.state()), Diff{});
    EXPECT_FALSE(fs::exists(backup_folder(journal_)));
}

// A rollback that did its work but could not retire its journal answers
// success with a warning and leaves a journal of no steps: the user, told
// so, retries, and the retry removes nothing the user made meanwhile. A
// retired journal given again is refused with what happened.
TEST_F(OutsideActor, ARetireThatFailsStillAnswersTheWorkDoneAndARetryUndoesNothing) {
    write_tree_bundle(bundle_, "D:\\T", numbered(3));
    auto pc = TestMachine::create();
    const auto before = pc.state();
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    platform::inject_fault(journal_, platform::FaultOp::Rename, EACCES);
    RollbackReport back = bundle_rollback(journal_, false).value();
    platform::clear_faults();
    EXPECT_EQ(back.undone, 4u);
    EXPECT_EQ(back.warnings, std::vector<std::string>{fmt::format(
                                 "cannot retire journal {}: Permission denied (os error 13) - it now holds no step to undo", journal_)});
    EXPECT_EQ(state_diff(before, pc.state()), Diff{});

    pc.write("D:\\T\\f01.txt", "the user's own");
    const auto mine = pc.state();
    RollbackReport retry = bundle_rollback(journal_, false).value();
    EXPECT_EQ(retry.undone, 0u);
    EXPECT_EQ(state_diff(mine, pc.state()), Diff{});
    EXPECT_TRUE(fs::is_file(journal_ + ".undone"));

    // The retired journal, picked again, is refused and changes nothing;
    // a name that only looks alike is a journal like any other.
    for (const std::string& retired : {journal_ + ".undone", journal_ + ".undone-12"}) {
        if (!fs::exists(retired)) ASSERT_TRUE(fs::write_file(retired, fs::read_file(journal_ + ".undone").value()).has_value());
        for (bool dry : {true, false}) {
            Result<RollbackReport> again = bundle_rollback(retired, dry);
            ASSERT_FALSE(again.has_value()) << retired;
            EXPECT_EQ(again.error().message(), "este registro já foi revertido");
        }
    }
    EXPECT_EQ(state_diff(mine, pc.state()), Diff{});
    EXPECT_EQ(bundle_rollback(journal_ + ".undone-x", false).error().message(), "cannot read journal " + journal_ + ".undone-x");
}

// Files another program makes in the target folder while a group is being
// written are kept as they are, under any letter case, with no second name
// beside them, and the rollback leaves them.
TEST_F(OutsideActor, FilesMadeWhileAGroupIsWrittenAreKept) {
    write_tree_bundle(bundle_, "D:\\T", numbered(20));
    auto pc = TestMachine::create(R"({"folders": ["D:\\T"]})");
    const auto before = pc.state();
    RunControl control = acting([&](const RunProgress& p) {
        if (p.done < 2) return false;
        pc.write("D:\\T\\F15.TXT", "another program's F15");
        pc.write("D:\\T\\f16.txt", "another program's f16");
        return true;
    });
    Journal j = bundle_apply(bundle_, false, journal_, control).value();
    EXPECT_EQ(j.skipped, (std::vector<std::string>{"payload/t/f15.txt: D:\\T\\f15.txt appeared while the bundle was applied - left as it is",
                                                   "payload/t/f16.txt: D:\\T\\f16.txt appeared while the bundle was applied - left as it is"}));
    EXPECT_EQ(apply_counts(j).files, 18u);
    EXPECT_EQ(fs::list("D:\\T").value().size(), 20u);
    EXPECT_EQ(pc.read("D:\\T\\F15.TXT"), "another program's F15");
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(state_diff(before, pc.state()), (Diff{"added D:\\T\\F15.TXT", "added D:\\T\\f16.txt"}));
    EXPECT_EQ(pc.read("D:\\T\\f16.txt"), "another program's f16");
}

// The apply journals the item's own key and, before it, the keys above it
// that its writes make; the rollback deletes the item's key and those above
// it only while they are empty, so another program's key beside the item's
// stays.
TEST_F(OutsideActor, AnotherProgramsKeyBesideTheItemsStays) {
    const std::string reg = R"({"name":"App","values":[{"name":"V","vtype":4,"bytes_hex":"01000000","preview":""}],"keys":[]})";
    {
        auto old_pc = TestMachine::create();
        write_bundle(bundle_,
                     manifest_of({RegTreeItem{"r", "HKCU", "Software\\NewVendor\\App", "native", {}}}, {},
                                 {entry_of("r", "HKCU\\Software\\NewVendor\\App", reg)}),
                     {{"registry/r.json", reg}});
    }
    for (bool other : {true, false}) {
        SCOPED_TRACE(other ? "another program's key" : "nothing beside");
        (void)fs::remove_file(journal_);
        (void)fs::remove_file(journal_ + ".undone");
        auto pc = TestMachine::create();
        const auto before = pc.state();
        Journal j = bundle_apply(bundle_, false, journal_).value();
        EXPECT_EQ(j.steps, (std::vector<Step>{RegKeyCreated{"HKCU", "Software\\NewVendor", "native", true},
                                              RegKeyCreated{"HKCU", "Software\\NewVendor\\App", "native"},
                                              RegValueSet{"HKCU", "Software\\NewVendor\\App", "native", "V", std::nullopt}}));
        const uint8_t one[] = {1, 0, 0, 0};
        if (other) ASSERT_TRUE(registry::reg_write_value("HKCU", "Software\\NewVendor\\OtherApp", "License", 4, one, "native").has_value());
        const auto others = pc.state();
        RollbackReport back = bundle_rollback(journal_, false).value();
        EXPECT_TRUE(registry::reg_key_absent("HKCU", "Software\\NewVendor\\App", "native"));
        if (other) {
            EXPECT_EQ(back.not_undone, std::vector<std::string>{"HKCU\\Software\\NewVendor: it holds keys or values of others - kept"});
            EXPECT_EQ(registry::reg_read_value("HKCU", "Software\\NewVendor\\OtherApp", "License", "native")->data,
                      (std::vector<uint8_t>{1, 0, 0, 0}));
        } else {
            EXPECT_EQ(back.not_undone, std::vector<std::string>{});
            EXPECT_EQ(state_diff(before, pc.state()), Diff{});
        }
        (void)others;
    }
}

}  // namespace
}  // namespace kibrax::bundle
