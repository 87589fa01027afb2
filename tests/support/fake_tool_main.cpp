// kibrax-fake-tool: stands in for an external command-line tool in tests.
// Installed (by FakeTools) as a small script named after the tool that runs
//   kibrax-fake-tool --dir DIR --tool NAME -- ARGS...
// It logs its call to DIR/NAME.log (one JSON line: args, cwd, stdin), picks
// the first reply of DIR/NAME.json whose conditions hold (else "default"),
// creates the reply's files, prints its stdout and stderr and exits with its
// code (or dies by its signal).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/fs.h"
#include "platform/winpath.h"

using nlohmann::json;

namespace {

bool matches(const json& reply, const std::vector<std::string>& args, const std::string& input) {
    if (reply.contains("args")) {
        const json& want = reply["args"];
        // Every listed argument must be there in order; "*" takes any one,
        // a final "..." any number more.
        size_t i = 0;
        bool open_end = false;
        for (const auto& w : want) {
            std::string s = w.get<std::string>();
            if (s == "...") {
                open_end = true;
                break;
            }
            if (i >= args.size() || (s != "*" && s != args[i])) return false;
            ++i;
        }
        if (!open_end && i != args.size()) return false;
    }
    if (reply.contains("contains")) {
        std::string needle = reply["contains"].get<std::string>();
        bool found = input.find(needle) != std::string::npos;
        for (const auto& a : args) found = found || a.find(needle) != std::string::npos;
        if (!found) return false;
    }
    return true;
}

// "{arg:PREFIX}" in a file's path stands for the rest of the first argument
// that begins with PREFIX ("{arg:folder=}\\x.xml": a file in the folder given).
std::string with_args(std::string path, const std::vector<std::string>& args) {
    for (size_t at = path.find("{arg:"); at != std::string::npos; at = path.find("{arg:", at)) {
        const size_t end = path.find('}', at);
        if (end == std::string::npos) break;
        const std::string prefix = path.substr(at + 5, end - at - 5);
        std::string value;
        for (const auto& a : args)
            if (a.starts_with(prefix)) {
                value = a.substr(prefix.size());
                break;
            }
        path.replace(at, end - at + 1, value);
        at += value.size();
    }
    return path;
}

int fail_usage(const char* why) {
    std::fprintf(stderr, "kibrax-fake-tool: %s\n", why);
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::optional<kibrax::Error> bad = kibrax::platform::machine_load_error())
        return fail_usage(bad->chain().c_str());
    std::string dir, tool;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--tool" && i + 1 < argc) tool = argv[++i];
        else if (a == "--") {
            ++i;
            break;
        } else return fail_usage("usage: kibrax-fake-tool --dir DIR --tool NAME -- ARGS...");
    }
    if (dir.empty() || tool.empty()) return fail_usage("--dir and --tool are needed");
    std::vector<std::string> args(argv + i, argv + argc);

    std::string input;
    if (!isatty(0)) {
        std::stringstream s;
        s << std::cin.rdbuf();
        input = s.str();
    }
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd - 1) == nullptr) cwd[0] = '\0';
    {
        json call{{"args", args}, {"cwd", cwd}, {"stdin", input}};
        std::ofstream log(dir + "/" + tool + ".log", std::ios::app | std::ios::binary);
        log << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }

    json config = json::object();
    {
        std::ifstream in(dir + "/" + tool + ".json", std::ios::binary);
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            config = json::parse(s.str(), nullptr, false);
            if (config.is_discarded()) return fail_usage("bad reply file");
        }
    }
    json reply = config.value("default", json::object());
    for (const auto& r : config.value("replies", json::array())) {
        if (matches(r, args, input)) {
            reply = r;
            break;
        }
    }
    for (const auto& f : reply.value("files", json::array())) {
        std::string path = with_args(f.at("path").get<std::string>(), args);
        std::string parent = kibrax::winpath::parent(path);
        if (path[0] == '/') {
            size_t cut = path.rfind('/');
            parent = cut == 0 ? "/" : path.substr(0, cut);
        }
        if (!parent.empty()) (void)kibrax::fs::create_dirs(parent);
        auto w = kibrax::fs::write_file(path, f.value("text", std::string()));
        if (!w.has_value()) {
            std::fprintf(stderr, "kibrax-fake-tool: %s: %s\n", path.c_str(), w.error().chain().c_str());
            return 125;
        }
    }
    if (int ms = reply.value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::string out = reply.value("stdout", std::string());
    if (reply.contains("stdout_hex")) {
        const std::string hex = reply["stdout_hex"].get<std::string>();
        out.clear();
        for (size_t k = 0; k + 1 < hex.size(); k += 2) out += char(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    std::string err = reply.value("stderr", std::string());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (int sig = reply.value("signal", 0); sig > 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return reply.value("exit", 0);
}
