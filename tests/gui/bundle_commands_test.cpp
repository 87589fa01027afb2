// pack_plan, inspect_bundle, apply_bundle and rollback_journal through the
// dispatcher: a plan packed on one test machine, applied on another, rolled back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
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

const json kPlan = json::parse(R"({
    "apps": [{"arch": "x64", "evidence": [], "items": [
        {"dest": "[ProgramFilesFolder]\\Tool", "id": "app0-tree0", "kind": "Tree", "note": null, "src": "C:\\Program Files\\Tool"},
        {"hive": "HKCU", "id": "app0-reg0", "kind": "RegTree", "note": null, "path": "Software\\Tool", "view": "native"},
        {"id": "app0-svc1", "kind": "Service", "name": "ToolSvc", "note": null}],
      "name": "Tool", "notes": [], "publisher": null, "uninstall_key": "HKLM\\X", "version": "1.0"}],
    "schema": "kibrax/plan/1",
    "source": {"created_unix": 1, "engine": "0.6.1", "host": "PC-ANA", "os": null, "user": "ana"},
    "warnings": ["from the plan"]})");

TEST(BundleCommands, PackInspectApplyAndRollBack) {
    const std::string dir = kibrax::testing::unique_temp_dir("kibrax-bundle-cmd");
    const std::string bundle = dir + "/out/tool.kbx";
    const std::string journal = dir + "/journal.json";
    {
        TestMachine old_pc = TestMachine::create(R"({
            "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ"},
                      {"path": "C:\\Program Files\\Tool\\busy.dat", "text": "held"}],
            "registry": [{"key": "HKCU\\Software\\Tool", "values": [{"name": "Theme", "data": "dark"}]}],
            "held": [{"path": "C:\\Program Files\\Tool\\busy.dat", "process": "tool.exe", "pid": 7}]
        })");
        kibrax::platform::inject_fault("C:\\Program Files\\Tool\\busy.dat", kibrax::platform::FaultOp::Open, EBUSY);
        TestApp app;
        EXPECT_EQ(app.call("pack_plan", json{{"planJson", kPlan.dump() + " x"}, {"out", bundle}}.dump()).err,
                  "trailing characters at line 1 column " + std::to_string(kPlan.dump().size() + 2));
        EXPECT_FALSE(kibrax::fs::exists(bundle));
        json packed = ok(app.call("pack_plan", json{{"planJson", kPlan.dump() + " \r\n"}, {"out", bundle}}.dump()));
        EXPECT_EQ(packed["path"], bundle);
        EXPECT_EQ(packed["files"], 1);
        EXPECT_EQ(packed["registry"], 1);
        EXPECT_EQ(packed["verified"], 2);
        EXPECT_EQ(packed["mismatch"], 0);
        EXPECT_EQ(packed["locked"], json::parse(R"J([{"by": ["tool.exe (pid 7)"], "rel": "busy.dat"}])J"));
        EXPECT_EQ(packed["warnings"].size(), 3u);
        EXPECT_EQ(packed["summary"], "1 app(s), 1 file(s) (2 B), 1 registry subtree(s)");
    }
    TestMachine pc = TestMachine::create();
    const auto before = pc.state();
    TestApp app;
    json seen = ok(app.call("inspect_bundle", json{{"path", bundle}}.dump()));
    EXPECT_EQ(seen["ok"], true);
    EXPECT_EQ(seen["checked"], 2);
    EXPECT_EQ(seen["source_pc"], "PC-ANA");
    EXPECT_EQ(seen["apps"][0]["items"][0], json({{"id", "app0-tree0"}, {"what", "dir  C:\\Program Files\\Tool  ->  [ProgramFilesFolder]\\Tool"}}));
    EXPECT_EQ(app.call("inspect_bundle", json{{"path", dir + "/none.kbx"}}.dump()).err, "cannot open " + dir + "/none.kbx");

    json dry = ok(app.call("apply_bundle", json{{"path", bundle}, {"forReal", false}, {"journal", journal}}.dump()));
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["journal"], journal);
    EXPECT_EQ(dry["summary"], "1 file(s) and 1 registry value(s) would be written");
    EXPECT_FALSE(kibrax::fs::exists(journal));
    EXPECT_EQ(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", ""}}.dump()).err,
              "cannot write the rollback journal at ");
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});

    json real = ok(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", journal}}.dump()));
    EXPECT_EQ(real["files"], 1);
    EXPECT_EQ(real["registry_values"], 1);
    EXPECT_EQ(real["skipped"], json::array({"app0-svc1: service 'ToolSvc' needs an elevated apply - not written"}));
    EXPECT_EQ(pc.read("C:\\Program Files\\Tool\\tool.exe"), "MZ");

    EXPECT_EQ(real["stopped"], false);
    // Both long jobs tell the page how far they are; the first event always goes out.
    auto first_event = [&](const std::string& name) {
        for (const auto& [event, payload] : app.events())
            if (event == name) return json::parse(payload);
        return json();
    };
    // The apply first checks the bundle, then writes.
    EXPECT_EQ(first_event("bundle-apply-progress")["phase"], "verify");
    EXPECT_EQ(app.call("apply_bundle", json{{"path", bundle}, {"forReal", true}, {"journal", journal}}.dump()).err,
              "cannot write the rollback journal at " + journal);

    json counted = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", false}}.dump()));
    json undone = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", true}}.dump()));
    EXPECT_EQ(first_event("bundle-rollback-progress")["total"], real["steps"]);
    EXPECT_EQ(undone["stopped"], false);
    EXPECT_EQ(counted["dry_run"], true);
    EXPECT_EQ(undone["undone"], real["steps"]);
    EXPECT_EQ(counted["undone"], undone["undone"]);
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});
    (void)kibrax::fs::remove_tree(dir);
}

// On a progress clock that stands still, every event after a run's first is
// held back: the last event of an apply and of a rollback still carries the
// run's totals.
TEST(BundleCommands, TheLastProgressEventOfAnApplyAndOfARollbackCarriesTheTotals) {
    const std::string dir = kibrax::testing::unique_temp_dir("kibrax-bundle-progress");
    const std::string bundle = dir + "/tool.kbx";
    const std::string journal = dir + "/journal.json";
    {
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
    ASSERT_EQ(apply_events.size(), 2u);
    EXPECT_EQ(apply_events.back(), json({{"bytes", 14},
                                         {"bytesTotal", 14},
                                         {"done", 4},
                                         {"phase", "registry"},
                                         {"phaseDone", 1},
                                         {"phaseTotal", 1},
                                         {"total", 4}}));

    json undone = ok(app.call("rollback_journal", json{{"path", journal}, {"forReal", true}}.dump()));
    kibrax::gui::set_progress_clock_for_tests(nullptr);
    const std::vector<json> rollback_events = events_of("bundle-rollback-progress");
    ASSERT_EQ(rollback_events.size(), 2u);
    EXPECT_EQ(rollback_events.back(), json({{"bytes", 14},
                                            {"bytesTotal", 14},
                                            {"done", applied["steps"]},
                                            {"phase", "files"},
                                            {"phaseDone", 14},
                                            {"phaseTotal", 14},
                                            {"total", applied["steps"]}}));
    EXPECT_EQ(undone["undone"], applied["steps"]);
    (void)kibrax::fs::remove_tree(dir);
}

// A bad output of pack_plan keeps its context, whatever the page let through.
TEST(BundleCommands, PackRefusesAnOutputThatCannotBeAFile) {
    TestMachine pc = TestMachine::create(R"({"folders": ["D:\\Bundles"]})");
    TestApp app;
    const auto before = pc.state();
    // A relative one is refused before any folder is made for it.
    for (const std::string out : {"", "D:\\", "D:\\Bundles", "out.kbx", "kibrax-relative\\out.kbx"})
        EXPECT_EQ(app.call("pack_plan", json{{"planJson", kPlan.dump()}, {"out", out}}.dump()).err, "cannot create " + out) << out;
    EXPECT_EQ(kibrax::testing::state_diff(before, pc.state()), std::vector<std::string>{});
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
    const json empty = json{{"selection", json::array()}, {"extraDirs", json::array()}, {"extraRegs", json::array()},
                            {"definitions", json::array()}};
    EXPECT_EQ(app.call("build_plan", empty.dump()).err, "nothing selected");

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
    EXPECT_EQ(r["friendly"], "1 programa · 1 arquivo · 2.0 KB");
    EXPECT_EQ(r["summary"], "1 app(s), 2 item(s), 0 warning(s)");
    EXPECT_EQ(r["apps"][0]["root"], "C:\\Program Files\\Tool");
    EXPECT_EQ(r["apps"][0]["parts"][1], json({{"kind", "registro"},
                                             {"what", "A entrada dele na lista de programas instalados"},
                                             {"where", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool"}}));
    EXPECT_EQ(r["plan"]["apps"][0]["items"][0]["kind"], "Tree");
    EXPECT_NE(r["rendered"].get<std::string>().find("Tool  (x64) - 1 file(s), 2.0 KB"), std::string::npos) << r["rendered"];
}

}  // namespace
