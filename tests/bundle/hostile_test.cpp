// Bundles and journals a hostile or careless hand wrote, applied and rolled
// back on a test machine that is compared whole with its state before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "bundle/apply.h"
#include "bundle/verify.h"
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

class HostileBundle : public testing::BundleFolderTest {
protected:
    HostileBundle() : BundleFolderTest("kibrax-hostile", "b.kbx") {}

    // A Tree item "t" landing in dest with the given files.
    void tree_bundle(const std::string& dest, const std::vector<std::pair<std::string, std::string>>& files) {
        write_tree_bundle(bundle_, dest, files);
    }
};

// A journal belongs to one apply: a second one with the same journal during
// the first is refused, and the rollback puts back what the first replaced,
// consuming its backups and retiring the journal, whatever came after it.
TEST_F(HostileBundle, AJournalAndItsBackupsBelongToOneApply) {
    std::vector<std::pair<std::string, std::string>> files;
    std::string former_files = R"({"files": [)";
    for (int i = 0; i < 400; ++i) {
        files.emplace_back(fmt::format("f{}.txt", i), fmt::format("bundle {}", i));
        former_files += fmt::format(R"({}{{"path": "D:\\T\\f{}.txt", "text": "former {}"}})", i ? "," : "", i, i);
    }
    tree_bundle("D:\\T", files);
    auto pc = TestMachine::create(std::string_view(former_files + "]}"));
    const auto before = pc.state();

    // Two applies started together: one claims the journal, the other is refused.
    std::atomic<int> ok{0};
    std::vector<std::string> errors(2);
    std::thread a([&] {
        auto r = bundle_apply(bundle_, false, journal_);
        r.has_value() ? void(++ok) : void(errors[0] = r.error().message());
    });
    std::thread b([&] {
        auto r = bundle_apply(bundle_, false, journal_);
        r.has_value() ? void(++ok) : void(errors[1] = r.error().message());
    });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(errors[0] + errors[1], "cannot write the rollback journal at " + journal_);
    EXPECT_EQ(pc.read("D:\\T\\f7.txt"), "bundle 7");
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.undone, 400u);
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(backup_folder(journal_)));

    // The user edits a file; the rollback retired its journal, so rolling it
    // back again finds nothing to undo and keeps the edit.
    pc.write("D:\\T\\f3.txt", "edited after the rollback");
    const auto edited = pc.state();
    Result<RollbackReport> again = bundle_rollback(journal_, false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "cannot read journal " + journal_);
    EXPECT_EQ(state_diff(edited, pc.state()), std::vector<std::string>{});
}

// A journal is claimed only where nothing of another run is: an existing
// journal or backup folder refuses the apply before any change, saying
// which. An empty journal is a claim an earlier run never wrote into: it
// rolls back as nothing applied, and an apply takes it over.
TEST_F(HostileBundle, AClaimTakesOverOnlyAnEmptyJournalAndNeverAnotherRunsBackups) {
    tree_bundle("D:\\T", {{"a.txt", "bundle a"}});
    auto pc = TestMachine::create(R"({"files": [{"path": "D:\\T\\a.txt", "text": "mine"}]})");
    const auto before = pc.state();
    struct Case {
        const char* what;
        std::function<void()> leave;
        std::string cause;
    };
    const std::vector<Case> refused{
        {"another run's backups",
         [&] {
             ASSERT_TRUE(fs::create_dirs(backup_folder(journal_)).has_value());
             ASSERT_TRUE(fs::write_file(backup_folder(journal_) + "/0123", "theirs").has_value());
         },
         backup_folder(journal_) + " already exists"},
        {"a journal with steps", [&] { ASSERT_TRUE(fs::write_file(journal_, "{}").has_value()); }, journal_ + " already exists"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        c.leave();
        Result<Journal> r = bundle_apply(bundle_, false, journal_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "cannot write the rollback journal at " + journal_);
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
        if (fs::exists(backup_folder(journal_))) EXPECT_EQ(fs::read_file(backup_folder(journal_) + "/0123").value(), "theirs");
        (void)fs::remove_tree(backup_folder(journal_));
        (void)fs::remove_file(journal_);
    }

    // Killed between its claim and its first write, an older run left the
    // journal empty.
    ASSERT_TRUE(fs::write_file(journal_, "").has_value());
    EXPECT_EQ(bundle_rollback(journal_, true).value().undone, 0u);
    Journal j = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(apply_summary(j), "1 file(s) and 0 registry value(s) written");
    EXPECT_EQ(deserialize_journal(fs::read_file(journal_).value()).value(), j);
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

// One existing file reached twice in one apply, under two spellings: it has
// one backup, taken before the first write, and the rollback brings back
// what was there before the apply.
TEST_F(HostileBundle, AFileReachedTwiceKeepsTheContentFromBeforeTheApply) {
    {
        auto old_pc = TestMachine::create();
        const std::string one = "first write", two = "second write";
        write_bundle(bundle_,
                     manifest_of({FileItem{"a", "C:\\a.ini", "D:\\Data\\a.ini", {}}, FileItem{"b", "C:\\b.ini", "D:\\DATA\\A.INI", {}}},
                                 {entry_of("a", "a.ini", one), entry_of("b", "b.ini", two)}),
                     {{"payload/a/a.ini", one}, {"payload/b/b.ini", two}});
    }
    auto pc = TestMachine::create(R"({"files": [{"path": "D:\\Data\\a.ini", "text": "mine"}]})");
    const auto before = pc.state();
    Journal j = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(j.steps, (std::vector<Step>{FileWritten{"D:\\Data\\a.ini", false, sha256_bytes_hex("first write")},
                                          FileWritten{"D:\\Data\\a.ini", false, sha256_bytes_hex("second write")}}));
    EXPECT_EQ(pc.read("D:\\Data\\a.ini"), "second write");
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

// Destinations that are not full paths once expanded, or that lie behind a
// link at or above the target, are refused item by item; nothing is written
// anywhere, neither on the machine nor under the working folder.
TEST_F(HostileBundle, DestinationsMustBeFullPathsReachedWithoutALink) {
    struct Case {
        std::string dest;
        std::string skipped;
    };
    const std::vector<Case> cases{
        {"reldest\\Tool", "t: o destino precisa ser um caminho completo: reldest\\Tool"},
        {"[NoSuchFolder]\\x", "t: o destino precisa ser um caminho completo: [NoSuchFolder]\\x"},
        {"\\Pasta", "t: o destino precisa ser um caminho completo: \\Pasta"},
        {"D:\\Link", "payload/t/a.txt: refused to write through the link D:\\Link"},
        {"D:\\Link\\Sub", "payload/t/a.txt: refused to write through the link D:\\Link"},
        {"D:\\Up\\Link\\Deeper\\T", "payload/t/a.txt: refused to write through the link D:\\Up\\Link"},
    };
    for (const Case& c : cases) {
        tree_bundle(c.dest, {{"a.txt", "x"}});
        (void)fs::remove_file(journal_);
        auto pc = TestMachine::create(R"({
            "folders": ["C:\\Elsewhere", "D:\\Up"],
            "links": [{"path": "D:\\Link", "target": "C:\\Elsewhere", "type": "junction"},
                      {"path": "D:\\Up\\Link", "target": "C:\\Elsewhere", "type": "dir"}]
        })");
        const auto before = pc.state();
        Journal j = bundle_apply(bundle_, false, journal_).value();
        EXPECT_EQ(j.skipped, std::vector<std::string>{c.skipped}) << c.dest;
        EXPECT_EQ(j.steps, std::vector<Step>{}) << c.dest;
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{}) << c.dest;
        EXPECT_FALSE(fs::exists("reldest")) << c.dest;
        EXPECT_FALSE(fs::exists("[NoSuchFolder]")) << c.dest;
    }
}

// A member that inflates past the size its manifest entry declares is
// damaged: the check counts it mismatched (reading one byte past that size
// at most), so inspecting never calls it whole, and the apply refuses the
// bundle as it does any that fails the check, writing nothing. Both the
// small members' read and the large ones' (digested on a thread of their own).
TEST_F(HostileBundle, AMemberLargerThanItsManifestSaysFailsTheCheckAndIsNotWritten) {
    struct Case {
        size_t bytes;
        uint64_t declared;
        const char* summary;
    };
    const Case cases[] = {
        {1 << 20, 1000, "1 app(s), 1 file(s) (1000 B), 0 registry subtree(s)"},
        {3 << 20, 2 << 20, "1 app(s), 1 file(s) (2.0 MB), 0 registry subtree(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        const std::string big(c.bytes, 'z');
        {
            auto old_pc = TestMachine::create();
            BundleFile e = entry_of("t", "big.bin", big);
            e.size = c.declared;
            write_bundle(bundle_, manifest_of({TreeItem{"t", "C:\\src", "D:\\T", {}}}, {e}), {{"payload/t/big.bin", big}});
        }
        auto pc = TestMachine::create();
        const auto before = pc.state();
        const BundleCheck check = bundle_info(bundle_).value();
        EXPECT_EQ(bundle_summary(check.bundle), c.summary);
        EXPECT_EQ(check.mismatched, std::vector<std::string>{"payload/t/big.bin"});
        EXPECT_EQ(check.checked, 1u);
        for (bool dry_run : {true, false}) {
            Result<Journal> refused = bundle_apply(bundle_, dry_run, journal_);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().message(), "bundle failed verification: 1 mismatched, 0 missing - refusing to apply");
        }
        EXPECT_FALSE(fs::exists(journal_));
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    }
}

// What a dry run counts is what the real apply then writes: a file behind a
// link and the second of two names that differ only in letter case are
// passed over by both, with the same lines; the one not written is the one
// named.
TEST_F(HostileBundle, TheDryRunPromisesWhatTheApplyDoes) {
    {
        auto old_pc = TestMachine::create();
        write_bundle(bundle_,
                     manifest_of({TreeItem{"t", "C:\\src", "D:\\T", {}}},
                                 {entry_of("t", "a.txt", "lower"), entry_of("t", "A.TXT", "UPPER"),
                                  entry_of("t", "link\\in.txt", "through"), entry_of("t", "ok.txt", "ok")}),
                     {{"payload/t/a.txt", "lower"}, {"payload/t/A.TXT", "UPPER"}, {"payload/t/link/in.txt", "through"},
                      {"payload/t/ok.txt", "ok"}});
    }
    auto pc = TestMachine::create(R"({"folders": ["D:\\T", "C:\\Elsewhere"],
        "links": [{"path": "D:\\T\\link", "target": "C:\\Elsewhere", "type": "junction"}]})");
    const std::vector<std::string> passed_over{
        "payload/t/A.TXT: D:\\T\\A.TXT is the same file as D:\\T\\a.txt, written from the bundle before it",
        "payload/t/link/in.txt: refused to write through the link D:\\T\\link"};
    Journal dry = bundle_apply(bundle_, true, journal_).value();
    EXPECT_EQ(apply_summary(dry), "2 file(s) and 0 registry value(s) would be written");
    EXPECT_EQ(dry.skipped, passed_over);
    Journal real = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(apply_summary(real), "2 file(s) and 0 registry value(s) written");
    EXPECT_EQ(real.skipped, passed_over);
    EXPECT_EQ(pc.read("D:\\T\\a.txt"), "lower");
    EXPECT_EQ(fs::list("D:\\T").value().size(), 3u);  // a.txt, link, ok.txt
    EXPECT_FALSE(fs::exists("C:\\Elsewhere\\in.txt"));
}

// A manifest, and a journal, past the document limit are refused before
// they are read whole; a journal that is a pipe is no journal.
TEST_F(HostileBundle, ManifestsAndJournalsAreReadBounded) {
    auto pc = TestMachine::create();
    {
        archive::ZipWriter w = archive::ZipWriter::create(bundle_).value();
        w.add_bytes("manifest.json", std::string(fs::kBundleDocumentLimit + 1, ' ')).value();
        w.finish().value();
    }
    EXPECT_EQ(bundle_info(bundle_).error().message(),
              fmt::format("manifest.json: {} bytes is more than the {} this member may hold", fs::kBundleDocumentLimit + 1,
                          fs::kBundleDocumentLimit));

    ASSERT_TRUE(fs::write_file(journal_ + ".big", "").has_value());
    ASSERT_EQ(::truncate((journal_ + ".big").c_str(), off_t(fs::kBundleDocumentLimit + 1)), 0);
    Result<RollbackReport> big = bundle_rollback(journal_ + ".big", false);
    EXPECT_EQ(big.error().message(), "cannot read journal " + journal_ + ".big");
    EXPECT_EQ(big.error().cause()->message(), fmt::format("{}.big is larger than {} bytes", journal_, fs::kBundleDocumentLimit));

    ASSERT_TRUE(fs::create_dirs(journal_ + ".dir").has_value());
    EXPECT_EQ(bundle_rollback(journal_ + ".dir", false).error().cause()->message(), journal_ + ".dir is not a file");

    ASSERT_EQ(::mkfifo((journal_ + ".pipe").c_str(), 0600), 0);
    Result<RollbackReport> pipe = bundle_rollback(journal_ + ".pipe", false);
    EXPECT_EQ(pipe.error().message(), "cannot read journal " + journal_ + ".pipe");
    EXPECT_EQ(pipe.error().cause()->message(), journal_ + ".pipe is not a file");
}

// Depth costs no more than its length: a file deep inside folders the apply
// makes has one folder step, and one past the longest path Windows takes is
// refused before anything changes.
TEST_F(HostileBundle, DeepPathsAreLinearAndTooLongOnesRefusedUpFront) {
    std::string deep;
    for (int i = 0; i < 1500; ++i) deep += "d\\";
    tree_bundle("D:\\T", {{deep + "f.txt", "deep"}});
    {
        auto pc = TestMachine::create();
        const auto before = pc.state();
        Journal j = bundle_apply(bundle_, false, journal_).value();
        EXPECT_EQ(j.skipped, std::vector<std::string>{});
        EXPECT_EQ(j.steps, (std::vector<Step>{DirCreated{"D:\\T"}, FileWritten{"D:\\T\\" + deep + "f.txt", true, sha256_bytes_hex("deep")}}));
        EXPECT_EQ(pc.read("D:\\T\\" + deep + "f.txt"), "deep");
        RollbackReport back = bundle_rollback(journal_, false).value();
        EXPECT_EQ(back.undone, 2u);
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    }
    std::string too_deep;
    for (int i = 0; i < 17000; ++i) too_deep += "d\\";
    const std::string long_name(256, 'n');
    for (const std::string& rel : {too_deep + "f.txt", "a\\" + long_name}) {
        tree_bundle("D:\\T", {{"first.txt", "1"}, {rel, "deep"}});
        (void)fs::remove_file(journal_);
        auto pc = TestMachine::create();
        const auto before = pc.state();
        EXPECT_EQ(bundle_apply(bundle_, false, journal_).error().message(), "path too long in bundle: " + rel);
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(journal_));
    }
}

// A snapshot whose key names hold a backslash would write keys the journal
// does not name; they are refused, and the rollback leaves no key behind.
TEST_F(HostileBundle, RegistryKeyNamesWithABackslashAreRefused) {
    const std::string reg =
        R"({"name":"T","values":[{"name":"V","vtype":4,"bytes_hex":"01000000","preview":""}],"keys":[)"
        R"({"name":"a\\b","values":[{"name":"x","vtype":4,"bytes_hex":"02000000","preview":""}],"keys":[]},)"
        R"({"name":"..\\..\\Evil","values":[{"name":"y","vtype":4,"bytes_hex":"03000000","preview":""}],"keys":[]},)"
        R"({"name":"ok","values":[{"name":"z","vtype":4,"bytes_hex":"04000000","preview":""}],"keys":[]}]})";
    {
        auto old_pc = TestMachine::create();
        write_bundle(bundle_,
                     manifest_of({RegTreeItem{"r", "HKCU", "Software\\Vendor\\T", "native", {}}}, {},
                                 {entry_of("r", "HKCU\\Software\\Vendor\\T", reg)}),
                     {{"registry/r.json", reg}});
    }
    auto pc = TestMachine::create(R"({"registry": [{"key": "HKCU\\Software\\Other", "values": [{"name": "k", "data": "v"}]}]})");
    const auto before = pc.state();
    Journal j = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(j.skipped, (std::vector<std::string>{"HKCU\\Software\\Vendor\\T\\a\\b: invalid key name in bundle",
                                                   "HKCU\\Software\\Vendor\\T\\..\\..\\Evil: invalid key name in bundle"}));
    EXPECT_EQ(registry::reg_read_value("HKCU", "Software\\Vendor\\T\\ok", "z", "native")->data,
              (std::vector<uint8_t>{4, 0, 0, 0}));
    EXPECT_TRUE(registry::reg_key_absent("HKCU", "Software\\Vendor\\T\\a", "native"));
    EXPECT_TRUE(registry::reg_key_absent("HKCU", "Software\\Evil", "native"));
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

// HKLM\SOFTWARE seen in the 32-bit view already is its WOW6432Node: a
// bundle naming that node again below it names keys that are there, and its
// rollback takes away only the value it wrote, never the node and what the
// 32-bit programs keep in it.
TEST_F(HostileBundle, TheWow6432NodeBelowThe32BitSoftwareKeyIsNotJournaledAsMade) {
    const std::string reg =
        R"({"name":"SOFTWARE","values":[],"keys":[)"
        R"({"name":"WOW6432Node","values":[{"name":"n","vtype":4,"bytes_hex":"05000000","preview":""}],"keys":[)"
        R"({"name":"Kept","values":[{"name":"k","vtype":4,"bytes_hex":"06000000","preview":""}],"keys":[]}]}]})";
    {
        auto old_pc = TestMachine::create();
        write_bundle(bundle_, manifest_of({RegTreeItem{"r", "HKLM", "SOFTWARE", "x86", {}}}, {}, {entry_of("r", "HKLM\\SOFTWARE", reg)}),
                     {{"registry/r.json", reg}});
    }
    auto pc = TestMachine::create(
        R"({"registry": [{"key": "HKLM\\SOFTWARE\\WOW6432Node\\Kept", "values": [{"name": "mine", "data": "v"}]}]})");
    const auto before = pc.state();
    Journal j = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(j.skipped, std::vector<std::string>{});
    for (const Step& s : j.steps) EXPECT_FALSE(std::holds_alternative<RegKeyCreated>(s)) << json::write_compact(s);
    EXPECT_EQ(registry::reg_read_value("HKLM", "SOFTWARE\\Kept", "k", "x86")->data, (std::vector<uint8_t>{6, 0, 0, 0}));
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

// The copy of each file is read back and checked before it is put in place:
// a disk that hands back other bytes leaves the target as it was.
TEST_F(HostileBundle, AWrittenCopyThatReadsBackWrongIsNotPutInPlace) {
    tree_bundle("D:\\T", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    auto pc = TestMachine::create(R"({"files": [{"path": "D:\\T\\a.txt", "text": "mine"}]})");
    platform::inject_fault("D:\\T\\a.txt.kibrax-part", platform::FaultOp::Corrupt, 0);
    Journal j = bundle_apply(bundle_, false, journal_).value();
    platform::clear_faults();
    EXPECT_EQ(j.skipped, std::vector<std::string>{"payload/t/a.txt: hash mismatch after extracting payload/t/a.txt to D:\\T\\a.txt"});
    EXPECT_EQ(j.steps, (std::vector<Step>{FileWritten{"D:\\T\\b.txt", true, sha256_bytes_hex("beta")}}));
    EXPECT_EQ(pc.read("D:\\T\\a.txt"), "mine");
    EXPECT_FALSE(fs::exists("D:\\T\\a.txt.kibrax-part"));
}

// A stop between two files ends the apply there, journaled; the rollback
// of a stopped apply undoes what it did.
TEST_F(HostileBundle, AStoppedApplyEndsBetweenFilesAndRollsBack) {
    tree_bundle("D:\\T", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
    auto pc = TestMachine::create();
    const auto before = pc.state();
    std::atomic<bool> stop{false};
    RunControl control;
    control.stop = stop;
    control.progress = [&](const RunProgress& p) {
        if (p.done == 1) stop = true;
    };
    Journal j = bundle_apply(bundle_, false, journal_, control).value();
    EXPECT_TRUE(control.stopped);
    EXPECT_EQ(j.steps, (std::vector<Step>{DirCreated{"D:\\T"}, FileWritten{"D:\\T\\a.txt", true, sha256_bytes_hex("a")}}));
    EXPECT_EQ(deserialize_journal(fs::read_file(journal_).value()).value(), j);
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.undone, 2u);
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

TEST(BundleVerify, EveryEntryOfAMemberListedTwiceIsChecked) {
    auto pc = TestMachine::create();
    const kibrax::testing::TempFolder temp("kibrax-twice");
    const std::string dir = temp.path();
    const std::string x = "x";
    BundleFile good = entry_of("t", "a.txt", x), other = entry_of("t", "a.txt", "y");
    write_bundle(dir + "/b.kbx", manifest_of({TreeItem{"t", "C:\\s", "D:\\T", {}}}, {good, other}), {{"payload/t/a.txt", x}});
    BundleCheck check = bundle_info(dir + "/b.kbx").value();
    EXPECT_EQ(check.checked, 2u);
    EXPECT_EQ(check.mismatched, std::vector<std::string>{"payload/t/a.txt"});
    EXPECT_EQ(bundle_apply(dir + "/b.kbx", false, dir + "/j.json").error().message(),
              "bundle failed verification: 1 mismatched, 0 missing - refusing to apply");
}

}  // namespace
}  // namespace kibrax::bundle
