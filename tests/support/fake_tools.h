// FakeTools: stand-ins for external tools (powershell, winget, pnputil, ...)
// on a folder put first on PATH while the object lives.
//
//   kibrax::testing::FakeTools tools;
//   tools.install("winget", {.out = "Name  Id\n---\n"});
//   tools.reply("winget", {.args = {"export", "..."}, .exit_code = 1});
//   ... code under test runs "winget" through platform::run ...
//   EXPECT_EQ(tools.calls("winget")[0].args, (std::vector<std::string>{"list"}));
//
// The tool prints what it is told in the real tool's format (the test writes
// that text), exits with the chosen code, can create files (Windows paths
// resolve on the current test machine), and logs each call.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_folder.h"

namespace kibrax::testing {

struct FakeFile {
    std::string path;  // Windows path on the test machine, or a host path
    std::string text;
};

struct FakeReply {
    // Conditions (a reply with none always applies): the arguments, "*" for
    // any one and a final "..." for any number more; a text that some
    // argument or the standard input contains.
    std::vector<std::string> args;
    bool any_args = true;  // false: args must match (set by reply() when args are given)
    std::string contains;
    // What the tool does.
    std::string out;
    std::string err;
    int exit_code = 0;
    int signal = 0;  // > 0: dies by this signal after printing (no exit code)
    int sleep_ms = 0;
    std::vector<FakeFile> files;
};

struct FakeCall {
    std::vector<std::string> args;
    std::string cwd;    // host folder
    std::string stdin_text;
};

class FakeTools {
public:
    FakeTools();   // a fresh folder, its bin first on PATH
    ~FakeTools();  // PATH as it was, the folder removed
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Installs a tool under name ("powershell", "pnputil.exe"), answering
    // fallback when no reply applies. Installing again replaces the replies.
    void install(const std::string& name, const FakeReply& fallback = {});
    // Adds a conditional reply, tried in the order added before the fallback.
    void reply(const std::string& name, FakeReply reply);
    // The calls made so far, oldest first.
    std::vector<FakeCall> calls(const std::string& name) const;
    // Host folder holding the installed tools.
    const std::string& bin_dir() const { return bin_; }

private:
    void save(const std::string& name) const;
    TempFolder dir_{"kibrax-tools"};
    std::string bin_;
    std::string old_path_;
    bool had_path_ = false;
    nlohmann::json configs_ = nlohmann::json::object();
};

}  // namespace kibrax::testing
