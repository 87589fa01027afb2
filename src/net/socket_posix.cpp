// POSIX sockets behind net/socket.h.
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/spin.h"

namespace kibrax::net {
namespace {

// A poll is not woken by a change of the stop flag, so wait_readable cuts a long wait into pieces
// of this length and looks at the flag between them.
constexpr Millis kStopSlice{100};
// A reply that is on its way usually comes within this: long enough for the
// peer to answer a command or store a small file, short next to the sleep
// and wake-up of a blocking wait on an idle core (tens of microseconds at
// each end, more on a virtual machine).
constexpr std::chrono::microseconds kSpin{150};
// At most 2^6 - 1 waits in a row sleep at once after empty spins.
constexpr int kMaxSpinBackoff = 6;

// Leaves -1 behind, so a close() followed by the destructor closes the descriptor once. A second
// ::close could hit a number the system has since given to another socket.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Result<sockaddr_in> ipv4_address(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only, so a host name fails here and is not looked up;
    // TcpStream::connect is the one that resolves names.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return fail("endereço IPv4 inválido: {}", address);
    return sa;
}

std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // An IPv4 peer seen through an IPv6 socket has its address in the last four of the sixteen
        // bytes, from index 12. Printing just those gives the same text as the AF_INET branch.
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr))
            inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    }
    // For a family other than these two the buffer is still all zero, which gives an empty text.
    return buf;
}

// poll() for one event within at most `ms`; true when it came.
Result<bool> poll_one(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        // poll also returns a positive count for a hang-up or a socket error, which it reports
        // unasked. True therefore means that the next call on the socket will not block, not that
        // there are bytes.
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::os(errno));
        return n > 0;
    }
}

}  // namespace

// --- TcpStream -------------------------------------------------------------

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_), spin_(other.spin_) { other.fd_ = -1; }
// The socket held so far is closed first, and the self-check keeps a self-move from closing the
// descriptor it is about to keep. The spin history goes along because it describes the peer behind
// that descriptor.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        spin_ = other.spin_;
        other.fd_ = -1;
    }
    return *this;
}
TcpStream::~TcpStream() { close_fd(fd_); }
void TcpStream::close() { close_fd(fd_); }

// Each address gets a socket of its own, since the family can differ from one entry to the next,
// and the first that connects wins. The connect is a blocking one with no time-out set here, so a
// silent address holds the caller until the system gives up.
Result<TcpStream> TcpStream::connect(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type, and each
    // would be tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail("{}", gai_strerror(rc));
    // Returned only when the list holds no entry to try; otherwise each failure overwrites the one
    // before it.
    Error last("nenhum endereço para conectar");
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = Error::os(errno);
            continue;
        }
        int r;
        do r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        while (r < 0 && errno == EINTR);
        if (r == 0) {
            ::freeaddrinfo(list);
            return TcpStream(fd);
        }
        last = Error::os(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return fail(std::move(last));
}

// Turns off Nagle's algorithm, so a small message goes out at once and does not wait for earlier
// data to be acknowledged.
void TcpStream::set_nodelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Status TcpStream::set_blocking(bool blocking) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return fail(Error::os(errno));
    // Changes O_NONBLOCK alone and keeps the other flags. read_some and write_all work the same in
    // either mode, because they ask for MSG_DONTWAIT on each call.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) < 0) return fail(Error::os(errno));
    return {};
}

// A spin pays off only while the peer has a core of its own: on a busy
// machine a spinning end holds the core the other end needs, so there is
// no spin then. A spin that comes up empty (the peer is busy with a long
// task, or gone quiet) makes the next waits sleep at once, more of them
// after each empty spin in a row.
bool TcpStream::spin_for_bytes(const WaitPolicy& policy, std::chrono::steady_clock::time_point limit) {
    using Clock = std::chrono::steady_clock;
    if (spin_.skip > 0) {
        --spin_.skip;
        return false;
    }
    if (!cores_to_spare()) return false;
    // Capped by the end of the silence, so a time-out shorter than the spin is not overrun.
    const auto end = std::min(Clock::now() + kSpin, limit);
    for (;;) {
        auto ready = poll_one(fd_, POLLIN, 0);
        // A poll failure is left for the read to report.
        if (!ready.has_value() || *ready) {
            // One step down, not back to zero: after a fruitful spin at backoff 3, the next empty
            // one goes to 3 again and skips 7 waits.
            spin_.backoff = std::max(spin_.backoff - 1, 0);
            return true;
        }
        // The stop and the silence are the blocking wait's to report.
        if (policy.stop.stopped() || Clock::now() >= end) break;
        cpu_relax();
    }
    spin_.backoff = std::min(spin_.backoff + 1, kMaxSpinBackoff);
    // Empty spins in a row skip 1, 3, 7, 15, 31 and then 63 waits. The count stays at 63 because
    // backoff stops at its maximum.
    spin_.skip = (1 << spin_.backoff) - 1;
    return false;
}

WaitResult TcpStream::wait_readable(const WaitPolicy& policy) {
    using Clock = std::chrono::steady_clock;
    // Counted from this call, so each new wait allows a full silence again; the time-out bounds a
    // gap between bytes, not a whole transfer.
    auto silence_end = Clock::now() + policy.timeout;
    // With a stop already raised there is no spin; the loop below goes straight to the grace
    // period.
    if (!policy.stop.stopped() && spin_for_bytes(policy, silence_end))
        return WaitResult::Ready;
    std::optional<Clock::time_point> stop_end;
    for (;;) {
        auto now = Clock::now();
        // Set once, when the stop is first seen. Setting it on each round would push the end of
        // the grace period away for ever.
        if (policy.stop.stopped() && !stop_end) stop_end = now + policy.stop_grace;
        auto end = stop_end ? std::min(silence_end, *stop_end) : silence_end;
        // The earlier of the two ends names the result. With a time-out of 120 s and a grace of 2
        // s, a stop seen at 5 s ends as Stopped at 7 s, while one seen at 119 s ends as TimedOut
        // at 120 s.
        if (now >= end) return stop_end && *stop_end <= silence_end ? WaitResult::Stopped : WaitResult::TimedOut;
        // The cast rounds down, so 0.4 ms left would become a poll of 0 ms and the loop would run
        // hot until the end; the extra millisecond makes it sleep past the end instead.
        auto slice = std::chrono::duration_cast<Millis>(end - now) + Millis(1);
        // Short slices are needed only while a stop can still come; after that the end is fixed
        // and one poll can last until then.
        if (policy.stop.can_stop() && !stop_end) slice = std::min(slice, kStopSlice);
        auto ready = poll_one(fd_, POLLIN, static_cast<int>(slice.count()));
        // A poll failure is left for the read to report.
        if (!ready.has_value() || *ready) return WaitResult::Ready;
    }
}

Result<size_t> TcpStream::read_some(void* buf, size_t len, const WaitPolicy& policy) {
    for (;;) {
        // Reads before it waits, so bytes already there are returned without a poll and even after
        // a stop; the stop counts only once the stream has run dry.
        ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::os(errno));
        switch (wait_readable(policy)) {
            case WaitResult::TimedOut: return fail("{}", kTimedOutText);
            case WaitResult::Stopped: return fail("{}", kStoppedText);
            // Goes round to recv again, which gives the bytes, the end of the stream or the error
            // behind a failed poll. If it would still block, a new wait begins.
            case WaitResult::Ready: break;
        }
    }
}

Status TcpStream::write_all(const void* buf, size_t len, Millis timeout) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. MSG_DONTWAIT brings a full send buffer back here, so
        // the time-out applies on a blocking socket too.
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::os(errno));
        // The time-out starts afresh each time the buffer fills, so a slow peer that keeps taking
        // bytes does not fail. After a failure part of the data may already have gone out, and the
        // caller is not told how much.
        auto ready = KX_TRY(poll_one(fd_, POLLOUT, static_cast<int>(timeout.count())));
        if (!ready) return fail("{}", kTimedOutText);
    }
    return {};
}

// Ends both directions but keeps the descriptor, so its number cannot be reused while a read or
// write is still under way; close() or the destructor releases it.
void TcpStream::shutdown_both() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// --- TcpListener -----------------------------------------------------------

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
TcpListener::~TcpListener() { close_fd(fd_); }
void TcpListener::close() { close_fd(fd_); }

Result<TcpListener> TcpListener::bind(const std::string& address, uint16_t port) {
    auto sa = KX_TRY(ipv4_address(address, port));
    // Owns the descriptor from here on, so each early return below closes it. The error is built
    // from errno before that close can change it.
    TcpListener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) return fail(Error::os(errno));
    int one = 1;
    ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_REUSEADDR has to be set before this call; it lets a restarted listener take a port whose
    // old connections are still in TIME_WAIT. Port 0 makes the system choose one, which local_port
    // then tells.
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::os(errno));
    if (::listen(l.fd_, 64) != 0) return fail(Error::os(errno));
    return l;
}

Status TcpListener::set_nonblocking() {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::os(errno));
    return {};
}

std::optional<uint16_t> TcpListener::local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    return ntohs(sa.sin_port);
}

Result<std::optional<TcpStream>> TcpListener::accept() {
    for (;;) {
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, whatever
        // set_nonblocking did here. Unless that was called, this blocks until a connection comes.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpStream>();
        return fail(Error::os(errno));
    }
}

// The result is dropped because the accept that follows finds out for itself whether there is a
// connection or an error.
void TcpListener::wait_acceptable(Millis limit) { (void)poll_one(fd_, POLLIN, static_cast<int>(limit.count())); }

// --- UdpSocket -------------------------------------------------------------

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
UdpSocket::~UdpSocket() { close_fd(fd_); }

Result<UdpSocket> UdpSocket::bind(const std::string& address, uint16_t port) {
    auto sa = KX_TRY(ipv4_address(address, port));
    UdpSocket s;
    s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) return fail(Error::os(errno));
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::os(errno));
    return s;
}

Status UdpSocket::enable_broadcast() {
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(Error::os(errno));
    return {};
}

Status UdpSocket::set_read_timeout(Millis timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The part below a second, in microseconds: 1500 ms gives 1 s and 500000 us. A timeout of 0
    // means no limit to the system, not an immediate return.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(Error::os(errno));
    return {};
}

Status UdpSocket::send_to(std::string_view bytes, const std::string& address, uint16_t port) {
    auto sa = KX_TRY(ipv4_address(address, port));
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n < 0) return fail(Error::os(errno));
    return {};
}

Status UdpSocket::connect(const std::string& address, uint16_t port) {
    auto sa = KX_TRY(ipv4_address(address, port));
    // On a datagram socket this fixes the peer and the route, after which local_ipv4 gives the
    // address of the interface chosen.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::os(errno));
    return {};
}

std::optional<uint16_t> UdpSocket::local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    return ntohs(sa.sin_port);
}

std::optional<std::string> UdpSocket::local_ipv4() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family != AF_INET) return std::nullopt;
    return address_text(reinterpret_cast<sockaddr*>(&ss));
}

Result<UdpSocket::Datagram> UdpSocket::receive(size_t max_len) {
    Datagram d;
    d.bytes.resize(max_len);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    for (;;) {
        // With MSG_TRUNC Linux returns the datagram's real length even when the buffer is smaller.
        // For max_len 1500 and a datagram of 2000 bytes, n is 2000, truncated is set and bytes
        // keeps the first 1500.
        ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::os(errno));
        d.truncated = static_cast<size_t>(n) > max_len;
        d.bytes.resize(std::min(static_cast<size_t>(n), max_len));
        d.from = address_text(reinterpret_cast<sockaddr*>(&ss));
        return d;
    }
}

}  // namespace kibrax::net
