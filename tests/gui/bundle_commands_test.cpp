// pack_plan, inspect_bundle, apply_bundle and rollback_journal through the
// dispatcher: a plan packed on one test machine, applied on another, rolled back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "main/progress.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "test_app.h"

using kibrax::gui::testing::TestApp;
using kibrax::testing::TestMachine;
using nlohmann::json;

namespace {

using kibrax::gui::testing::answers::ok;

// One app with a folder, a registry subtree and a service, so that a run meets each of the three
// kinds. The counts and texts expected below come from these items; TwoPcs cuts the list down to
// the folder.
const json kPlan = json::parse(R"({
    "apps": [{"arch": "x64", "evidence": [], "items": [
        {"dest": "[ProgramFilesFolder]\\Tool", "id": "app0-tree0", "kind": "Tree", "note": null, "src": "C:\\Program Files\\Tool"},
        {"hive": "HKCU", "id": "app0-reg0", "kind": "RegTree", "note": null, "path": "Software\\Tool", "view": "native"},
        {"id": "app0-svc1", "kind": "Service", "name": "ToolSvc", "note": null}],
      "name": "Tool", "notes": [], "publisher": null, "uninstall_key": "HKLM\\X", "version": "1.0"}],
    "schema": "kibrax/plan/1",
    "source": {"created_unix": 1, "engine": "0.6.1", "host": "PC-ANA", "os": null, "user": "ana"},
    "warnings": ["from the plan"]})");

// The bundle and the journal lie in a temporary folder, not on a test machine, so what the first
// machine packs is still there once that machine is gone. The later steps build on the earlier
// ones: the apply needs the bundle, and the rollback needs the journal the real apply wrote.
TEST(BundleCommands, PackInspectApplyAndRollBack) {
    const kibrax::testing::TempFolder temp("kibrax-bundle-cmd");
    const std::string dir = temp.path();
    const std::string bundle = dir + "/out/tool.kbx";
    const std::string journal = dir + "/journal.json";
    {
        // The old PC lives only in this block, so the new one starts without any of its files or
        // registry keys.
        TestMachine old_pc = TestMachine::create(R"({
            "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ"},
                      {"path": "C:\\Program Files\\Tool\\busy.dat", "text": "held"}],
            "registry": [{"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "dark"}]}],
            "held": [{"path": "C:\\Program Files\\Tool\\busy.dat", "process": "tool.exe", "pid": 7}]
        })");
        // The machine description says who holds busy.dat; this fault is what makes opening it
        // fail. Together they give the `locked` entry with the process name and pid.
        kibrax::platform::inject_fault("C:\\Program Files\\Tool\\busy.dat", kibrax::platform::FaultOp::Open, EBUSY);
        TestApp app;
        // Columns count from 1. For a plan text of N characters the added space is column N + 1
        // and the `x` column N + 2, the first character that may not follow the document.
        EXPECT_EQ(app.call("pack_plan", json{{"planJson", kPlan.dump() + " x"}, {"out", bundle}}.dump()).err,
                  "trailing characters at line 1 column " + std::to_string(kPlan.dump().size() + 2));
        EXPECT_FALSE(kibrax::fs::exists(bundle));
        // Blank characters and line ends after the plan are accepted, unlike the `x` above.
        json packed = ok(app.call("pack_plan", json{{"planJson", kPlan.dump() + " \r\n"}, {"out", bundle}}.dump()));
        EXPECT_EQ(packed["path"], bundle);
        EXPECT_EQ(packed["files"], 1);
        EXPECT_EQ(packed["registry"], 1);
        // One file and one registry subtree make two verified entries, the same number
        // inspect_bundle reports as `checked` further down. The locked file is in neither count,
        // so the summary speaks of 2 B, the length of "MZ".
        EXPECT_EQ(packed["verified"], 2);
        EXPECT_EQ(packed["mismatch"], 0);
        EXPECT_EQ(packed["locked"], json::parse(R"J([{"by": ["tool.exe (pid 7)"], "rel": "busy.dat"}])J"));
        EXPECT_EQ(packed["warnings"].size(), 3u);
        EXPECT_EQ(packed["summary"], "1 app(s), 1 file(s) (2 B), 1 registry subtree(s)");
    }
    TestMachine pc = TestMachine::create();
    // The state of the new PC before anything is done to it. It is compared twice: after the runs
    // that must write nothing, and after the rollback.
    const auto before = pc.state();
    TestApp app;
    json seen = ok(app.call("inspect_bundle", json{{"path", bundle}}.dump()));
    EXPECT_EQ(seen["ok"], true);
    EXPECT_EQ(seen["checked"], 2);
    EXPECT_EQ(seen["source_pc"], "PC-ANA");
    EXPECT_EQ(seen["apps"][0]["items"][0], json({{"id", "app0-tree0"}, {"what", "dir  C:\\Program Files\\Tool  ->  [ProgramFilesFolder]\\Tool"}}));
    EXPECT_EQ(app.call("inspect_bundle", json{{"path", dir + "/none.kbx"}}.dump()).err, "cannot open " + dir + "/none.kbx");

    // A dry run repeats the journal path in its answer but creates no journal.
    json dry = ok(app.call("apply_bundle", json{{"path", bundle}, {"forReal", false}, {"journal", journal}}.dump()));
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["journal"], journal);
    EXPECT_EQ(dry["summary"], "1 file(s) and 1 registry value(s) would be written");
    EXPECT_FALSE(kibrax::fs::exists(journal));
    EXPECT_EQ(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", ""}}.dump()).err,
              "cannot write the rollback journal at ");
    // Covers both calls above: the dry run and the real run refused for its journal. A real apply
    // must have its journal before it changes anything, since without one it could not be undone.
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});

    json real = ok(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", journal}}.dump()));
    EXPECT_EQ(real["files"], 1);
    EXPECT_EQ(real["registry_values"], 1);
    // This machine is not elevated, so the service is listed as skipped, while the file and the
    // registry value are still written and the run succeeds.
    EXPECT_EQ(real["skipped"], json::array({"app0-svc1: service 'ToolSvc' needs an elevated apply - not written"}));
    EXPECT_EQ(pc.read("C:\\Program Files\\Tool\\tool.exe"), "MZ");

    EXPECT_EQ(real["stopped"], false);
    // Both long jobs tell the page how far they are; the first event always goes out.
    auto first_event = [&](const std::string& name) {
        for (const auto& [event, payload] : app.events())
            if (event == name) return json::parse(payload);
        // When no such event came, the result is a JSON null. Asking it for "total" gives null
        // again, so the comparison fails in the ordinary way.
        return json();
    };
    // One file and one registry value.
    EXPECT_EQ(first_event("bundle-apply-progress")["total"], 2);
    // The journal of the first run is already there and must not be overwritten, because the
    // rollback below depends on it.
    EXPECT_EQ(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", journal}}.dump()).err,
              "cannot write the rollback journal at " + journal);

    // The dry rollback comes first, while all the steps are still to be undone. It only counts
    // them, and its count must equal what the real one then undoes.
    json counted = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", false}}.dump()));
    json undone = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", true}}.dump()));
    EXPECT_EQ(first_event("bundle-rollback-progress")["total"], real["steps"]);
    EXPECT_EQ(undone["stopped"], false);
    EXPECT_EQ(counted["dry_run"], true);
    EXPECT_EQ(undone["undone"], real["steps"]);
    EXPECT_EQ(counted["undone"], undone["undone"]);
    // Nothing the apply made may remain in the machine's state, so the comparison is with the
    // state from before the very first call.
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});
}

// On a progress clock that stands still, every event after a run's first is
// held back: the last event of an apply and of a rollback still carries the
// run's totals.
TEST(BundleCommands, TheLastProgressEventOfAnApplyAndOfARollbackCarriesTheTotals) {
    const kibrax::testing::TempFolder temp("kibrax-bundle-progress");
    const std::string dir = temp.path();
    const std::string bundle = dir + "/tool.kbx";
    const std::string journal = dir + "/journal.json";
    {
        // Nothing is locked here, so all three files go into the bundle and the totals below can
        // be worked out exactly.
        TestMachine old_pc = TestMachine::create(R"({
            "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ"},
                      {"path": "C:\\Program Files\\Tool\\a.dat", "text": "aaaa"},
                      {"path": "C:\\Program Files\\Tool\\b.dat", "text": "bbbbbbbb"}],
            "registry": [{"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "dark"}]}]
        })");
        TestApp app;
        ok(app.call("pack_plan", json{{"planJson", kPlan.dump()}, {"out", bundle}}.dump()));
    }
    TestMachine pc = TestMachine::create();
    // An hour ahead, so the gap since a run's start has surely passed and its first event goes
    // out. After that no time passes at all, and an event can only get through by being sent
    // regardless of the gap.
    const auto frozen = std::chrono::steady_clock::now() + std::chrono::hours(1);
    kibrax::gui::set_progress_clock_for_tests([frozen] { return frozen; });
    TestApp app;
    auto events_of = [&](const std::string& name) {
        std::vector<json> out;
        for (const auto& [event, payload] : app.events())
            if (event == name) out.push_back(json::parse(payload));
        return out;
    };

    json applied = ok(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", journal}}.dump()));
    const std::vector<json> apply_events = events_of("bundle-apply-progress");
    // The first event and the closing one; those in between were held back.
    ASSERT_EQ(apply_events.size(), 2u);
    // The files are 2, 4 and 8 bytes long, 14 in all, and three files with one registry value make
    // 4 steps.
    EXPECT_EQ(apply_events.back(), json({{"bytes", 14}, {"done", 4}, {"total", 4}}));

    json undone = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", true}}.dump()));
    kibrax::gui::set_progress_clock_for_tests(nullptr);
    const std::vector<json> rollback_events = events_of("bundle-rollback-progress");
    ASSERT_EQ(rollback_events.size(), 2u);
    // A rollback counts steps but no bytes. Its total is the number of steps the apply reported.
    EXPECT_EQ(rollback_events.back(), json({{"bytes", 0}, {"done", applied["steps"]}, {"total", applied["steps"]}}));
    EXPECT_EQ(undone["undone"], applied["steps"]);
}

// A window stand-in whose first event of one name holds its job (on the
// pool) until the test lets it go: the moment a run is part-way.
class HeldApp : public TestApp {
public:
    explicit HeldApp(std::string event) : held_(std::move(event)) {}
    // Records the event as the base class does, then holds the calling thread if this is the first
    // event with the chosen name. Later events of that name pass straight through, because
    // reached_ stays true, so a single job is held at most.
    void emit(const std::string& event, const std::string& payload) override {
        // Done before the lock is taken, so the event is already recorded when the test learns
        // that the job is held, and the base class does not run under m_.
        TestApp::emit(event, payload);
        std::unique_lock lock(m_);
        if (event != held_ || reached_) return;
        reached_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, which lets wait_reached() and release() in. It checks
        // released_ first, so a release that came earlier is not lost.
        cv_.wait(lock, [&] { return released_; });
    }
    // Called from the test's thread while the job sits on the pool. If the event does not come
    // within 30 seconds it returns false, so the test fails instead of hanging.
    bool wait_reached() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Lets the held job go on when a failed ASSERT leaves the test before its own release() call.
    ~HeldApp() override { release(); }

private:
    std::string held_;
    std::mutex m_;
    std::condition_variable cv_;
    // Both are guarded by m_ and go from false to true once. A HeldApp therefore serves for one
    // hold; a test that needs a second one makes a new object.
    bool reached_ = false, released_ = false;
};

// A bundle of `files` small files for C:\Program Files\Tool, packed on an
// old PC of its own; then the new PC, elevated, with a volume F: to image.
struct TwoPcs {
    // Packs files f0.dat to f(files - 1).dat, each holding the four bytes "data". The members
    // below, bundle among them, are already initialised when this body runs.
    explicit TwoPcs(int files) {
        json made = json::array();
        for (int i = 0; i < files; ++i)
            made.push_back({{"path", "C:\\Program Files\\Tool\\f" + std::to_string(i) + ".dat"}, {"text", "data"}});
        {
            TestMachine old_pc = TestMachine::create(json{{"files", made}});
            json plan = kPlan;
            // Keeps only the folder item. With no registry or service entries in the bundle, the
            // expected counts depend on the number of files alone.
            plan["apps"][0]["items"] = json::array({kPlan["apps"][0]["items"][0]});
            TestApp app;
            ok(app.call("pack_plan", json{{"planJson", plan.dump()}, {"out", bundle}}.dump()));
        }
        // Made only after the old PC's block has ended. Drive F: is 4194304 bytes, 4 MiB, so an
        // image with blocks of 1 MiB has 4 blocks, the number the tests take as the sign of a
        // whole image.
        pc.emplace(TestMachine::create(R"({
            "elevated": true,
            "env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"},
            "folders": ["D:\\img"],
            "drives": [{"letter": "F", "label": "Backup", "filesystem": "NTFS", "kind": "fixed",
                        "total_bytes": 4194304, "device_size": 4194304}]})"));
    }
    ~TwoPcs() { pc.reset(); }
    // Arguments for a real apply of this bundle. The journal name is placed in the temporary
    // folder; runs that are to succeed need different names, as an existing journal is refused.
    std::string apply(const std::string& journal) const {
        return json{{"path", bundle}, {"forReal", true}, {"journal", dir + "/" + journal}}.dump();
    }
    // Sends a command without waiting for its answer. The caller keeps the returned Outcome and
    // pumps the app until it is done, which leaves room to do something else while the job runs.
    static std::shared_ptr<kibrax::gui::testing::Outcome> send(TestApp& app, const std::string& cmd, const std::string& args) {
        auto out = std::make_shared<kibrax::gui::testing::Outcome>();
        EXPECT_TRUE(kibrax::gui::invoke_dispatch(TestApp::make_call(cmd, args, out), app));
        return out;
    }
    static constexpr const char* kVolume = R"({"source": "F:", "out": "D:\\img\\f.kbi", "blockMb": 1, "compress": false,
                                               "limitMb": null, "base": null, "snapshot": false})";

    // The order of these members matters: dir is read from temp and bundle is built from dir. The
    // machine comes last and so is destroyed before the temporary folder.
    const kibrax::testing::TempFolder temp{"kibrax-bundle-stops"};
    const std::string dir = temp.path();
    const std::string bundle = dir + "/tool.kbx";
    std::optional<TestMachine> pc;
};

// A bundle run and a backup job run side by side: neither one's start, nor
// the other screen's Stop, ends the other; each finishes whole.
TEST(BundleStops, AnApplyAndAVolumeImageStartedDuringTheOtherBothFinish) {
    // Each half holds one job at its first progress event, runs the other kind to its end, sends
    // that other kind's stop, and then lets the held job finish.
    TwoPcs pcs(40);
    {
        HeldApp app("bundle-apply-progress");
        auto applied = TwoPcs::send(app, "apply_bundle", pcs.apply("j1.json"));
        ASSERT_TRUE(app.wait_reached());
        json image = ok(app.call("volume_create", TwoPcs::kVolume));
        EXPECT_EQ(image["blocks"], 4);
        // The image is finished by now, so this stop has no backup job to reach. If it got through
        // to the held apply, `stopped` would be true below.
        EXPECT_EQ(app.call("volume_stop").ok, "null");
        // Has to come before the pumping: the held job cannot finish until it is released, and the
        // wait would be in vain.
        app.release();
        ASSERT_TRUE(app.pump_until([&] { return applied->done(); }));
        json a = ok(*applied);
        EXPECT_EQ(a["stopped"], false);
        EXPECT_EQ(a["files"], 40);
        // f39.dat is the last of the 40 files, f0 to f39.
        EXPECT_EQ(pcs.pc->read("C:\\Program Files\\Tool\\f39.dat"), "data");
    }
    {
        // The other way round, with the image held. It writes g.kbi and the apply uses j2.json,
        // because f.kbi and j1.json already exist from the first half.
        HeldApp app("volume-progress");
        auto image = TwoPcs::send(app, "volume_create", R"({"source": "F:", "out": "D:\\img\\g.kbi", "blockMb": 1,
            "compress": false, "limitMb": null, "base": null, "snapshot": false})");
        ASSERT_TRUE(app.wait_reached());
        json a = ok(app.call("apply_bundle", pcs.apply("j2.json")));
        EXPECT_EQ(a["stopped"], false);
        // The counterpart of volume_stop above: the apply has ended, and the image still held must
        // not notice this stop.
        EXPECT_EQ(app.call("bundle_stop").ok, "null");
        app.release();
        ASSERT_TRUE(app.pump_until([&] { return image->done(); }));
        EXPECT_EQ(ok(*image)["blocks"], 4);
        EXPECT_TRUE(kibrax::fs::is_file("D:\\img\\g.kbi"));
    }
}

// A second apply refused for its journal has stopped nothing: the first one
// goes on to its end.
TEST(BundleStops, ARefusedSecondApplyStopsNothing) {
    TwoPcs pcs(40);
    HeldApp app("bundle-apply-progress");
    auto first = TwoPcs::send(app, "apply_bundle", pcs.apply("j.json"));
    ASSERT_TRUE(app.wait_reached());
    // Names the journal of the run in progress, which is already on disk. Had the refused call
    // touched the first run's stop, the answer below would say stopped or count fewer than 40
    // files.
    EXPECT_EQ(app.call("apply_bundle", pcs.apply("j.json")).err, "cannot write the rollback journal at " + pcs.dir + "/j.json");
    app.release();
    ASSERT_TRUE(app.pump_until([&] { return first->done(); }));
    json a = ok(*first);
    EXPECT_EQ(a["stopped"], false);
    EXPECT_EQ(a["files"], 40);
}

// Long backup jobs refused for their arguments stop no running job.
TEST(BundleStops, ARefusedLongJobStopsTheRunningOneNot) {
    // The bundle plays no part here; the test needs only the new PC with its drive F:, so one file
    // is enough.
    TwoPcs pcs(1);
    HeldApp app("volume-progress");
    auto image = TwoPcs::send(app, "volume_create", TwoPcs::kVolume);
    ASSERT_TRUE(app.wait_reached());
    // Each call names its output without a drive or a folder. An accepted real run would take over
    // the stop slot and so stop the held image, as BackupFrame shows; these must be refused before
    // they get that far.
    const std::pair<const char*, json> refused[] = {
        {"volume_create", {{"source", "F:"}, {"out", "v.kbi"}, {"blockMb", 1}, {"compress", false}, {"snapshot", false}}},
        {"image_create", {{"source", "D:\\img"}, {"out", "f.kbi"}, {"compress", false}}},
        {"image_apply", {{"path", "D:\\img\\f.kbi"}, {"target", "alvo"}, {"overwrite", true}, {"forReal", true}}},
        {"packs_export", {{"itemIds", {"vscode"}}, {"dst", "packs"}}},
        {"rescue_folder", {{"src", "D:\\img"}, {"dst", "resgate"}}},
    };
    // Only the fact of a rejection is checked, not its text. The command name is printed on
    // failure to tell the five apart.
    for (const auto& [cmd, args] : refused) EXPECT_TRUE(app.call(cmd, args.dump()).err.has_value()) << cmd;
    app.release();
    ASSERT_TRUE(app.pump_until([&] { return image->done(); }));
    // All 4 blocks are there, so none of the refused calls cut the image short.
    EXPECT_EQ(ok(*image)["blocks"], 4);
}

// The bundle pane's Stop sent right after a rollback's start, before its job
// may even have begun, stops that rollback; a run started after the stop is
// not touched by it.
TEST(BundleStops, AStopSentRightAfterTheStartReachesTheRun) {
    // Enough steps that a rollback stopped late in a round leaves work for the next.
    TwoPcs pcs(300);
    // A plain TestApp, which holds nothing: the point is the race between the stop and a job that
    // may or may not have begun on the pool. Ten rounds give both orders a chance.
    TestApp app;
    EXPECT_EQ(ok(app.call("apply_bundle", pcs.apply("j.json")))["files"], 300);
    const std::string rollback = json{{"path", pcs.dir + "/j.json"}, {"forReal", true}}.dump();
    for (int round = 0; round < 10; ++round) {
        // Every round uses the same journal, so a stopped rollback must leave it fit for another
        // run.
        auto stopped = TwoPcs::send(app, "rollback_journal", rollback);
        // The answer is read at once, without pumping, so bundle_stop has to answer within the
        // dispatch itself. Were it queued behind the rollback, it could come too late to stop it.
        EXPECT_EQ(TwoPcs::send(app, "bundle_stop", "{}")->ok, "null");
        ASSERT_TRUE(app.pump_until([&] { return stopped->done(); }));
        // Stopped before its first step, or after a step when its job had begun.
        ASSERT_EQ(ok(*stopped)["stopped"], true) << round;
    }
    // Ten stops have been sent by now and none may carry over: this run goes to its end and undoes
    // whatever the stopped rounds left.
    json undone = ok(app.call("rollback_journal", rollback));
    EXPECT_EQ(undone["stopped"], false);
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(kibrax::fs::exists("C:\\Program Files\\Tool\\f" + std::to_string(i) + ".dat")) << i;
}

// A bad output of pack_plan keeps its context, whatever the page let through.
TEST(BundleCommands, PackRefusesAnOutputThatCannotBeAFile) {
    // D:\Bundles exists, so one of the outputs below is the name of an existing folder and not
    // just of a missing file.
    TestMachine pc = TestMachine::create(R"({"folders": ["D:\\Bundles"]})");
    TestApp app;
    const auto before = pc.state();
    // A relative one is refused before any folder is made for it.
    for (const std::string out : {"", "D:\\", "D:\\Bundles", "out.kbx", "kibrax-relative\\out.kbx"})
        EXPECT_EQ(app.call("pack_plan", json{{"planJson", kPlan.dump()}, {"out", out}}.dump()).err, "cannot create " + out) << out;
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});
    // The relative names are looked up on their own, since a file or folder made beside the
    // running test need not show in the machine's state.
    EXPECT_FALSE(kibrax::fs::exists("kibrax-relative"));
    EXPECT_FALSE(kibrax::fs::exists("out.kbx"));
}

}  // namespace

namespace {

TEST(PlanCommands, BuildPlanAnswersTheViewAndThePlan) {
    TestMachine m = TestMachine::create(R"({
        "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "size": 2048}],
        "registry": [{"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool",
                      "values": [{"name": "DisplayName", "data": "Tool"}, {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"}]}]
    })");
    TestApp app;
    // Carries all four arguments, each an empty list. The cases copy it and fill in one, so what
    // they get comes from that one alone.
    const json empty = json{{"selection", json::array()}, {"extraDirs", json::array()}, {"extraRegs", json::array()},
                            {"definitions", json::array()}};
    EXPECT_EQ(app.call("build_plan", empty.dump()).err, "nothing selected");

    // An extra folder counts as a selection even when it does not exist. The plan is still built,
    // with no apps, and the missing folder becomes a warning instead of an error.
    json only_extra = empty;
    only_extra["extraDirs"] = {"C:\\Nope"};
    json r = ok(app.call("build_plan", only_extra.dump()));
    EXPECT_EQ(r["apps"], json::array());
    EXPECT_EQ(r["friendly"], "0 programas · 0 arquivos · 0 B");
    EXPECT_EQ(r["friendly_warnings"], 1);
    EXPECT_EQ(r["warnings"], json::array({"extra directory does not exist: C:\\Nope"}));

    json one = empty;
    one["selection"] = {"Tool||x64||"};
    r = ok(app.call("build_plan", one.dump()));
    // The sentence for the user counts files, and 2048 bytes read as 2.0 KB. The summary on the
    // next line counts plan items instead: the program's folder and its uninstall key make two.
    EXPECT_EQ(r["friendly"], "1 programa · 1 arquivo · 2.0 KB");
    EXPECT_EQ(r["summary"], "1 app(s), 2 item(s), 0 warning(s)");
    EXPECT_EQ(r["apps"][0]["root"], "C:\\Program Files\\Tool");
    // The second part is the uninstall key itself, described in words for the page and with its
    // full registry path.
    EXPECT_EQ(r["apps"][0]["parts"][1], json({{"kind", "registro"},
                                             {"what", "A entrada dele na lista de programas instalados"},
                                             {"where", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool"}}));
    EXPECT_EQ(r["plan"]["apps"][0]["items"][0]["kind"], "Tree");
    // The rendered text is searched for one line only, so the rest of its layout may change
    // without breaking this test.
    EXPECT_NE(r["rendered"].get<std::string>().find("Tool  (x64) - 1 file(s), 2.0 KB"), std::string::npos) << r["rendered"];
}

// Bundles and definition files are read as every document the user picks:
// a pipe, a device or a folder is refused at once, never opened (a pipe
// would block the open, a device would never end), and a definition file
// far larger than any is refused unread. The plan says which definitions it
// could not read; the loader of a folder passes over such files.
TEST(PlanCommands, PipesDevicesAndHugeFilesAreRefusedAtOnce) {
    TestMachine pc = TestMachine::create();
    const kibrax::testing::TempFolder temp("kibrax-not-documents");
    const std::string dir = temp.path();
    const std::string fifo = dir + "/x.inc", bundle_fifo = dir + "/b.kbx", huge = dir + "/huge.inc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(bundle_fifo.c_str(), 0600), 0);
    {
        std::ofstream out(huge, std::ios::binary);
        // Begins like a proper definition file, so the refusal below can only be for its size.
        out << "APPNAME: Huge\n";
    }
    // 17 shifted left by 20 is 17825792 bytes, above the limit of 16777216 named in the warning.
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{17} << 20)), 0);  // sparse: nothing of it is on disk
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // any command reads the folder.
    std::ofstream(dir + "/good.inc", std::ios::binary) << "APPNAME: Good\nCOMPONENTSREG: HKCU\\Software\\Good\n";
    TestApp app;
    // A pipe, an endless device and a folder. Both commands must answer with the same text, and an
    // apply that got as far as a journal would be noticed below.
    for (const std::string& path : {bundle_fifo, std::string("/dev/zero"), dir}) {
        EXPECT_EQ(app.call("inspect_bundle", json{{"path", path}}.dump()).err, path + " is not a file");
        EXPECT_EQ(app.call("apply_bundle", json{{"path", path}, {"forReal", true}, {"journal", dir + "/j.json"}}.dump()).err,
                  path + " is not a file");
    }
    EXPECT_FALSE(kibrax::fs::exists(dir + "/j.json"));

    // Builds a plan from a definition alone. That is enough to pass the "nothing selected" check,
    // and a definition that cannot be read leaves a warning in a plan that still succeeds.
    auto plan_of = [&](const std::string& definition) {
        return ok(app.call("build_plan", json{{"selection", json::array()}, {"extraDirs", json::array()},
                                              {"extraRegs", json::array()}, {"definitions", {definition}}}
                                             .dump()));
    };
    for (const std::string& path : {fifo, std::string("/dev/zero")})
        EXPECT_EQ(plan_of(path)["warnings"], json::array({"definitions not read: " + path + " is not a file"})) << path;
    EXPECT_EQ(plan_of(huge)["warnings"],
              json::array({"definitions not read: " + huge + " is larger than 16777216 bytes"}));
    // A folder is a proper definition source, so here the pipe and the huge file inside it bring
    // no warning, unlike when each is named directly.
    EXPECT_EQ(plan_of(dir)["warnings"], json::array());
    const json summary = ok(app.call("defs_summary", json{{"dir", dir}}.dump()));
    // Of the .inc files in the folder only good.inc is loaded; x.inc is the pipe and huge.inc is
    // over the limit.
    EXPECT_EQ(summary["count"], 1);
    EXPECT_EQ(summary["sample"], json::array({"Good"}));
    // good.inc counts here because of its COMPONENTSREG line.
    EXPECT_EQ(summary["with_registry"], 1);
}

}  // namespace
