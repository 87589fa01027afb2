// Sender and receiver in two processes on loopback.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net_test_util.h"
#include "platform/process.h"

namespace kibrax::net {
namespace {

using namespace testing;

TEST(TwoProcesses, TreeArrivesThenResumesAndAWrongCodeIsRefused) {
    TempDir src, dst, control;
    write_host_file(src / "Pasta/vazio", "");
    write_host_file(src / "Pasta/ação/ñ.txt", "conteúdo");
    // With the empty file and the 9 UTF-8 bytes of "conteúdo" this makes 300009 bytes in 3 files;
    // the directories are Pasta, ação, a, b and c, so 5.
    write_host_file(src / "Pasta/a/b/c/d.bin", std::string(300'000, 'd'));
    const std::string port_file = control / "port", stop_file = control / "stop";

    // Needs its own thread, because the sends below must happen while this run is still in
    // progress.
    auto receiver = std::async(std::launch::async, [&] {
        return platform::run(command(KIBRAX_NET_PEER, {"receive", dst.path, "042917", port_file, stop_file}));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stdfs::exists(port_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Millis(20));
    ASSERT_TRUE(stdfs::exists(port_file));
    const std::string port = read_host_file(port_file);

    auto send = [&](const std::string& code) {
        auto r = platform::run(command(KIBRAX_NET_PEER, {"send", src / "Pasta", port, code}));
        EXPECT_TRUE(r.has_value());
        // An empty string matches none of the expected lines, so a failed run also fails its
        // comparison.
        return r.has_value() ? r->out : std::string();
    };
    EXPECT_EQ(send("042917"), "files 3 bytes 300009 dirs 5 resumed 0 skipped 0\n");
    // Directories count again on a repeat, but all three files, even the empty one, move from
    // files to resumed.
    EXPECT_EQ(send("042917"), "files 0 bytes 0 dirs 5 resumed 3 skipped 0\n");
    EXPECT_EQ(send("042918"), "ERROR código incorreto (handshake recusado pelo receptor)\n");

    // Must precede get(), which blocks until the receiver's run returns.
    write_host_file(stop_file, "");
    auto r = receiver.get();
    ASSERT_TRUE(r.has_value());
    // Totals span the sends: files and bytes come from the first alone, dirs are 5 + 5, and the
    // refused one adds nothing.
    EXPECT_EQ(r->out, "files 3 bytes 300009 dirs 10 encrypted 1\n");
    EXPECT_EQ(snapshot(dst / "Pasta"), snapshot(src / "Pasta"));
}

}  // namespace
}  // namespace kibrax::net
