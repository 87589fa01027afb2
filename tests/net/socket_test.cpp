// Waiting for a peer's bytes: a wait that spins before it sleeps still ends
// as its policy says, whatever the spin found before.
#include "net/socket.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace kibrax::net {
namespace {

using testing::loopback_pair;
using Clock = std::chrono::steady_clock;

Millis since(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// A wait that found bytes at once, so the next one starts by spinning.
void exchange_once(TcpStream& from, TcpStream& to) {
    ASSERT_TRUE(from.write_all("x", 1, Millis(5000)).has_value());
    ASSERT_EQ(to.wait_readable(WaitPolicy{Millis(5000)}), WaitResult::Ready);
    char b = 0;
    auto got = to.read_some(&b, 1, WaitPolicy{Millis(5000)});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, 1u);
}

TEST(Waits, EndAsThePolicySaysAfterQuickReplies) {
    enum class Peer { Silent, WritesLater, SetsStopLater, StopAlreadySet };
    // Each bound sits far from what a loaded machine can make of the times
    // involved, and each fails on a wait that ends at the wrong moment: at
    // once, or only at its 10 s time-out.
    struct Case {
        const char* name;
        Peer peer;
        WaitResult expect;
        std::optional<Millis> at_least;  // nothing: the wait may end at once
        Millis below;
    } cases[] = {
        {"silence times out", Peer::Silent, WaitResult::TimedOut, Millis(100), Millis(5000)},
        // Past any spin: the sleeping wait still sees the bytes.
        {"late bytes are seen", Peer::WritesLater, WaitResult::Ready, Millis(40), Millis(5000)},
        {"a stop ends the wait", Peer::SetsStopLater, WaitResult::Stopped, Millis(40), Millis(5000)},
        {"a stop set before the wait", Peer::StopAlreadySet, WaitResult::Stopped, std::nullopt, Millis(5000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = loopback_pair();
        for (int i = 0; i < 20; ++i) exchange_once(a, b);
        std::atomic<bool> stop{c.peer == Peer::StopAlreadySet};
        const Millis timeout = c.peer == Peer::Silent ? Millis(150) : Millis(10'000);
        const WaitPolicy policy{timeout, stop, Millis(0)};
        // The peer acts 50 ms after this start at the earliest.
        const auto start = Clock::now();
        auto peer = std::async(std::launch::async, [&, peer = c.peer] {
            std::this_thread::sleep_for(Millis(50));
            if (peer == Peer::WritesLater) (void)a.write_all("y", 1, Millis(5000));
            if (peer == Peer::SetsStopLater) stop.store(true);
        });
        EXPECT_EQ(b.wait_readable(policy), c.expect);
        const Millis took = since(start);
        if (c.at_least) EXPECT_GE(took, *c.at_least);
        EXPECT_LT(took, c.below);
        peer.get();
    }
}

TEST(Waits, ReadsReportTimeOutAndStopAfterQuickReplies) {
    auto [a, b] = loopback_pair();
    for (int i = 0; i < 20; ++i) exchange_once(a, b);
    char buf[4];
    auto silent = b.read_some(buf, sizeof buf, WaitPolicy{Millis(100)});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message(), kTimedOutText);

    for (int i = 0; i < 20; ++i) exchange_once(a, b);
    std::atomic<bool> stop{false};
    auto setter = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(Millis(50));
        stop.store(true);
    });
    auto stopped = b.read_some(buf, sizeof buf, WaitPolicy{Millis(10'000), stop, Millis(0)});
    setter.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), kStoppedText);

    // Bytes that came meanwhile are still read whole after both.
    ASSERT_TRUE(a.write_all("abc", 3, Millis(5000)).has_value());
    auto got = b.read_some(buf, sizeof buf, WaitPolicy{Millis(5000)});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buf, *got), "abc");
}

}  // namespace
}  // namespace kibrax::net
