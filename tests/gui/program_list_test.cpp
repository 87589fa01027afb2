// The entries of the program list as the page reads them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/program_list.h"
#include "support/test_machine.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;

TEST(ProgramList, EntriesFromTheUninstallKeys) {
    auto m = kibrax::testing::TestMachine::create(R"J({
      "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "size": 10}],
      "registry": [
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool", "values": [
          {"name": "DisplayName", "data": "Tool"}, {"name": "DisplayVersion", "data": "1.2"},
          {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"},
          {"name": "DisplayIcon", "data": "\"C:\\Program Files\\Tool\\tool.exe\",0"},
          {"name": "EstimatedSize", "type": "REG_DWORD", "data": 12}]},
        {"key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gone", "values": [
          {"name": "DisplayName", "data": "gone"}, {"name": "DisplayIcon", "data": "C:\\Gone\\gone.exe,1"},
          {"name": "Publisher", "data": "Acme"}]},
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KB1", "values": [
          {"name": "DisplayName", "data": "Update KB1"}, {"name": "ParentKeyName", "data": "Tool"}]}
      ]
    })J");
    const json all = program_entries_json(false);
    ASSERT_EQ(all.size(), 3u);
    const json movable = program_entries_json(true);
    ASSERT_EQ(movable.size(), 2u);
    EXPECT_EQ(movable[0]["name"], "gone");  // by name without case
    EXPECT_EQ(movable[0]["icon"], nullptr);  // its icon file is not on disk
    EXPECT_EQ(movable[0]["size_kb"], nullptr);
    EXPECT_EQ(movable[0]["version"], nullptr);
    EXPECT_EQ(movable[0]["publisher"], "Acme");
    EXPECT_EQ(movable[0]["hive"], "HKCU");
    EXPECT_EQ(movable[0]["needs_admin"], false);
    const json& tool = movable[1];
    EXPECT_EQ(tool["icon"], "C:\\Program Files\\Tool\\tool.exe");
    EXPECT_EQ(tool["root"], "C:\\Program Files\\Tool");
    EXPECT_EQ(tool["size_kb"], 12);
    EXPECT_EQ(tool["arch"], "x64");
    EXPECT_EQ(tool["key_path"], "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool");
    EXPECT_EQ(tool["needs_admin"], true);
    EXPECT_EQ(tool["relocate_blocker"], nullptr);
    EXPECT_EQ(tool.dump().rfind("{\"arch\":", 0), 0u);  // keys sorted
}

}  // namespace
}  // namespace kibrax::gui
