// TCP and UDP sockets for the LAN transfer: the few whole tasks the protocol
// needs (connect, accept, wait, read, write, datagrams), with time-outs.
// The host implementation is socket_posix.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::net {

using Millis = std::chrono::milliseconds;

// How a wait for bytes may end early. `timeout` bounds a silence (no byte at
// all); `stop`, when set, is looked at every 100 ms and, once it reads true,
// the wait goes on for at most `stop_grace` more.
struct WaitPolicy {
    Millis timeout{120'000};
    StopToken stop;
    Millis stop_grace{2'000};
};

enum class WaitResult { Ready, TimedOut, Stopped };

// Error texts of the waits, so callers can tell them from I/O errors.
inline constexpr std::string_view kTimedOutText = "tempo esgotado aguardando o outro lado";
inline constexpr std::string_view kStoppedText = "cancelado";

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Tries every address host resolves to, in turn; the last failure is the error.
    static Result<TcpStream> connect(const std::string& host, uint16_t port);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void set_nodelay();           // failures ignored
    Status set_blocking(bool blocking);
    // Waits until a read would not block, the silence lasts `policy.timeout`,
    // or the stop flag ends it. It looks for the bytes for a short while
    // before it sleeps, unless such looks came up empty lately.
    WaitResult wait_readable(const WaitPolicy& policy);
    // Reads what is there, at most len bytes; 0 at the end of the stream.
    // Waits as the policy says; a time-out or a stop fails with the texts above.
    Result<size_t> read_some(void* buf, size_t len, const WaitPolicy& policy);
    // Writes all bytes; a peer that takes nothing for `timeout` fails.
    Status write_all(const void* buf, size_t len, Millis timeout);
    void shutdown_both();         // failures ignored
    void close();

private:
    // True when bytes came within the spin; false at once while skipping.
    bool spin_for_bytes(const WaitPolicy& policy, std::chrono::steady_clock::time_point limit);

    struct Spin {
        int skip = 0;     // waits left that sleep without spinning
        int backoff = 0;  // grows with each empty spin, shrinks with each fruitful one
    };
    int fd_ = -1;
    Spin spin_;
};

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // Binds address:port (IPv4 text such as "0.0.0.0" or "127.0.0.1") and listens.
    static Result<TcpListener> bind(const std::string& address, uint16_t port);
    Status set_nonblocking();
    // The port actually bound, or nothing when it cannot be read.
    std::optional<uint16_t> local_port() const;
    // A connection, nothing when accepting would block, or the error.
    Result<std::optional<TcpStream>> accept();
    // Waits at most `limit` for a connection to accept.
    void wait_acceptable(Millis limit);
    void close();

private:
    int fd_ = -1;
};

// A UDP datagram socket over IPv4.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    static Result<UdpSocket> bind(const std::string& address, uint16_t port);
    Status enable_broadcast();
    Status set_read_timeout(Millis timeout);
    Status send_to(std::string_view bytes, const std::string& address, uint16_t port);
    // Connects the socket (no packet leaves) so the system picks the route.
    Status connect(const std::string& address, uint16_t port);
    std::optional<uint16_t> local_port() const;
    // The local IPv4 address as text, nothing when the socket has none.
    std::optional<std::string> local_ipv4() const;

    struct Datagram {
        std::string bytes;
        std::string from;     // sender address as text
        bool truncated = false;
    };
    // One datagram of at most max_len bytes; a time-out or any error fails.
    Result<Datagram> receive(size_t max_len);

private:
    int fd_ = -1;
};

}  // namespace kibrax::net
