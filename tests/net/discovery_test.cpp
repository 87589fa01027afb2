// Discovery and pairing: the beacon text, which datagrams count, the
// listener's list, the pairing code, and a real broadcast inside a network
// namespace the test makes.
#include "net/discovery.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <future>

#include <gtest/gtest.h>

#include "net_test_util.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace kibrax::net {
namespace {

using namespace testing;

// Follows a beacon from its text to the network. Building and parsing are checked as plain
// functions, then the listener is fed datagrams over loopback, then the beacon thread and a whole
// receiver announce themselves to such a listener. The last test starts the helper program in its
// own network namespace for a true broadcast. The loopback tests may send before they listen
// because a bound UDP socket queues what arrives. Tests that set COMPUTERNAME change the
// environment of the whole process and reset it at the end.
TEST(Beacon, Text) {
    EXPECT_EQ(beacon_text(50506, "PC-ANA"), "KIBRAX1 50506 PC-ANA");
    // CR and LF become one space each, so "\r\n" leaves two spaces and the beacon stays on one
    // line.
    EXPECT_EQ(beacon_text(0, "a\r\nb\nc"), "KIBRAX1 0 a  b c");
    // An empty name still leaves the separating space; the parser refuses such a beacon.
    EXPECT_EQ(beacon_text(7, ""), "KIBRAX1 7 ");
}

TEST(Beacon, WhichDatagramsCount) {
    struct Case {
        std::string_view datagram;
        // An empty optional means the datagram is ignored.
        std::optional<NetPeer> peer;
    } cases[] = {
        {"KIBRAX1 50506 PC-ANA", NetPeer{"PC-ANA", "10.0.0.9", 50506, "", 0}},
        {"KIBRAX1 +80  Sala de estar \r\n", NetPeer{"Sala de estar", "10.0.0.9", 80, "", 0}},
        {"KIBRAX1 65535 x y", NetPeer{"x y", "10.0.0.9", 65535, "", 0}},
        {"KIBRAX1 1 caf\xe9", NetPeer{"caf\xEF\xBF\xBD", "10.0.0.9", 1, "", 0}},
        {"KIBRAX2 50506 PC", std::nullopt},
        {"KIBRAX150506 PC", std::nullopt},
        {"KIBRAX1  PC", std::nullopt},
        {"KIBRAX1 50x PC", std::nullopt},
        {"KIBRAX1 65536 PC", std::nullopt},
        {"KIBRAX1 -1 PC", std::nullopt},
        {"KIBRAX1 50506", std::nullopt},
        {"KIBRAX1 50506 ", std::nullopt},
        {"KIBRAX1 50506 \t \u00a0", std::nullopt},
        {"KIBRAX1", std::nullopt},
        {"", std::nullopt},
    };
    // The host comes from the second argument, not from the datagram. A plus sign before the port
    // is accepted, the name is trimmed at both ends but keeps its inner spaces, and an invalid
    // UTF-8 byte becomes U+FFFD. Port 65536 is one past the 16-bit range, and a name of nothing
    // but white space, the no-break space included, counts as missing.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_beacon(c.datagram, "10.0.0.9"), c.peer) << c.datagram;
    }
}

// A listener on loopback and a way to send it datagrams.
struct LoopbackListener {
    // Port 0 lets the system choose a free port. The members initialise in the order declared, so
    // the socket must stay above the port read from it.
    UdpSocket socket = *UdpSocket::bind("127.0.0.1", 0);
    uint16_t port = *socket.local_port();
    UdpSocket sender = *UdpSocket::bind("127.0.0.1", 0);
    // A failed ASSERT here returns from send only; the calling test goes on.
    void send(std::string_view text) { ASSERT_TRUE(sender.send_to(text, "127.0.0.1", port).has_value()); }
};

TEST(Listener, KeepsTheNewestBeaconPerNameInOrderHeard) {
    LoopbackListener l;
    l.send("KIBRAX1 100 A");
    l.send("KIBRAX1 200 B");
    l.send("ruído");
    l.send("KIBRAX1 300 A");
    l.send("KIBRAX1 400 " + std::string(600, 'C'));  // does not fit 512 bytes
    // The second A replaces the first and moves behind B, so ports 100, 200, 300 end as B 200, A
    // 300. The noise and the 612-byte datagram leave no entry.
    auto peers = discovery_listen_on(std::move(l.socket), 1);
    EXPECT_EQ(peers, (std::vector<NetPeer>{{"B", "127.0.0.1", 200, "", 0}, {"A", "127.0.0.1", 300, "", 0}}));
}

TEST(Listener, ZeroOrUnrepresentableTimeReturnsAtOnce) {
    LoopbackListener l;
    l.send("KIBRAX1 100 A");
    // A beacon is already queued, so the empty list shows that zero seconds collects nothing.
    EXPECT_TRUE(discovery_listen_on(std::move(l.socket), 0).empty());
    LoopbackListener m;
    EXPECT_TRUE(discovery_listen_on(std::move(m.socket), UINT64_MAX).empty());
}

TEST(Listener, TakenPortGivesAnEmptyList) {
    // Holds the port until the test ends, so the listener's own bind meets a taken address.
    auto holder = UdpSocket::bind("0.0.0.0", kDiscoveryPort);
    if (!holder.has_value()) GTEST_SKIP() << "port " << kDiscoveryPort << " is held elsewhere on this host";
    // Refused, it answers at once; a bind wrongly allowed would listen the
    // whole minute.
    auto listened = std::async(std::launch::async, [] { return discovery_listen(60); });
    // Thirty seconds lies well between an immediate answer and the full minute. On failure the
    // future's destructor still waits for the listener to finish.
    ASSERT_EQ(listened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it listened on a taken port";
    EXPECT_TRUE(listened.get().empty());
}

TEST(BeaconThread, AnnouncesPortAndNameAtOnceAndStops) {
    platform::set_process_env("COMPUTERNAME", "PC\nDA ANA");
    LoopbackListener l;
    auto stop = new_stop();
    std::thread beacon = spawn_beacon_thread(4321, *stop, nullptr, BeaconTarget{"127.0.0.1", l.port});
    // Bounds the receive below, so a thread that announces nothing fails the test and does not
    // hang it.
    ASSERT_TRUE(l.socket.set_read_timeout(Millis(3000)).has_value());
    auto d = l.socket.receive(512);
    // Stop and join come before the assertions below, since one that returned early would destroy
    // a joinable thread and end the process.
    stop->store(true);
    beacon.join();
    platform::set_process_env("COMPUTERNAME", std::nullopt);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, "KIBRAX1 4321 PC DA ANA");
}

TEST(BeaconThread, ReceiverAnnouncesTheBoundPort) {
    platform::set_process_env("COMPUTERNAME", "RECEPTOR");
    LoopbackListener l;
    TempDir dir;
    ReceiverOptions o = loopback_options();
    o.beacon = BeaconTarget{"127.0.0.1", l.port};
    auto stop = new_stop();
    // Port 0 is only the request; the beacon must carry the port the system gave, which h->port()
    // reports.
    auto h = start_receiver(dir.path, 0, "123456", *stop, nullptr, o);
    ASSERT_TRUE(h.has_value());
    auto peers = discovery_listen_on(std::move(l.socket), 1);
    stop->store(true);
    ASSERT_TRUE(h->join().has_value());
    platform::set_process_env("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(peers, (std::vector<NetPeer>{{"RECEPTOR", "127.0.0.1", h->port(), "", 0}}));
}

TEST(Pairing, CodesAreSixDigitsAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string code = pairing_code();
        // Small numbers need leading zeros to reach six characters, 42 as 000042.
        ASSERT_EQ(code.size(), 6u);
        ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
        seen.insert(code);
    }
    // 2000 draws from a million collide rarely; a stuck or narrow source would not reach this.
    EXPECT_GT(seen.size(), 1900u);
}

TEST(Pairing, ComputerName) {
    struct Case {
        std::optional<std::string> value;
        std::string name;
    } cases[] = {
        {"PC-ANA", "PC-ANA"},
        {"", ""},
        {"PC\xff", "PC"},
    };
    // An empty variable gives an empty name, and the invalid byte is dropped here, where the
    // beacon parser would replace it.
    for (const auto& c : cases) {
        platform::set_process_env("COMPUTERNAME", c.value);
        EXPECT_EQ(computer_name(), c.name);
    }
    platform::set_process_env("COMPUTERNAME", std::nullopt);
}

// Inside a network namespace of its own (no address of the host is used), a
// receiver broadcasts to 255.255.255.255:50505 over a veth pair and the
// listener beside it hears it.
TEST(Broadcast, ReceiverIsHeardInsideANetworkNamespace) {
    if (!platform::find_program("unshare") || !platform::find_program("ip"))
        GTEST_SKIP() << "unshare or ip is missing: the broadcast test needs a network namespace";
    // Having the program is not enough, as the system may forbid namespaces to this user, so a
    // harmless command is tried first.
    auto probe = platform::run(command("unshare", {"-rn", "true"}));
    if (!probe.has_value() || !probe->success())
        GTEST_SKIP() << "network namespaces are unavailable here (unshare -rn failed): "
                     << (probe.has_value() ? probe->err : probe.error().message());
    const std::string script =
        "set -e\n"
        "ip link set lo up\n"
        "ip link add kbx0 type veth peer name kbx1\n"
        "ip addr add 10.213.7.1/24 dev kbx0\n"
        "ip addr add 10.213.7.2/24 dev kbx1\n"
        "ip link set kbx0 up\n"
        "ip link set kbx1 up\n"
        "ip route add default dev kbx0\n"
        "exec \"$0\" lan 3\n";
    auto r = platform::run(
        command("unshare", {"-rn", "sh", "-c", script, KIBRAX_NET_PEER}, {{"COMPUTERNAME", "PC-NO-NAMESPACE"}}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->success()) << r->out << r->err;
    EXPECT_NE(r->out.find("IP 10.213.7.1\n"), std::string::npos) << r->out;
    auto port_at = r->out.find("PORT ");
    ASSERT_NE(port_at, std::string::npos) << r->out;
    // Takes the digits between "PORT " and the line end. With PORT at 0 and the newline at 10, the
    // length is 10 - 0 - 5 = 5.
    std::string port = r->out.substr(port_at + 5, r->out.find('\n', port_at) - port_at - 5);
    EXPECT_NE(r->out.find("PEER PC-NO-NAMESPACE|10.213.7.1|" + port + "\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace kibrax::net
