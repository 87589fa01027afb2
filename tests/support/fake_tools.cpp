// FakeTools: installs the generic fake under tool names and reads its logs.
#include "fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/machine.h"
#include "test_machine.h"

#ifndef KIBRAX_FAKE_TOOL
#error "KIBRAX_FAKE_TOOL must name the fake tool's program"
#endif

namespace kibrax::testing {

using nlohmann::json;

namespace {

// The top bits of the lead byte give a character's length, and each byte after it must begin with
// the bits 10. A Latin-1 "é" (0xE9) before a plain letter fails, as it announces three bytes. Such
// output cannot go as text, since dump() in save() throws on it.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Leaves "args" out when any arguments will do, since the fake tool takes a missing condition as
// met. An empty list with any_args false is written, and then matches only a call without
// arguments.
json to_json(const FakeReply& r) {
    json j = json::object();
    if (!r.any_args) j["args"] = r.args;
    if (!r.contains.empty()) j["contains"] = r.contains;
    // Output that is not UTF-8 (a tool printing in a legacy code page) goes as hex.
    if (valid_utf8(r.out)) {
        j["stdout"] = r.out;
    } else {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : r.out) hex += {kDigits[c >> 4], kDigits[c & 15]};
        j["stdout_hex"] = hex;
    }
    j["stderr"] = r.err;
    j["exit"] = r.exit_code;
    if (r.signal > 0) j["signal"] = r.signal;
    if (r.sleep_ms > 0) j["sleep_ms"] = r.sleep_ms;
    json files = json::array();
    for (const auto& f : r.files) files.push_back({{"path", f.path}, {"text", f.text}});
    j["files"] = std::move(files);
    return j;
}

// Single quotes for /bin/sh; a quote inside becomes '\''.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

FakeTools::FakeTools() {
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    if (const char* p = std::getenv("PATH")) {
        had_path_ = true;
        old_path_ = p;
    }
    // The old PATH stays behind the new folder, so commands without a fake are still found.
    platform::set_process_env("PATH", had_path_ ? bin_ + ":" + old_path_ : bin_);
}

// Puts back the value seen at construction, so two objects alive at once must end in reverse
// order.
FakeTools::~FakeTools() {
    if (had_path_)
        platform::set_process_env("PATH", old_path_);
    else
        platform::set_process_env("PATH", std::nullopt);
}

// Drops the replies added before but leaves NAME.log alone, so calls() still lists the calls made
// before a second install.
void FakeTools::install(const std::string& name, const FakeReply& fallback) {
    if (name.empty() || name.find('/') != std::string::npos) throw std::invalid_argument("bad tool name: " + name);
    configs_[name] = json{{"default", to_json(fallback)}, {"replies", json::array()}};
    save(name);
    std::string script = bin_ + "/" + name;
    {
        std::ofstream out(script, std::ios::trunc);
        // exec lets the fake take the shell's place, so a death by signal reaches the caller as
        // the tool's own.
        out << "#!/bin/sh\nexec " << sh_quote(KIBRAX_FAKE_TOOL) << " --dir " << sh_quote(dir_.path()) << " --tool "
            << sh_quote(name) << " -- \"$@\"\n";
    }
    ::chmod(script.c_str(), 0755);
}

void FakeTools::reply(const std::string& name, FakeReply r) {
    if (!configs_.contains(name)) install(name);
    // Must come before to_json, which leaves the arguments out while any_args is true.
    if (!r.args.empty()) r.any_args = false;
    configs_[name]["replies"].push_back(to_json(r));
    save(name);
}

// The name must already be in configs_, because operator[] on a const json has no defined result
// for a missing key. Both callers see to that.
void FakeTools::save(const std::string& name) const {
    std::ofstream out(dir_ / (name + ".json"), std::ios::trunc);
    out << configs_[name].dump(2);
}

// A tool that has not run yet has no log; the stream then fails to open and the list is empty.
std::vector<FakeCall> FakeTools::calls(const std::string& name) const {
    std::vector<FakeCall> out;
    std::ifstream in(dir_ / (name + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json j = json::parse(line);
        out.push_back({j["args"].get<std::vector<std::string>>(), j["cwd"].get<std::string>(),
                       j["stdin"].get<std::string>()});
    }
    return out;
}

}  // namespace kibrax::testing
