// Finding receivers on the local network: the UDP beacon a running receiver
// broadcasts, the listener of net_discover, and the values of the pairing
// screen (code, computer name, local address).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "util/stop_token.h"

namespace kibrax::net {

inline constexpr uint16_t kDiscoveryPort = 50505;
inline constexpr uint16_t kDefaultTransferPort = 50506;
inline constexpr std::string_view kBeaconPrefix = "KIBRAX1";

struct NetPeer {
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::string token;          // always empty
    uint64_t seen_ms_ago = 0;   // always 0
    bool operator==(const NetPeer&) const = default;
};

// Where beacons go. The product broadcasts; tests aim at loopback.
struct BeaconTarget {
    std::string address = "255.255.255.255";
    uint16_t port = kDiscoveryPort;
};

// "KIBRAX1 {port} {name}" with CR and LF of the name turned into spaces.
std::string beacon_text(uint16_t port, std::string_view name);

// The peer a datagram announces, or nothing when it is not a valid beacon.
std::optional<NetPeer> parse_beacon(std::string_view datagram, const std::string& from);

// Sends the beacon at once and then every 2 s until `stop` or `done` reads
// true (noticed within 100 ms). The socket is bound to 0.0.0.0:0; when it
// cannot be prepared the thread ends without sending. The flag behind
// `stop` must outlive the thread.
std::thread spawn_beacon_thread(uint16_t port, StopToken stop,
                                std::shared_ptr<const std::atomic<bool>> done, BeaconTarget target);

// Listens on 0.0.0.0:50505 for `seconds`; never fails (an unbindable port or
// a deadline too far to represent gives an empty list).
std::vector<NetPeer> discovery_listen(uint64_t seconds);
// The same on a socket the caller bound (tests bind loopback, port 0).
std::vector<NetPeer> discovery_listen_on(UdpSocket socket, uint64_t seconds);

// Six decimal digits, uniform over 000000..999999, from the system random source.
std::string pairing_code();
// COMPUTERNAME, or "PC" when it is unset or not valid UTF-8.
std::string computer_name();
// The IPv4 address of the interface outward traffic would leave by; nothing
// when there is no such route or it is loopback.
std::optional<std::string> local_ipv4();

}  // namespace kibrax::net
