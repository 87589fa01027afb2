// Handshake, key schedule and frames of "kibrax/net/2".
#include "net/channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "util/text.h"

namespace kibrax::net {
namespace {

// Sealing and opening both refuse this counter value. The last frame sent or accepted therefore
// has counter UINT64_MAX - 1, and the increment after it stops here instead of wrapping to 0,
// which would use a nonce a second time under the same key.
constexpr uint64_t kLastCounter = UINT64_MAX;

struct Hello {
    Key32 public_key{};
    std::array<uint8_t, 16> nonce{};
};

// The layout is 4 magic bytes, 32 of public key from offset 4 and 16 of nonce from offset 36,
// which makes 52 = kHelloLen. parse_hello reads the same offsets, so the two must change together.
std::array<uint8_t, kHelloLen> hello_bytes(const Hello& h) {
    std::array<uint8_t, kHelloLen> out{};
    std::memcpy(out.data(), kHelloMagic.data(), 4);
    std::memcpy(out.data() + 4, h.public_key.data(), 32);
    std::memcpy(out.data() + 36, h.nonce.data(), 16);
    return out;
}

bool magic_ok(const std::array<uint8_t, kHelloLen>& raw) {
    return std::memcmp(raw.data(), kHelloMagic.data(), 4) == 0;
}

// Does not look at the magic: both handshakes call magic_ok on the raw bytes first.
Hello parse_hello(const std::array<uint8_t, kHelloLen>& raw) {
    Hello h;
    std::memcpy(h.public_key.data(), raw.data() + 4, 32);
    std::memcpy(h.nonce.data(), raw.data() + 36, 16);
    return h;
}

// ORs all the bytes together, so acc stays 0 only when each of them is 0. The handshakes use it to
// refuse a peer key that gives an all-zero X25519 result, since such a result does not depend on
// our secret.
bool all_zero(const Key32& k) {
    uint8_t acc = 0;
    for (uint8_t b : k) acc |= b;
    return acc == 0;
}

// Writes the low byte last and shifts right after each one: 258 ends as ... 00 01 02.
void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Raw reads and writes of the handshake, before the channel exists.
Status read_raw(TcpStream& s, uint8_t* dst, size_t len, const WaitPolicy& policy) {
    // One read may bring less than asked, so it loops until len is used up. The policy applies to
    // each read_some anew: its time-out bounds a single silence and not the whole transfer, unlike
    // read_raw_until.
    while (len > 0) {
        size_t n = KX_TRY(s.read_some(dst, len, policy));
        if (n == 0) return fail("conexão encerrada");
        dst += n;
        len -= n;
    }
    return {};
}

WaitPolicy handshake_policy(StopToken stop, Millis timeout) {
    return WaitPolicy{timeout, stop, Millis(0)};
}

// The time left until `end`, at least 1 ms so that the wait itself reports
// the time-out.
Millis left_until(std::chrono::steady_clock::time_point end) {
    // The cast drops fractions, so 0.4 ms left becomes 0, and a deadline already past gives a
    // negative value. Both are raised to 1 ms.
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    return std::max(left, Millis(1));
}

// read_raw with one deadline for all of it.
Status read_raw_until(TcpStream& s, uint8_t* dst, size_t len, StopToken stop,
                      std::chrono::steady_clock::time_point end) {
    while (len > 0) {
        // Checked before each read, because left_until never falls below 1 ms: without this test a
        // peer sending a byte now and then could keep the loop going past the deadline.
        if (std::chrono::steady_clock::now() >= end) return fail("{}", kTimedOutText);
        // The policy is rebuilt each turn with what remains. With a 5000 ms deadline and a byte
        // arriving after 4000 ms, the next read may wait 1000 ms, not 5000.
        size_t n = KX_TRY(s.read_some(dst, len, handshake_policy(stop, left_until(end))));
        if (n == 0) return fail("conexão encerrada");
        dst += n;
        len -= n;
    }
    return {};
}

}  // namespace

// The qualified name is needed: a plain wipe here would find this member, which takes no
// arguments.
void SessionKeys::wipe() {
    net::wipe(client_to_server.data(), 32);
    net::wipe(server_to_client.data(), 32);
    net::wipe(client_confirm.data(), 32);
    net::wipe(server_confirm.data(), 32);
}

// Both ends get equal keys only if the secret, the code, the public keys and the nonces all agree,
// so a wrong code shows up as confirmation tags that differ. The code is the one input part of
// variable length; the fixed 32 bytes before it and 32 after it leave no doubt where it starts and
// ends.
Result<SessionKeys> derive_session_keys(const Key32& shared, std::string_view code,
                                        const Key32& client_public, const Key32& server_public,
                                        std::span<const uint8_t, 16> client_nonce,
                                        std::span<const uint8_t, 16> server_nonce) {
    std::string salt;
    salt.append(reinterpret_cast<const char*>(client_public.data()), 32);
    salt.append(reinterpret_cast<const char*>(server_public.data()), 32);
    std::string ikm;
    ikm.append(reinterpret_cast<const char*>(shared.data()), 32);
    ikm.append(code);
    ikm.append(reinterpret_cast<const char*>(client_nonce.data()), 16);
    ikm.append(reinterpret_cast<const char*>(server_nonce.data()), 16);
    uint8_t okm[128];
    auto st = hkdf_sha256(salt, ikm, kKeyScheduleInfo, okm, sizeof okm);
    wipe(ikm.data(), ikm.size());
    if (!st.has_value()) return fail(Error("falha na derivação de chaves HKDF", std::move(st.error())));
    SessionKeys k;
    // The 128 bytes are cut into four keys of 32 at offsets 0, 32, 64 and 96. Both ends must cut
    // in this order, or one side's sending key would not be the other's receiving key.
    std::memcpy(k.client_to_server.data(), okm, 32);
    std::memcpy(k.server_to_client.data(), okm + 32, 32);
    std::memcpy(k.client_confirm.data(), okm + 64, 32);
    std::memcpy(k.server_confirm.data(), okm + 96, 32);
    wipe(okm, sizeof okm);
    return k;
}

// Collects the differences of all bytes instead of returning at the first, so the time taken does
// not tell how many leading bytes matched. The volatile accumulator keeps the compiler from
// shortening the loop.
bool confirm_tags_equal(const Key32& a, const Key32& b) {
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// Byte 0 is the direction, bytes 1 to 3 stay zero and the counter fills bytes 4 to 11, high byte
// first. Direction 2 with counter 258 gives 02 00 00 00 00 00 00 00 00 00 01 02. Sender and
// receiver each build it from their own count, so it is not sent, and a lost or reordered frame
// fails to open.
std::array<uint8_t, 12> frame_nonce(uint8_t direction, uint64_t counter) {
    std::array<uint8_t, 12> n{};
    n[0] = direction;
    put_be64(n.data() + 4, counter);
    return n;
}

// The same direction and counter as in the nonce, packed without the gap: 1 + 8 bytes. Both ends
// must build it alike or the tag check fails.
std::array<uint8_t, 9> frame_aad(uint8_t direction, uint64_t counter) {
    std::array<uint8_t, 9> a{};
    a[0] = direction;
    put_be64(a.data() + 1, counter);
    return a;
}

// --- SecureChannel ---------------------------------------------------------

SecureChannel::SecureChannel(TcpStream stream, Role role, const SessionKeys& keys)
    : stream_(std::move(stream)),
      send_aead_(role == Role::Client ? keys.client_to_server : keys.server_to_client),
      recv_aead_(role == Role::Client ? keys.server_to_client : keys.client_to_server),
      send_dir_(role == Role::Client ? kClientToServer : kServerToClient),
      recv_dir_(role == Role::Client ? kServerToClient : kClientToServer),
      send_buf_(kChannelBufferSize),
      recv_buf_(kChannelBufferSize) {}

SecureChannel::SecureChannel(SecureChannel&&) noexcept = default;
SecureChannel& SecureChannel::operator=(SecureChannel&&) noexcept = default;
SecureChannel::~SecureChannel() = default;

// The counter and the fill level move only after sealing has succeeded. When sealing fails, the
// next frame takes the same counter and overwrites the same place in the buffer.
Status SecureChannel::queue_frame(std::span<const uint8_t> plaintext) {
    if (plaintext.size() > kMaxPlaintext)
        return fail("quadro maior que o limite permitido ({} bytes)", plaintext.size());
    if (send_counter_ == kLastCounter) return fail("contador de nonce esgotado");
    const size_t n = plaintext.size() + Aead::kTagLen;
    // A 256 KiB frame takes 4 + 262144 + 16 = 262164 bytes and fits the initial 262208. One of
    // kMaxPlaintext takes 327700, so the buffer is flushed and then enlarged, and it keeps the new
    // size.
    if (send_len_ + 4 + n > send_buf_.size()) {
        KX_TRY(flush());
        // Only the largest frames exceed the buffer; grow it for them.
        if (4 + n > send_buf_.size()) send_buf_.resize(4 + n);
    }
    KX_TRY(seal_frame(send_counter_, plaintext, send_buf_.data() + send_len_));
    send_counter_ += 1;
    send_len_ += 4 + n;
    return {};
}

// Does not touch send_counter_: the caller picks the counter and must use each value for one frame
// only. The ciphertext goes behind the four length bytes, which are filled in last and count
// ciphertext plus tag, but not themselves.
Status SecureChannel::seal_frame(uint64_t counter, std::span<const uint8_t> plaintext, uint8_t* out) {
    const size_t n = plaintext.size() + Aead::kTagLen;
    auto nonce = frame_nonce(send_dir_, counter);
    auto aad = frame_aad(send_dir_, counter);
    auto sealed = send_aead_.seal(nonce.data(), aad.data(), aad.size(), plaintext.data(), plaintext.size(), out + 4);
    if (!sealed.has_value())
        return fail(Error("falha ao criptografar quadro ChaCha20-Poly1305", std::move(sealed.error())));
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return {};
}

// The place is fixed by the first frame of a batch; while count is above 0, skip is ignored and
// each frame takes the next counter. With send_counter_ 5 and skip 3, the frames get 8, 9, 10, and
// exactly three others must be queued before write_sealed. send_counter_ itself does not move
// here.
Status SecureChannel::seal_ahead(SealedAhead& into, uint64_t skip, std::span<const uint8_t> plaintext) {
    if (plaintext.size() > kMaxPlaintext)
        return fail("quadro maior que o limite permitido ({} bytes)", plaintext.size());
    if (into.count == 0) {
        into.bytes.clear();
        // Compared by subtraction, because send_counter_ + skip could overflow and land on a
        // counter already used.
        if (skip >= kLastCounter - send_counter_) return fail("contador de nonce esgotado");
        into.first = send_counter_ + skip;
    }
    const uint64_t counter = into.first + into.count;
    if (counter == kLastCounter) return fail("contador de nonce esgotado");
    const size_t n = plaintext.size() + Aead::kTagLen;
    const size_t at = into.bytes.size();
    into.bytes.resize(at + 4 + n);
    // A failure drops the whole batch, including frames sealed well before, so that no partly
    // written frame is left in bytes.
    if (Status s = seal_frame(counter, plaintext, into.bytes.data() + at); !s.has_value()) {
        into.clear();
        return s;
    }
    into.count += 1;
    return {};
}

Status SecureChannel::write_sealed(SealedAhead& sealed) {
    // Another place would put a nonce on the wire twice.
    if (sealed.count > 0 && sealed.first != send_counter_)
        throw std::logic_error("frames sealed ahead for another place in the stream");
    // Queued frames carry lower counters, so they must reach the socket before the sealed ones;
    // the receiver opens frames strictly in counter order.
    KX_TRY(flush());
    const uint64_t count = sealed.count;
    // The batch is marked spent and its counters are taken before the write. If the write fails,
    // part of it may already be on the wire, and those counters must not be given to other frames.
    sealed.count = 0;
    send_counter_ += count;
    return stream_.write_all(sealed.bytes.data(), sealed.bytes.size(), read_policy_.timeout);
}

Status SecureChannel::flush() {
    if (send_len_ == 0) return {};
    size_t len = send_len_;
    // Emptied before writing, so a failed write is not repeated by the next flush: the peer may
    // already hold part of these bytes, and sending them again would break the framing.
    send_len_ = 0;
    return stream_.write_all(send_buf_.data(), len, read_policy_.timeout);
}

// Sends the frames queued earlier as well, ahead of this one.
Status SecureChannel::write_frame(std::string_view text) {
    KX_TRY(queue_frame(text));
    return flush();
}

// Returns what this one read added, not the total buffered. The caller must leave room behind
// recv_end_: read_exact calls it with an empty buffer, and read_frame_into moves the waiting bytes
// to the front first when the frame would not fit.
Result<size_t> SecureChannel::fill() {
    if (recv_pos_ == recv_end_) recv_pos_ = recv_end_ = 0;
    size_t n = KX_TRY(stream_.read_some(recv_buf_.data() + recv_end_, recv_buf_.size() - recv_end_, read_policy_));
    recv_end_ += n;
    return n;
}

// Takes what is buffered first and goes to the socket only once that is used up, so the order of
// the stream is kept. An end of stream here is an error, as the caller is already inside a frame.
Status SecureChannel::read_exact(uint8_t* dst, size_t len) {
    while (len > 0) {
        if (recv_pos_ == recv_end_) {
            // A large body bypasses the buffer.
            if (len >= recv_buf_.size()) {
                size_t n = KX_TRY(stream_.read_some(dst, len, read_policy_));
                if (n == 0) return fail("conexão encerrada no meio de um quadro");
                dst += n;
                len -= n;
                continue;
            }
            size_t n = KX_TRY(fill());
            if (n == 0) return fail("conexão encerrada no meio de um quadro");
        }
        size_t take = std::min(len, recv_end_ - recv_pos_);
        std::memcpy(dst, recv_buf_.data() + recv_pos_, take);
        recv_pos_ += take;
        dst += take;
        len -= take;
    }
    return {};
}

Result<std::optional<std::span<const uint8_t>>> SecureChannel::read_frame() { return read_frame_into(nullptr); }

// Reads the length, gets the sealed bytes together, opens them under the receive direction and
// counter, and returns a span into dst or into frame_. Frames in frame_ are overwritten by the
// next call.
Result<std::optional<std::span<const uint8_t>>> SecureChannel::read_frame_into(uint8_t* dst) {
    using Out = std::optional<std::span<const uint8_t>>;
    // Only an end found with nothing buffered is a clean one. Once a single length byte has come,
    // read_exact reports the end as a broken frame.
    if (recv_pos_ == recv_end_) {
        size_t n = KX_TRY(fill());
        if (n == 0) return Out();
    }
    uint8_t len_bytes[4];
    KX_TRY(read_exact(len_bytes, 4));
    uint32_t n = (uint32_t(len_bytes[0]) << 24) | (uint32_t(len_bytes[1]) << 16) |
                 (uint32_t(len_bytes[2]) << 8) | uint32_t(len_bytes[3]);
    // One unsigned comparison covers both limits: n = 15 wraps round to 4294967295 and is refused,
    // n = 16 is an empty plaintext with its tag, and 327696 is the largest length accepted. The
    // check must precede the resize, since n comes from the peer and is not yet authenticated.
    if (static_cast<uint32_t>(n - 16) > kMaxPlaintext)
        return fail("quadro criptografado com tamanho inválido: {}", n);
    if (recv_counter_ == kLastCounter) return fail("contador de nonce de leitura esgotado");
    if (frame_.size() < n) frame_.resize(n);
    uint8_t* out = dst != nullptr ? dst : frame_.data();
    // A frame is decrypted where it lies in the buffer, gathered there
    // first when only its start has come: a copy fewer than reading it out.
    // One too large for the buffer is read out.
    const uint8_t* sealed = nullptr;
    if (n <= recv_buf_.size()) {
        // Happens when the frame starts near the end of the buffer. With recv_pos_ at 262000, 208
        // bytes remain to the end, so a frame of 1000 is moved to offset 0 before more is read.
        // memmove is needed because the two ranges may overlap.
        if (recv_buf_.size() - recv_pos_ < n) {
            std::memmove(recv_buf_.data(), recv_buf_.data() + recv_pos_, recv_end_ - recv_pos_);
            recv_end_ -= recv_pos_;
            recv_pos_ = 0;
        }
        while (recv_end_ - recv_pos_ < n)
            if (KX_TRY(fill()) == 0) return fail("conexão encerrada no meio de um quadro");
        sealed = recv_buf_.data() + recv_pos_;
        // Consumed before opening, yet the bytes stay in place: nothing refills the buffer until
        // the next read.
        recv_pos_ += n;
    } else {
        // frame_ was enlarged above even when dst is given, because it holds the ciphertext here.
        // Without dst, input and output are the same memory and the frame is opened in place.
        KX_TRY(read_exact(frame_.data(), n));
        sealed = frame_.data();
    }
    auto nonce = frame_nonce(recv_dir_, recv_counter_);
    auto aad = frame_aad(recv_dir_, recv_counter_);
    if (!recv_aead_.open(nonce.data(), aad.data(), aad.size(), sealed, n, out).has_value())
        return fail("quadro adulterado ou inválido (falha na verificação AEAD ChaCha20-Poly1305)");
    // Advances only for a frame that opened, in step with the sender's counter.
    recv_counter_ += 1;
    return Out(std::span<const uint8_t>(out, n - Aead::kTagLen));
}

// Copies the text out of frame_, so the command outlives the next read. A frame that is not UTF-8
// has been consumed by the time it is refused.
Result<std::optional<std::string>> SecureChannel::read_command() {
    auto frame = KX_TRY(read_frame());
    if (!frame) return std::optional<std::string>();
    std::string text(reinterpret_cast<const char*>(frame->data()), frame->size());
    if (!is_valid_utf8(text)) return fail("comando remoto não é UTF-8 válido");
    return std::optional<std::string>(std::move(text));
}

// fill may have taken several frames from the socket at once. Waiting on the socket alone could
// then time out while bytes already lie in the buffer. Part of a frame also counts as ready.
WaitResult SecureChannel::wait_readable(const WaitPolicy& policy) {
    if (recv_pos_ < recv_end_) return WaitResult::Ready;
    return stream_.wait_readable(policy);
}

// --- Handshakes ------------------------------------------------------------

Result<SecureChannel> client_handshake(TcpStream stream, std::string_view code, Millis timeout) {
    stream.set_nodelay();
    const WaitPolicy policy = handshake_policy({}, timeout);
    X25519KeyPair own = x25519_generate();
    Hello mine{own.public_key, {}};
    random_bytes(mine.nonce.data(), mine.nonce.size());
    auto raw = hello_bytes(mine);
    KX_TRY(stream.write_all(raw.data(), raw.size(), timeout));

    std::array<uint8_t, kHelloLen> theirs_raw{};
    auto got = read_raw(stream, theirs_raw.data(), theirs_raw.size(), policy);
    if (!got.has_value())
        return fail(Error("receptor encerrou durante o handshake criptográfico", std::move(got.error())));
    if (!magic_ok(theirs_raw)) return fail("protocolo incompatível no receptor (esperado {})", kProtocolId);
    Hello theirs = parse_hello(theirs_raw);

    Key32 shared = KX_TRY(x25519_shared(own.secret, theirs.public_key));
    wipe(own.secret.data(), 32);
    // Tested before any key is derived, so no confirmation tag is sent for such a secret.
    if (all_zero(shared)) return fail("chave pública X25519 inválida recebida do receptor");
    SessionKeys keys = KX_TRY(derive_session_keys(shared, code, own.public_key, theirs.public_key,
                                                  mine.nonce, theirs.nonce));
    wipe(shared.data(), 32);

    // The client proves the code first. The server shows its own tag only after this one matched,
    // so a client with a wrong code gets a refusal byte and nothing derived from the keys.
    KX_TRY(stream.write_all(keys.client_confirm.data(), 32, timeout));
    uint8_t verdict = 0;
    auto v = read_raw(stream, &verdict, 1, policy);
    if (!v.has_value())
        return fail(Error("código incorreto ou conexão recusada no handshake", std::move(v.error())));
    if (verdict != 0x01) return fail("código incorreto (handshake recusado pelo receptor)");
    Key32 server_tag{};
    KX_TRY(read_raw(stream, server_tag.data(), 32, policy));
    // An accepting verdict byte proves nothing by itself; this tag shows that the server derived
    // the same keys and so knew the same code.
    if (!confirm_tags_equal(server_tag, keys.server_confirm)) return fail("falha na autenticação mútua do receptor");
    SecureChannel ch(std::move(stream), SecureChannel::Role::Client, keys);
    keys.wipe();
    return ch;
}

Result<std::optional<SecureChannel>> server_handshake(TcpStream stream, std::string_view code,
                                                      StopToken stop, Millis deadline) {
    using Out = std::optional<SecureChannel>;
    // Fixed before the first read, so hello, reply and confirmation share one allowance instead of
    // getting one each.
    const auto end = std::chrono::steady_clock::now() + deadline;
    KX_TRY(stream.set_blocking(true));
    stream.set_nodelay();

    std::array<uint8_t, kHelloLen> theirs_raw{};
    auto got = read_raw_until(stream, theirs_raw.data(), theirs_raw.size(), stop, end);
    if (!got.has_value()) return fail(Error("cliente encerrou durante o handshake", std::move(got.error())));
    // No hello of ours answers a foreign client.
    if (!magic_ok(theirs_raw)) return fail("cliente incompatível no handshake (esperado {})", kProtocolId);
    Hello theirs = parse_hello(theirs_raw);

    X25519KeyPair own = x25519_generate();
    Hello mine{own.public_key, {}};
    random_bytes(mine.nonce.data(), mine.nonce.size());
    auto raw = hello_bytes(mine);
    KX_TRY(stream.write_all(raw.data(), raw.size(), left_until(end)));

    Key32 shared = KX_TRY(x25519_shared(own.secret, theirs.public_key));
    wipe(own.secret.data(), 32);
    if (all_zero(shared)) return fail("chave pública X25519 inválida recebida do cliente");
    // Peer and own values stand in the opposite order to client_handshake, because here the client
    // is the other side.
    SessionKeys keys = KX_TRY(derive_session_keys(shared, code, theirs.public_key, own.public_key,
                                                  theirs.nonce, mine.nonce));
    wipe(shared.data(), 32);

    Key32 client_tag{};
    auto tag = read_raw_until(stream, client_tag.data(), 32, stop, end);
    if (!tag.has_value()) {
        keys.wipe();
        return fail(Error("cliente encerrou durante o handshake", std::move(tag.error())));
    }
    // A mismatch gives an empty optional, not an error, so the caller can tell a wrong code from a
    // broken connection. The result of the refusal write is ignored, as the outcome is the same
    // either way.
    if (!confirm_tags_equal(client_tag, keys.client_confirm)) {
        uint8_t no = 0x00;
        (void)stream.write_all(&no, 1, left_until(end));
        keys.wipe();
        return Out();
    }
    // Verdict and tag leave in one write: 1 + 32 bytes, which the client reads as two pieces.
    std::array<uint8_t, 33> yes{};
    yes[0] = 0x01;
    std::memcpy(yes.data() + 1, keys.server_confirm.data(), 32);
    KX_TRY(stream.write_all(yes.data(), yes.size(), left_until(end)));
    Out ch(std::in_place, std::move(stream), SecureChannel::Role::Server, keys);
    keys.wipe();
    return ch;
}

std::string_view trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Both parts are views into text, whose storage must outlive the Command. Only the first space
// splits: "a b c" gives "a" and "b c", and a leading space gives an empty verb.
Command split_command(std::string_view text) {
    text = trim_line_end(text);
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return {text, {}};
    return {text.substr(0, sp), text.substr(sp + 1)};
}

}  // namespace kibrax::net
