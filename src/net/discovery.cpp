// Beacon, listener and pairing values.
#include "net/discovery.h"

#include <chrono>
#include <limits>

#include "net/crypto.h"
#include "platform/env_text.h"
#include "util/text.h"

namespace kibrax::net {
namespace {

// A longer datagram is reported as truncated, and the listener drops it.
constexpr size_t kDatagramMax = 512;
// Upper bound on one blocking receive, so the listener gets back to its deadline check even when
// the network is silent.
constexpr Millis kListenSlice{400};
constexpr Millis kBeaconTick{100};
constexpr int kBeaconTicks = 20;

// Invalid sequences become U+FFFD, as a lossy UTF-8 decoder does.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // Sequence length from the lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
        // 4. A stray continuation byte such as 0x80 gives 0 and is replaced on its own.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len > 0 && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
            out.append(in.substr(i, len));
            i += len;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // Skip the lead byte and any continuation bytes that belonged to it.
        ++i;
        // Skips at most len - 1 continuation bytes, so one broken sequence yields one U+FFFD. For
        // E2 82 41 the first two bytes become a single U+FFFD and the 41 is kept as "A".
        while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len > 1) {
            ++i;
            --len;
        }
    }
    return out;
}

// Accepts decimal digits with one optional leading plus; an empty string or a lone "+" gives
// nothing. The range is tested after each digit, so v never passes 655359 and cannot overflow:
// "65535" passes, "65536" does not.
std::optional<uint16_t> parse_u16(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

std::string beacon_text(uint16_t port, std::string_view name) {
    std::string clean(name);
    for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(kBeaconPrefix) + " " + std::to_string(port) + " " + clean;
}

std::optional<NetPeer> parse_beacon(std::string_view datagram, const std::string& from) {
    std::string text = utf8_lossy(datagram);
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    // The size test comes first because the last condition reads the byte after the prefix. That
    // byte must be a space, so "KIBRAX12 ..." is refused.
    if (t.size() <= kBeaconPrefix.size() || !t.starts_with(kBeaconPrefix) || t[kBeaconPrefix.size()] != ' ')
        return std::nullopt;
    t.remove_prefix(kBeaconPrefix.size() + 1);
    // Only the first space separates, so a name may hold spaces: "KIBRAX1 50506 Sala 2" gives port
    // 50506 and name "Sala 2".
    size_t sp = t.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto port = parse_u16(t.substr(0, sp));
    if (!port) return std::nullopt;
    std::string_view name = trim_unicode(t.substr(sp + 1));
    if (name.empty()) return std::nullopt;
    // The host is the address passed in as the sender's; the text of a beacon carries none.
    return NetPeer{std::string(name), from, *port, "", 0};
}

std::thread spawn_beacon_thread(uint16_t port, StopToken stop,
                                std::shared_ptr<const std::atomic<bool>> done, BeaconTarget target) {
    return std::thread([port, stop, done = std::move(done), target = std::move(target)] {
        // done may be null, in which case stop alone ends the thread.
        auto halted = [&] { return stop.stopped() || (done && done->load()); };
        auto sock = UdpSocket::bind("0.0.0.0", 0);
        if (!sock.has_value() || !sock->enable_broadcast().has_value()) return;
        const std::string text = beacon_text(port, computer_name());
        // A failed send is ignored and the next round tries again. The pause is cut into ticks so
        // that a stop request is seen between them.
        for (;;) {
            if (halted()) return;
            (void)sock->send_to(text, target.address, target.port);
            for (int i = 0; i < kBeaconTicks; ++i) {
                if (halted()) return;
                std::this_thread::sleep_for(kBeaconTick);
            }
        }
    });
}

std::vector<NetPeer> discovery_listen(uint64_t seconds) {
    auto sock = UdpSocket::bind("0.0.0.0", kDiscoveryPort);
    if (!sock.has_value()) return {};
    return discovery_listen_on(std::move(*sock), seconds);
}

std::vector<NetPeer> discovery_listen_on(UdpSocket socket, uint64_t seconds) {
    using Clock = std::chrono::steady_clock;
    std::vector<NetPeer> peers;
    // Ten years is past any listen a person asks for and far from overflow.
    constexpr uint64_t kMaxSeconds = 10ull * 365 * 24 * 3600;
    if (seconds == 0 || seconds > kMaxSeconds) return peers;
    (void)socket.enable_broadcast();
    (void)socket.set_read_timeout(kListenSlice);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        auto d = socket.receive(kDatagramMax);
        // A timeout lands here too, and the loop then tests the deadline again.
        if (!d.has_value() || d->truncated) continue;
        auto peer = parse_beacon(d->bytes, d->from);
        if (!peer) continue;
        // The latest beacon of a name replaces the earlier one and moves to the end: hearing A, B,
        // A leaves B, A. Two machines with the same name therefore share one entry.
        std::erase_if(peers, [&](const NetPeer& p) { return p.name == peer->name; });
        peers.push_back(std::move(*peer));
    }
    return peers;
}

std::string pairing_code() {
    for (;;) {
        // The high 32 bits of the product are the code, 0..999999; a draw of 0x80000000 gives
        // 500000. Low halves above 0xF423FFFF are drawn again: the 4096 * 1000000 values kept give
        // each code exactly 4096 draws, where a plain modulo would favour the smaller codes.
        uint64_t m = static_cast<uint64_t>(random_u32()) * 1'000'000u;
        if (static_cast<uint32_t>(m) > 0xF423FFFFu) continue;
        uint32_t code = static_cast<uint32_t>(m >> 32);
        std::string s = std::to_string(code);
        // The code has at most six digits, so the subtraction cannot wrap; 42 becomes "000042".
        return std::string(6 - s.size(), '0') + s;
    }
}

std::string computer_name() { return platform::env_text("COMPUTERNAME").value_or("PC"); }

std::optional<std::string> local_ipv4() {
    auto sock = UdpSocket::bind("0.0.0.0", 0);
    if (!sock.has_value()) return std::nullopt;
    // A documentation address: connecting a UDP socket only picks the route.
    if (!sock->connect("192.0.2.1", 80).has_value()) return std::nullopt;
    auto ip = sock->local_ipv4();
    // Neither a loopback nor an unspecified address would let another machine reach this one.
    if (!ip || ip->starts_with("127.") || *ip == "0.0.0.0") return std::nullopt;
    return ip;
}

}  // namespace kibrax::net
