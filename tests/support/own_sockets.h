// Tests that wait for a socket state instead of a while: this process's own
// sockets as the kernel lists them, a bounded poll, and a port that refuses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kibrax::testing {

// This process's own sockets in a /proc/net table ("tcp", "udp"): local
// port and state of each, so that a test waits for a socket to be bound or a
// connection to be accepted instead of waiting a while.
struct OwnSocket {
    uint16_t port;
    int state;  // 0x0A listening, 0x01 established (tcp); 0x07 bound (udp)
};
inline std::vector<OwnSocket> own_sockets(const std::string& table) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
        if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::vector<OwnSocket> out;
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.contains(inode)) continue;
        out.push_back({static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)),
                       static_cast<int>(std::stoul(state, nullptr, 16))});
    }
    return out;
}
inline bool own_socket(const std::string& table, uint16_t port, int state) {
    for (const OwnSocket& s : own_sockets(table))
        if (s.port == port && s.state == state) return true;
    return false;
}
// Polls until `ready` holds, for at most `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A TCP port held by a socket that is bound but does not listen: nobody else
// can take it, and a connection to it is refused.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace kibrax::testing
