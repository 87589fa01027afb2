// Machine queries against described machines.
#include "platform/machine_queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

using testing::TestMachine;

TEST(MachineQueries, IsAdminFollowsElevation) {
    {
        // The inner block ends this machine before the elevated one is created, so the two answers
        // come from separate machines.
        auto m = TestMachine::create();
        EXPECT_FALSE(is_admin());
    }
    auto m = TestMachine::create(R"({"elevated": true})");
    EXPECT_TRUE(is_admin());
}

// Describes a machine by this one key. The values are laid over those of the base machine, so a
// case that names only ProductName and CurrentBuild still shows the base's 23H2 and 4460.
nlohmann::json version_key(const nlohmann::json& values) {
    return {{"registry", nlohmann::json::array({{{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                                                 {"values", values}}})}};
}

TEST(MachineQueries, WindowsNameFromTheVersionKey) {
    using nlohmann::json;
    // No type is given, which makes the value a text (REG_SZ).
    auto sz = [](const char* n, const char* v) { return json{{"name", n}, {"data", v}}; };
    struct Case { json values; std::string expected; };
    // The build number, not the product name, decides between 10 and 11: 19045 stays 10, while
    // 22631 turns the stored "Windows 10 Pro" into 11. "+22000" still counts as a number and is
    // printed as stored, whereas "x1" does not and leaves the name alone. The ideographic space
    // U+3000 is treated as blank, so the padded name comes out as "Windows Server".
    const Case cases[] = {
        // The default machine: Windows 10 Pro by name, 11 by build.
        {json::array(), "Windows 11 Pro 23H2 (build 22631.4460)"},
        {json::array({sz("ProductName", "Windows 10 Enterprise"), sz("CurrentBuild", "19045"),
                      sz("DisplayVersion", "22H2"), json{{"name", "UBR"}, {"type", "REG_DWORD"}, {"data", 3803}}}),
         "Windows 10 22H2 (build 19045.3803)"},
        {json::array({sz("ProductName", "Windows 10 Home"), sz("CurrentBuild", "+22000")}),
         "Windows 11 Home 23H2 (build +22000.4460)"},
        // A UBR of the wrong type counts as absent.
        {json::array({sz("ProductName", "Windows 8.1 Pro"), sz("CurrentBuild", "9600"),
                      json{{"name", "UBR"}, {"data", "12"}}}),
         "Windows 8.1 Pro Pro 23H2 (build 9600.0)"},
        {json::array({sz("ProductName", "  Windows\u3000Server  "), sz("CurrentBuild", "x1")}),
         "Windows Server 23H2 (build x1.4460)"},
    };
    for (const auto& c : cases) {
        // A new machine for each case keeps the values of one case out of the next.
        auto m = TestMachine::create(version_key(c.values));
        EXPECT_EQ(windows_name(), c.expected) << c.values.dump();
    }
    // Without DisplayVersion the build stands in for it.
    auto m = TestMachine::create(R"({"base": "none", "drives": [{"letter": "C"}], "registry": [
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
         "values": [{"name": "CurrentBuild", "data": "19041"}]}]})");
    // With base "none" nothing fills the gaps: there is no product name, so 19041 is the whole
    // name, and the absent UBR is printed as 0.
    EXPECT_EQ(windows_name(), "19041 (build 19041.0)");
    // Deletes the parent key, and CurrentVersion goes with it. With no values left there is no
    // name to give, not an empty one.
    ASSERT_TRUE(reg::delete_tree(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT", reg::View::Bits64)
                    .has_value());
    EXPECT_EQ(windows_name(), std::nullopt);
}

TEST(MachineQueries, ListDrivesShowsTheDescribedDrives) {
    auto m = TestMachine::create(R"({"drives": [
        {"letter": "E", "label": "", "filesystem": "FAT32", "kind": "removable", "total_bytes": 1000, "free_bytes": 10},
        {"letter": "A", "label": "Rede", "filesystem": "", "kind": "network", "total_bytes": 5, "free_bytes": 5},
        {"letter": "R", "label": "CD", "filesystem": "CDFS", "kind": "cdrom"},
        {"letter": "M", "label": "Gone", "filesystem": "NTFS", "kind": "fixed", "host_root": "/nonexistent-kibrax-root"}]})");
    auto drives = list_drives();
    // The base machine brings C and D, and the description adds E, A, R and M. The CD drive R and
    // the drive M, whose host folder does not exist, are left out, so A, C, D and E remain, sorted
    // by letter and not in the order described.
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(drives[0].root, "A:\\");
    // An empty file system name is reported as absent, not as an empty text.
    EXPECT_EQ(drives[0].filesystem, std::nullopt);
    EXPECT_EQ(drives[0].kind, "network");
    EXPECT_EQ(drives[1].root, "C:\\");
    EXPECT_EQ(drives[1].label, "Windows");
    EXPECT_EQ(drives[1].filesystem, "NTFS");
    // 256 GiB, or 274877906944 bytes. The ull suffix matters, since the shift would overflow an
    // int.
    EXPECT_EQ(drives[1].total_bytes, 256ull << 30);
    EXPECT_EQ(drives[1].free_bytes, 100ull << 30);
    EXPECT_EQ(drives[2].root, "D:\\");
    EXPECT_EQ(drives[3].root, "E:\\");
    // The description gives E an empty label, so the list makes one from the letter.
    EXPECT_EQ(drives[3].label, "Disco E:");
    EXPECT_EQ(drives[3].kind, "removable");
    EXPECT_EQ(drives[3].free_bytes, 10u);
}

TEST(MachineQueries, TheHostIsOneDriveC) {
    // Kept so that the machine in use before the test can be put back.
    auto before = machine();
    use_machine(Machine::host());
    auto drives = list_drives();
    // On the host, elevation means an effective user id of 0. This has to be asked while the host
    // is still the current machine.
    EXPECT_EQ(is_admin(), ::geteuid() == 0);
    // Put back before the first ASSERT, because a failed ASSERT leaves the test at once and the
    // host would stay current for the tests after it.
    use_machine(before);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].root, "C:\\");
    EXPECT_EQ(drives[0].label, "Disco C:");
    EXPECT_EQ(drives[0].kind, "fixed");
    EXPECT_GT(drives[0].total_bytes, 0u);
    EXPECT_LE(drives[0].free_bytes, drives[0].total_bytes);
}

TEST(MachineQueries, LockHoldersFromTheDescriptionAndInjection) {
    auto m = TestMachine::create(R"({
        "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ"}],
        "held": [{"path": "C:\\Program Files\\Tool\\tool.exe", "process": " tool.exe ", "pid": 4242},
                 {"path": "c:\\program files\\tool\\TOOL.EXE", "service": "ToolSvc"},
                 {"path": "C:\\Program Files\\Tool\\tool.exe", "process": "tool.exe", "pid": 4242},
                 {"path": "C:\\Program Files\\Tool\\tool.exe", "process": "", "service": ""},
                 {"path": "C:\\other.exe", "process": "other.exe", "pid": 1}]})");
    // Five entries give two holders. Trimming " tool.exe " makes the first and third the same, so
    // they count once; the second matches although its path is in other letter case; the fourth
    // names neither process nor service; the fifth holds another file.
    EXPECT_EQ(lock_holders("C:\\Program Files\\Tool\\tool.exe"),
              (std::vector<std::string>{"service 'ToolSvc'", "tool.exe (pid 4242)"}));
    // An injected holder joins the described ones, and the whole list comes back sorted: "Editor"
    // before "service" before "tool.exe".
    inject_holder("C:\\Program Files\\Tool\\tool.exe", "Editor (pid 7)");
    EXPECT_EQ(lock_holders("C:\\PROGRAM FILES\\Tool\\tool.exe"),
              (std::vector<std::string>{"Editor (pid 7)", "service 'ToolSvc'", "tool.exe (pid 4242)"}));
    EXPECT_TRUE(lock_holders("C:\\Program Files\\Tool\\free.exe").empty());
    // An empty path has no holders and is not an error.
    EXPECT_TRUE(lock_holders("").empty());
}

TEST(MachineQueries, MalformedHolderEntriesAreLeftOut) {
    // Each of the first four entries has one field that cannot be used: a pid as text, a process
    // name as a number, a service as an array, a negative pid. Each is dropped by itself, without
    // spoiling the good entry after them.
    auto m = TestMachine::create(R"({
        "files": [{"path": "C:\\App\\app.exe", "text": "MZ"}],
        "held": [{"path": "C:\\App\\app.exe", "process": "a.exe", "pid": "12"},
                 {"path": "C:\\App\\app.exe", "process": 5, "pid": 3},
                 {"path": "C:\\App\\app.exe", "service": ["Svc"]},
                 {"path": "C:\\App\\app.exe", "process": "b.exe", "pid": -1},
                 {"path": "C:\\App\\app.exe", "process": "ok.exe", "pid": 9}]})");
    EXPECT_EQ(lock_holders("C:\\App\\app.exe"), (std::vector<std::string>{"ok.exe (pid 9)"}));
}

TEST(MachineQueries, LockHoldersOnTheHostReadProc) {
    auto before = machine();
    use_machine(Machine::host());
    const kibrax::testing::TempFolder temp("kibrax-held");
    std::string dir = temp.path();
    std::string file = dir + "/held.bin";
    // The test itself holds the file, so its own pid must turn up among the holders. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile, which would otherwise count as
    // holders too.
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto holders = lock_holders(file);
    ::close(fd);
    // Only the end of the entry is compared, so the test does not depend on the name its own
    // process is shown under.
    std::string self = fmt::format("(pid {})", ::getpid());
    bool found = false;
    for (const auto& h : holders) found = found || h.ends_with(self);
    EXPECT_TRUE(found) << ::testing::PrintToString(holders);
    // The descriptor is closed by now, so a second look must find nobody: the answer is read anew
    // and not remembered.
    EXPECT_TRUE(lock_holders(file).empty());
    use_machine(before);
    ASSERT_TRUE(fs::remove_tree(dir).has_value());
}

TEST(MachineQueries, RelaunchFailsPlainlyWithoutPkexecAndStartsItWhenThere) {
    testing::FakeTools tools;
    // Copied into a string, because the pointer from getenv may not survive the change of PATH on
    // the next line.
    std::string old_path = std::getenv("PATH");
    set_process_env("PATH", tools.bin_dir());
    auto r = relaunch_as_admin();
    // PATH goes back before the checks, so a failed ASSERT cannot leave the process with the
    // narrowed one.
    set_process_env("PATH", old_path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "o Windows não abriu como administrador (o aviso do UAC foi cancelado?)");

    auto m = TestMachine::create();
    tools.install("pkexec");
    ASSERT_TRUE(relaunch_as_admin().has_value());
    std::vector<testing::FakeCall> calls;
    // Looks every 10 ms, at most 200 times, so about two seconds, and stops as soon as a call is
    // recorded.
    for (int i = 0; i < 200 && calls.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = tools.calls("pkexec");
    }
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].args;
    ASSERT_GE(args.size(), 2u);
    // pkexec gives the program a cleaned environment, so the variables travel as arguments: env
    // sets them and then starts the program, which comes last.
    EXPECT_EQ(args.front(), "/usr/bin/env");
    // With a null buffer realpath allocates the result itself, hence the free below. The link
    // leads to the running program, here the test binary.
    char* exe = realpath("/proc/self/exe", nullptr);
    EXPECT_EQ(args.back(), std::string(exe));
    std::free(exe);
    // Without this variable the elevated copy would not know which machine folder to use.
    EXPECT_NE(std::find(args.begin(), args.end(), "KIBRAX_MACHINE=" + m.folder()), args.end());
}

// The answer waits for the outcome of the elevation: pkexec refusing the
// prompt (126) or not authorising (127) is a refusal, however late it comes;
// a pkexec that ran the elevated copy to its end (0) is not.
TEST(MachineQueries, RelaunchWaitsForTheOutcomeOfTheElevation) {
    auto m = TestMachine::create();
    struct Case {
        int exit_code;
        bool started;
    } cases[] = {{126, false}, {127, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_code);
        // New tools for each case, so the count of calls starts at zero and the check for exactly
        // one holds in every round.
        testing::FakeTools tools;
        // The fake ends 300 ms after its start. An answer given sooner than 250 ms cannot have
        // waited for the exit code; the 50 ms between them are slack for timing.
        tools.install("pkexec", {.exit_code = c.exit_code, .sleep_ms = 300});
        const auto asked = std::chrono::steady_clock::now();
        auto r = relaunch_as_admin();
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(250));
        ASSERT_EQ(r.has_value(), c.started);
        if (!c.started) {
            EXPECT_EQ(r.error().message(), "o Windows não abriu como administrador (o aviso do UAC foi cancelado?)");
        }
        EXPECT_EQ(tools.calls("pkexec").size(), 1u);
    }
}

// The elevated copy says it runs through the file named to it, once.
TEST(MachineQueries, TheElevatedCopyAnnouncesItsStart) {
    const kibrax::testing::TempFolder temp("kibrax-ready");
    const std::string dir = temp.path();
    const std::string ready = dir + "/ready";
    set_process_env("KIBRAX_ELEVATED_READY", ready);
    announce_elevated_start();
    EXPECT_TRUE(std::filesystem::exists(ready));
    // The variable is removed once it has been used, so a second call has no file to announce to
    // and child processes do not inherit it.
    EXPECT_EQ(std::getenv("KIBRAX_ELEVATED_READY"), nullptr);
}

}  // namespace
}  // namespace kibrax::platform
