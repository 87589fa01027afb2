// TestMachine: build, make current, and clean up after the test.
#include "test_machine.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winpath.h"

namespace kibrax::testing {

namespace {
[[noreturn]] void raise(const Error& e) { throw std::runtime_error(e.chain()); }
}  // namespace

std::string unique_temp_dir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = fmt::format("{}/{}-XXXXXX", base, prefix);
    if (::mkdtemp(pattern.data()) == nullptr) raise(Error::os(errno, pattern));
    return pattern;
}

TestMachine TestMachine::create(const nlohmann::json& description) {
    TestMachine m;
    m.description_ = complete_description(description);
    m.folder_ = unique_temp_dir("kibrax-machine");
    if (auto built = build_machine(m.description_, m.folder_); !built.has_value()) {
        std::error_code ec;
        std::filesystem::remove_all(m.folder_, ec);
        raise(built.error());
    }
    auto loaded = platform::Machine::load(m.folder_);
    if (!loaded.has_value()) raise(loaded.error());
    m.previous_ = platform::machine();
    if (const char* v = std::getenv("KIBRAX_MACHINE")) m.previous_env_ = v;
    platform::use_machine(*loaded);
    platform::set_process_env("KIBRAX_MACHINE", m.folder_);
    m.active_ = true;
    return m;
}

TestMachine TestMachine::create(std::string_view description_json) {
    nlohmann::json j;
    try {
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
    other.active_ = false;
}

TestMachine::~TestMachine() {
    if (!active_) return;
    platform::clear_faults();
    platform::use_machine(std::static_pointer_cast<const platform::Machine>(previous_));
    platform::set_process_env("KIBRAX_MACHINE", previous_env_);
    std::error_code ec;
    // Read-only marks would not stop root, but they would stop another user.
    for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::remove_all(folder_, ec);
}

std::string TestMachine::host(std::string_view windows_path) const {
    auto h = fs::host_path(windows_path);
    if (!h.has_value()) raise(h.error().context(std::string(windows_path)));
    return *h;
}

void TestMachine::write(std::string_view windows_path, std::string_view bytes) const {
    std::string parent = winpath::parent(windows_path);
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

}  // namespace kibrax::testing
