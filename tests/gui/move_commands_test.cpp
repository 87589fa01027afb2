// The program move commands on a test machine: selection, plan, run with its
// refusal, cancel and progress, undo, risk check, launch test and icons.
#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../icons/pe_writer.h"
#include "history/history.h"
#include "main/move_jobs.h"
#include "main/progress.h"
#include "main/selection.h"
#include "main/stop_flags.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "scan/installed_program.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// Takes the move commands through selection, plan, run, undo, risk check, launch test and icons on
// a machine described in JSON. A description with its uninstall entries and files becomes a
// TestMachine, and the commands then run against its registry and drives. Most cases call them by
// name through app_; those that need the hooks, the raw events or a shorter wait call the job
// function directly. A run leaves a journal and a history entry, and the undo works from that
// journal, so its tests always move first. Stop flags and injected faults are shared state and are
// cleared around their use.
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One uninstall entry of the description.
json entry(const std::string& hive, const std::string& subkey, const std::string& name, const std::string& location,
           const std::string& view = "64", json extra = json::array()) {
    // The extra braces matter to nlohmann::json: the inner list of name and value pairs becomes
    // one object, and the outer list becomes the array that holds it.
    json values = json::array({{{"name", "DisplayName"}, {"data", name}}});
    // An empty location leaves the value out altogether, which is how a test gets a program
    // without an install folder.
    if (!location.empty()) values.push_back({{"name", "InstallLocation"}, {"data", location}});
    for (auto& v : extra) values.push_back(v);
    return {{"key", hive + "\\" + kUninstall + "\\" + subkey}, {"view", view}, {"values", values}};
}

// Builds the full form of a selection key, for example "Tool||x64||" followed by the path of the
// uninstall entry. The hive is not part of it.
std::string key_of(const std::string& name, const std::string& arch, const std::string& subkey) {
    return name + "||" + arch + "||" + kUninstall + "\\" + subkey;
}

// The test machine of most cases: "Tool" with a small folder, an App Paths
// default value naming it, a data folder for journals and history, and a
// PowerShell that finds no shortcuts.
class MoveCommands : public testing::CommandTest {
protected:
    // The machine comes first, so that it exists before a test calls a command. The stop flags are
    // cleared here and again in the destructor, so a stop left by one test can't reach another.
    MoveCommands() {
        remake(description());
        tools_.install("powershell", {});
        MoveStops.reset_for_tests();
    }
    ~MoveCommands() override { MoveStops.reset_for_tests(); }

    static json description() {
        json d = json::parse(R"J({
          "elevated": true,
          "env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"},
          "files": [
            {"path": "C:\\Program Files\\Tool\\tool.exe", "size": 100},
            {"path": "C:\\Program Files\\Tool\\data\\big.bin", "size": 1900}
          ],
          "registry": [
            {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe",
             "values": [{"name": "", "data": "C:\\Program Files\\Tool\\tool.exe"}]}
          ]
        })J");
        // Tool has files of 100 + 1900 = 2000 bytes on disk. Gone is registered in the same way
        // but its folder does not exist, which makes it the program that fails.
        d["registry"].push_back(entry("HKLM", "Tool", "Tool", "C:\\Program Files\\Tool"));
        d["registry"].push_back(entry("HKLM", "Gone", "Gone", "C:\\Program Files\\Gone"));
        return d;
    }

    // Rebuilds the machine from its description plus the new program. Whatever a command changed
    // before this is lost, so call it ahead of the moves.
    void add_program(const std::string& subkey, const std::string& name, const std::string& folder,
                     const std::vector<std::pair<std::string, uint64_t>>& files) {
        json d = m_->description();
        d["registry"].push_back(entry("HKLM", subkey, name, folder));
        for (auto& [rel, size] : files) d["files"].push_back({{"path", folder + "\\" + rel}, {"size", size}});
        remake(d);
    }

    static std::string req(const std::vector<std::string>& keys, const std::string& to = "D:\\Apps",
                           json extra = json::object()) {
        // The command takes its arguments wrapped in "req". Fields in extra are merged last and so
        // can add to or replace the two set here, as delete_source does in the undo test.
        json r = {{"selection", keys}, {"to", to}};
        r.update(extra);
        return json{{"req", r}}.dump();
    }

    std::vector<Entry> history() { return history_read(0); }

    void remake(const json& d) {
        // The old machine has to be gone before the new one is created, and emplace alone would
        // build its argument first. Callers pass a copy of the description, because this line
        // destroys the machine it came from.
        m_.reset();
        m_.emplace(TestMachine::create(d));
    }

    std::optional<TestMachine> m_;
    FakeTools tools_;
};

// A window stand-in for jobs called directly: work posted to the main
// thread runs at once, events are kept.
class RecordingApp : public AppHandle {
public:
    // Runs the work on the calling thread, so nothing is left waiting when the job returns.
    void post_to_main(std::function<void()> fn) override { fn(); }
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    std::vector<std::pair<std::string, std::string>> events() {
        // The list is copied under the lock, so a caller can walk it while events still arrive.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The direct-call twin of req(), with the same destination.
MoveRequest request(std::vector<std::string> keys) {
    MoveRequest r;
    r.selection = std::move(keys);
    r.to = "D:\\Apps";
    return r;
}

// ---------------------------------------------------------------- selection

TEST(ResolveSelection, KeysFindTheirPrograms) {
    // Three programs share the name App and differ in hive, view or subkey, so a bare name is
    // ambiguous and the longer keys have something to tell apart.
    json d = {{"registry", json::array()}};
    d["registry"].push_back(entry("HKLM", "App", "App", "C:\\A64"));
    d["registry"].push_back(entry("HKLM", "App32", "App", "C:\\A32", "32"));
    d["registry"].push_back(entry("HKCU", "AppUser", "App", "C:\\AU"));
    d["registry"].push_back(entry("HKLM", "Beta", "Beta", "C:\\B"));
    // This entry and the next are marked as a system component and as an update of App. Neither
    // can be selected, even by its exact name.
    d["registry"].push_back(
        entry("HKLM", "Sys", "Sys", "C:\\S", "64", json::array({{{"name", "SystemComponent"}, {"type", "REG_DWORD"}, {"data", 1}}})));
    d["registry"].push_back(
        entry("HKLM", "Upd", "Upd", "C:\\U", "64", json::array({{{"name", "ParentKeyName"}, {"data", "App"}}})));
    auto m = TestMachine::create(d);

    using Found = std::vector<std::tuple<std::string, std::string, std::string>>;  // hive, arch, subkey
    const std::string u = std::string(kUninstall) + "\\";
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        Found expected;
    };
    // A key is split at "||" into name, arch and path, and a piece that is empty or missing
    // matches anything. "App" therefore fits three programs and gives the HKLM 64-bit one, while
    // "App||||" plus the AppUser path skips the arch and finds the HKCU one. A key that matches
    // nothing adds nothing.
    const std::vector<Case> cases = {
        {"full key in the 64-bit view", {key_of("App", "x64", "App")}, {{"HKLM", "x64", u + "App"}}},
        {"full key in the 32-bit view", {key_of("App", "x86", "App32")}, {{"HKLM", "x86", u + "App32"}}},
        {"bare name takes the first in scan order", {"App"}, {{"HKLM", "x64", u + "App"}}},
        {"empty arch piece is ignored", {"App||||" + u + "AppUser"}, {{"HKCU", "x64", u + "AppUser"}}},
        {"a fourth piece is ignored", {key_of("App", "x86", "App32") + "||extra"}, {{"HKLM", "x86", u + "App32"}}},
        {"arch that does not match", {key_of("App", "x86", "App")}, {}},
        {"system component and update", {"Sys", "Upd"}, {}},
        {"key order, not name order", {"Beta", "App"}, {{"HKLM", "x64", u + "Beta"}, {"HKLM", "x64", u + "App"}}},
        {"a key twice gives it twice", {"Beta", "Beta"}, {{"HKLM", "x64", u + "Beta"}, {"HKLM", "x64", u + "Beta"}}},
        {"names compare case-sensitively", {"app", "Nope"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Found got;
        for (auto& p : resolve_selection(c.keys)) got.emplace_back(p.hive, p.arch, p.key_path);
        EXPECT_EQ(got, c.expected);
    }
    // Repeats of one program under different keys collapse for a move.
    auto twice = distinct_programs(resolve_selection({"App", key_of("App", "x64", "App"), "Beta"}));
    // The first two keys name the same program, so three keys leave two programs, still in the
    // order of the keys.
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].key_path, u + "App");
    EXPECT_EQ(twice[1].key_path, u + "Beta");
}

// ---------------------------------------------------------------- plan

TEST_F(MoveCommands, PlanListsWhatAMoveWouldTouch) {
    auto out = app_.call("move_plan", req({key_of("Tool", "x64", "Tool"), "Gone"}));
    json a = ok(out);
    EXPECT_EQ(out.ok->rfind("{\"destination\":", 0), 0u);  // keys sorted
    // Gone matched as a program but has no folder, so it becomes a line in "errors" and does not
    // spoil the plan for Tool.
    ASSERT_EQ(a["plans"].size(), 1u);
    const json& v = a["plans"][0];
    EXPECT_EQ(v["app"], "Tool");
    EXPECT_EQ(v["old_root"], "C:\\Program Files\\Tool");
    EXPECT_EQ(v["new_root"], "D:\\Apps\\Tool");
    EXPECT_EQ(v["files"], 2);
    EXPECT_EQ(v["bytes"], 2000);
    // The digits vary from run to run, so the name is matched by pattern. The slug is the program
    // name in lower case.
    EXPECT_TRUE(std::regex_match(v["journal"].get<std::string>(),
                                 std::regex(R"(C:\\ProgramData\\KibraxTest\\journal\\move-tool-\d+\.json)")))
        << v["journal"];
    // Without this flag the test would pass if the App Paths row were missing altogether, since
    // the checks sit inside the loop.
    bool default_value_seen = false;
    for (auto& r : v["registry"])
        if (r["where"] == "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe") {
            // A key's default value has an empty name and is shown as "(padrão)".
            EXPECT_EQ(r["name"], "(padrão)");
            EXPECT_EQ(r["new"], "D:\\Apps\\Tool\\tool.exe");
            default_value_seen = true;
        }
    EXPECT_TRUE(default_value_seen) << v["registry"];
    EXPECT_EQ(a["errors"], json::array({"Gone: install folder does not exist: C:\\Program Files\\Gone"}));
    EXPECT_EQ(a["need_bytes"], 2000);
    // The bytes plus 5 %: 2000 + 100.
    EXPECT_EQ(a["need_with_margin"], 2100);
    // The description lists no drives, so this is the free space the test machine gives D: by
    // itself, 800 GiB.
    EXPECT_EQ(a["free_bytes"], 800ull << 30);
    EXPECT_EQ(a["fits"], true);
    EXPECT_EQ(a["destination"], "D:\\Apps");
    // A plan changes nothing: no journal, no history, the folder in place.
    EXPECT_FALSE(fs::exists(v["journal"].get<std::string>()));
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(fs::exists("C:\\Program Files\\Tool\\tool.exe"));
}

TEST_F(MoveCommands, PlanSpaceOfTheWholeSelection) {
    add_program("Other", "Other", "C:\\Program Files\\Other", {{"o.exe", 19}});
    const std::string both = R"(["Tool", "Other"])";
    struct Case {
        uint64_t free;
        std::vector<std::string> keys;
        json fits;
        uint64_t need, margin;
    };
    // The margin is rounded down: 5 % of 2019 is 100.95, so 2019 + 100 = 2119. With one byte less
    // free the pair no longer fits, although Tool alone would need 2100 and Other 19.
    const std::vector<Case> cases = {
        {2119, {"Tool", "Other"}, true, 2019, 2119},   // exactly enough
        {2118, {"Tool", "Other"}, false, 2019, 2119},  // each fits alone, not both
        {100, {"Other"}, true, 19, 19},                // 5 % of 19 rounds down to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        // The description read back from the machine includes its default drives, which is what
        // lets the loop find D and change its free space.
        json d = m_->description();
        for (auto& drive : d["drives"])
            if (drive["letter"] == "D") drive["free_bytes"] = c.free;
        remake(d);
        json a = ok(app_.call("move_plan", req(c.keys)));
        EXPECT_EQ(a["errors"], json::array());
        EXPECT_EQ(a["need_bytes"], c.need);
        EXPECT_EQ(a["need_with_margin"], c.margin);
        EXPECT_EQ(a["free_bytes"], c.free);
        EXPECT_EQ(a["fits"], c.fits);
    }
}

TEST_F(MoveCommands, PlanOfADestinationWithoutADrive) {
    // A network path has no drive letter to ask about free space. The plan is still made, and
    // "free_bytes" and "fits" are null, meaning unknown, not false.
    json a = ok(app_.call("move_plan", req({"Tool"}, "\\\\server\\share\\Apps")));
    EXPECT_EQ(a["plans"].size(), 1u) << a;
    EXPECT_EQ(a["need_bytes"], 2000);
    EXPECT_TRUE(a["free_bytes"].is_null());
    EXPECT_TRUE(a["fits"].is_null());
}

TEST_F(MoveCommands, NothingSelectedAndRepeatedKeys) {
    for (const char* cmd : {"move_plan", "move_run"}) {
        // Neither key finds a program: Nope does not exist, and Gone is registered as x64, not
        // x86. The command then fails as a whole, unlike a selected program that can't be moved,
        // which gets an error of its own.
        auto out = app_.call(cmd, req({"Nope", "Gone||x86"}));
        EXPECT_EQ(out.err, "nada selecionado") << cmd;
    }
    EXPECT_EQ(app_.call("check_risk", R"({"selection": ["Nope"], "from": null})").err, "nada selecionado");
    // One program ticked twice is planned and counted once.
    json a = ok(app_.call("move_plan", req({"Tool", key_of("Tool", "x64", "Tool")})));
    EXPECT_EQ(a["plans"].size(), 1u);
    EXPECT_EQ(a["need_bytes"], 2000);
}

// ---------------------------------------------------------------- run

TEST_F(MoveCommands, RunMovesAndRecords) {
    auto out = app_.call("move_run", req({"Tool", "Tool"}));
    json a = ok(out);
    // Checks the start of the raw text, because key order is lost once the answer is parsed.
    EXPECT_EQ(out.ok->rfind("{\"cancelled\":false,\"results\":", 0), 0u) << *out.ok;
    ASSERT_EQ(a["results"].size(), 1u);  // the repeated key moves it once
    const json& r = a["results"][0];
    EXPECT_EQ(r["errors"], json::array()) << r;
    EXPECT_EQ(r["new_root"], "D:\\Apps\\Tool");
    EXPECT_EQ(r["files"], 2);
    EXPECT_EQ(r["verified"], 2);
    EXPECT_GE(r["registry_written"].get<int>(), 2);  // InstallLocation and App Paths
    // The old folder stays unless the request asks for its removal.
    EXPECT_EQ(r["source_deleted"], false);
    EXPECT_EQ(m_->read("D:\\Apps\\Tool\\data\\big.bin").size(), 1900u);
    EXPECT_TRUE(fs::exists(r["journal"].get<std::string>()));

    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].kind, HistoryKind::Move);
    // 2000 / 1024 is 1.95, shown as 2.0 KB.
    EXPECT_EQ(h[0].title, "Tool  ->  D:\\Apps\\Tool  (2 arquivo(s), 2.0 KB)");
    EXPECT_TRUE(h[0].ok);
    // The undo reference names the journal, which is all a later undo gets to work from.
    ASSERT_TRUE(h[0].undo.has_value());
    EXPECT_EQ(h[0].undo->kind, "unmove");
    EXPECT_EQ(h[0].undo->journal, r["journal"]);
    EXPECT_EQ(h[0].detail["de"], "C:\\Program Files\\Tool");
    EXPECT_EQ(h[0].detail["arquivos"], 2);
}

// A move that came back with errors is recorded as failed and offers no
// undo, while its entry still names its journal.
// A failed or incomplete move is recorded as failed, and its undo is offered:
// its journal holds whatever it changed before it stopped.
TEST_F(MoveCommands, AMoveWithErrorsIsRecordedAsFailedWithItsUndo) {
    // Reading big.bin fails in the middle of the copy, when the move already has a journal.
    platform::inject_fault("C:\\Program Files\\Tool\\data\\big.bin", platform::FaultOp::Read, EIO);
    json a = ok(app_.call("move_run", req({"Tool"})));
    platform::clear_faults();
    ASSERT_EQ(a["results"].size(), 1u);
    const json& r = a["results"][0];
    EXPECT_FALSE(r["errors"].empty()) << r;
    EXPECT_TRUE(r["journal"].is_string() && !r["journal"].get<std::string>().empty()) << r;
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].ok);
    ASSERT_TRUE(h[0].undo.has_value());
    EXPECT_EQ(h[0].undo->kind, "unmove");
    // The two paths may differ in the case of their letters, so they are compared without regard
    // to ASCII case.
    EXPECT_TRUE(winpath::iequals_ascii(h[0].undo->journal, r["journal"].get<std::string>())) << h[0].undo->journal;
    EXPECT_EQ(h[0].detail["erros"], r["errors"]);
}

// A relative data folder: the history's undo reference is made absolute,
// the answer keeps the path the engine was given.
TEST_F(MoveCommands, ARelativeDataFolderGivesAnAbsoluteUndoReference) {
    json d = m_->description();
    d["env"]["KIBRAX_DATA_DIR"] = "Kdata";
    remake(d);
    ASSERT_TRUE(fs::create_dirs("C:\\Work").has_value());
    std::error_code ec;
    const std::filesystem::path was = std::filesystem::current_path();
    // The relative data folder resolves against the working folder of the test process, so that is
    // moved inside the machine's C:\Work for the run.
    std::filesystem::current_path(m_->host("C:\\Work"), ec);
    ASSERT_FALSE(ec) << ec.message();
    json a = ok(app_.call("move_run", req({"Tool"})));
    // Read before the working folder is put back, because the history lies below the relative data
    // folder too.
    const std::vector<Entry> h = history();
    // Put back ahead of the checks: a failing ASSERT returns from the test and would leave later
    // tests in the wrong folder.
    std::filesystem::current_path(was);
    ASSERT_EQ(a["results"].size(), 1u);
    const std::string journal = a["results"][0]["journal"];
    EXPECT_EQ(journal.rfind("Kdata\\journal\\move-tool-", 0), 0u) << journal;
    ASSERT_EQ(h.size(), 1u);
    ASSERT_TRUE(h[0].undo.has_value());
    // The absolute form is the working folder during the run plus the relative path from the
    // answer.
    EXPECT_TRUE(winpath::iequals_ascii(h[0].undo->journal, "C:\\Work\\" + journal)) << h[0].undo->journal;
}

TEST_F(MoveCommands, AHistoryThatCannotBeWrittenDoesNotChangeTheAnswer) {
    // Blocks the history file and nothing else, so the move and its journal go through. The failed
    // write shows on stderr, and neither the results nor their errors mention it.
    platform::inject_fault("C:\\ProgramData\\KibraxTest\\history.jsonl", platform::FaultOp::Open, EACCES);
    ::testing::internal::CaptureStderr();
    json a = ok(app_.call("move_run", req({"Tool"})));
    const std::string err = ::testing::internal::GetCapturedStderr();
    platform::clear_faults();
    EXPECT_EQ(a["cancelled"], false);
    ASSERT_EQ(a["results"].size(), 1u);
    EXPECT_EQ(a["results"][0]["errors"], json::array());
    EXPECT_EQ(err.rfind("não consegui registrar no histórico: ", 0), 0u) << err;
    EXPECT_TRUE(history().empty());
}

TEST_F(MoveCommands, RunSendsProgressPerProgram) {
    add_program("Two", "Two", "C:\\Program Files\\Two", {{"two.exe", 10}});
    // Called directly so that the events can be read from a recorder of its own.
    RecordingApp rec;
    Result<json> a = run_move_command(rec, request({"Tool", "Two"}));
    ASSERT_TRUE(a.has_value()) << a.error().message();
    std::vector<std::string> first_of;  // the app of each event where the app changes
    for (auto& [name, payload] : rec.events()) {
        EXPECT_EQ(name, "move-progress");
        json p = json::parse(payload);
        // Adds a name where the program changes, so events of two programs that were mixed would
        // give more than two names.
        if (first_of.empty() || first_of.back() != p["app"]) {
            first_of.push_back(p["app"]);
            EXPECT_EQ(payload.rfind("{\"app\":", 0), 0u) << payload;  // keys sorted
            // The totals are those of the program being copied, not of the batch: 2000 for Tool
            // and 10 for Two.
            EXPECT_EQ(p["bytes_total"], p["app"] == "Tool" ? 2000 : 10);
        }
    }
    EXPECT_EQ(first_of, (std::vector<std::string>{"Tool", "Two"}));

    // Each program's last event is where its copy ended.
    std::map<std::string, json> last_of;
    for (auto& [name, payload] : rec.events()) {
        json p = json::parse(payload);
        last_of[p["app"]] = p;
    }
    for (const auto& [app, p] : last_of) {
        EXPECT_EQ(p["files_done"], p["files_total"]) << app;
        EXPECT_EQ(p["bytes_done"], p["bytes_total"]) << app;
    }
}

// A destination must be a full path: "reldest" would land below the
// program's working folder, outside the machine.
TEST_F(MoveCommands, ARelativeDestinationIsRefused) {
    MoveRequest r = request({"Tool"});
    r.to = "reldest";
    RecordingApp rec;
    Result<json> a = run_move_command(rec, r);
    // The command itself succeeds. The refusal stands in the result of the program and leaves no
    // history entry.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_EQ((*a)["results"].size(), 1u);
    EXPECT_EQ((*a)["results"][0]["errors"], json::array({"o destino precisa ser um caminho completo: reldest"}));
    // Asks the host's own file system, since a relative path would have been created there and not
    // on the machine.
    EXPECT_FALSE(std::filesystem::exists("reldest"));
    EXPECT_TRUE(fs::is_dir("C:\\Program Files\\Tool"));
    EXPECT_TRUE(history().empty());
}

TEST_F(MoveCommands, RunRefusesTheBatchWhenOneMustNotMove) {
    add_program("Store", "Store App", "C:\\Program Files\\WindowsApps\\StoreApp", {{"s.exe", 10}});
    // The driver sits three folders down, so a look at the top folder alone would miss it.
    add_program("Drv", "Driver Kit", "C:\\Program Files\\DriverKit", {{"a\\b\\c\\kit.sys", 10}, {"kit.exe", 10}});
    // The whole machine is compared before and after. Tool could have moved, but two blocked
    // programs stop the batch before anything is touched.
    const auto before = m_->state();
    auto out = app_.call("move_run", req({"Tool", "Store App", "Driver Kit"}));
    ASSERT_TRUE(out.err.has_value());
    // The message lists the blocked programs with their reasons and leaves out Tool.
    EXPECT_EQ(*out.err,
              "não vou mover isso: Store App: é um aplicativo da Microsoft Store (a pasta é gerenciada pelo Windows)"
              "  |  Driver Kit: traz driver de kernel (1 arquivo(s), ex.: C:\\Program Files\\DriverKit\\a\\b\\c\\kit.sys)");
    EXPECT_EQ(kibrax::testing::state_diff(before, m_->state()), std::vector<std::string>{});
    // The deep driver that the risk check reports also stops a run alone.
    json risk = ok(app_.call("check_risk", R"({"selection": ["Driver Kit"]})"));
    EXPECT_EQ(risk["reports"][0]["verdict"], "donotmove");
    EXPECT_TRUE(app_.call("move_run", req({"Driver Kit"})).err.has_value());
    EXPECT_TRUE(history().empty());
}

TEST_F(MoveCommands, OneFailingProgramDoesNotStopTheOthers) {
    json a = ok(app_.call("move_run", req({"Gone", "Tool"})));
    ASSERT_EQ(a["results"].size(), 2u);
    // Compared as a whole object: a program that fails this early has a name and errors, but no
    // journal or new folder.
    EXPECT_EQ(a["results"][0],
              (json{{"app", "Gone"}, {"errors", {"install folder does not exist: C:\\Program Files\\Gone"}}}));
    EXPECT_EQ(a["results"][1]["errors"], json::array());
    EXPECT_EQ(history().size(), 1u);  // only the program the engine moved
}

TEST_F(MoveCommands, StopRequestsAroundTheRun) {
    add_program("Two", "Two", "C:\\Program Files\\Two", {{"two.exe", 10}});
    add_program("Three", "Three", "C:\\Program Files\\Three", {{"three.exe", 10}});
    // Sends the stop through the real command, from inside the run when a hook calls it.
    const auto stop = [this] { EXPECT_EQ(app_.call("cancel_move").ok, "null"); };
    struct Case {
        const char* what;
        bool stale;  // the flag is set before the run starts
        MoveRunHooks hooks;
        size_t results;
        bool cancelled;
    };
    // The first hook runs while the selection is being resolved, the second after each program
    // with its index. A stop takes effect between programs: after index 0 one result is left and
    // the run is cancelled, while after index 2 nothing remains to skip, so the run counts as
    // complete. A stop sent before the run starts does not count for it.
    const std::vector<Case> cases = {
        {"stop after the first program", false, {nullptr, [&](size_t i) { if (i == 0) stop(); }}, 1, true},
        {"stop after the last program finished", false, {nullptr, [&](size_t i) { if (i == 2) stop(); }}, 3, false},
        {"stop while the selection is resolved", false, {stop, nullptr}, 0, true},
        {"stop left from an earlier run", true, {}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json d = m_->description();
        // A new machine also means an empty history, so the number of entries below equals the
        // results of this case alone.
        remake(d);  // every program back in place
        if (c.stale) stop();
        RecordingApp rec;
        Result<json> a = run_move_command(rec, request({"Tool", "Two", "Three"}), c.hooks);
        ASSERT_TRUE(a.has_value()) << a.error().message();
        EXPECT_EQ((*a)["results"].size(), c.results);
        EXPECT_EQ((*a)["cancelled"], c.cancelled);
        EXPECT_EQ(history_read(0).size(), c.results);
        // Two is second in the selection, so it has moved exactly when at least two programs
        // finished.
        EXPECT_EQ(fs::exists("D:\\Apps\\Two\\two.exe"), c.results >= 2);
    }
}

// A run started after a stop takes back no stop meant for a run that goes
// on: the first run ends after the program it was moving, the second one,
// called after the stop, moves its program whole.
TEST_F(MoveCommands, ASecondRunDoesNotTakeBackAStop) {
    add_program("Two", "Two", "C:\\Program Files\\Two", {{"two.exe", 10}});
    add_program("Three", "Three", "C:\\Program Files\\Three", {{"three.exe", 10}});
    std::optional<testing::Outcome> second, refused;
    // The hook fires between the first run's two programs, so both further calls are made while
    // that run is still going. The refused one must not clear the pending stop either.
    const MoveRunHooks hooks{nullptr, [&](size_t i) {
                                 if (i != 0) return;
                                 EXPECT_EQ(app_.call("cancel_move").ok, "null");
                                 refused = app_.call("move_run", req({"Nope"}));
                                 second = app_.call("move_run", req({"Three"}));
                             }};
    RecordingApp rec;
    Result<json> a = run_move_command(rec, request({"Tool", "Two"}), hooks);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The first run still sees its own stop after the other two calls have ended: it finishes Tool
    // and never starts Two.
    EXPECT_EQ((*a)["results"].size(), 1u);
    EXPECT_EQ((*a)["cancelled"], true);
    EXPECT_FALSE(fs::exists("D:\\Apps\\Two\\two.exe"));
    ASSERT_TRUE(refused.has_value() && second.has_value());
    EXPECT_EQ(refused->err, "nada selecionado");
    json b = ok(*second);
    EXPECT_EQ(b["cancelled"], false);
    EXPECT_EQ(b["results"][0]["errors"], json::array());
    EXPECT_TRUE(fs::exists("D:\\Apps\\Three\\three.exe"));
}

TEST_F(MoveCommands, JournalNames) {
    const std::string dir = "C:\\ProgramData\\KibraxTest\\journal\\";
    // Without a journal folder the journal goes to the default folder.
    platform::inject_fault("C:\\ProgramData\\KibraxTest\\journal", platform::FaultOp::Write, EACCES);
    // The fallback folder is shared with the user's other documents, so the file name there starts
    // with "kibrax-" as well.
    EXPECT_TRUE(std::regex_match(move_journal_path("Tool"),
                                 std::regex(R"(C:\\Users\\ana\\Documents\\kibrax-move-tool-\d+\.json)")))
        << move_journal_path("Tool");
    platform::clear_faults();
    struct Case {
        const char* name;
        const char* stem;
    };
    // Other characters than letters and digits each become a hyphen, and hyphens at the ends are
    // dropped. " & " gives three and " (" gives two, while the closing bracket leaves nothing.
    // Accented letters stay. From "&&&" nothing is left, so the two hyphens around the empty slug
    // meet.
    const std::vector<Case> cases = {
        {"Foto & Vídeo (x64)", "move-foto---vídeo--x64-"},
        {"Ação", "move-ação-"},
        {"&&&", "move--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = move_journal_path(c.name);
        // The folder and stem are plain text, so their backslashes and brackets are escaped before
        // they go into the pattern. The digits are added after that step and keep their meaning.
        EXPECT_TRUE(std::regex_match(path, std::regex(std::regex_replace(dir + c.stem, std::regex(R"([\\()\[\]])"), R"(\$&)") + R"(\d+\.json)")))
            << path;
    }

    // Two names with one slug in one command never share a journal.
    JournalNames names;
    const std::string a = names.next("Tool (x64)"), b = names.next("Tool [x64]");
    EXPECT_NE(a, b);
    // Removes the five characters of ".json" from the first name and puts the number in front of
    // the extension.
    EXPECT_EQ(b, a.substr(0, a.size() - 5) + "-2.json");
}

TEST_F(MoveCommands, ProgramsWithOneSlugKeepTheirJournalsApart) {
    add_program("T1", "Tool (x64)", "C:\\Apps1\\Tool (x64)", {{"t.exe", 10}});
    add_program("T2", "Tool [x64]", "C:\\Apps2\\Tool [x64]", {{"t.exe", 20}});
    json plan = ok(app_.call("move_plan", req({"Tool (x64)", "Tool [x64]"})));
    // Both names reduce to the slug "tool--x64". The plan and the run each have to keep the two
    // journals apart.
    ASSERT_EQ(plan["plans"].size(), 2u) << plan;
    EXPECT_NE(plan["plans"][0]["journal"], plan["plans"][1]["journal"]);

    json run = ok(app_.call("move_run", req({"Tool (x64)", "Tool [x64]"})));
    ASSERT_EQ(run["results"].size(), 2u);
    const std::string j1 = run["results"][0]["journal"], j2 = run["results"][1]["journal"];
    EXPECT_NE(j1, j2);
    // Each journal is read back and must name its own program. If the second had overwritten the
    // first, this would show it.
    EXPECT_NE(m_->read(j1).find("\"app\": \"Tool (x64)\""), std::string::npos);
    EXPECT_NE(m_->read(j2).find("\"app\": \"Tool [x64]\""), std::string::npos);
    EXPECT_EQ(m_->read(j1).find("Tool [x64]"), std::string::npos);
}

// ---------------------------------------------------------------- undo

TEST_F(MoveCommands, UndoPutsTheProgramBack) {
    json run = ok(app_.call("move_run", req({"Tool"})));
    const std::string journal = run["results"][0]["journal"];
    const json args = {{"journal", journal}, {"forReal", false}};

    auto dry = app_.call("move_undo", args.dump());
    json d = ok(dry);
    // Nothing missing and no problems: the dry run found each reference as the move had left it.
    EXPECT_EQ(dry.ok->rfind("{\"nao_encontradas\":0,\"origem_existe\":true,\"problemas\":[],\"restauradas\":", 0), 0u)
        << *dry.ok;
    EXPECT_GE(d["restauradas"].get<int>(), 2);
    EXPECT_EQ(d["resumo"], fmt::format("{} referência(s) restauradas", d["restauradas"].get<int>()));
    EXPECT_EQ(history().size(), 1u);  // a dry run records nothing
    // After the dry run the registry still points to the new folder.
    EXPECT_EQ(scan::reg_read_string("HKLM", std::string(kUninstall) + "\\Tool", "64", "InstallLocation").value_or(""),
              "D:\\Apps\\Tool");

    json real = ok(app_.call("move_undo", json{{"journal", journal}, {"forReal", true}}.dump()));
    // The real undo restores as many references as the preview promised.
    EXPECT_EQ(real["restauradas"], d["restauradas"]);
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, HistoryKind::Unmove);  // newest first
    EXPECT_EQ(h[0].title, fmt::format("{} ({})", real["resumo"].get<std::string>(), journal));
    EXPECT_TRUE(h[0].ok);
    // The undo's own entry offers no undo. Its detail holds the id of the move it reversed.
    EXPECT_FALSE(h[0].undo.has_value());
    // The move's entry is marked undone, so the history offers no second undo.
    EXPECT_EQ(h[0].detail, (json{{"desfeito", h[1].id}, {"journal", journal}, {"nao_encontradas", 0},
                                 {"origem_existe", true}, {"problemas", json::array()},
                                 {"restauradas", real["restauradas"]}}));
    // The refusal also covers a preview, here with apply false, and the same holds for move_undo
    // below.
    EXPECT_EQ(app_.call("history_undo", json{{"id", h[1].id}, {"apply", false}}.dump()).err.value_or(""),
              "esta entrada já foi desfeita");
    // Nor does this screen undo it again, for real or as a preview.
    for (bool again : {true, false})
        EXPECT_EQ(app_.call("move_undo", json{{"journal", journal}, {"forReal", again}}.dump()).err.value_or(""),
                  "esta entrada já foi desfeita");

    // A journal that can't be read is an error of the command, and no entry is added for it.
    auto bad = app_.call("move_undo", R"({"journal": "C:\\nada.json", "forReal": true})");
    ASSERT_TRUE(bad.err.has_value());
    EXPECT_EQ(bad.err->rfind("reading journal C:\\nada.json", 0), 0u) << *bad.err;
    EXPECT_EQ(history().size(), 2u);
}

// An undo whose program files are gone from both places: the engine's two
// problems reach the answer and the history line, which is marked failed.
TEST_F(MoveCommands, AnUndoWithProblemsIsRecordedAsFailed) {
    // Deleting the source and then removing the new folder leaves the program's files in neither
    // place, while the registry and the journal remain.
    json run = ok(app_.call("move_run", req({"Tool"}, "D:\\Apps", {{"delete_source", true}})));
    ASSERT_EQ(run["results"][0]["source_deleted"], true) << run;
    const std::string journal = run["results"][0]["journal"];
    ASSERT_TRUE(fs::remove_tree("D:\\Apps\\Tool").has_value());

    json a = ok(app_.call("move_undo", json{{"journal", journal}, {"forReal", true}}.dump()));
    // The command still answers: the problems are listed in the result and turn up in the history,
    // and are not raised as an error.
    ASSERT_EQ(a["problemas"].size(), 2u) << a;
    EXPECT_EQ(a["origem_existe"], false);
    EXPECT_NE(a["resumo"].get<std::string>().find(
                  " ATENÇÃO: a pasta antiga não existe mais, então o programa não tem os arquivos: restaure do backup "
                  "ou reinstale"),
              std::string::npos)
        << a;
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, HistoryKind::Unmove);
    EXPECT_FALSE(h[0].ok);
    EXPECT_EQ(h[0].detail["problemas"], a["problemas"]);
}

// ---------------------------------------------------------------- risk check

TEST_F(MoveCommands, RiskReportsPerProgram) {
    json d = m_->description();
    d["elevated"] = false;
    d["registry"].push_back(entry("HKCU", "NoRoot", "No Root", ""));
    d["registry"].push_back(entry("HKLM", "Store", "Store Kit", "C:\\Program Files\\WindowsApps\\Kit"));
    d["files"].push_back({{"path", "C:\\Program Files\\WindowsApps\\Kit\\drv\\kit.sys"}, {"size", 5}});
    // Brings Tool to 100 + 1900 + 48 = 2048 bytes in three files, so the size shown is exactly 2.0
    // KB and a file left out of the count would change it.
    d["files"].push_back({{"path", "C:\\Program Files\\Tool\\a\\b\\c\\deep.txt"}, {"size", 48}});
    remake(d);

    auto out = app_.call("check_risk", R"({"selection": ["Tool", "No Root", "Store Kit"], "from": null})");
    json a = ok(out);
    ASSERT_EQ(a["reports"].size(), 3u);
    const json& tool = a["reports"][0];
    EXPECT_EQ(tool["app"], "Tool");
    EXPECT_EQ(tool["root"], "C:\\Program Files\\Tool");
    EXPECT_EQ(tool["size_bytes"], 2048);
    EXPECT_EQ(tool["verdict"], "withcare");
    EXPECT_EQ(tool["summary"], "pode mover, com 1 cuidado(s)");
    EXPECT_EQ(tool["findings"].back()["message"], "2.0 KB em 3 arquivo(s)");  // four levels deep counted
    // The text searched for on the right is 12 characters long, so the first finding has to begin
    // right behind it, with "advice" as its first key.
    EXPECT_EQ(out.ok->find("{\"advice\":"), out.ok->find("\"findings\":[") + 12);  // finding keys sorted

    const json& none = a["reports"][1];
    // No install location was registered, so there is no root to measure: the size is 0 and the
    // missing root itself is the blocker.
    EXPECT_TRUE(none["root"].is_null());
    EXPECT_EQ(none["size_bytes"], 0);
    EXPECT_EQ(none["verdict"], "donotmove");
    EXPECT_EQ(none["findings"][0]["code"], "no-root");
    EXPECT_EQ(none["findings"][0]["level"], "blocker");

    const json& store = a["reports"][2];
    EXPECT_EQ(store["verdict"], "donotmove");
    // Two separate blockers: the folder lies under WindowsApps, and it holds a .sys file.
    EXPECT_EQ(store["summary"], "não mova: 2 impedimento(s)");

    // "from" replaces the root of every selected program, so even the one without an install
    // location gets a report on a real folder.
    json from = ok(app_.call("check_risk", R"({"selection": ["No Root", "Tool"], "from": "C:\\Program Files\\Tool"})"));
    ASSERT_EQ(from["reports"].size(), 2u);
    for (auto& r : from["reports"]) EXPECT_EQ(r["root"], "C:\\Program Files\\Tool");
    EXPECT_EQ(from["reports"][0]["app"], "No Root");
}

// ---------------------------------------------------------------- launch test

TEST_F(MoveCommands, LaunchTestOfTheMovedProgram) {
    const auto program = [&](const std::string& body) {
        m_->write("D:\\Apps\\Tool\\tool.exe", "#!/bin/sh\n" + body + "\n");
        chmod(m_->host("D:\\Apps\\Tool\\tool.exe").c_str(), 0755);
    };
    const json args = {{"appName", "Tool"}, {"root", "D:\\Apps\\Tool"}};

    program("exit 0");
    json a = ok(app_.call("launch_app", args.dump()));
    EXPECT_EQ(a["outcome"], "exited");
    EXPECT_EQ(a["exit_code"], 0);
    EXPECT_EQ(a["verdict"], "abriu e fechou sozinho");
    EXPECT_EQ(a["exe"], "D:\\Apps\\Tool\\tool.exe");
    EXPECT_EQ(a["detail"], "saiu sozinho com código 0: normal em programa de linha de comando; em programa com janela "
                           "pode ter passado o serviço para outro processo e continuar aberto sem aparecer aqui");

    program("sleep 1; exit 3");
    a = ok(app_.call("launch_app", args.dump()));
    EXPECT_EQ(a["exit_code"], 3);
    EXPECT_EQ(a["detail"], "saiu sozinho com código 3 — abra na mão para ver o aviso");
    // The script sleeps a full second; the limit of 900 ms leaves room for how the wait is
    // measured.
    EXPECT_GE(a["waited_ms"].get<int>(), 900);

    program("sleep 30");
    // Calls the job directly to set a wait of one second. The script would sleep for 30, so it is
    // still running when the wait ends and has no exit code.
    Result<json> stayed = launch_app_job("Tool", "D:\\Apps\\Tool", std::chrono::seconds(1));
    ASSERT_TRUE(stayed.has_value());
    EXPECT_EQ((*stayed)["outcome"], "stayed");
    EXPECT_EQ((*stayed)["verdict"], "abriu e ficou rodando");
    EXPECT_TRUE((*stayed)["exit_code"].is_null());
    // Accepts any tenth from 1.0 to 1.9 s, since the real wait runs a little over the second asked
    // for.
    EXPECT_TRUE(std::regex_match((*stayed)["detail"].get<std::string>(),
                                 std::regex("ficou aberto os 1\\.[0-9]s do teste e foi fechado por mim depois")))
        << (*stayed)["detail"];

    // A folder without a program is an error of the command, while a program that starts and fails
    // is still an answer.
    auto none = app_.call("launch_app", R"({"appName": "Tool", "root": "D:\\Vazio"})");
    EXPECT_EQ(none.err, "não encontrei o executável de Tool em D:\\Vazio");
}

// ---------------------------------------------------------------- icons

TEST_F(MoveCommands, IconsOnePerRequest) {
    namespace it = icons::testing;
    // One red and one green icon, so that the two images in the answer can't be equal by chance.
    const std::string ico = it::ico_file({{32, 32, 32, it::solid_dib(32, {200, 10, 10, 255})}});
    m_->write("C:\\Icons\\app.ico", ico);
    m_->write("C:\\Program Files\\Painted\\painted.exe",
             it::exe_with_icons({{32, 32, 32, it::solid_dib(32, {10, 200, 10, 255})}}));
    // The second request has nothing to look for and must give null in its own place, which keeps
    // the answers in step with the requests. The third uses the registry's form of a path followed
    // by a comma and an icon index.
    const json args = {{"requests",
                        {{{"icon", "C:\\Icons\\app.ico"}, {"root", "C:\\Program Files\\Tool"}, {"name", "Tool"}},
                         {{"icon", ""}, {"root", ""}, {"name", "Empty"}},
                         {{"icon", "C:\\Program Files\\Painted\\painted.exe,0"},
                          {"root", "C:\\Program Files\\Painted"},
                          {"name", "Painted"}}}}};
    json a = ok(app_.call("app_icons", args.dump()));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_TRUE(a[1].is_null());
    EXPECT_EQ(a[2].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_NE(a[0], a[2]);  // the .ico, then the program found in its folder
    EXPECT_EQ(ok(app_.call("app_icons", R"({"requests": []})")), json::array());
}

}  // namespace
}  // namespace kibrax::gui
