// TestMachine: build, make current, and clean up after the test.
#include "test_machine.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "platform/walk.h"
#include "platform/winpath.h"

namespace kibrax::testing {

namespace {
// Carries a platform Error out as an exception with its whole chain as the text; since it never
// returns, callers may use the result right after their check.
[[noreturn]] void raise(const Error& e) { throw std::runtime_error(e.chain()); }
}  // namespace

// Building and loading come first: if either throws, the current machine and KIBRAX_MACHINE are
// still untouched. The previous machine and variable are saved before being replaced, and active_
// is set last, once there is something to restore.
TestMachine TestMachine::create(const nlohmann::json& description) {
    TestMachine m;
    m.description_ = complete_description(description);
    m.folder_ = TempFolder("kibrax-machine");
    if (auto built = build_machine(m.description_, m.folder()); !built.has_value()) raise(built.error());
    auto loaded = platform::Machine::load(m.folder());
    if (!loaded.has_value()) raise(loaded.error());
    m.previous_ = platform::machine();
    if (const char* v = std::getenv("KIBRAX_MACHINE")) m.previous_env_ = v;
    platform::use_machine(*loaded);
    platform::set_process_env("KIBRAX_MACHINE", m.folder());
    m.active_ = true;
    return m;
}

TestMachine TestMachine::create(std::string_view description_json) {
    nlohmann::json j;
    try {
        // Empty text counts as {}, which complete_description fills up to the default machine;
        // text that does not parse becomes a runtime_error.
        j = description_json.empty() ? nlohmann::json::object() : nlohmann::json::parse(description_json);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("machine description: {}", e.what()));
    }
    return create(j);
}

TestMachine::TestMachine(TestMachine&& other) noexcept
    : folder_(std::move(other.folder_)),
      description_(std::move(other.description_)),
      previous_(std::move(other.previous_)),
      previous_env_(std::move(other.previous_env_)),
      active_(other.active_) {
    // Only one object may restore the previous machine. Were this flag left set, the moved-from
    // object's destructor would switch the machine back while the new owner is still in use.
    other.active_ = false;
}

// The body runs before the members are destroyed, so the previous machine is current again by the
// time folder_ removes the files. Machines may be nested if they end in reverse order: each puts
// back the one it found.
TestMachine::~TestMachine() {
    if (!active_) return;
    platform::clear_faults();
    platform::use_machine(std::static_pointer_cast<const platform::Machine>(previous_));
    platform::set_process_env("KIBRAX_MACHINE", previous_env_);
}

// Like write and read, this hands fs only the Windows path and nothing of this object. A failure
// throws with that path added to the error.
std::string TestMachine::host(std::string_view windows_path) const {
    auto h = fs::host_path(windows_path);
    if (!h.has_value()) raise(h.error().context(std::string(windows_path)));
    return *h;
}

void TestMachine::write(std::string_view windows_path, std::string_view bytes) const {
    std::string parent = winpath::parent(windows_path);
    // Missing parent folders are made first, so a test can write a deep path in one call. A
    // failure here names the parent, a failed write the file itself.
    if (!parent.empty())
        if (auto r = fs::create_dirs(parent); !r.has_value()) raise(r.error().context(std::string(parent)));
    if (auto r = fs::write_file(windows_path, bytes); !r.has_value())
        raise(r.error().context(std::string(windows_path)));
}

std::string TestMachine::read(std::string_view windows_path) const {
    auto r = fs::read_file(windows_path);
    if (!r.has_value()) raise(r.error().context(std::string(windows_path)));
    return *r;
}

namespace {

// Two lower-case digits per byte with single spaces between: bytes 1 and 171 give "01 ab", no
// bytes give an empty string.
std::string hex(const std::vector<uint8_t>& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", data[i]);
    return out;
}

// The keys and values of a tree read in one visit; a key the reader may not
// open is named so, and nothing below it.
void registry_state(const platform::reg::KeyTree& key, const std::string& shown, MachineState& out) {
    if (!key.readable) {
        out[shown] = "key (unreadable)";
        return;
    }
    out[shown] = "key";
    // The " @ " keeps a value apart from a subkey of the same name, which is joined with a
    // backslash. Value Ver of type 4 with bytes 1 0 0 0 under HKLM\App becomes "HKLM\App @ Ver"
    // with the text "type 4: 01 00 00 00".
    for (const auto& v : key.values) out[shown + " @ " + v.name] = fmt::format("type {}: {}", v.type, hex(v.data));
    for (const auto& k : key.keys) registry_state(k, shown + "\\" + k.name, out);
}

}  // namespace

// Flattens drives and registry into one map from path to text, so two snapshots can be compared
// with state_diff. It reads whichever machine is current, and what cannot be read is recorded as
// text instead of thrown.
MachineState TestMachine::state() const {
    MachineState out;
    auto m = platform::machine();
    for (const auto& d : m->drives()) {
        std::string root = fmt::format("{}:\\", d.letter);
        auto walked = fs::walk(root, {}, [&](const fs::WalkEntry& e) {
            std::string& slot = out[e.path];
            switch (e.kind) {
                case fs::Kind::File: {
                    auto st = fs::stat(e.path);
                    auto bytes = fs::read_file(e.path);
                    // Size, time, read-only flag and content share one text, so a change in any of
                    // them shows up as a change of the file. Two bytes "hi" written at time 5 give
                    // "file 2 mtime 5 rw: hi".
                    slot = fmt::format("file {} mtime {} {}: {}", e.size, e.mtime_ns,
                                       st.has_value() && st->readonly ? "ro" : "rw",
                                       bytes.has_value() ? *bytes : "(unreadable)");
                    break;
                }
                case fs::Kind::Dir: slot = "folder"; break;
                case fs::Kind::Link: {
                    auto st = fs::stat(e.path);
                    auto target = fs::read_link(e.path);
                    // The link itself is described by its kind and target, so pointing it
                    // elsewhere counts as a change; a target that cannot be read shows as "?".
                    slot = fmt::format("{} -> {}",
                                       st.has_value() && st->junction ? "junction"
                                       : st.has_value() && st->link_to_dir ? "dir link"
                                                                           : "file link",
                                       target.has_value() ? *target : "?");
                    break;
                }
                default: slot = "other";
            }
            return true;
        });
        // Entries seen before the failure stay in the map; the error is stored under the drive's
        // root.
        if (!walked.has_value()) out[root] = "unreadable: " + walked.error().chain();
    }
    namespace reg = platform::reg;
    // The administrator's whole view, as the machine's builder wrote it.
    reg::Store store(m->registry_dir(), true);
    for (auto [hive, name] : {std::pair{reg::Hive::LocalMachine, "HKLM"}, std::pair{reg::Hive::Users, "HKU"}}) {
        auto tree = store.read_tree(hive, "", reg::View::Bits64, std::numeric_limits<uint32_t>::max());
        if (tree.has_value())
            registry_state(*tree, name, out);
        else
            out[name] = "key (unreadable)";
    }
    return out;
}

// Walks both maps side by side in key order, which they must share. Before {a: 1, b: 2} and after
// {b: 3, c: 4} give "removed a", "changed b: 2 -> 3" and "added c"; equal states give an empty
// list.
std::vector<std::string> state_diff(const MachineState& before, const MachineState& after) {
    std::vector<std::string> out;
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        // The end checks come before the key comparison, so a finished side is never dereferenced
        // and the rest of the other side is still reported.
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            out.push_back("removed " + b->first);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            out.push_back("added " + a->first);
            ++a;
        } else {
            if (a->second != b->second) out.push_back(fmt::format("changed {}: {} -> {}", a->first, b->second, a->second));
            ++a;
            ++b;
        }
    }
    return out;
}

}  // namespace kibrax::testing
