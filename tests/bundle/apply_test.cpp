// Bundle apply and rollback across two test machines: a bundle packed on
// the first is applied on the second (dry run, then real) and rolled back,
// and the second machine is compared with its first state byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "archive/zip_writer.h"
#include "bundle/apply.h"
#include "bundle/plan_paths.h"
#include "bundle/verify.h"
#include "bundle/writer.h"
#include "bundle_fixture.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "support/test_machine.h"
#include "util/digest.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::state_diff;
using kibrax::testing::TestMachine;

// Carries a bundle from one simulated machine to another and back: pack_on_old_pc() or a hand-made
// archive fills bundle_, bundle_apply() writes its files and registry values to the second machine
// and notes its steps in journal_, and bundle_rollback() is given just that journal's path. The
// journal is thus the link between apply and rollback, with a backup folder beside it for
// overwritten content. Tests take state() before the apply and compare it after the rollback, so
// leftovers and lost data both show. The closing tests check rollback on a hand-written journal
// and the folder tokens used in destinations.
class BundleApply : public testing::BundleFolderTest {
protected:
    BundleApply() : BundleFolderTest("kibrax-apply", "tool.kbx") {}

    // Packs the tool's folder, its settings file and its registry key on the old PC.
    void pack_on_old_pc() {
        // This machine is gone when the function returns, so the bundle file is all that the
        // second machine gets from it.
        auto old_pc = TestMachine::create(R"({
            "files": [
                {"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ tool"},
                {"path": "C:\\Program Files\\Tool\\data\\deep\\a.txt", "text": "alpha"},
                {"path": "C:\\Program Files\\Tool\\data\\b.bin", "size": 70000},
                {"path": "C:\\Users\\ana\\AppData\\Roaming\\tool.ini", "text": "theme=dark"}
            ],
            "registry": [
                {"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "dark"}, {"name": "Count", "type": "REG_DWORD", "data": 3}]},
                {"key": "HKCU\\Software\\Tool\\Recent", "values": [{"name": "1", "data": "C:\\x.txt"}]}
            ]
        })");
        // The file destinations are folder tokens, not the old machine's paths; they are expanded
        // on the machine that applies the bundle. The service is in the plan to show up later as
        // skipped.
        const Plan plan = testing::plan_of({testing::app_of(
            "Tool", {TreeItem{"app0-tree0", "C:\\Program Files\\Tool", "[ProgramFilesFolder]\\Tool", {}},
                     FileItem{"app0-file0", "C:\\Users\\ana\\AppData\\Roaming\\tool.ini", "[AppDataFolder]\\tool.ini", {}},
                     RegTreeItem{"app0-reg1", "HKCU", "Software\\Tool", "native", {}},
                     ServiceItem{"app0-svc2", "ToolSvc", {}}})});
        ASSERT_TRUE(build_bundle(plan, bundle_).has_value());
    }

    // The settings file and Theme already exist with other content, so the apply overwrites them
    // and the rollback has to bring them back. Mine is not in the bundle and must survive both.
    static constexpr const char* kNewPc = R"({
        "files": [{"path": "C:\\Users\\ana\\AppData\\Roaming\\tool.ini", "text": "theme=light, mine"}],
        "registry": [{"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "light"}, {"name": "Mine", "data": "keep"}]}]
    })";
};

TEST_F(BundleApply, DryRunThenRealApplyThenRollbackRestoresTheMachine) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    const auto before = pc.state();

    // With true the returned journal tells what would be done, while the machine stays as it is
    // and no journal file is written.
    Journal dry = bundle_apply(bundle_, true, journal_).value();
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal_));
    // tool.exe, a.txt, b.bin and tool.ini; Theme and Count under Tool, and 1 under Recent.
    EXPECT_EQ(apply_summary(dry), "4 file(s) and 3 registry value(s) would be written");
    EXPECT_EQ(dry.skipped, std::vector<std::string>{"app0-svc2: service 'ToolSvc' needs an elevated apply - not written"});
    // created says whether the target is new: only the settings file is there already.
    std::vector<Step> dry_files;
    for (const Step& s : dry.steps)
        if (std::holds_alternative<FileWritten>(s)) dry_files.push_back(s);
    // b.bin was described to the old machine by its size of 70000 and not by a text, so its digest
    // is taken from the packed manifest.
    std::string b_bin;
    const Bundle packed = open_bundle(bundle_).value();
    for (const BundleFile& f : packed.files)
        if (f.rel == "data\\b.bin") b_bin = f.sha256;
    EXPECT_EQ(dry_files, (std::vector<Step>{FileWritten{"C:\\Program Files\\Tool\\data\\b.bin", true, b_bin},
                                            FileWritten{"C:\\Program Files\\Tool\\data\\deep\\a.txt", true, sha256_bytes_hex("alpha")},
                                            FileWritten{"C:\\Program Files\\Tool\\tool.exe", true, sha256_bytes_hex("MZ tool")},
                                            FileWritten{"C:\\Users\\ana\\AppData\\Roaming\\tool.ini", false, sha256_bytes_hex("theme=dark")}}));
    // A dry run makes no folder or key, and its steps do not claim one. The real journal below
    // does start with a DirCreated step.
    for (const Step& s : dry.steps) {
        EXPECT_FALSE(std::holds_alternative<DirCreated>(s));
        EXPECT_FALSE(std::holds_alternative<RegKeyCreated>(s));
    }

    Journal real = bundle_apply(bundle_, false, journal_).value();
    EXPECT_EQ(apply_summary(real), "4 file(s) and 3 registry value(s) written");
    // The journal on disk has to equal the returned one, since the rollback is given the file and
    // not this object.
    EXPECT_EQ(deserialize_journal(fs::read_file(journal_).value()).value(), real);
    EXPECT_EQ(pc.read("C:\\Program Files\\Tool\\data\\deep\\a.txt"), "alpha");
    EXPECT_EQ(pc.read("C:\\Users\\ana\\AppData\\Roaming\\tool.ini"), "theme=dark");
    EXPECT_EQ(registry::reg_read_sz("HKCU", "Software\\Tool", "Theme", "native"), "dark");
    EXPECT_EQ(registry::reg_read_sz("HKCU", "Software\\Tool\\Recent", "1", "native"), "C:\\x.txt");
    // The overwritten settings file keeps its former content beside the journal.
    const std::string backup = backup_path(journal_, expand_plan_path("[AppDataFolder]\\tool.ini"));
    EXPECT_EQ(fs::read_file(backup).value(), "theme=light, mine");
    // The outermost folder made for the files is journaled, before them.
    const std::vector<Step> expected_head{DirCreated{"C:\\Program Files\\Tool"},
                                          FileWritten{"C:\\Program Files\\Tool\\data\\b.bin", true, b_bin},
                                          FileWritten{"C:\\Program Files\\Tool\\data\\deep\\a.txt", true, sha256_bytes_hex("alpha")},
                                          FileWritten{"C:\\Program Files\\Tool\\tool.exe", true, sha256_bytes_hex("MZ tool")}};
    ASSERT_GE(real.steps.size(), 4u);
    // data and data\deep are created as well, but just the topmost new folder has a step; undoing
    // that one has to take the folders below with it.
    EXPECT_EQ(std::vector<Step>(real.steps.begin(), real.steps.begin() + 4), expected_head);

    // The dry rollback has to come first: the real one retires the journal. It must change
    // nothing, or the real run could not undo the same number of steps.
    RollbackReport dry_back = bundle_rollback(journal_, true).value();
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.not_undone, std::vector<std::string>{});
    EXPECT_EQ(back.undone, real.steps.size());
    EXPECT_EQ(dry_back.undone, back.undone);
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

// Progress is told by bytes, phase by phase: the whole bundle checked
// first, then the files written, then the registry; each phase ends at its
// total, and the file bytes of the whole run end at theirs. The rollback
// tells its file and registry phases the same way.
TEST_F(BundleApply, ProgressGoesByBytesThroughItsPhases) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    // payload adds up the files of the manifest; members adds up the archive entries except
    // manifest.json, so it also holds the registry snapshot. The check reads all of members, while
    // the files phase writes just payload.
    uint64_t payload = 0, members = 0;
    {
        const BundleCheck check = bundle_info(bundle_).value();
        for (const BundleFile& f : check.bundle.files) payload += f.size;
        const archive::ZipReader zip = open_bundle_zip(bundle_).value();
        for (const archive::ZipEntry& e : zip.entries())
            if (e.name != "manifest.json") members += e.size;
    }
    struct Seen {
        RunPhase phase;
        uint64_t last_done = 0, last_total = 0, events = 0;
    };
    // The returned callback outlives this call. Its captures refer to the caller's variables
    // behind the reference parameters, so those must live as long as the control is used.
    auto follow = [](std::vector<Seen>& seen, uint64_t& bytes, uint64_t& bytes_total) {
        RunControl control;
        control.progress = [&seen, &bytes, &bytes_total](const RunProgress& p) {
            // A new record starts when the phase changes, so phases that alternated would give
            // more records than the counts expected below.
            if (seen.empty() || seen.back().phase != p.phase) seen.push_back({p.phase});
            EXPECT_GE(p.phase_done, seen.back().last_done);
            EXPECT_LE(p.phase_done, p.phase_total);
            EXPECT_GE(p.bytes, bytes);
            seen.back().last_done = p.phase_done;
            seen.back().last_total = p.phase_total;
            ++seen.back().events;
            bytes = p.bytes;
            bytes_total = p.bytes_total;
        };
        return control;
    };
    std::vector<Seen> apply_seen;
    uint64_t bytes = 0, bytes_total = 0;
    RunControl apply_control = follow(apply_seen, bytes, bytes_total);
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_, apply_control).has_value());
    // The tree and the settings file, then the registry item.
    ASSERT_EQ(apply_seen.size(), 3u);
    EXPECT_EQ(apply_seen[0].phase, RunPhase::Verify);
    EXPECT_EQ(apply_seen[0].last_done, members);
    EXPECT_EQ(apply_seen[0].last_total, members);
    EXPECT_EQ(apply_seen[1].phase, RunPhase::Files);
    EXPECT_EQ(apply_seen[1].last_done, payload);
    EXPECT_EQ(apply_seen[1].last_total, payload);
    EXPECT_GT(apply_seen[1].events, 4u);
    EXPECT_EQ(apply_seen[2].phase, RunPhase::Registry);
    // This phase counts registry items, not values or bytes: the one RegTreeItem makes 1 although
    // it carries three values.
    EXPECT_EQ(apply_seen[2].last_done, 1u);
    EXPECT_EQ(apply_seen[2].last_total, 1u);
    // The total of the run is payload, so neither the bytes read by the check nor the registry
    // phase are part of it.
    EXPECT_EQ(bytes, payload);
    EXPECT_EQ(bytes_total, payload);

    std::vector<Seen> back_seen;
    // Starting over at zero is needed because the callback fails on a value of bytes below the
    // last one, and the apply left payload there.
    bytes = bytes_total = 0;
    RunControl back_control = follow(back_seen, bytes, bytes_total);
    ASSERT_TRUE(bundle_rollback(journal_, false, back_control).has_value());
    ASSERT_EQ(back_seen.size(), 2u);
    // The rollback goes the opposite way: registry first, then files.
    EXPECT_EQ(back_seen[0].phase, RunPhase::Registry);
    EXPECT_EQ(back_seen[1].phase, RunPhase::Files);
    EXPECT_EQ(back_seen[1].last_done, back_seen[1].last_total);
    EXPECT_EQ(bytes, bytes_total);
    // What the rollback reads: the files it checks and the former content it copies back.
    EXPECT_EQ(bytes_total, payload + std::string("theme=light, mine").size());
}

// A finished rollback retires its journal: rolling back again undoes
// nothing, not even a file the user has made since where the apply had made
// one. A stopped rollback keeps its journal, and a second one finishes it.
TEST_F(BundleApply, AFinishedRollbackRetiresItsJournalAndAStoppedOneIsFinishedLater) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    const auto before = pc.state();
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());

    std::atomic<bool> stop{false};
    RunControl control;
    control.stop = stop;
    // Stops the rollback as soon as two steps are reported done, with the rest of the apply still
    // in place.
    control.progress = [&](const RunProgress& p) { stop = p.done == 2; };
    // Being stopped is not an error: the call returns a report, and control.stopped tells that
    // steps are left.
    ASSERT_TRUE(bundle_rollback(journal_, false, control).has_value());
    EXPECT_TRUE(control.stopped);
    EXPECT_TRUE(fs::exists(journal_));
    EXPECT_NE(state_diff(before, pc.state()), std::vector<std::string>{});
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_TRUE(fs::is_file(journal_ + ".undone"));
    EXPECT_FALSE(fs::exists(backup_folder(journal_)));

    // The same path as a step of the first journal, so replaying that journal would reach for this
    // file.
    pc.write("C:\\Program Files\\Tool\\tool.exe", "the user's own");
    const auto mine = pc.state();
    Result<RollbackReport> again = bundle_rollback(journal_, false);
    EXPECT_EQ(state_diff(mine, pc.state()), std::vector<std::string>{});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "cannot read journal " + journal_);
    // The code of the failed open is kept beside the message, so a caller can tell a missing
    // journal from an unreadable one.
    EXPECT_EQ(again.error().os_code(), ENOENT);

    // A new apply under the same name has a journal of its own; once undone
    // it is retired beside the first, which stays as it was.
    const std::string first = fs::read_file(journal_ + ".undone").value();
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(mine, pc.state()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_file(journal_ + ".undone-2"));
    EXPECT_EQ(fs::read_file(journal_ + ".undone").value(), first);
}

// A rollback whose step fails keeps its journal, so that a retry finishes it.
TEST_F(BundleApply, ARollbackThatFailedPartWayKeepsItsJournal) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    const auto before = pc.state();
    ASSERT_TRUE(bundle_apply(bundle_, false, journal_).has_value());
    // Failing the removal of one file also keeps its folder from being removed, which gives the
    // two messages below: the file first, since undoing goes backwards from the files to the
    // folder journaled before them.
    platform::inject_fault("C:\\Program Files\\Tool\\tool.exe", platform::FaultOp::Remove, EACCES);
    RollbackReport failed = bundle_rollback(journal_, false).value();
    platform::clear_faults();
    EXPECT_EQ(failed.not_undone, (std::vector<std::string>{"C:\\Program Files\\Tool\\tool.exe: Permission denied (os error 13)",
                                                           "C:\\Program Files\\Tool: Directory not empty (os error 39)"}));
    EXPECT_TRUE(fs::exists(journal_));
    // The retry walks a journal of which a part is already undone, and it has to accept that and
    // finish the rest.
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_file(journal_ + ".undone"));
}

// A file that failed to replace its target keeps it as it was: its backup
// goes with its step, and the rollback consumes the backup folder.
TEST_F(BundleApply, AFileThatWasNotReplacedLeavesNoBackup) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    const auto before = pc.state();
    // New content goes into a .kibrax-part file beside the target first, so a full disk is met
    // there and tool.ini is still whole.
    platform::inject_fault("C:\\Users\\ana\\AppData\\Roaming\\tool.ini.kibrax-part", platform::FaultOp::Write, ENOSPC);
    Journal j = bundle_apply(bundle_, false, journal_).value();
    platform::clear_faults();
    // Three of the four files: one failing file is skipped and the apply goes on.
    EXPECT_EQ(apply_counts(j).files, 3u);
    EXPECT_EQ(pc.read("C:\\Users\\ana\\AppData\\Roaming\\tool.ini"), "theme=light, mine");
    EXPECT_FALSE(fs::exists(backup_path(journal_, expand_plan_path("[AppDataFolder]\\tool.ini"))));
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(backup_folder(journal_)));
    EXPECT_TRUE(fs::is_file(journal_ + ".undone"));
}

// A file whose flush to the disk fails never replaces its target: it is
// skipped like one that could not be written.
TEST_F(BundleApply, AFileThatCouldNotBeFlushedLeavesItsTargetAsItWas) {
    pack_on_old_pc();
    auto pc = TestMachine::create(kNewPc);
    const auto before = pc.state();
    const std::string part = "C:\\Users\\ana\\AppData\\Roaming\\tool.ini.kibrax-part";
    std::optional<uint64_t> part_seen_at;
    RunControl control;
    // p.done is remembered when the part file first appears; a rise after that means the
    // extraction is over. A fault set earlier could fail the extraction and not the flush.
    control.progress = [&](const RunProgress& p) {
        // Once the part file is extracted whole, only its flush opens it again.
        if (!part_seen_at.has_value() && fs::exists(part)) part_seen_at = p.done;
        else if (part_seen_at.has_value() && p.done > *part_seen_at)
            platform::inject_fault(part, platform::FaultOp::Open, EIO);
    };
    Journal j = bundle_apply(bundle_, false, journal_, control).value();
    platform::clear_faults();
    ASSERT_TRUE(part_seen_at.has_value());
    EXPECT_EQ(apply_counts(j).files, 3u);
    EXPECT_EQ(pc.read("C:\\Users\\ana\\AppData\\Roaming\\tool.ini"), "theme=light, mine");
    EXPECT_FALSE(fs::exists(part));
    ASSERT_TRUE(bundle_rollback(journal_, false).has_value());
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

TEST_F(BundleApply, ATamperedMemberIsRefusedBeforeAnyChange) {
    {
        auto old_pc = TestMachine::create();
        // As long as the text packed below, 14 bytes, so the size agrees and it is the digest that
        // gives the change away.
        const std::string good = "original bytes";
        // The manifest is built by hand because build_bundle() would record what it packed, and
        // here the record and the member have to disagree.
        Bundle b;
        b.schema = std::string(kBundleSchema);
        b.engine = "0.6.1";
        b.plan = testing::plan_of({testing::app_of("T", {FileItem{"f", "C:\\a.txt", "C:\\a.txt", {}}})});
        b.files = {{"f", "a.txt", good.size(), sha256_bytes_hex(good)}};
        archive::ZipWriter w = archive::ZipWriter::create(bundle_).value();
        w.add_bytes("payload/f/a.txt", "tampered bytes").value();
        w.add_bytes("manifest.json", serialize_bundle(b)).value();
        ASSERT_TRUE(w.finish().has_value());
    }
    auto pc = TestMachine::create();
    const auto before = pc.state();
    Result<Journal> r = bundle_apply(bundle_, false, journal_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bundle failed verification: 1 mismatched, 0 missing - refusing to apply");
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal_));
}

// An apply that ends early leaves a journal naming what it wrote, so that a
// rollback undoes it; a file that fails on its own is skipped and leaves nothing.
TEST_F(BundleApply, AnApplyStoppedHalfwayIsRolledBackFromItsJournal) {
    // reg is cut off inside its list of values. Its size and digest are recorded as they are, so
    // the bundle passes the check and the apply fails later, when it parses the snapshot after the
    // files.
    const std::string a = "first file", b = "second file", reg = R"({"name":"x","values":[)";
    {
        auto old_pc = TestMachine::create();
        Bundle m;
        m.schema = std::string(kBundleSchema);
        m.engine = "0.6.1";
        m.plan = testing::plan_of({testing::app_of(
            "T", {TreeItem{"t", "C:\\src", "D:\\Apps\\T", {}}, RegTreeItem{"r", "HKCU", "Software\\T", "native", {}}})});
        m.files = {{"t", "a.txt", a.size(), sha256_bytes_hex(a)}, {"t", "sub\\b.txt", b.size(), sha256_bytes_hex(b)}};
        m.registry = {{"r", "HKCU\\Software\\T", reg.size(), sha256_bytes_hex(reg)}};
        archive::ZipWriter w = archive::ZipWriter::create(bundle_).value();
        w.add_bytes("payload/t/a.txt", a).value();
        w.add_bytes("payload/t/sub/b.txt", b).value();
        w.add_bytes("registry/r.json", reg).value();
        w.add_bytes("manifest.json", serialize_bundle(m)).value();
        ASSERT_TRUE(w.finish().has_value());
    }
    auto pc = TestMachine::create();
    const auto before = pc.state();
    platform::inject_fault("D:\\Apps\\T\\sub\\b.txt.kibrax-part", platform::FaultOp::Write, ENOSPC);
    Result<Journal> r = bundle_apply(bundle_, false, journal_);
    platform::clear_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "registry snapshot is not readable");
    EXPECT_EQ(pc.read("D:\\Apps\\T\\a.txt"), a);
    EXPECT_FALSE(fs::exists("D:\\Apps\\T\\sub\\b.txt"));
    EXPECT_FALSE(fs::exists("D:\\Apps\\T\\sub\\b.txt.kibrax-part"));

    // Read from disk because the failed call returned no journal: the steps must have been saved
    // before the error was returned.
    Journal on_disk = deserialize_journal(fs::read_file(journal_).value()).value();
    // D:\Apps is the topmost folder that was missing, so D:\Apps\T has no step of its own, and
    // neither has the file that failed.
    EXPECT_EQ(on_disk.steps, (std::vector<Step>{DirCreated{"D:\\Apps"}, FileWritten{"D:\\Apps\\T\\a.txt", true, sha256_bytes_hex(a)}}));
    EXPECT_EQ(on_disk.skipped, std::vector<std::string>{"payload/t/sub/b.txt: No space left on device (os error 28)"});
    RollbackReport back = bundle_rollback(journal_, false).value();
    EXPECT_EQ(back.undone, 2u);
    EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{});
}

TEST_F(BundleApply, UnsafePathsLinksAndBadValueDataAreRefused) {
    const std::string x = "x";
    // abc has an odd number of hex digits and makes no whole bytes; 0a0b decodes to 10 and 11.
    const std::string reg = R"({"name":"k","values":[{"name":"Odd","vtype":3,"bytes_hex":"abc","preview":""},{"name":"Ok","vtype":3,"bytes_hex":"0a0b","preview":""}],"keys":[]})";
    // Replaces bundle_ with one whose sizes and digests are right, so what is refused is refused
    // for its path or value data and not by the check for tampering.
    auto make = [&](std::vector<BundleFile> files, std::vector<Item> items) {
        auto old_pc = TestMachine::create();
        Bundle m;
        m.schema = std::string(kBundleSchema);
        m.engine = "0.6.1";
        m.plan = testing::plan_of({testing::app_of("T", std::move(items))});
        m.files = files;
        m.registry = {{"r", "HKCU\\Software\\T", reg.size(), sha256_bytes_hex(reg)}};
        archive::ZipWriter w = archive::ZipWriter::create(bundle_).value();
        for (const BundleFile& f : files) w.add_bytes(payload_entry_name(f), x).value();
        w.add_bytes("registry/r.json", reg).value();
        w.add_bytes("manifest.json", serialize_bundle(m)).value();
        ASSERT_TRUE(w.finish().has_value());
    };
    const std::string sha = sha256_bytes_hex(x);
    // A rel that climbs only once trimmed passes the archive's own name check.
    make({{"t", "ok.txt", 1, sha}, {"t", " ../b", 1, sha}}, {TreeItem{"t", "C:\\s", "D:\\T", {}}});
    {
        auto pc = TestMachine::create();
        EXPECT_EQ(bundle_apply(bundle_, false, journal_).error().message(), "unsafe path component refused in bundle:  ../b");
        // Refused before the first change: nothing landed, no journal was claimed.
        EXPECT_FALSE(fs::exists("D:\\T\\ok.txt"));
        EXPECT_FALSE(fs::exists(journal_));
    }
    // link\in.txt would land in C:\Elsewhere through the junction. plain.txt and the registry item
    // show that the rest still goes on.
    make({{"t", "link\\in.txt", 1, sha}, {"t", "plain.txt", 1, sha}},
         {TreeItem{"t", "C:\\s", "D:\\T", {}}, RegTreeItem{"r", "HKCU", "Software\\T", "native", {}}});
    auto pc = TestMachine::create(R"({
        "folders": ["D:\\T", "C:\\Elsewhere"],
        "links": [{"path": "D:\\T\\link", "target": "C:\\Elsewhere", "type": "junction"}]
    })");
    Journal j = bundle_apply(bundle_, false, journal_).value();
    EXPECT_FALSE(fs::exists("C:\\Elsewhere\\in.txt"));
    EXPECT_EQ(pc.read("D:\\T\\plain.txt"), "x");
    EXPECT_EQ(j.skipped, (std::vector<std::string>{"payload/t/link/in.txt: refused to write through the link D:\\T\\link",
                                                   "HKCU\\Software\\T\\Odd: invalid value data in bundle"}));
    EXPECT_FALSE(registry::reg_read_value("HKCU", "Software\\T", "Odd", "native").has_value());
    EXPECT_EQ(registry::reg_read_value("HKCU", "Software\\T", "Ok", "native")->data, (std::vector<uint8_t>{10, 11}));

    // A key that is there but may not be read is not journaled as created,
    // so that no rollback deletes it.
    auto denied = TestMachine::create(R"({"registry": [{"key": "HKCU\\Software\\T", "access": "denied"}]})");
    // A journal name of its own, since the apply above has left one at journal_.
    Journal d = bundle_apply(bundle_, false, journal_ + ".2").value();
    for (const Step& s : d.steps) EXPECT_FALSE(std::holds_alternative<RegKeyCreated>(s));
    // A key that does not exist counts as absent, which shows that the next answer comes from the
    // denied access and not from a fixed reply.
    EXPECT_TRUE(registry::reg_key_absent("HKCU", "Software\\Other", "native"));
    EXPECT_FALSE(registry::reg_key_absent("HKCU", "Software\\T", "native"));
}

TEST(BundleRollback, CountsOnlyWhatItUndidAndNamesTheRest) {
    auto pc = TestMachine::create(R"({"files": [{"path": "C:\\kept.txt", "text": "mine"}, {"path": "C:\\made.txt", "text": "new"}]})");
    const kibrax::testing::TempFolder temp("kibrax-rollback");
    const std::string dir = temp.path();
    const std::string path = dir + "/j.json";
    // The three steps differ in what the disk shows: kept.txt was overwritten but has no backup,
    // made.txt is new and there, gone.txt was new and is not there any more.
    Journal j{std::string(kJournalSchema), "0.6.1", 1, "b.kbx", false,
              {FileWritten{"C:\\kept.txt", false}, FileWritten{"C:\\made.txt", true}, FileWritten{"C:\\gone.txt", true}},
              {}};
    ASSERT_TRUE(write_apply_journal(j, path).has_value());
    RollbackReport r = bundle_rollback(path, false).value();
    EXPECT_EQ(r.undone, 1u);
    // Steps are undone from last to first, so gone.txt is named before kept.txt.
    EXPECT_EQ(r.not_undone, (std::vector<std::string>{"C:\\gone.txt: already gone",
                                                      "C:\\kept.txt: its former content was not kept"}));
    EXPECT_FALSE(fs::exists("C:\\made.txt"));
    EXPECT_EQ(pc.read("C:\\kept.txt"), "mine");

    // The JSON is well formed but ends without skipped; column 84 is its closing brace, where the
    // missing field is noticed.
    ASSERT_TRUE(fs::write_file(path, R"({"schema":"s","engine":"e","created_unix":1,"bundle":"b","dry_run":false,"steps":[]})").has_value());
    Result<RollbackReport> unreadable = bundle_rollback(path, false);
    EXPECT_EQ(unreadable.error().message(), "journal is not readable");
    EXPECT_EQ(unreadable.error().cause()->message(), "missing field `skipped` at line 1 column 84");
    EXPECT_EQ(bundle_rollback(dir + "/none.json", false).error().message(), "cannot read journal " + dir + "/none.json");
}

TEST(PlanPaths, DestinationsAreTokenisedAndExpanded) {
    struct Case {
        const char* path;
        const char* token;
        bool warned;
    };
    // Names match whatever their case (ANA for Ana) and the deeper folder wins, so AppData\Local
    // becomes its own token and not part of [PersonalFolder]. A user folder or Program Files has
    // to match to the end of its name: Anabel and Program FilesX stay absolute, and Program Files
    // (x86) has its own token.
    for (const Case& c : {Case{"C:\\Users\\ANA\\AppData\\Local\\Programs\\X", "[LocalAppDataFolder]\\Programs\\X", false},
                          Case{"C:\\Users\\Ana", "[PersonalFolder]", false},
                          Case{"C:\\Users\\Ana\\Documents\\Notes", "[PersonalFolder]\\Documents\\Notes", false},
                          Case{"C:\\Users\\Anabel\\X", "C:\\Users\\Anabel\\X", true},
                          Case{"C:\\Program Files (x86)", "[ProgramFilesX86Folder]", false},
                          Case{"C:\\Program FilesX", "C:\\Program FilesX", true},
                          Case{"C:\\Program Files\\", "[ProgramFilesFolder]\\", false},
                          Case{"C:\\ProgramData\\Vendor", "[CommonAppDataFolder]\\Vendor", false},
                          Case{"C:\\Windows.old\\X", "[WindowsFolder].old\\X", false},
                          Case{"D:\\Games\\X", "D:\\Games\\X", true}}) {
        TokenizedPath t = path_to_folder_token(c.path, "Ana");
        EXPECT_EQ(t.path, c.token) << c.path;
        EXPECT_EQ(t.warning.has_value(), c.warned) << c.path;
    }
    EXPECT_EQ(*path_to_folder_token("D:\\Games\\X", "Ana").warning,
              "'D:\\Games\\X' is outside the standard Windows roots; the bundle keeps the absolute path and will need that "
              "location on the target PC");
    // Just APPDATA is unset here: its token expands to nothing and leaves \X, while the other
    // tokens still give their folders.
    auto pc = TestMachine::create(R"({"env": {"APPDATA": null}})");
    EXPECT_EQ(expand_plan_path("[AppDataFolder]\\X"), "\\X");
    EXPECT_EQ(expand_plan_path("[LocalAppDataFolder]\\X"), "C:\\Users\\ana\\AppData\\Local\\X");
    EXPECT_EQ(expand_plan_path("[ProgramFilesFolder]\\Tool"), "C:\\Program Files\\Tool");
    EXPECT_EQ(expand_plan_path("D:\\plain"), "D:\\plain");
}

}  // namespace
}  // namespace kibrax::bundle
