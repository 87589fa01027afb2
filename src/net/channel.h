// The secure channel of "kibrax/net/2": the X25519 handshake with the pairing
// code in the key schedule, key confirmation, and length-prefixed
// ChaCha20-Poly1305 frames bound to their direction and counter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.h"
#include "net/socket.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::net {

inline constexpr std::string_view kProtocolId = "kibrax/net/2";
inline constexpr std::string_view kHelloMagic = "KBN2";
inline constexpr size_t kHelloLen = 52;
// Fixed once: both ends of every Kibrax PC use these 17 bytes as HKDF info.
inline constexpr std::string_view kKeyScheduleInfo = "kibrax/net/2 keys";
static_assert(kKeyScheduleInfo.size() == 17);

inline constexpr size_t kMaxPlaintext = 0x50000;
inline constexpr size_t kChannelBufferSize = 0x40040;  // one 256 KiB data frame fits
inline constexpr uint8_t kClientToServer = 1;
inline constexpr uint8_t kServerToClient = 2;

// Silence allowed while the client's handshake runs.
inline constexpr Millis kHandshakeTimeout{30'000};
// The whole of the server's handshake: a stranger who trickles bytes is
// dropped after this, whatever pace he keeps.
inline constexpr Millis kServerHandshakeDeadline{5'000};
// Silence allowed between commands and inside a command.
inline constexpr Millis kCommandTimeout{120'000};

struct SessionKeys {
    Key32 client_to_server{};
    Key32 server_to_client{};
    Key32 client_confirm{};
    Key32 server_confirm{};
    void wipe();
};

// HKDF-SHA256 with salt = client key ‖ server key and input = shared ‖ code ‖
// client nonce ‖ server nonce. Both ends pass the client's values first.
Result<SessionKeys> derive_session_keys(const Key32& shared, std::string_view code,
                                        const Key32& client_public, const Key32& server_public,
                                        std::span<const uint8_t, 16> client_nonce,
                                        std::span<const uint8_t, 16> server_nonce);

// True when all 32 bytes are equal; looks at every byte whatever it finds.
bool confirm_tags_equal(const Key32& a, const Key32& b);

std::array<uint8_t, 12> frame_nonce(uint8_t direction, uint64_t counter);
std::array<uint8_t, 9> frame_aad(uint8_t direction, uint64_t counter);

// Frames sealed before their turn, each for one place in the stream: they
// go out unchanged in that very place, or are dropped unsent.
struct SealedAhead {
    uint64_t first = 0;  // the counter of the first frame
    uint64_t count = 0;
    std::vector<uint8_t> bytes;  // the frames as they go on the wire
    void clear() {
        count = 0;
        bytes.clear();
    }
};

// One connection after the handshake. Belongs to one thread.
class SecureChannel {
public:
    enum class Role { Client, Server };
    SecureChannel(TcpStream stream, Role role, const SessionKeys& keys);
    SecureChannel(SecureChannel&&) noexcept;
    SecureChannel& operator=(SecureChannel&&) noexcept;
    ~SecureChannel();

    // How reads wait for the peer (silence time-out, stop flag).
    void set_read_policy(const WaitPolicy& policy) { read_policy_ = policy; }

    // Encrypts one frame into the send buffer; the buffer goes to the socket
    // when it fills. A plaintext over the limit is refused before anything
    // changes.
    Status queue_frame(std::span<const uint8_t> plaintext);
    Status queue_frame(std::string_view text) {
        return queue_frame(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    Status flush();
    Status write_frame(std::string_view text);
    // Room for `bytes` more of queued frames, so that they stay in the
    // buffer until the next flush: frames sealed ahead of their turn.
    void reserve_send(size_t bytes) {
        if (send_len_ + bytes > send_buf_.size()) send_buf_.resize(send_len_ + bytes);
    }
    static constexpr size_t frame_overhead() { return 4 + Aead::kTagLen; }
    // Seals the next frame of `into`, whose first frame goes out after the
    // next `skip` frames: work done while waiting for a reply, for frames
    // that may only leave after the commands still to come. Fails as
    // queue_frame does.
    Status seal_ahead(SealedAhead& into, uint64_t skip, std::span<const uint8_t> plaintext);
    // Writes out what is queued, then the frames sealed ahead, which must
    // have been sealed for exactly this place (a bug otherwise).
    Status write_sealed(SealedAhead& sealed);

    // The next frame's plaintext (valid until the next read), or nothing at a
    // clean end of stream (before any byte of a frame).
    Result<std::optional<std::span<const uint8_t>>> read_frame();
    // read_frame decrypting into dst (room for kMaxPlaintext bytes), which
    // the result then points into: spares a copy of file data.
    Result<std::optional<std::span<const uint8_t>>> read_frame_into(uint8_t* dst);
    // read_frame as UTF-8 text.
    Result<std::optional<std::string>> read_command();
    // True when a frame is already buffered or the socket has bytes; waits as
    // `policy` says.
    WaitResult wait_readable(const WaitPolicy& policy);

    TcpStream& stream() { return stream_; }
    uint64_t send_counter() const { return send_counter_; }

    // Tests move the counters to their last values.
    void set_counters_for_test(uint64_t send, uint64_t recv) {
        send_counter_ = send;
        recv_counter_ = recv;
    }

private:
    // The frame of counter sealed at out: its four length bytes, then the
    // ciphertext and tag (room for both is the caller's).
    Status seal_frame(uint64_t counter, std::span<const uint8_t> plaintext, uint8_t* out);
    Status read_exact(uint8_t* dst, size_t len);
    // 0 at a clean end, else the byte count now buffered.
    Result<size_t> fill();

    TcpStream stream_;
    Aead send_aead_;
    Aead recv_aead_;
    uint8_t send_dir_;
    uint8_t recv_dir_;
    uint64_t send_counter_ = 0;
    uint64_t recv_counter_ = 0;
    std::vector<uint8_t> send_buf_;
    size_t send_len_ = 0;
    std::vector<uint8_t> recv_buf_;
    size_t recv_pos_ = 0;
    size_t recv_end_ = 0;
    std::vector<uint8_t> frame_;
    WaitPolicy read_policy_{kCommandTimeout};
};

// The client side: hello, key confirmation, the receiver's proof. The code's
// bytes enter the key schedule as given. `timeout` bounds each silence.
Result<SecureChannel> client_handshake(TcpStream stream, std::string_view code,
                                       Millis timeout = kHandshakeTimeout);

// The server side. Nothing when the client's tag did not match (the code was
// wrong): the connection was answered with 0x00 and closed. `deadline`
// bounds the whole handshake; `stop`, when given, ends it early.
Result<std::optional<SecureChannel>> server_handshake(TcpStream stream, std::string_view code,
                                                      StopToken stop = {},
                                                      Millis deadline = kServerHandshakeDeadline);

// Without trailing CR and LF characters.
std::string_view trim_line_end(std::string_view text);
struct Command {
    std::string_view verb;
    std::string_view rest;
};
// trim_line_end, then verb before the first space and rest after it.
Command split_command(std::string_view text);

}  // namespace kibrax::net
