// A service's type from its key and its running state from "sc query".
#include "registry/registry.h"

#include "platform/process.h"

namespace kibrax::registry {

namespace {

// Gathers two facts about a service from separate sources: its type from the registry and its
// running state from the output of "sc query". Either source may fail without affecting the other,
// and its fact then keeps the default.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

}  // namespace

ServiceFacts service_type_and_state(std::string_view service) {
    ServiceFacts facts;
    const Place key = Place::parse("HKLM", kServicesKey, kView64).value().child(service);
    const Result<Key> read = read_key(key, 0);
    if (const RegValue* v = read.has_value() ? read->value("Type") : nullptr; v != nullptr) {
        const auto& d = v->data;
        // Little-endian: bytes 10 01 00 00 give 0x110, or 272. Data of one to three bytes gives
        // just its first byte.
        if (d.size() >= 4)
            facts.service_type = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        else if (!d.empty())
            facts.service_type = d[0];
    }
    platform::Command cmd;
    cmd.program = "sc";
    cmd.args = {"query", std::string(service)};
    cmd.window = platform::Window::Shown;
    if (auto out = platform::run(cmd); out.has_value()) facts.running = sc_output_running(out->out);
    return facts;
}

}  // namespace kibrax::registry
