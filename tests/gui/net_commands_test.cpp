// The LAN migration commands end to end on loopback: a receiver and a send
// through the dispatcher, their events and answers, the stop slots, refused
// codes, silent peers and discovery. Nothing leaves 127.0.0.1.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/progress.h"
#include "main/stop_flags.h"
#include "net/channel.h"
#include "net/discovery.h"
#include "net/socket.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "test_app.h"
#include "own_sockets.h"
#include "test_machine.h"

namespace kibrax::gui {
namespace {

using testing::Outcome;
using testing::TestApp;
using kibrax::testing::eventually;
using kibrax::testing::own_socket;
using kibrax::testing::own_sockets;
using kibrax::testing::OwnSocket;
using kibrax::testing::RefusingPort;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The window stand-in, with the events kept for the test and a receiver
// that can be made slow (or broken) from inside its progress callback.
class NetApp : public TestApp {
public:
    // Tasks call this off the test's thread, so the record goes in under the lock and the lock is
    // dropped before the delay. Sleeping with it held would block payloads() and wait_events() for
    // as long as the receiver is being slow. The event is stored before the throw as well, so a
    // receiver that breaks still leaves its last payload behind.
    void emit(const std::string& event, const std::string& payload) override {
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(event, payload);
            // `stamp` runs with mu_ held and takes a lock of its own in the cancel test. The order
            // is therefore mu_ first, then the clock's mutex; code holding the clock's mutex must
            // not call back into this class.
            if (event == "net-send") send_times_.push_back(stamp ? stamp() : std::chrono::steady_clock::now());
        }
        if (event != "net-receive") return;
        if (receive_delay.count() > 0) std::this_thread::sleep_for(receive_delay);
        if (break_receiver) throw std::runtime_error("emit broke");
    }
    // Payloads of one event, as texts in arrival order.
    std::vector<std::string> payloads(const std::string& event) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (auto& [name, payload] : events_)
            if (name == event) out.push_back(payload);
        return out;
    }
    // Waits (without pumping) until `event` has been sent `count` times.
    bool wait_events(const std::string& event, size_t count, std::chrono::milliseconds limit = 10s) {
        // The count runs from the start of the test, not from this call. To wait for new events,
        // take payloads(event).size() first and add to it, as the cancel test does. The limit is
        // checked between polls of 10 ms, and running out gives false instead of a failure, so the
        // caller has to assert on it.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (payloads(event).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<std::chrono::steady_clock::time_point> send_times() {
        std::lock_guard lock(mu_);
        return send_times_;
    }

    // This delay and `stamp` are plain fields read by the receiver's and the sender's threads
    // without a lock. Set them before starting the task that reads them.
    std::chrono::milliseconds receive_delay{0};
    std::atomic<bool> break_receiver{false};
    std::function<std::chrono::steady_clock::time_point()> stamp;  // the time a send event is taken to leave

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<std::chrono::steady_clock::time_point> send_times_;
};

// Parsing into ordered_json keeps the keys in the order of the text. Plain nlohmann::json sorts
// them, which would hide the difference the tests look for between sorted answers and event
// payloads in record order.
std::vector<std::string> keys_of(const std::string& object_json) {
    std::vector<std::string> keys;
    const ojson parsed = ojson::parse(object_json);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

constexpr const char* kSource = "C:\\Users\\ana\\Documents\\Projeto";
constexpr const char* kInbox = "D:\\Recebidos";
// Far larger than the other three files together, so the byte totals depend almost wholly on this
// one arriving whole.
const std::string kBig(300'000, 'z');
// The sizes are bytes, not letters: "ção" is 5 in UTF-8, two each for ç and ã and one for o. With
// "alpha" at 5 and the empty file at 0 the sum is 300,010. A change to the files written in SetUp
// has to be carried over here.
constexpr uint64_t kTreeBytes = 5 + 0 + 5 + 300'000;  // a.txt, vazio.txt, ação.txt, b.bin

class NetCommands : public ::testing::Test {
protected:
    // The stop slots and the environment belong to the process, not to the fixture, so each test
    // puts them into a known state before its first command and TearDown puts them back.
    void SetUp() override {
        reset_slots();
        // The receiver listens on loopback only and, unless a test aims it,
        // announces nothing.
        platform::set_process_env("KIBRAX_NET_BIND", "127.0.0.1");
        platform::set_process_env("KIBRAX_NET_BEACON", "off");
        platform::set_process_env("KIBRAX_NET_DISCOVERY", std::nullopt);
        machine.write(std::string(kSource) + "\\a.txt", "alpha");
        machine.write(std::string(kSource) + "\\vazio.txt", "");
        machine.write(std::string(kSource) + "\\sub\\ação.txt", "ção");
        machine.write(std::string(kSource) + "\\sub\\deep\\b.bin", kBig);
    }
    // This also runs when an ASSERT leaves a test early, so tasks may still be going. Both stops
    // are asked for first, then every started task is pumped to its answer, because the tasks emit
    // through `app`, which is destroyed right after. The slots are reset last, once no task needs
    // its flag.
    void TearDown() override {
        platform::clear_faults();
        app.call("net_send_stop");
        app.call("net_stop");
        for (auto& out : pending) app.pump_until([&] { return out->done(); });
        reset_slots();
        for (const char* name : {"KIBRAX_NET_BIND", "KIBRAX_NET_BEACON", "KIBRAX_NET_DISCOVERY"})
            platform::set_process_env(name, std::nullopt);
    }
    static void reset_slots() {
        ReceiverStopSlot.reset_for_tests();
        SenderStopSlot.reset_for_tests();
    }

    // A task command dispatched without waiting for its answer.
    std::shared_ptr<Outcome> start(const std::string& name, const json& args) {
        // The outcome is shared between the task, the caller and `pending`. Keeping it in
        // `pending` lets TearDown wait for tasks whose test has dropped its own pointer or
        // returned early.
        auto out = std::make_shared<Outcome>();
        EXPECT_TRUE(invoke_dispatch(TestApp::make_call(name, args.dump(), out), app));
        pending.push_back(out);
        return out;
    }
    bool wait(const std::shared_ptr<Outcome>& out) { return app.pump_until([&] { return out->done(); }); }

    // A port of 0 means no usable beacon came. start_receiver returns a value, so it cannot use
    // ASSERT and reports through EXPECT instead; callers stop on ASSERT_NE(rx.port, 0).
    struct Running {
        std::shared_ptr<Outcome> out;
        uint16_t port = 0;
    };
    // net_receive on port 0; the port it got is read from its beacon, aimed
    // at a loopback socket of the test.
    Running start_receiver(const std::string& folder, const std::string& token) {
        // The socket is bound before the receiver starts, so even a beacon sent at once is queued
        // and not lost. The read gives up after 5 s, which turns a receiver that failed to start
        // into a test failure showing its error, not a hang.
        auto udp = net::UdpSocket::bind("127.0.0.1", 0);
        EXPECT_TRUE(udp.has_value());
        EXPECT_TRUE(udp->set_read_timeout(5s).has_value());
        platform::set_process_env("KIBRAX_NET_BEACON", fmt::format("127.0.0.1:{}", *udp->local_port()));
        Running r{start("net_receive", {{"folder", folder}, {"port", 0}, {"token", token}})};
        auto beacon = udp->receive(512);
        // Announcing is switched off again only after the read. A beacon that has arrived proves
        // the receiver took the address from the setting; resetting it earlier could race with the
        // task's start and leave the test without a port.
        platform::set_process_env("KIBRAX_NET_BEACON", "off");
        EXPECT_TRUE(beacon.has_value()) << "no beacon: " << r.out->err.value_or("");
        if (!beacon.has_value()) return r;
        auto peer = net::parse_beacon(beacon->bytes, beacon->from);
        EXPECT_TRUE(peer.has_value()) << beacon->bytes;
        if (peer) r.port = peer->port;
        return r;
    }

    Outcome send(uint16_t port, const std::string& token, const std::string& source = kSource) {
        auto out = start("net_send", {{"source", source}, {"host", "127.0.0.1"}, {"port", port}, {"token", token}});
        // A send without an answer gets a text no command produces, so a comparison with an
        // expected error fails readably and a check on `ok` prints the reason.
        if (!wait(out)) out->err = "<no answer>";
        return *out;
    }

    // Declared before `app` and so destroyed after it. The inbox folder is created here because
    // net_receive refuses a folder that does not exist.
    kibrax::testing::TestMachine machine = kibrax::testing::TestMachine::create(R"({"folders": ["D:\\Recebidos"]})");
    NetApp app;
    std::vector<std::shared_ptr<Outcome>> pending;
};

TEST_F(NetCommands, LocalInfoGivesAFreshSixDigitCodeEachCall) {
    Outcome a = app.call("net_local");
    Outcome b = app.call("net_local");
    ASSERT_TRUE(a.ok && b.ok) << a.err.value_or("") << b.err.value_or("");
    EXPECT_EQ(keys_of(*a.ok), (std::vector<std::string>{"host", "ip", "port", "token"}));
    json x = json::parse(*a.ok), y = json::parse(*b.ok);
    EXPECT_EQ(x["host"], "PC-ANA");
    EXPECT_EQ(x["port"], 50506);
    const std::regex six("[0-9]{6}");
    EXPECT_TRUE(std::regex_match(x["token"].get<std::string>(), six)) << x["token"];
    EXPECT_TRUE(std::regex_match(y["token"].get<std::string>(), six)) << y["token"];
    EXPECT_NE(x["token"], y["token"]);  // one chance in a million to be equal
    // The address may be null, as on a computer with no network, so its form is checked only when
    // there is one. A loopback address would be of no use to another computer, hence the last
    // check.
    if (!x["ip"].is_null()) {
        const std::string ip = x["ip"];
        EXPECT_TRUE(std::regex_match(ip, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << ip;
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
    }
}

TEST_F(NetCommands, AFolderArrivesVerifiedAndASecondSendResumesEveryFile) {
    Running rx = start_receiver(kInbox, "123456");
    ASSERT_NE(rx.port, 0);

    Outcome first = send(rx.port, "123456");
    ASSERT_TRUE(first.ok) << first.err.value_or("");
    // The answer carries every number of the send but `skipped`, keys sorted.
    EXPECT_EQ(keys_of(*first.ok), (std::vector<std::string>{"bytes", "cancelled", "dirs", "encrypted", "errors", "files",
                                                            "mismatched", "resumed", "seconds", "unverified"}));
    json s = json::parse(*first.ok);
    EXPECT_EQ(s["files"], 4);
    EXPECT_EQ(s["bytes"], kTreeBytes);
    EXPECT_EQ(s["dirs"], 3);  // Projeto, sub, deep
    EXPECT_EQ(s["resumed"], 0);
    EXPECT_EQ(s["encrypted"], true);
    EXPECT_EQ(s["cancelled"], false);
    EXPECT_EQ(s["errors"], json::array());
    EXPECT_EQ(s["mismatched"], json::array());
    EXPECT_EQ(s["unverified"], json::array());
    EXPECT_TRUE(s["seconds"].is_number_float());
    // The source folder's own name is kept below the inbox, and that is also why `dirs` counts 3
    // and not 2.
    EXPECT_EQ(machine.read("D:\\Recebidos\\Projeto\\a.txt"), "alpha");
    EXPECT_EQ(machine.read("D:\\Recebidos\\Projeto\\vazio.txt"), "");
    EXPECT_EQ(machine.read("D:\\Recebidos\\Projeto\\sub\\ação.txt"), "ção");
    EXPECT_EQ(machine.read("D:\\Recebidos\\Projeto\\sub\\deep\\b.bin"), kBig);

    // The first send event goes out at once; payloads are records in order.
    auto sent_events = app.payloads("net-send");
    ASSERT_FALSE(sent_events.empty());
    EXPECT_EQ(keys_of(sent_events.front()), (std::vector<std::string>{"files", "bytes", "dirs", "skipped", "resumed",
                                                                      "encrypted", "mismatched", "errors", "cancelled",
                                                                      "seconds", "unverified"}));
    // One receive event per complete file, with the counts of that moment.
    auto received = app.payloads("net-receive");
    ASSERT_EQ(received.size(), 4u);
    // The counts are running totals, so the four events must say 1, 2, 3 and 4. A repeated or
    // reordered event would break the sequence.
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(json::parse(received[i])["files"], i + 1);
    EXPECT_EQ(keys_of(received.front()), (std::vector<std::string>{"files", "bytes", "dirs", "encrypted", "refused",
                                                                   "errors", "pairing_refused"}));

    Outcome again = send(rx.port, "123456");
    ASSERT_TRUE(again.ok) << again.err.value_or("");
    // Files already in place are counted in `resumed` and not in `files`, and none of their bytes
    // are counted as sent. They raise no receive event either, so the number of events stays at 4.
    json r = json::parse(*again.ok);
    EXPECT_EQ(r["resumed"], 4);
    EXPECT_EQ(r["files"], 0);
    EXPECT_EQ(r["bytes"], 0);
    EXPECT_EQ(r["errors"], json::array());
    EXPECT_EQ(app.payloads("net-receive").size(), 4u);

    // A finished send leaves its slot empty; the receiver runs until stopped.
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");
    EXPECT_FALSE(rx.out->done());
    // "true" means a flag was in the slot and has been raised; the call also empties the slot,
    // which is why the same call answers "false" at the end of the test.
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "true");
    ASSERT_TRUE(wait(rx.out));
    ASSERT_TRUE(rx.out->ok) << rx.out->err.value_or("");
    EXPECT_EQ(keys_of(*rx.out->ok),
              (std::vector<std::string>{"bytes", "dirs", "encrypted", "errors", "files", "pairing_refused", "refused"}));
    // Totals of both sends: the second asked for the three folders again.
    EXPECT_EQ(json::parse(*rx.out->ok), json::parse(fmt::format(R"({{"bytes": {}, "dirs": 6, "encrypted": true,
        "errors": [], "files": 4, "pairing_refused": 0, "refused": []}})", kTreeBytes)));
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "false");
}

TEST_F(NetCommands, WrongCodesAreRefusedUntilTheReceiverGivesUp) {
    Running rx = start_receiver(kInbox, "111111");
    ASSERT_NE(rx.port, 0);
    const std::string refused = "código incorreto (handshake recusado pelo receptor)";
    EXPECT_EQ(send(rx.port, "222222").err.value_or("<ok>"), refused);
    // The receiver keeps serving after a wrong code.
    Outcome good = send(rx.port, "111111");
    ASSERT_TRUE(good.ok) << good.err.value_or("");
    EXPECT_EQ(json::parse(*good.ok)["files"], 4);
    // These four and the one before the good send make the five that end the session. The
    // successful send in between does not set the count back, otherwise the receiver would still
    // be serving here.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(rx.port, "000000").err.value_or("<ok>"), refused) << i;

    // The fifth wrong code ends the session: guessing is not open-ended.
    ASSERT_TRUE(wait(rx.out));
    ASSERT_TRUE(rx.out->ok) << rx.out->err.value_or("");
    json r = json::parse(*rx.out->ok);
    EXPECT_EQ(r["pairing_refused"], 5);
    EXPECT_EQ(r["files"], 4);
    EXPECT_EQ(r["errors"], json::array({"recepção encerrada após 5 tentativas com código incorreto"}));
    // Even the right code fails now, and with the connection error instead of the refusal: the
    // receiver has closed its port.
    EXPECT_EQ(send(rx.port, "111111").err.value_or("<ok>"), fmt::format("não consegui falar com 127.0.0.1:{}", rx.port));
    // Its flag is still in the slot until net_stop takes it.
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "true");
}

TEST_F(NetCommands, StopEndsAReceiverHeldByASilentPeer) {
    struct Case {
        const char* name;
        bool handshake;
    };
    for (const Case& c : {Case{"silent before the handshake", false}, Case{"silent after the handshake", true}}) {
        SCOPED_TRACE(c.name);
        Running rx = start_receiver(kInbox, "123456");
        ASSERT_NE(rx.port, 0);
        auto stream = net::TcpStream::connect("127.0.0.1", rx.port);
        ASSERT_TRUE(stream.has_value());
        // The channel lives outside the `if` so that the connection stays open until the end of
        // the iteration. Were it destroyed inside, the receiver would see a closed connection and
        // not a silent peer.
        std::optional<net::SecureChannel> channel;
        if (c.handshake) {
            auto ch = net::client_handshake(std::move(*stream), "123456");
            ASSERT_TRUE(ch.has_value()) << ch.error().chain();
            channel.emplace(std::move(*ch));
            // One answered command: the session is being served, then silence.
            ASSERT_TRUE(channel->write_frame("HELLO PC-TESTE").has_value());
            auto hello = channel->read_command();
            ASSERT_TRUE(hello.has_value() && hello->has_value()) << "no answer to HELLO";
            EXPECT_TRUE((*hello)->starts_with("OK")) << **hello;
        }
        // The receiver has taken the connection: this process holds both ends.
        ASSERT_TRUE(eventually([&] {
            int ends = 0;
            for (const OwnSocket& s : own_sockets("tcp")) ends += s.state == 0x01 && s.port == rx.port;
            return ends == 1;
        })) << "the receiver never accepted";
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(app.call("net_stop").ok.value_or(""), "true");
        ASSERT_TRUE(wait(rx.out)) << "the receiver did not end";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        ASSERT_TRUE(rx.out->ok) << rx.out->err.value_or("");
        // `encrypted` tells the cases apart in the totals: it turns true once a handshake has
        // succeeded, even though no file was sent.
        EXPECT_EQ(json::parse(*rx.out->ok)["encrypted"], c.handshake);
    }
}

TEST_F(NetCommands, AFailedReceiveStillStopsThePreviousReceiver) {
    Running rx = start_receiver(kInbox, "123456");
    ASSERT_NE(rx.port, 0);
    // The new receive puts its own flag in the slot and raises the previous one before it looks at
    // the folder. The running receiver therefore ends normally with empty totals, although the
    // command that replaced it fails.
    auto missing = start("net_receive", {{"folder", "D:\\Nada\\Aqui"}, {"port", 0}, {"token", "1"}});
    ASSERT_TRUE(wait(missing));
    EXPECT_EQ(missing->err.value_or("<ok>"), "pasta não existe: D:\\Nada\\Aqui");
    ASSERT_TRUE(wait(rx.out));
    ASSERT_TRUE(rx.out->ok) << rx.out->err.value_or("");
    EXPECT_EQ(json::parse(*rx.out->ok), json::parse(R"({"bytes": 0, "dirs": 0, "encrypted": false, "errors": [],
        "files": 0, "pairing_refused": 0, "refused": []})"));
    // The failed one's flag stays in the slot.
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "true");
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "false");

    // `taken` stays open to the end of the test, so the port is surely in use when the receive
    // tries to bind it.
    auto taken = net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken.has_value());
    const uint16_t port = *taken->local_port();
    auto busy = start("net_receive", {{"folder", kInbox}, {"port", port}, {"token", "1"}});
    ASSERT_TRUE(wait(busy));
    EXPECT_EQ(busy->err.value_or("<ok>"), fmt::format("não consegui abrir a porta {}", port));
}

TEST_F(NetCommands, BadNetworkSettingsRejectTheReceiveBeforeAnythingStarts) {
    struct Case {
        const char* setting;
        const char* value;
        const char* expected;
    };
    // Each value misses by one thing: no port, a name where numbers are needed, port 0, a port
    // above 65535, a part above 255, three parts instead of four, or a port where only an address
    // belongs.
    const Case cases[] = {
        {"KIBRAX_NET_BEACON", "255.255.255.255", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BEACON", "localhost:50505", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BEACON", "127.0.0.1:0", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BEACON", "127.0.0.1:70000", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BEACON", "127.0.0.256:9", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BEACON", "127.0.1:9", "ENDEREÇO:PORTA ou off"},
        {"KIBRAX_NET_BIND", "localhost", "um endereço IPv4"},
        {"KIBRAX_NET_BIND", "127.0.0.1:5", "um endereço IPv4"},
    };
    for (const Case& c : cases) {
        platform::set_process_env(c.setting, c.value);
        auto out = start("net_receive", {{"folder", kInbox}, {"port", 0}, {"token", "1"}});
        ASSERT_TRUE(wait(out));
        EXPECT_EQ(out->err.value_or("<ok>"), fmt::format("configuração {} inválida: \"{}\" (esperado {})", c.setting,
                                                         c.value, c.expected));
        // No flag was installed: nothing to stop.
        EXPECT_EQ(app.call("net_stop").ok.value_or(""), "false") << c.value;
        platform::set_process_env("KIBRAX_NET_BIND", "127.0.0.1");
        platform::set_process_env("KIBRAX_NET_BEACON", "off");
    }
}

TEST_F(NetCommands, APoisonedSlotRejectsTheStart) {
    // Both starts must answer with the lock's error instead of running without a stop flag. The
    // resets in SetUp and TearDown keep the poison from reaching other tests.
    ReceiverStopSlot.poison();
    SenderStopSlot.poison();
    auto rx = start("net_receive", {{"folder", kInbox}, {"port", 0}, {"token", "1"}});
    auto tx = start("net_send", {{"source", kSource}, {"host", "127.0.0.1"}, {"port", 1}, {"token", "1"}});
    ASSERT_TRUE(wait(rx) && wait(tx));
    EXPECT_EQ(rx->err.value_or("<ok>"), "poisoned lock: another task failed inside");
    EXPECT_EQ(tx->err.value_or("<ok>"), "poisoned lock: another task failed inside");
}

TEST_F(NetCommands, FailedSendsLeaveNoFlagBehind) {
    RefusingPort refusing;
    const uint16_t closed_port = refusing.port();
    EXPECT_EQ(send(closed_port, "1").err.value_or("<ok>"), fmt::format("não consegui falar com 127.0.0.1:{}", closed_port));
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");
    // The port refuses connections here too, yet the error names the source: the path is checked
    // before connecting. In both failures the sender clears its slot, where a failed receive
    // leaves its flag.
    EXPECT_EQ(send(closed_port, "1", "C:\\Nada").err.value_or("<ok>"), "não existe: C:\\Nada");
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");
}

TEST_F(NetCommands, AFileThatCannotBeReadIsInTheAnswerNotAFailure) {
    // The fault makes opening this one path fail with EACCES while the file stays listed in its
    // folder. The other three files still go through, so the send answers ok with 3 files and one
    // error. TearDown clears the fault.
    platform::inject_fault(std::string(kSource) + "\\a.txt", platform::FaultOp::Open, EACCES);
    Running rx = start_receiver(kInbox, "123456");
    ASSERT_NE(rx.port, 0);
    Outcome out = send(rx.port, "123456");
    ASSERT_TRUE(out.ok) << out.err.value_or("");
    json s = json::parse(*out.ok);
    EXPECT_EQ(s["files"], 3);
    ASSERT_EQ(s["errors"].size(), 1u) << s.dump();
    EXPECT_NE(s["errors"][0].get<std::string>().find("a.txt"), std::string::npos) << s.dump();
    EXPECT_FALSE(s.contains("skipped"));
}

TEST_F(NetCommands, StopOrASecondSendCancelsTheRunningSend) {
    const std::string many = "C:\\Users\\ana\\Documents\\Muitos";
    constexpr int kFiles = 80;
    for (int i = 0; i < kFiles; ++i) machine.write(fmt::format("{}\\f{:02}.txt", many, i), fmt::format("arquivo {}", i));
    app.receive_delay = 40ms;  // a receiver that takes its time over each file
    // Progress is timed on a clock of the test's own, 40 ms later at every reading.
    std::chrono::steady_clock::time_point now{};
    std::mutex now_mutex;
    // Each reading moves the time on by 40 ms, while `stamp` reads it without moving it. The gaps
    // between events then depend on how often progress is checked and not on the speed of the
    // computer. The mutex is needed because tasks read the clock from their own threads.
    set_progress_clock_for_tests([&] {
        std::lock_guard lock(now_mutex);
        return now += 40ms;
    });
    app.stamp = [&] {
        std::lock_guard lock(now_mutex);
        return now;
    };
    Running rx = start_receiver(kInbox, "123456");
    ASSERT_NE(rx.port, 0);
    auto args = json{{"source", many}, {"host", "127.0.0.1"}, {"port", rx.port}, {"token", "123456"}};

    auto first = start("net_send", args);
    // At 40 ms a file the 80 files need about 3.2 s, and 15 of them about 0.6 s. The second send
    // thus starts while the first is well under way but far from done.
    ASSERT_TRUE(app.wait_events("net-receive", 15));
    auto second = start("net_send", args);
    ASSERT_TRUE(wait(first));
    ASSERT_TRUE(first->ok) << first->err.value_or("");
    json a = json::parse(*first->ok);
    EXPECT_EQ(a["cancelled"], true);
    EXPECT_GE(a["files"], 15);
    EXPECT_LT(a["files"], kFiles);
    EXPECT_EQ(a["errors"], json::array());

    // The second one took over; net_send_stop now stops it.
    const size_t before = app.payloads("net-receive").size();
    ASSERT_TRUE(app.wait_events("net-receive", before + 10));
    EXPECT_FALSE(second->done());
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "true");
    ASSERT_TRUE(wait(second));
    ASSERT_TRUE(second->ok) << second->err.value_or("");
    json b = json::parse(*second->ok);
    EXPECT_EQ(b["cancelled"], true);
    EXPECT_GE(b["resumed"], a["files"]);
    // Both sends were cut short: the files newly sent by the two together still fall below 80.
    EXPECT_LT(a["files"].get<int>() + b["files"].get<int>(), kFiles);
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");

    // The clock refers to local variables of this test, so it has to be taken out before they go.
    set_progress_clock_for_tests(nullptr);

    // Progress of a send goes out at most every 150 ms.
    auto times = app.send_times();
    ASSERT_GE(times.size(), 6u);
    // The test clock moves in steps of 40 ms, so gaps are multiples of 40: three steps make 120 ms
    // and count as close, four make 160 ms and do not. At least six events are asked for so that
    // there are enough gaps to judge.
    int close_pairs = 0;
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] < 150ms) ++close_pairs;
    // Each send's first event goes out at once, so at most the switch from
    // the first send to the second comes close.
    EXPECT_LE(close_pairs, 1);
}

TEST_F(NetCommands, AReceiverThreadThatBreaksIsAnError) {
    // Set before the receiver starts. The exception leaves emit() on the receiver's thread, and
    // the task has to turn it into an error answer carrying the exception's text. What the send
    // answers is ignored, since it depends on when the connection drops.
    app.break_receiver = true;
    Running rx = start_receiver(kInbox, "123456");
    ASSERT_NE(rx.port, 0);
    (void)send(rx.port, "123456");  // the receiver breaks at the first complete file
    ASSERT_TRUE(wait(rx.out));
    EXPECT_FALSE(rx.out->ok.has_value()) << *rx.out->ok;
    EXPECT_EQ(rx.out->err.value_or(""), "o receptor terminou de forma anormal: emit broke");
}

TEST_F(NetCommands, DiscoveryHearsTheReceiverOnTheAddressItIsGiven) {
    platform::set_process_env("KIBRAX_NET_DISCOVERY", "127.0.0.1:9");
    auto quick = start("net_discover", {{"seconds", 0}});
    ASSERT_TRUE(wait(quick));
    EXPECT_EQ(quick->ok.value_or(""), "[]");
    // A port picked here may be taken by another program before the listener
    // binds it: then another port.
    std::shared_ptr<Outcome> listening;
    std::string where;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        uint16_t port = 0;
        {
            // The probe finds a free port and must be closed by the end of this block, or the
            // listener could not bind the same one.
            auto probe = net::UdpSocket::bind("127.0.0.1", 0);
            ASSERT_TRUE(probe.has_value());
            port = *probe->local_port();
        }
        where = fmt::format("127.0.0.1:{}", port);
        platform::set_process_env("KIBRAX_NET_DISCOVERY", where);
        auto candidate = start("net_discover", {{"seconds", 5}});
        const auto bound = [&] { return own_socket("udp", port, 0x07); };
        // Two ends are possible: the listener holds the port, or it lost it to another program and
        // has already answered. Waiting for the first alone would use up the whole limit in the
        // second case; then the candidate is let finish and another port is tried.
        ASSERT_TRUE(eventually([&] { return bound() || candidate->done(); })) << "the listener neither bound nor ended";
        if (bound()) listening = candidate;
        else ASSERT_TRUE(wait(candidate));
    }
    ASSERT_TRUE(listening) << "no free port for the listener";
    // The port is held by the first listener: a second one hears nothing.
    auto second = start("net_discover", {{"seconds", 1}});
    platform::set_process_env("KIBRAX_NET_BEACON", where);
    auto rx = start("net_receive", {{"folder", kInbox}, {"port", 0}, {"token", "123456"}});
    ASSERT_TRUE(wait(second));
    EXPECT_EQ(second->ok.value_or(""), "[]");
    ASSERT_TRUE(wait(listening));
    ASSERT_TRUE(listening->ok) << listening->err.value_or("");
    ojson peers = ojson::parse(*listening->ok);
    ASSERT_EQ(peers.size(), 1u) << *listening->ok;
    EXPECT_EQ(keys_of(peers[0].dump()), (std::vector<std::string>{"name", "host", "port", "token", "seen_ms_ago"}));
    EXPECT_EQ(peers[0]["name"], "PC-ANA");
    EXPECT_EQ(peers[0]["host"], "127.0.0.1");
    // The beacon does not give the code away: the receiver was started with "123456" and the peer
    // shows an empty token, so the send below has to supply it.
    EXPECT_EQ(peers[0]["token"], "");
    EXPECT_EQ(peers[0]["seen_ms_ago"], 0);
    // The port it announces is the one it listens on.
    Outcome sent = send(peers[0]["port"].get<uint16_t>(), "123456");
    ASSERT_TRUE(sent.ok) << sent.err.value_or("");
    EXPECT_EQ(json::parse(*sent.ok)["files"], 4);

    // A setting that cannot be read gives an empty list here, whereas net_receive rejects its bad
    // settings with an error.
    platform::set_process_env("KIBRAX_NET_DISCOVERY", "nowhere");
    auto bad = start("net_discover", {{"seconds", 1}});
    ASSERT_TRUE(wait(bad));
    EXPECT_EQ(bad->ok.value_or(""), "[]");
}

}  // namespace
}  // namespace kibrax::gui
