// Shared fixtures of the move tests: the stand-in PowerShell on PATH and a
// program installed the way real ones are (uninstall keys, a service, App
// Paths, a configuration file naming its folder, a shortcut, a command alias).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "scan/installed_program.h"
#include "support/test_machine.h"

namespace kibrax::relocate::test {

// Puts the stand-in PowerShell (tools/fake_shortcut_shell.cpp) first on PATH.
class ShortcutShell {
public:
    ShortcutShell() {
        const auto exe =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tools/fake-shortcut-shell";
        std::filesystem::create_symlink(exe, bin_ / "powershell");
        old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        platform::set_process_env("PATH", bin_.path() + ":" + old_path_);
    }
    ~ShortcutShell() {
        platform::set_process_env("PATH", old_path_);
    }
    ShortcutShell(const ShortcutShell&) = delete;
    ShortcutShell& operator=(const ShortcutShell&) = delete;

private:
    testing::TempFolder bin_{"kibrax-ps"};
    std::string old_path_;
};

// A PATH on which no PowerShell can be found, while the object lives.
class NoPowerShell {
public:
    NoPowerShell() : old_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
        platform::set_process_env("PATH", "/nonexistent");
    }
    ~NoPowerShell() { platform::set_process_env("PATH", old_); }

private:
    std::string old_;
};

inline constexpr const char* kToolRoot = "C:\\Program Files\\Tool";
inline constexpr const char* kToolJournal = "C:\\ProgramData\\KibraxTest\\journal\\move-tool-1.json";
inline constexpr const char* kToolShortcut = "C:\\Users\\ana\\Desktop\\Tool.lnk";
inline constexpr const char* kToolAlias = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\tool.exe";
inline constexpr const char* kToolConfig = "C:\\Program Files\\Tool\\config\\settings.ini";
inline constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";
inline constexpr const char* kService = "SYSTEM\\CurrentControlSet\\Services\\ToolSvc";
inline constexpr const char* kAppPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe";

// The program "Tool" with every kind of reference a move rewrites.
inline nlohmann::json tool_machine(nlohmann::json extra = nlohmann::json::object()) {
    auto base = nlohmann::json::parse(R"J({
      "elevated": true,
      "files": [
        {"path": "C:\\Program Files\\Tool\\tool.exe", "size": 70000, "mtime": 1700000000},
        {"path": "C:\\Program Files\\Tool\\svc.exe", "size": 3000, "mtime": 1700000001},
        {"path": "C:\\Program Files\\Tool\\data\\big.bin", "size": 300000, "mtime": 1700000002},
        {"path": "C:\\Program Files\\Tool\\config\\settings.ini", "mtime": 1700000003,
         "text": "[paths]\r\ndata=C:\\Program Files\\Tool\\data\r\nplugins=c:\\program files\\tool\\plugins\r\nother=C:\\Program Files\\Tools\r\n"},
        {"path": "C:\\Users\\ana\\Desktop\\Tool.lnk", "mtime": 1700000004,
         "text": "target=C:\\Program Files\\Tool\\tool.exe\nworkdir=C:\\Program Files\\Tool\nicon=C:\\Program Files\\Tool\\tool.exe,0\n"}
      ],
      "links": [
        {"path": "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\tool.exe",
         "target": "C:\\Program Files\\Tool\\tool.exe", "type": "file"}
      ],
      "registry": [
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool", "values": [
          {"name": "DisplayName", "data": "Tool"},
          {"name": "Publisher", "data": "Contoso"},
          {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"},
          {"name": "DisplayIcon", "data": "C:\\Program Files\\Tool\\tool.exe,0"},
          {"name": "UninstallString", "type": "REG_EXPAND_SZ", "data": "\"C:\\Program Files\\Tool\\uninstall.exe\" /S"},
          {"name": "EstimatedSize", "type": "REG_DWORD", "data": 366}]},
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool\\Components\\Core", "values": [
          {"name": "Path", "data": "C:\\Program Files\\Tool\\core"}]},
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool", "view": "32", "values": [
          {"name": "DisplayName", "data": "Tool (32 bits)"},
          {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"}]},
        {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ToolSvc", "values": [
          {"name": "ImagePath", "type": "REG_EXPAND_SZ", "data": "\"C:\\Program Files\\Tool\\svc.exe\" -k"},
          {"name": "Type", "type": "REG_DWORD", "data": 16}]},
        {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Other", "values": [
          {"name": "ImagePath", "data": "C:\\Program Files\\Tools\\other.exe"}]},
        {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe", "view": "32", "values": [
          {"name": "", "data": "C:\\Program Files\\Tool\\tool.exe"},
          {"name": "Path", "data": "C:\\Program Files\\Tool"}]}
      ]
    })J");
    return testing::extend_description(base, extra);
}

// The scanned entry of a program, by display name (throws when absent).
inline scan::InstalledProgram program_named(const std::string& name, const std::string& arch = "x64") {
    for (auto& p : scan::list_installed_programs())
        if (p.name == name && p.arch == arch) return p;
    throw std::runtime_error("no program " + name);
}

// A machine state without what an undo leaves by design (the new folder,
// the journal folder) and with the times of rewritten shortcut files left
// out: saving a shortcut gives it a new time, as on Windows.
inline testing::MachineState comparable(testing::MachineState state, const std::vector<std::string>& leave_out) {
    testing::MachineState out;
    static const std::regex mtime(" mtime [0-9-]+ ");
    for (auto& [path, what] : state) {
        bool skip = false;
        for (const std::string& prefix : leave_out) skip = skip || path.rfind(prefix, 0) == 0;
        if (skip) continue;
        const bool shortcut = path.size() > 4 && path.compare(path.size() - 4, 4, ".lnk") == 0;
        out[path] = shortcut ? std::regex_replace(what, mtime, " ") : what;
    }
    return out;
}

}  // namespace kibrax::relocate::test
