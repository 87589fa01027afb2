// A machine described in JSON, built by the kibrax-testmachine tool, read
// back through the platform layer as the program would see it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/machine_queries.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

namespace reg = platform::reg;

// Laid over the base machine, which supplies the user ana, drive C and the Windows version checked
// below. The string is raw, so each "\\" is JSON's own escape for one backslash. The "Old" key is
// written through the 32-bit view, and the service has one value of each less common type, so the
// test can check how each is stored.
const char* kDescription = R"({
  "elevated": true,
  "drives": [{"letter": "D", "label": "Apps", "free_bytes": 12345}],
  "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "text": "MZ"},
            {"path": "C:\\Program Files (x86)\\Old\\old.exe", "hex": "4d5a0000"}],
  "registry": [
    {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool",
     "values": [{"name": "DisplayName", "data": "Tool"},
                {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"}]},
    {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old", "view": "32",
     "values": [{"name": "DisplayName", "data": "Old"}, {"name": "EstimatedSize", "type": "REG_DWORD", "data": 513}]},
    {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ToolSvc",
     "values": [{"name": "ImagePath", "type": "REG_EXPAND_SZ", "data": "\"C:\\Program Files\\Tool\\tool.exe\" -svc"},
                {"name": "DependOnService", "type": "REG_MULTI_SZ", "data": ["RpcSs"]},
                {"name": "Blob", "type": "REG_BINARY", "data": "de ad"},
                {"name": "Big", "type": "REG_QWORD", "data": 4294967297}]}
  ]
})";

std::string tool_path() { return KIBRAX_TESTMACHINE_TOOL; }

TEST(TestMachineTool, BuildsAMachineThatReadsBackThroughTheLayer) {
    const kibrax::testing::TempFolder temp("kibrax-tool");
    std::string work = temp.path();
    std::string folder = work + "/machine";
    // "-" makes the tool read the description from its standard input; the second argument is the
    // machine folder to build.
    auto built = run({.program = tool_path(), .args = {"-", folder}, .stdin_data = kDescription});
    ASSERT_TRUE(built.has_value()) << built.error().chain();
    // The check before only says that the tool ran; this one says that it accepted the
    // description.
    ASSERT_TRUE(built->success()) << built->err;

    auto before = machine();
    // From here on this process reads the folder the tool wrote, so tool and platform layer must
    // agree on its layout.
    ASSERT_TRUE(use_machine(folder).has_value());
    EXPECT_EQ(env("USERPROFILE"), "C:\\Users\\ana");
    EXPECT_TRUE(fs::is_dir("C:\\Users\\ana\\Documents"));
    // The hex "4d5a0000", looked up in other letter case. The length 4 is needed because the
    // string would otherwise end at the first zero byte.
    EXPECT_EQ(*fs::read_file("c:\\program files (x86)\\old\\OLD.EXE"), std::string("MZ\0\0", 4));

    auto name = reg::get_value(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool",
                               reg::View::Bits64, "DisplayName");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(reg::sz_text(name->data), "Tool");
    // The 32-bit entry lives under WOW6432Node, invisible to the 64-bit view's own key.
    EXPECT_FALSE(reg::key_exists(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old",
                                 reg::View::Bits64));
    EXPECT_TRUE(reg::key_exists(reg::Hive::LocalMachine,
                                "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old",
                                reg::View::Bits64));
    // The same path as the check that failed in the 64-bit view: the 32-bit view leads it to
    // WOW6432Node.
    auto size = reg::get_value(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old",
                               reg::View::Bits32, "EstimatedSize");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->type, reg::kDword);
    // 513 is 0x0201, stored with the low byte first.
    EXPECT_EQ(size->data, (std::vector<uint8_t>{0x01, 0x02, 0, 0}));

    auto svc = reg::values(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ToolSvc", reg::View::Bits64);
    ASSERT_TRUE(svc.has_value());
    ASSERT_EQ(svc->size(), 4u);
    // The values come back in the order of the description, which the indexes below rely on.
    EXPECT_EQ((*svc)[0].type, reg::kExpandSz);
    EXPECT_EQ(reg::sz_text((*svc)[0].data), "\"C:\\Program Files\\Tool\\tool.exe\" -svc");
    EXPECT_EQ((*svc)[1].type, reg::kMultiSz);
    // Ten bytes for "RpcSs" in UTF-16, two that end the string and two more that end the list.
    EXPECT_EQ((*svc)[1].data, (std::vector<uint8_t>{'R', 0, 'p', 0, 'c', 0, 'S', 0, 's', 0, 0, 0, 0, 0}));
    // The blank in "de ad" separates the bytes and is not data.
    EXPECT_EQ((*svc)[2].data, (std::vector<uint8_t>{0xde, 0xad}));
    // 4294967297 is 2^32 + 1, so both halves of the 64-bit value are 1 and losing the upper half
    // would show.
    EXPECT_EQ((*svc)[3].data, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));

    auto drives = list_drives();
    // C from the base machine and the described D, so D adds no third drive.
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[1].label, "Apps");
    EXPECT_EQ(drives[1].free_bytes, 12345u);
    EXPECT_TRUE(is_admin());
    EXPECT_EQ(windows_name(), "Windows 11 Pro 23H2 (build 22631.4460)");

    // Puts the earlier machine back for the tests that follow.
    use_machine(before);
}

TEST(TestMachineTool, RefusesBadDescriptions) {
    const kibrax::testing::TempFolder temp("kibrax-tool");
    std::string work = temp.path();
    struct Case { const char* description; const char* message; };
    // Each description has a single mistake: broken JSON, a hive, a value type or a link type that
    // is not known, and a file on a drive that does not exist. The "-" in the first message is the
    // name given for standard input, and the last message names the path.
    const Case cases[] = {
        {"{not json", "kibrax-testmachine: -:"},
        {R"({"registry": [{"key": "HKCR\\x"}]})", "unknown hive"},
        {R"({"registry": [{"key": "HKLM\\x", "values": [{"name": "v", "type": "REG_WHAT"}]}]})", "unknown value type"},
        {R"({"links": [{"path": "C:\\l", "target": "C:\\x", "type": "hard"}]})", "unknown type"},
        {R"({"files": [{"path": "Q:\\x.txt", "text": "no drive Q"}]})", "Q:\\x.txt"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // i++ gives each case a folder of its own, m0 to m4, so nothing a refused build leaves
        // behind can affect the next.
        auto r = run({.program = tool_path(), .args = {"-", fmt::format("{}/m{}", work, i++)},
                      .stdin_data = c.description});
        ASSERT_TRUE(r.has_value());
        // 1 is for a description that is refused, 2 for a wrong command line, as in the call
        // without arguments at the end.
        EXPECT_EQ(r->exit_code, 1) << c.description;
        EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
    }
    auto usage = run({.program = tool_path()});
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->exit_code, 2);
}

}  // namespace
}  // namespace kibrax::platform
