// Routing, rejection texts and execution kinds of the command dispatcher.
#include "main/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "history/history.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "test_app.h"

using namespace kibrax::gui;
using kibrax::gui::testing::Outcome;
using kibrax::gui::testing::TestApp;

namespace {

// Follows a command from its entry in the table to its answer: lookup by name, reading of the
// arguments, then work on the calling thread or on a pool. A test hands invoke_dispatch() or
// spawn_task() a call tied to a shared Outcome and watches when, and on which thread, that Outcome
// is filled. Pool answers arrive only while the test thread, acting as the main thread, pumps the
// app, so the tests check done() before pumping and the result after it. TestApp::call() serves
// where only the finished answer matters.
TEST(CommandTable, HoldsEachCommandOnceInItsKind) {
    std::map<Kind, int> kinds;
    std::set<std::string_view> names;
    for (const CommandSpec& c : command_table()) {
        // insert() reports false for a name already seen, so a command entered twice fails here by
        // name.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        // The shortest and longest names allowed are 8 and 25 characters. The unknown names in the
        // next test include one of 7 and one of 26, just outside both ends.
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 25u) << c.name;
        ++kinds[c.kind];
    }
    // Adding or removing a command means changing this count, and the sets below if its kind is
    // listed there.
    EXPECT_EQ(names.size(), 73u);
    EXPECT_EQ(kinds[Kind::Inline], 5);
    // Only commands of bounded work stay on the main thread: the stops and
    // a few answers made of nothing but their arguments and the clock.
    std::set<std::string_view> on_main;
    for (const CommandSpec& c : command_table())
        if (c.kind == Kind::Sync) on_main.insert(c.name);
    // Whole sets are compared, so a command that moves to the main thread fails the test as surely
    // as one that leaves it.
    EXPECT_EQ(on_main, (std::set<std::string_view>{"open_external", "suggest_paths", "cancel_move", "net_local",
                                                   "net_stop", "net_send_stop", "volume_stop", "bundle_stop"}));
    std::set<std::string_view> lists;
    for (const CommandSpec& c : command_table())
        if (c.kind == Kind::ListTask) lists.insert(c.name);
    EXPECT_EQ(lists, (std::set<std::string_view>{"app_icons", "find_big", "net_discover", "folders_list", "packs_scan", "keys_find"}));
    // Together with the count of five above, these names are all the Inline commands.
    for (auto name : {"list_drives", "machine_info", "scan_programs", "cancel_transfer", "relaunch_elevated"})
        EXPECT_EQ(find_command(name)->kind, Kind::Inline) << name;
}

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
    TestApp app;
    // Near misses of real names: a letter short, upper case, a trailing blank, a letter too many.
    // Matching is exact, with no trimming or case folding.
    for (std::string name : {"list_drive", "LIST_DRIVES", "list_drives ", "", "plugin:dialog|open",
                             "passport_winget_reinstallx", "abcdefg"}) {
        auto out = std::make_shared<Outcome>();
        EXPECT_FALSE(invoke_dispatch(TestApp::make_call(name, "{}", out), app)) << name;
        // A false return must leave the call unanswered, because the shell still has to answer it.
        EXPECT_FALSE(out->done());
    }
}

// One bad call: the arguments as JSON text and the complete rejection expected. The text is
// compared whole, so a change of wording anywhere in it breaks the case.
struct Rejection {
    const char* command;
    const char* args;
    const char* text;
};

TEST(Dispatch, RejectsBadArgumentsWithTheirText) {
    // The numbers sit just outside their types or far past them: 70000 is over the u16 maximum of
    // 65535, and 18446744073709551616 is 2^64, one more than u64 holds. The JSON parser reads that
    // last one as a double, hence the floating point wording. Null is refused for movableOnly,
    // which is required, while the optional arguments of the next test accept it. A pair that is
    // too short and one that is too long get different texts.
    const Rejection cases[] = {
        {"open_external", R"({})",
         "invalid args `url` for command `open_external`: command open_external missing required key url"},
        {"move_undo", R"({"journal": "j", "forReal": "yes"})",
         "invalid args `forReal` for command `move_undo`: invalid type: string \"yes\", expected a boolean"},
        {"rollback_journal", R"({"path": "C:\\j.json"})",
         "invalid args `forReal` for command `rollback_journal`: command rollback_journal missing required key forReal"},
        {"net_receive", R"({"folder": "C:\\in", "port": 70000, "token": "t"})",
         "invalid args `port` for command `net_receive`: invalid value: integer `70000`, expected u16"},
        {"net_send", R"({"source": "C:\\s", "host": "h", "port": -1, "token": "t"})",
         "invalid args `port` for command `net_send`: invalid value: integer `-1`, expected u16"},
        {"find_big", R"({"drive": "C:", "minMb": 1.5, "seconds": 1, "limit": 1})",
         "invalid args `minMb` for command `find_big`: invalid type: floating point `1.5`, expected u64"},
        {"history_list", R"({"limit": -3})",
         "invalid args `limit` for command `history_list`: invalid value: integer `-3`, expected u64"},
        {"history_clear", R"({"olderThanDays": 18446744073709551616})",
         "invalid args `olderThanDays` for command `history_clear`: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"check_risk", R"({"selection": [], "from": 5})",
         "invalid args `from` for command `check_risk`: invalid type: integer `5`, expected a string"},
        {"check_risk", R"({"selection": ["a", true]})",
         "invalid args `selection` for command `check_risk`: invalid type: boolean `true`, expected a string"},
        {"clean_junk", R"({"paths": "C:\\tmp", "forReal": false})",
         "invalid args `paths` for command `clean_junk`: invalid type: string \"C:\\\\tmp\", expected a sequence"},
        {"scan_programs", R"({"movableOnly": null})",
         "invalid args `movableOnly` for command `scan_programs`: invalid type: null, expected a boolean"},
        {"launch_app", R"({"appName": {"a": 1}, "root": "r"})",
         "invalid args `appName` for command `launch_app`: invalid type: map, expected a string"},
        {"scan_folder", R"({"path": ["x"]})",
         "invalid args `path` for command `scan_folder`: invalid type: sequence, expected a string"},
        // snake_case is not the key
        {"move_undo", R"({"journal": "j", "for_real": true})",
         "invalid args `forReal` for command `move_undo`: command move_undo missing required key forReal"},
        // the first argument in table order fails first
        {"start_transfer", R"({"dst": 1, "verify": "x"})",
         "invalid args `src` for command `start_transfer`: command start_transfer missing required key src"},
        {"volume_create", R"({"source": "C:\\", "out": "o", "blockMb": 4, "compress": true, "limitMb": "5", "snapshot": false})",
         "invalid args `limitMb` for command `volume_create`: invalid type: string \"5\", expected u64"},
        {"passport_winget_reinstall", R"({"ids": [["Git.Git"]], "forReal": false})",
         "invalid args `ids` for command `passport_winget_reinstall`: invalid length 1, expected a tuple of size 2"},
        {"passport_winget_reinstall", R"({"ids": [["a", "b", "c"]], "forReal": false})",
         "invalid args `ids` for command `passport_winget_reinstall`: invalid length 3, expected fewer elements in array"},
        {"passport_winget_reinstall", R"({"ids": [[1, "b"]], "forReal": false})",
         "invalid args `ids` for command `passport_winget_reinstall`: invalid type: integer `1`, expected a string"},
        // text is quoted the way the original runtime printed it
        {"image_apply", "{\"path\": \"p\", \"target\": \"t\", \"overwrite\": \"a\\\"b\\n\\u0001\"}",
         "invalid args `overwrite` for command `image_apply`: invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean"},
        // an argument value that is not an object has no keys
        {"passport_save", R"(["out"])",
         "invalid args `out` for command `passport_save`: command passport_save missing required key out"},
    };
    // No TestMachine is needed: each case is rejected while its arguments are read, before the
    // command starts its work.
    TestApp app;
    for (const Rejection& c : cases) {
        Outcome out = app.call(c.command, c.args);
        EXPECT_FALSE(out.ok.has_value()) << c.command << " " << c.args;
        EXPECT_EQ(out.err.value_or(""), c.text) << c.args;
    }
}

TEST(Dispatch, ExtraKeysAndNullOptionalsChangeNothing) {
    // On a machine of its own: the commands go on to their work once their
    // arguments read, whatever that work answers.
    auto machine = kibrax::testing::TestMachine::create();
    TestApp app;
    // An optional argument may be null or absent: check_risk gets from as null in the first case
    // and not at all in the second. The key extra, which report_generate does not know, is
    // ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"check_risk", R"({"selection": ["a||x64||k"], "from": null})"},
        {"check_risk", R"({"selection": []})"},
        {"volume_create", R"({"source": "Q:\\", "out": "D:\\v.kbi", "blockMb": 4, "compress": true, "limitMb": null, "base": null, "snapshot": false})"},
        {"report_generate", R"({"out": "D:\\r.html", "brand": null, "openAfter": false, "extra": 1})"},
    };
    for (auto [command, args] : cases) {
        Outcome out = app.call(command, args);
        ASSERT_TRUE(out.done()) << args;
        // Success and failures of the work itself both pass; only an argument error fails. The
        // error is dereferenced in the failure message alone, where it is known to hold a text.
        EXPECT_FALSE(out.err.value_or("").starts_with("invalid args")) << args << ": " << *out.err;
    }
}

TEST(Dispatch, InlineAndSyncCommandsAnswerBeforeReturning) {
    TestApp app;
    // cancel_transfer is Inline and the other four are Sync. Nothing is pumped here, so the answer
    // must be there when invoke_dispatch() returns.
    for (const char* name : {"cancel_transfer", "cancel_move", "volume_stop", "bundle_stop", "net_stop"}) {
        auto out = std::make_shared<Outcome>();
        ASSERT_TRUE(invoke_dispatch(TestApp::make_call(name, "{}", out), app));
        ASSERT_TRUE(out->done()) << name;
        EXPECT_EQ(out->answered_on, std::this_thread::get_id());
    }
}

TEST(Dispatch, TaskCommandsAnswerLaterOnTheMainThread) {
    TestApp app;
    auto out = std::make_shared<Outcome>();
    std::atomic<bool> release{false};
    std::thread::id job_thread;
    // The handler captures nothing and reaches the test's locals through these static pointers,
    // which must be set before the task is spawned.
    static std::atomic<bool>* gate;
    static std::thread::id* ran_on;
    gate = &release;
    ran_on = &job_thread;
    spawn_task(TestApp::make_call("scan_folder", R"({"path": "C:\\x"})", out), Kind::Task,
               [](CommandContext& c) -> Answer {
                   *ran_on = std::this_thread::get_id();
                   while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   // substr(3) drops the drive and its backslash, so C:\x becomes x, which also
                   // shows that the arguments reached the job intact.
                   return std::string(R"({"path":")") + KX_TRY(c.args.text("path")).substr(3) + "\"}";
               },
               app);
    // The job spins until release is set, so this check cannot lose a race against a fast job.
    EXPECT_FALSE(out->done());
    release = true;
    ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
    EXPECT_EQ(out->ok.value_or(""), R"({"path":"x"})");
    EXPECT_EQ(out->answered_on, std::this_thread::get_id());
    // job_thread may be read here because the job wrote it before its answer came back through the
    // pump.
    EXPECT_NE(job_thread, std::this_thread::get_id());

    // The real table runs its task commands the same way: nothing is answered
    // before the main thread takes the answer back.
    auto machine = kibrax::testing::TestMachine::create();
    auto real = std::make_shared<Outcome>();
    // Whether the image can be read does not matter; only the moment and the thread of the answer
    // are checked.
    ASSERT_TRUE(invoke_dispatch(TestApp::make_call("image_info", R"({"path": "D:\\nada.kbi", "top": 3})", real), app));
    EXPECT_FALSE(real->done());
    ASSERT_TRUE(app.pump_until([&] { return real->done(); }));
    EXPECT_EQ(real->answered_on, std::this_thread::get_id());
}

// Commands whose work grows with their input run on the pool: a bundle of
// tens of megabytes, a long history log and a plan over a large folder are
// still unanswered when list_drives, sent after them, has answered; their
// answers come once the main thread takes them back.
TEST(Dispatch, TheWindowAnswersWhileLargeInputsAreWorkedOn) {
    using kibrax::testing::TestMachine;
    // The bundle lies in a host folder outside both machines, because old_pc is gone by the time
    // inspect_bundle opens it.
    const kibrax::testing::TempFolder temp("kibrax-busy-window");
    const std::string dir = temp.path();
    const std::string bundle = dir + "/big.kbx";
    TestApp app;
    {
        // 50331648 bytes are 48 MiB, enough to keep the inspection busy for a while.
        TestMachine old_pc = TestMachine::create(
            R"({"files": [{"path": "C:\\Program Files\\Tool\\big.bin", "size": 50331648}]})");
        const nlohmann::json plan = nlohmann::json::parse(R"({
            "apps": [{"arch": "x64", "evidence": [], "items": [
                {"dest": "[ProgramFilesFolder]\\Tool", "id": "app0-tree0", "kind": "Tree", "note": null, "src": "C:\\Program Files\\Tool"}],
              "name": "Tool", "notes": [], "publisher": null, "uninstall_key": "HKLM\\X", "version": "1.0"}],
            "schema": "kibrax/plan/1",
            "source": {"created_unix": 1, "engine": "0.6.1", "host": "PC-ANA", "os": null, "user": "ana"},
            "warnings": []})");
        // planJson is a string holding JSON, so the plan is dumped once for itself and once more
        // inside the arguments.
        Outcome packed = app.call("pack_plan", nlohmann::json{{"planJson", plan.dump()}, {"out", bundle}}.dump());
        ASSERT_TRUE(packed.ok.has_value()) << packed.err.value_or("");
    }
    nlohmann::json files = nlohmann::json::array();
    // The 400 files are the count that the finished plan must report at the end of this test.
    for (int i = 0; i < 400; ++i) files.push_back({{"path", "D:\\Fotos\\f" + std::to_string(i) + ".jpg"}, {"size", 10}});
    files.push_back({{"path", "D:\\Imagens\\musica.kbi"}, {"text", "image"}});
    // KIBRAX_DATA_DIR decides where the history lives, so the log written below has to go to this
    // same folder.
    TestMachine pc = TestMachine::create(
        nlohmann::json{{"env", {{"KIBRAX_DATA_DIR", "C:\\ProgramData\\KibraxBusy"}}}, {"files", files}});
    std::string log;
    // 120000 entries of another kind come before the single image entry, so image_history has to
    // read the whole log to find the one it answers.
    for (int i = 0; i < 120000; ++i)
        log += R"({"id":")" + std::to_string(i) + R"(","ts":1700000000,"kind":"move","title":"Programa movido para D:\\Apps","ok":true,"detail":null,"undo":null})" "\n";
    log += R"({"id":"img","ts":1700000001,"kind":"image","title":"imagem","ok":true,"detail":{"path":"D:\\Imagens\\musica.kbi"},"undo":null})" "\n";
    pc.write("C:\\ProgramData\\KibraxBusy\\history.jsonl", log);

    // Sends a command without waiting and gives back its Outcome, which stays empty until the app
    // is pumped if the command runs on the pool.
    auto send = [&](const std::string& name, const nlohmann::json& args) {
        auto out = std::make_shared<Outcome>();
        EXPECT_TRUE(invoke_dispatch(TestApp::make_call(name, args.dump(), out), app)) << name;
        return out;
    };
    auto inspected = send("inspect_bundle", {{"path", bundle}});
    auto images = send("image_history", nlohmann::json::object());
    auto planned = send("build_plan", {{"selection", nlohmann::json::array()}, {"extraDirs", {"D:\\Fotos"}},
                                       {"extraRegs", nlohmann::json::array()}, {"definitions", nlohmann::json::array()}});
    auto drives = std::make_shared<Outcome>();
    ASSERT_TRUE(invoke_dispatch(TestApp::make_call("list_drives", "{}", drives), app));
    ASSERT_TRUE(drives->ok.has_value());
    EXPECT_EQ(nlohmann::json::parse(*drives->ok).size(), 2u);
    // These three checks do not depend on speed: even a finished job cannot deliver its answer
    // before the pump below runs.
    EXPECT_FALSE(inspected->done());
    EXPECT_FALSE(images->done());
    EXPECT_FALSE(planned->done());

    ASSERT_TRUE(app.pump_until([&] { return inspected->done() && images->done() && planned->done(); }));
    ASSERT_TRUE(inspected->ok.has_value()) << inspected->err.value_or("");
    EXPECT_EQ(nlohmann::json::parse(*inspected->ok)["ok"], true);
    ASSERT_TRUE(images->ok.has_value()) << images->err.value_or("");
    const nlohmann::json shown = nlohmann::json::parse(*images->ok);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["id"], "img");
    ASSERT_TRUE(planned->ok.has_value()) << planned->err.value_or("");
    EXPECT_EQ(nlohmann::json::parse(*planned->ok)["apps"][0]["files"], 400);
}

TEST(Dispatch, TasksRunSideBySide) {
    // Each job waits until all of them have started: only a pool that runs
    // them at once lets them finish.
    static std::mutex m;
    // The handlers capture nothing, so the lock, the condition and the counter they share are
    // static.
    static std::condition_variable cv;
    static int started = 0;
    constexpr int kJobs = 6;
    TestApp app;
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < kJobs; ++i) {
        outs.push_back(std::make_shared<Outcome>());
        // The command name is only a label here, since spawn_task() gets the handler directly. The
        // empty arguments are never read, although net_receive itself would refuse them.
        spawn_task(TestApp::make_call("net_receive", "{}", outs.back()), Kind::Task,
                   [](CommandContext&) -> Answer {
                       std::unique_lock lock(m);
                       ++started;
                       cv.notify_all();
                       // The five seconds turn a pool that is too small into a failed check
                       // instead of a hang. With four workers, the first four jobs would count to
                       // 4, wait in vain and answer false.
                       bool all = cv.wait_for(lock, std::chrono::seconds(5), [] { return started >= kJobs; });
                       return std::string(all ? "true" : "false");
                   },
                   app);
    }
    ASSERT_TRUE(app.pump_until([&] {
        for (auto& o : outs)
            if (!o->done()) return false;
        return true;
    }));
    for (auto& o : outs) EXPECT_EQ(o->ok.value_or(""), "true");
}

TEST(Dispatch, AbnormalJobsGiveTheTaskFailureTextOrAnEmptyList) {
    // A handler that misbehaves, or answers normally, and what the caller must see for it.
    // answered says whether the expected text is looked for in the answer or in the rejection.
    struct Case {
        Kind kind;
        Handler handler;
        std::string expected;  // regex over the rejection, or the answer for lists
        bool answered;
    };
    // The text of a std::exception is quoted in the rejection with its inner quotes escaped and
    // its accents kept. A thrown int has no text, so only the task number remains. A list command
    // hides the failure behind an empty list, so its caller always gets an array.
    const Case cases[] = {
        {Kind::Task, [](CommandContext&) -> Answer { throw std::runtime_error("índice fora: \"x\""); },
         R"(task \d+ panicked with message "índice fora: \\"x\\"")", false},
        {Kind::Task, [](CommandContext&) -> Answer { throw 7; }, R"(task \d+ panicked)", false},
        {Kind::ListTask, [](CommandContext&) -> Answer { throw std::runtime_error("boom"); }, R"(\[\])", true},
        // a list command's ordinary answer passes unchanged
        {Kind::ListTask, [](CommandContext&) -> Answer { return std::string(R"([{"a":1}])"); }, R"(\[\{"a":1\}\])", true},
    };
    TestApp app;
    for (const Case& c : cases) {
        auto out = std::make_shared<Outcome>();
        spawn_task(TestApp::make_call("app_icons", R"({"requests": []})", out), c.kind, c.handler, app);
        ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
        // The placeholder texts match none of the patterns, so an Outcome filled on the wrong side
        // fails and says so in the message.
        const std::string got = c.answered ? out->ok.value_or("<rejected>") : out->err.value_or("<answered>");
        EXPECT_TRUE(std::regex_match(got, std::regex(c.expected))) << got;
    }
}

TEST(Dispatch, TaskIdsDifferBetweenTasks) {
    TestApp app;
    std::set<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        auto out = std::make_shared<Outcome>();
        spawn_task(TestApp::make_call("scan_folder", "{}", out), Kind::Task,
                   [](CommandContext&) -> Answer { throw 1; }, app);
        ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
        // The three failures are alike except for the number in the text, so three different texts
        // mean three different ids.
        texts.insert(out->err.value_or(""));
    }
    EXPECT_EQ(texts.size(), 3u);
}

TEST(Dispatch, AnswersKeepRecordOrderAndSortKeyByKeyObjects) {
    // ordered_json keeps the order of insertion and plain json sorts by key. The type a command
    // builds its answer with therefore fixes the order the page sees, and answer_json() leaves it
    // alone.
    nlohmann::ordered_json record = {{"host", "PC"}, {"user", "ana"}, {"engine", "0.6.1"}};
    nlohmann::json built = {{"plan", 1}, {"bundle", 2}, {"journal", 3}};
    EXPECT_EQ(answer_json(record).value(), R"({"host":"PC","user":"ana","engine":"0.6.1"})");
    EXPECT_EQ(answer_json(built).value(), R"({"bundle":2,"journal":3,"plan":1})");
    // Bytes that are not UTF-8 reach the page as the characters U+10FF00 + byte.
    EXPECT_EQ(answer_json(nlohmann::json(std::string("a\xff\xfe.bin"))).value(),
              "\"a\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBE.bin\"");
    // 0xc3 would open a two-byte character, but nothing follows it, so it too is a stray byte:
    // U+10FFC3, ending in 83.
    EXPECT_EQ(answer_json(nlohmann::ordered_json{{"p", std::string("\xc3")}}).value(), "{\"p\":\"\xF4\x8F\xBF\x83\"}");
}

}  // namespace

namespace {

// A name another system wrote, not UTF-8: every command that answers paths
// from disk lists it, each stray byte as the character that stands for it.
TEST(Dispatch, PathsThatAreNotUtf8ReachThePageAsTheirByteCharacters) {
    const std::string temp = "C:\\Users\\ana\\AppData\\Local\\Temp";
    auto m = kibrax::testing::TestMachine::create();
    // The empty files make both folders exist on the host before fopen() needs them, and add no
    // bytes to the sizes checked later.
    m.write("D:\\Bad\\x", "");
    m.write(temp + "\\x", "");
    for (const std::string& folder : {m.host("D:\\Bad"), m.host(temp)}) {
        // The file is created straight on the host under its raw bytes, since a machine described
        // in JSON text could not carry such a name.
        std::FILE* f = std::fopen((folder + "/\xff\xfe.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 2048 bytes are what list_junk must report for the Temp folder, the file x there being
        // empty.
        std::fputs(std::string(2048, 'b').c_str(), f);
        std::fclose(f);
    }
    // history_list reads the name from the log and not from a folder, so the raw bytes must
    // survive being stored as well.
    ASSERT_TRUE(kibrax::record_history(kibrax::HistoryKind::Image, "imagem", true,
                                       {{"path", "D:\\Bad\\\xff\xfe.bin"}}, std::nullopt)
                    .has_value());
    const std::string shown = "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBE.bin";
    // name picks out of the parsed answer the piece that proves the file was seen, as each command
    // answers in its own shape.
    struct Case {
        const char* command;
        const char* args;
        std::function<std::string(const nlohmann::json&)> name;  // the replaced name, as answered
    };
    // find_big needs minMb 0, as the file is far below 1 MiB; it comes first because the other
    // file in the folder is empty. list_junk answers no file names, so its byte count stands in as
    // proof that the file was measured. scan_folder returns the entry mentioning bin, or the whole
    // answer when there is none, which then shows in the failure message.
    const std::vector<Case> cases = {
        {"find_big", R"({"drive": "D:\\Bad", "minMb": 0, "seconds": 60, "limit": 10})",
         [](const nlohmann::json& a) { return a.at(0).at("path").get<std::string>(); }},
        {"scan_folder", R"({"path": "D:\\Bad"})",
         [](const nlohmann::json& a) {
             for (const auto& e : a)
                 if (e.dump().find("bin") != std::string::npos) return e.dump();
             return a.dump();
         }},
        {"history_list", R"({"limit": 5})",
         [](const nlohmann::json& a) { return a.at("entries").at(0).at("detail").at("path").get<std::string>(); }},
        {"list_junk", "{}",
         [](const nlohmann::json& a) { return std::to_string(a.at("groups").at(0).at("bytes").get<uint64_t>()); }},
    };
    const std::map<std::string, std::string> expected = {
        {"find_big", "D:\\Bad\\" + shown},
        {"history_list", "D:\\Bad\\" + shown},
        {"list_junk", "2048"},
    };
    TestApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome out = app.call(c.command, c.args);
        ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
        const nlohmann::json answer = nlohmann::json::parse(*out.ok);
        const std::string name = c.name(answer);
        // scan_folder has no entry in expected: its result is a whole record, so it only has to
        // contain the replaced name.
        if (auto it = expected.find(c.command); it != expected.end())
            EXPECT_EQ(name, it->second);
        else
            EXPECT_NE(name.find(shown), std::string::npos) << name;
    }
}

}  // namespace
