// Helpers of the network tests: loopback socket pairs, folder trees on the
// host, and a receiver that announces itself to loopback only.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/receiver.h"
#include "net/socket.h"
#include "platform/process.h"
#include "test_machine.h"

namespace kibrax::net::testing {

// Two connected ends over 127.0.0.1: {client, server}.
inline std::pair<TcpStream, TcpStream> loopback_pair() {
    auto listener = TcpListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    uint16_t port = *listener->local_port();
    auto client = TcpStream::connect("127.0.0.1", port);
    EXPECT_TRUE(client.has_value());
    for (;;) {
        auto a = listener->accept();
        EXPECT_TRUE(a.has_value());
        if (a.has_value() && *a) return {std::move(*client), std::move(**a)};
    }
}

namespace stdfs = std::filesystem;

struct TempDir {
    kibrax::testing::TempFolder temp{"kibrax-net"};
    std::string path = temp.path();
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_host_file(const std::string& path, const std::string& bytes) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

inline std::string read_host_file(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Every entry below root: "dir/" for folders, "file" -> content for files,
// "link@" for links.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        std::string rel = stdfs::relative(it->path(), root).string();
        if (it->is_symlink()) out[rel + "@"] = "";
        else if (it->is_directory()) out[rel + "/"] = "";
        else out[rel] = read_host_file(it->path().string());
    }
    return out;
}

// A program and its arguments for the process runner.
inline platform::Command command(std::string program, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.env = std::move(env);
    return c;
}

// A stop flag a test owns and shares with the threads of the run it stops.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag new_stop() { return std::make_shared<std::atomic<bool>>(false); }

// A receiver on 127.0.0.1 whose beacon (if any) goes to loopback.
inline ReceiverOptions loopback_options() {
    ReceiverOptions o;
    o.bind_address = "127.0.0.1";
    o.beacon.reset();
    return o;
}

}  // namespace kibrax::net::testing
