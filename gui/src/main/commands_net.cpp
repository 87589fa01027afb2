// LAN migration commands: this PC's pairing values, discovery, the one
// receiver and the one send of the process, and their progress events.
#include "main/commands.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/outputs.h"
#include "main/progress.h"
#include "main/stop_flags.h"
#include "net/discovery.h"
#include "net/receiver.h"
#include "net/sender.h"
#include "net/socket.h"
#include "net/stats.h"
#include "net/stats_json.h"
#include "platform/machine.h"

namespace kibrax::gui {

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Where the network side of the commands points. The product's defaults are
// the broadcast beacon and every interface; these settings exist so that a
// test (or a careful user) can keep all of it on one address.
//   KIBRAX_NET_BEACON     ADDRESS:PORT the receiver's beacon goes to, or "off"
//   KIBRAX_NET_DISCOVERY  ADDRESS:PORT net_discover listens on
//   KIBRAX_NET_BIND       ADDRESS the receiver listens on
constexpr std::string_view kBeaconSetting = "KIBRAX_NET_BEACON";
constexpr std::string_view kDiscoverySetting = "KIBRAX_NET_DISCOVERY";
constexpr std::string_view kBindSetting = "KIBRAX_NET_BIND";

struct Endpoint {
    std::string address;
    uint16_t port = 0;
};

// Dotted IPv4 text: four decimal numbers up to 255.
bool is_ipv4(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
        if (i == start || value > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
    if (!is_ipv4(address)) return std::nullopt;
    return Endpoint{std::string(address), static_cast<uint16_t>(port)};
}

std::unexpected<Error> bad_setting(std::string_view name, const std::string& value, std::string_view expected) {
    return fail("configuração {} inválida: \"{}\" (esperado {})", name, value, expected);
}

// The beacon's destination: the broadcast address by default, none when "off".
Result<std::optional<net::BeaconTarget>> beacon_setting() {
    auto value = platform::env(kBeaconSetting);
    if (!value || value->empty()) return net::BeaconTarget{};
    if (*value == "off") return std::nullopt;
    auto ep = parse_endpoint(*value);
    if (!ep) return bad_setting(kBeaconSetting, *value, "ENDEREÇO:PORTA ou off");
    return net::BeaconTarget{ep->address, ep->port};
}

// Nothing: listen as the product does, on every interface and port 50505.
Result<std::optional<Endpoint>> discovery_setting() {
    auto value = platform::env(kDiscoverySetting);
    if (!value || value->empty()) return std::optional<Endpoint>{};
    auto ep = parse_endpoint(*value);
    if (!ep) return bad_setting(kDiscoverySetting, *value, "ENDEREÇO:PORTA");
    return ep;
}

Result<std::string> bind_setting() {
    auto value = platform::env(kBindSetting);
    if (!value || value->empty()) return std::string("0.0.0.0");
    if (!is_ipv4(*value)) return bad_setting(kBindSetting, *value, "um endereço IPv4");
    return *value;
}

// The answer of net_receive: its record with the keys sorted.
std::string receive_answer(const net::ReceiveStats& s) { return json::dump_compact(json::to_value(s)); }

// The answer of net_send: every number of the send but `skipped`.
std::string send_answer(const net::SendStats& s) {
    nlohmann::json o;
    o["bytes"] = s.bytes;
    o["cancelled"] = s.cancelled;
    o["dirs"] = s.dirs;
    o["encrypted"] = s.encrypted;
    o["errors"] = s.errors;
    o["files"] = s.files;
    o["mismatched"] = s.mismatched;
    o["resumed"] = s.resumed;
    o["seconds"] = s.seconds;
    o["unverified"] = s.unverified;
    return json::dump_compact(o);
}

}  // namespace

Answer cmd_net_local(CommandContext&) {
    nlohmann::json out;
    std::optional<std::string> ip = net::local_ipv4();
    out["ip"] = ip ? nlohmann::json(*ip) : nlohmann::json(nullptr);
    out["host"] = net::computer_name();
    // A new code each time; the page keeps the one it shows.
    out["token"] = net::pairing_code();
    out["port"] = net::kDefaultTransferPort;
    return json::dump_compact(out);
}

Answer cmd_net_stop(CommandContext&) {
    // A poisoned slot answers false and sets nothing.
    return ReceiverStopSlot.take().value_or(false) ? std::string("true") : std::string("false");
}

Answer cmd_net_send_stop(CommandContext&) {
    return SenderStopSlot.take().value_or(false) ? std::string("true") : std::string("false");
}

Answer cmd_net_discover(CommandContext& c) {
    const uint64_t seconds = KX_TRY(c.args.unsigned64("seconds"));
    // A list command: whatever goes wrong is an empty list.
    auto where = discovery_setting();
    if (!where.has_value()) return std::string("[]");
    std::vector<net::NetPeer> peers;
    if (!*where) {
        peers = net::discovery_listen(seconds);
    } else {
        auto socket = net::UdpSocket::bind((*where)->address, (*where)->port);
        if (!socket.has_value()) return std::string("[]");
        peers = net::discovery_listen_on(std::move(*socket), seconds);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const net::NetPeer& p : peers) {
        nlohmann::ordered_json o;
        o["name"] = p.name;
        o["host"] = p.host;
        o["port"] = p.port;
        o["token"] = p.token;
        o["seen_ms_ago"] = p.seen_ms_ago;
        out.push_back(std::move(o));
    }
    return json::dump_compact(out);
}

Answer cmd_net_receive(CommandContext& c) {
    const std::string folder = KX_TRY(c.args.text("folder"));
    const uint16_t port = KX_TRY(c.args.unsigned16("port"));
    const std::string token = KX_TRY(c.args.text("token"));
    // Refused before the receiver running now is stopped.
    KX_TRY(require_full_output(folder));

    net::ReceiverOptions options;
    options.beacon = KX_TRY(beacon_setting());
    options.bind_address = KX_TRY(bind_setting());

    // Installing stops the receiver started before; its own call then answers.
    StopFlag stop = make_stop_flag();
    if (!ReceiverStopSlot.install(stop)) return fail("{}", kPoisoned);

    AppHandle& app = c.app;
    auto emit_net_receive = [&app](const net::ReceiveStats& s) { app.emit("net-receive", json::write_compact(s)); };
    // A failed start leaves the fresh flag in the slot: net_stop answers true
    // once after every net_receive.
    auto handle = KX_TRY(net::start_receiver(folder, port, token, *stop, emit_net_receive, options));

    // The call stays pending for the receiver's whole life.
    auto stats = handle.join();
    if (!stats.has_value()) return fail("{}", stats.error().message());
    return receive_answer(*stats);
}

Answer cmd_net_send(CommandContext& c) {
    const std::string source = KX_TRY(c.args.text("source"));
    const std::string host = KX_TRY(c.args.text("host"));
    const uint16_t port = KX_TRY(c.args.unsigned16("port"));
    const std::string token = KX_TRY(c.args.text("token"));

    // Installing tells a send still running to stop.
    StopFlag stop = make_stop_flag();
    if (!SenderStopSlot.install(stop)) return fail("{}", kPoisoned);

    // The sender reports at most every 150 ms against this clock; starting it
    // a second back lets the first report out at once.
    auto last_report = progress_now() - std::chrono::seconds(1);
    net::SendOptions options;
    options.last_report = &last_report;
    options.clock = progress_now;
    AppHandle& app = c.app;
    net::SendProgress emit_net_send = [&app](const net::SendStats& s) { app.emit("net-send", json::write_compact(s)); };

    Result<net::SendStats> stats = [&]() -> Result<net::SendStats> {
        try {
            return net::net_send_session(source, host, port, token, *stop, emit_net_send, options);
        } catch (...) {
            // The slot must not keep this run's flag past its end.
            (void)SenderStopSlot.clear_own(stop);
            throw;
        }
    }();
    (void)SenderStopSlot.clear_own(stop);
    if (!stats.has_value()) return fail("{}", stats.error().message());
    return send_answer(*stats);
}

}  // namespace kibrax::gui
