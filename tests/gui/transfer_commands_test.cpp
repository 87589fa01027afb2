// scan_folder, start_transfer and cancel_transfer on a test machine.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/commands.h"
#include "main/progress.h"
#include "main/stop_flags.h"
#include "platform/faults.h"
#include "support/test_machine.h"
#include "test_app.h"

using kibrax::gui::testing::TestApp;
using kibrax::gui::testing::answers::ok;
using kibrax::testing::TestMachine;
using nlohmann::json;
using ::testing::ElementsAre;

namespace {

using Clock = std::chrono::steady_clock;

// The window stand-in, keeping the events with the time they left.
class EventApp : public TestApp {
public:
    // Stores the event under the lock, then runs the hook after the lock is released. A hook may
    // start another transfer whose events come back through here, and std::mutex cannot be locked
    // twice by one thread.
    void emit(const std::string& event, const std::string& payload) override {
        {
            std::lock_guard lock(mutex_);
            // The stamp is read with mutex_ held, so a replacement for stamp may take its own lock
            // but must not call events(), which would wait for this one.
            events_.push_back({event, json::parse(payload), payload, stamp()});
        }
        if (on_event) on_event(event);
    }
    struct Event {
        std::string name;
        json payload;
        // The payload as it was sent. Parsing into nlohmann::json sorts the keys, so a check on
        // their written order needs this text.
        std::string text;
        Clock::time_point at;
    };
    std::vector<Event> events() {
        // Hands back a copy taken under the lock, so a test can walk the list while further events
        // are added.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::function<void(const std::string&)> on_event;
    std::function<Clock::time_point()> stamp = Clock::now;  // the time an event is taken to leave

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

std::string transfer_args(const std::string& src, const std::string& dst, bool subfolder, bool overwrite = false,
                          bool delete_source = false) {
    // Verification is on in every request built here, which is why the tests can expect "verified"
    // to equal "files". dump() also escapes the backslashes of the Windows paths.
    return json{{"src", src}, {"dst", dst}, {"verify", true}, {"overwrite", overwrite},
                {"deleteSource", delete_source}, {"subfolder", subfolder}}
        .dump();
}

TestMachine photos_machine() {
    // Two files of 4096 and 3000 bytes, one of them a folder deeper: the sums 7096 bytes, 2 files
    // and 1 folder in the tests below come from here.
    return TestMachine::create(R"({
        "drives": [{"letter": "E", "label": "Backup", "filesystem": "NTFS", "kind": "fixed"}],
        "folders": ["E:\\Backup"],
        "files": [{"path": "D:\\Photos\\a.jpg", "size": 4096}, {"path": "D:\\Photos\\2024\\b.jpg", "size": 3000}]
    })");
}

TEST(ScanFolder, FoldersFirstThenNamesAndLinksAreNotWalked) {
    TestMachine m = TestMachine::create(R"({
        "files": [{"path": "D:\\L\\A.txt", "text": "abc", "mtime": 1700000000}, {"path": "D:\\L\\b\\x.bin", "size": 10},
                  {"path": "D:\\L\\a\\y.bin", "size": 5}, {"path": "D:\\Alvo\\grande.bin", "size": 9999}],
        "links": [{"path": "D:\\L\\atalho", "target": "D:\\Alvo", "type": "junction"}]
    })");
    TestApp app;
    auto listed = app.call("scan_folder", R"({"path": "D:\\L"})");
    json list = ok(listed);
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> names;
    for (const json& e : list) names.push_back(e["name"]);
    // Neither plain order gives this list: by bytes "A.txt" would precede "a", and ignoring case
    // "b" would come last. The folders form a group of their own ahead of the rest, and the
    // junction sorts among the files.
    EXPECT_THAT(names, ElementsAre("a", "b", "A.txt", "atalho"));
    // Records keep their declared order.
    EXPECT_NE(listed.ok->find(R"({"name":"A.txt","path":"D:\\L\\A.txt","is_dir":false,"bytes":3,"files":1,"partial":false,"modified":1700000000})"),
              std::string::npos);
    // A folder's own record carries the totals of what lies below it, here the single 5-byte
    // y.bin.
    EXPECT_EQ(list[0]["files"], 1);
    EXPECT_EQ(list[0]["bytes"], 5);
    // The junction points to a folder but is listed as a non-folder that counts as one file.
    EXPECT_EQ(list[3]["is_dir"], false);
    EXPECT_EQ(list[3]["files"], 1);

    auto file = app.call("scan_folder", R"({"path": "D:\\L\\A.txt"})");
    EXPECT_EQ(file.err, "not a folder: D:\\L\\A.txt");
    auto missing = app.call("scan_folder", R"({"path": 5})");
    // An argument of the wrong type comes back as an error text naming the argument, the command
    // and the value received.
    EXPECT_EQ(missing.err, "invalid args `path` for command `scan_folder`: invalid type: integer `5`, expected a string");
}

TEST(StartTransfer, WhereTheCopyLands) {
    struct Case {
        const char* src;
        const char* dst;
        bool subfolder;
        const char* target;
        const char* landed;  // where D:\Photos\2024\b.jpg arrives
    } cases[] = {
        {"D:\\Photos", "E:\\Backup", true, "E:\\Backup\\Photos", "E:\\Backup\\Photos\\2024\\b.jpg"},
        {"D:\\Photos\\", "E:\\Backup", true, "E:\\Backup\\Photos", "E:\\Backup\\Photos\\2024\\b.jpg"},
        {"D:\\Photos", "E:\\Backup\\", true, "E:\\Backup\\Photos", "E:\\Backup\\Photos\\2024\\b.jpg"},
        {"D:\\Photos", "E:\\Backup", false, "E:\\Backup", "E:\\Backup\\2024\\b.jpg"},
        // A drive root has no name to make a subfolder of.
        {"D:\\", "E:\\Backup", true, "E:\\Backup", "E:\\Backup\\Photos\\2024\\b.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " " + c.dst + (c.subfolder ? " sub" : ""));
        // A new machine for each case, so that files copied by the case before are not found at
        // the destination and the counts start afresh.
        TestMachine m = photos_machine();
        TestApp app;
        json a = ok(app.call("start_transfer", transfer_args(c.src, c.dst, c.subfolder)));
        EXPECT_EQ(a["target"], c.target);
        // These counts hold for the drive root too, since D: contains nothing but the two photos.
        EXPECT_EQ(a["files"], 2);
        EXPECT_EQ(a["verified"], 2);
        EXPECT_EQ(a["bytes"], 7096);
        EXPECT_EQ(a["cancelled"], false);
        EXPECT_EQ(m.read(c.landed).size(), 3000u);
    }
}

TEST(StartTransfer, AnswerKeysAndThroughput) {
    TestMachine m = photos_machine();
    TestApp app;
    // Read before and after the call, so the difference is an upper bound for the time the command
    // reports for itself.
    const auto before = std::chrono::steady_clock::now();
    auto out = app.call("start_transfer", transfer_args("D:\\Photos", "E:\\Backup", true));
    const double call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    json a = ok(out);
    std::vector<std::string> keys;
    // Iteration over nlohmann::json is alphabetical, so this checks which keys exist and not the
    // order in which they were written.
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("bytes", "bytes_per_second", "cancelled", "dirs", "errors", "files", "seconds",
                                  "skipped", "target", "verified"));
    // The time is the copy's own, in seconds: within the call, and never
    // below the 1 ms that keeps the rate finite.
    const double seconds = a["seconds"];
    EXPECT_GE(seconds, 0.001);
    // A call quicker than 1 ms still reports 0.001, hence the same floor on this side.
    EXPECT_LE(seconds, std::max(call_seconds, 0.001));
    // The rate is the bytes copied over that time: at that rate the copy
    // moves its 7096 bytes (less the fraction the whole number drops).
    const double moved = a["bytes_per_second"].get<double>() * seconds;
    EXPECT_LE(moved, 7096.0 + 1e-6);
    // Rounding the rate down loses less than 1 byte per second, so less than `seconds` bytes over
    // the copy. With 0.003 s the rate 2365333.3 becomes 2365333, which gives 7095.999, above the
    // bound of 7095.997. The 1e-6 absorbs floating-point error.
    EXPECT_GT(moved, 7096.0 - seconds - 1e-6);
    EXPECT_EQ(a["bytes"], 7096);
    EXPECT_EQ(a["dirs"], 1);

    // Again without overwrite: the identical files are taken as they are.
    json again = ok(app.call("start_transfer", transfer_args("D:\\Photos", "E:\\Backup", true)));
    EXPECT_EQ(again["files"], 2);
    // An identical file already in place counts under "files" and is verified, even though
    // overwrite is off.
    EXPECT_EQ(again["skipped"], 0);
    EXPECT_EQ(again["verified"], 2);
}

TEST(StartTransfer, RefusalsAndPerFileErrors) {
    TestMachine m = photos_machine();
    TestApp app;
    EXPECT_EQ(app.call("start_transfer", transfer_args("D:\\Nada", "E:\\Backup", true)).err,
              "source is not a folder: D:\\Nada");
    // Without a subfolder the target is D:\Photos\Sub itself, which lies in the source. The check
    // below shows that the refusal comes before the folder is made.
    EXPECT_EQ(app.call("start_transfer", transfer_args("D:\\Photos", "D:\\Photos\\Sub", false)).err,
              "destination cannot be inside source folder");
    EXPECT_FALSE(std::filesystem::exists(m.host("D:\\Photos") + "/Sub"));

    // A copy that reads back other bytes than were written.
    kibrax::platform::inject_fault("E:\\Backup\\Photos\\a.jpg", kibrax::platform::FaultOp::Corrupt, 0);
    // The last two flags turn on overwrite and source deletion. Without the latter, finding the
    // source files still there would prove nothing.
    json a = ok(app.call("start_transfer", transfer_args("D:\\Photos", "E:\\Backup", true, true, true)));
    EXPECT_THAT(a["errors"].get<std::vector<std::string>>(), ElementsAre("a.jpg: hash mismatch after copy"));
    // Only b.jpg counts: the file whose hash differs goes to "errors" and is left out of "files".
    EXPECT_EQ(a["files"], 1);
    // Nothing left the source, since not everything landed.
    EXPECT_EQ(m.read("D:\\Photos\\a.jpg").size(), 4096u);
    EXPECT_EQ(m.read("D:\\Photos\\2024\\b.jpg").size(), 3000u);
}

TEST(StartTransfer, DeleteSourceAfterACleanCopy) {
    TestMachine m = photos_machine();
    TestApp app;
    json a = ok(app.call("start_transfer", transfer_args("D:\\Photos", "E:\\Backup", true, false, true)));
    EXPECT_THAT(a["errors"].get<std::vector<std::string>>(), ElementsAre());
    EXPECT_EQ(m.read("E:\\Backup\\Photos\\a.jpg").size(), 4096u);
    EXPECT_FALSE(std::filesystem::exists(m.host("D:\\Photos") + "/a.jpg"));
}

// On a clock of the test's own, 40 ms later at every reading: the copy
// engine reports every 120 ms, the command lets one out every 150 ms.
TEST(StartTransfer, ProgressEventsAreThrottled) {
    json files = json::array();
    for (int i = 0; i < 24; ++i) files.push_back({{"path", fmt::format("D:\\Muitos\\{:02}.bin", i)}, {"size", 1000}});
    TestMachine m = TestMachine::create(json{{"files", files}});
    Clock::time_point now{};
    std::mutex now_mutex;
    // Time moves with the number of readings and not with the speed of the host: 150 ms have
    // passed after four readings (160 ms). The lambda refers to locals of this test, so the clock
    // is reset once the call returns.
    kibrax::gui::set_progress_clock_for_tests([&] {
        std::lock_guard lock(now_mutex);
        return now += std::chrono::milliseconds(40);
    });
    EventApp app;
    // Looks at the time without advancing it. A step here would make recording an event alter the
    // intervals being measured.
    app.stamp = [&] {
        std::lock_guard lock(now_mutex);
        return now;
    };
    json answer = ok(app.call("start_transfer", transfer_args("D:\\Muitos", "C:\\Copia", false)));
    kibrax::gui::set_progress_clock_for_tests(nullptr);
    EXPECT_EQ(answer["files"], 24);
    std::vector<EventApp::Event> events = app.events();
    // At least four events leave two or more pairs for the loop, which stops short of the last
    // one, and keep the size() - 2 index below valid.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].name, "transfer-progress");
    EXPECT_EQ(events[0].payload["files_done"], 0);
    EXPECT_EQ(events[0].payload["files_total"], 24);
    // Checked on the raw text, because in the parsed payload "bytes_done" would sort ahead of
    // "files_done".
    EXPECT_EQ(events[0].text.substr(0, 14), R"({"files_done":)");
    // The last event, where the copy ended, is never held back; every
    // other one comes at least 150 ms after the one before.
    for (size_t i = 1; i < events.size(); ++i) {
        if (i + 1 == events.size()) break;
        EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(150)) << i;
        EXPECT_GT(events[i].payload["files_done"], events[i - 1].payload["files_done"]) << i;
    }
    // Equality is allowed here: the closing event may repeat the count of the one before it.
    EXPECT_GE(events.back().payload["files_done"], events[events.size() - 2].payload["files_done"]);
    EXPECT_EQ(events.back().payload["files_done"], 24);
    EXPECT_EQ(events.back().payload["bytes_done"], 24000);
}

// A destination must be a full path: a relative one would land below the
// program's working folder, outside the machine.
TEST(StartTransfer, ARelativeDestinationIsRefused) {
    TestMachine m = photos_machine();
    TestApp app;
    const auto before = m.state();
    auto out = app.call("start_transfer", transfer_args("D:\\Photos", "reldest", true));
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(*out.err, "o destino precisa ser um caminho completo: reldest");
    // Looks in the host's working folder, which the comparison of machine states below does not
    // cover.
    EXPECT_FALSE(std::filesystem::exists("reldest"));
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

TEST(StartTransfer, StopBeforeTheCopyIsNotForIt) {
    TestMachine m = photos_machine();
    TestApp app;
    // Cancelling with no copy running succeeds, and must leave nothing behind that would stop the
    // copy started next.
    ok(app.call("cancel_transfer"));
    json a = ok(app.call("start_transfer", transfer_args("D:\\Photos", "E:\\Backup", true)));
    EXPECT_EQ(a["cancelled"], false);
    EXPECT_EQ(a["files"], 2);
}

// The stop arrives while the first copy runs; a second copy then starts
// before the first looks at its flag again. The first still stops.
TEST(StartTransfer, ASecondCopyDoesNotTakeBackAStop) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "D:\\Um\\a.bin", "size": 100000}, {"path": "D:\\Um\\b.bin", "size": 100000},
        {"path": "D:\\Dois\\c.bin", "size": 1000}]})");
    EventApp app;
    // Empty means the hook never got as far as starting the second copy, which is different from a
    // copy that returned an error.
    std::optional<kibrax::Result<std::string>> second;
    bool once = false;
    app.on_event = [&](const std::string&) {
        // The second copy emits through the same app and so enters this hook again. The flag is
        // set before the nested calls, or each copy would start another.
        if (once) return;
        once = true;
        json none = json::object();
        kibrax::gui::CommandContext stop{kibrax::gui::Args("cancel_transfer", none), app};
        // A failed ASSERT leaves only this lambda, not the test. `second` then stays empty and the
        // check after the first copy reports it.
        ASSERT_TRUE(kibrax::gui::cmd_cancel_transfer(stop).has_value());
        json args = json::parse(transfer_args("D:\\Dois", "C:\\Dois", false));
        kibrax::gui::CommandContext start{kibrax::gui::Args("start_transfer", args), app};
        // Runs to its end inside the first copy's emit, so the first copy resumes only after the
        // stop and the whole second copy have happened.
        second = kibrax::gui::cmd_start_transfer(start);
    };
    json first = ok(app.call("start_transfer", transfer_args("D:\\Um", "C:\\Um", false)));
    EXPECT_EQ(first["cancelled"], true);
    // Fewer than both files shows that the stop took effect during the copy, not merely in the
    // answer's flag.
    EXPECT_LT(first["files"].get<int>(), 2);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->has_value()) << second->error().message();
    // The first star opens the optional, the second the Result, giving the JSON answer of the
    // nested command.
    json b = json::parse(**second);
    EXPECT_EQ(b["cancelled"], false);
    EXPECT_EQ(b["files"], 1);
}

}  // namespace
