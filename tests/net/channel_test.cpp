// The secure channel: key schedule, frame layout and limits, handshake
// outcomes, and hostile bytes on the wire.
#include "net/channel.h"

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "net_test_util.h"
#include "util/digest.h"

namespace kibrax::net {
namespace {

using testing::loopback_pair;

std::string hex(const uint8_t* p, size_t n) { return to_hex(p, n); }
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) { return to_hex(a.data(), N); }

// Consecutive bytes from first, so a swapped, shifted or reversed key shows in the result. For
// example seq32(0x40) runs from 40 to 5f and seq32(0x60) from 60 to 7f, with no byte in common.
Key32 seq32(uint8_t first) {
    Key32 k{};
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}
std::array<uint8_t, 16> seq16(uint8_t first) {
    std::array<uint8_t, 16> k{};
    for (size_t i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// Returns fewer than n bytes when the peer closes, an error comes or a read waits 5 seconds
// without data. It reports none of these itself, so callers judge by the length or content they
// get.
std::string read_raw(TcpStream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        auto r = s.read_some(out.data() + got, n - got, WaitPolicy{Millis(5000)});
        if (!r.has_value() || *r == 0) break;
        got += *r;
    }
    out.resize(got);
    return out;
}

// A failed ASSERT here marks the test as failed but returns only from this helper; the caller goes
// on.
void write_raw(TcpStream& s, std::string_view bytes) {
    ASSERT_TRUE(s.write_all(bytes.data(), bytes.size(), Millis(5000)).has_value());
}

// The key schedule is part of the wire protocol: this vector was computed
// independently from RFC 5869 with the salt, input and label in protocol order.
TEST(KeySchedule, MatchesIndependentHkdfVector) {
    // The five byte sequences do not overlap (01 to 20, 40 to 5f, 60 to 7f, a0 to af, b0 to bf),
    // so exchanging any two of them in the derivation would change the output.
    auto k = derive_session_keys(seq32(1), "042917", seq32(0x40), seq32(0x60), seq16(0xa0), seq16(0xb0));
    ASSERT_TRUE(k.has_value());
    // Each of the four keys is compared, so two outputs taken in the wrong order fail here even
    // when both ends of a connection would agree with each other.
    EXPECT_EQ(hex(k->client_to_server), "b1634da2626edd7daa26941bc9fe2f2041b3b5bc87e739e2b1640236b0862c4e");
    EXPECT_EQ(hex(k->server_to_client), "a1b98da5c6fdba67b8e51200b63ab0b4a8da7e5329b2776c59b986d0a83eb89a");
    EXPECT_EQ(hex(k->client_confirm), "2c6c3618f2aaa2e5eed721264063460494863abcc7317eff3ec8820c91347967");
    EXPECT_EQ(hex(k->server_confirm), "3ef3e4ace3318d97b717dbdab36232b8e0bbf541909d24043b9cf62905b4825d");
}

TEST(KeySchedule, CodeEntersByteForByte) {
    auto a = derive_session_keys(seq32(1), "042917", seq32(0x40), seq32(0x60), seq16(0xa0), seq16(0xb0));
    // Only a trailing space differs. The derivation must not trim the code: the same pair of texts
    // has to fail in WrongCodeIsRefusedWithoutError.
    auto b = derive_session_keys(seq32(1), "042917 ", seq32(0x40), seq32(0x60), seq16(0xa0), seq16(0xb0));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->client_confirm, b->client_confirm);
}

TEST(KeySchedule, TagComparisonSeesEveryByte) {
    Key32 a = seq32(9);
    EXPECT_TRUE(confirm_tags_equal(a, a));
    // The first, a middle and the last byte, each with only its top bit changed: a comparison that
    // stops early or skips an end would miss one of them.
    for (size_t i : {0u, 17u, 31u}) {
        Key32 b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(confirm_tags_equal(a, b)) << i;
    }
}

TEST(FrameLayout, NonceAndAssociatedData) {
    // The nonce is the direction byte, three zero bytes and the counter in 8 bytes, highest first:
    // 12 in all. The associated data is the same without the zeros, 9 bytes. The second counter
    // has eight different bytes, so a wrong byte order cannot go unnoticed.
    EXPECT_EQ(hex(frame_nonce(1, 0)), "010000000000000000000000");
    EXPECT_EQ(hex(frame_nonce(2, 0x0102030405060708ull)), "020000000102030405060708");
    EXPECT_EQ(hex(frame_aad(1, 0)), "010000000000000000");
    EXPECT_EQ(hex(frame_aad(2, 0x0102030405060708ull)), "020102030405060708");
}

TEST(FrameLayout, WireBytesMatchRfc8439) {
    auto [a, b] = loopback_pair();
    SessionKeys keys;
    // A server seals with server_to_client only, so the other keys can stay as they are.
    keys.server_to_client = seq32(0x80);
    SecureChannel server(std::move(b), SecureChannel::Role::Server, keys);
    // The first argument is the send counter, the second the read counter. Starting at 7 shows
    // that the counter really enters the nonce and the associated data.
    server.set_counters_for_test(7, 0);
    // The text has 15 bytes and the tag 16, so the length field says 31, or 1f, and the whole
    // frame takes 4 + 31 = 35 bytes.
    ASSERT_TRUE(server.write_frame("OK kibrax/net/2").has_value());
    // Independently computed ChaCha20-Poly1305 of the text, nonce 02 000000
    // 0000000000000007 and associated data 02 0000000000000007.
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(read_raw(a, 35).data()), 35),
              "0000001f" "b73ce6efb0db9af948e5949ba8612855550224af74b4583165223357854f9f");
    // The frame was sealed with 7, and the counter moved on only after that; the next frame must
    // never use the same nonce.
    EXPECT_EQ(server.send_counter(), 8u);
}

TEST(CommandText, SplitAndTrim) {
    // The line end goes first, then the text is cut at the first space only. "CHECK  two"
    // therefore keeps one space in rest, and a leading space gives an empty verb. Names with
    // spaces pass through unharmed.
    struct Case {
        std::string_view text, verb, rest;
    } cases[] = {
        {"HELLO", "HELLO", ""},
        {"MKDIR a b/c d", "MKDIR", "a b/c d"},
        {"FILE 12 x\r\n\n\r", "FILE", "12 x"},
        {"CHECK  two", "CHECK", " two"},
        {"\r\n", "", ""},
        {" lead", "", "lead"},
    };
    for (const auto& c : cases) {
        Command cmd = split_command(c.text);
        EXPECT_EQ(cmd.verb, c.verb) << c.text;
        EXPECT_EQ(cmd.rest, c.rest) << c.text;
    }
    // Any run of CR and LF at the end is removed, but a CR inside the text stays.
    EXPECT_EQ(trim_line_end("a\r\n\r\r"), "a");
    EXPECT_EQ(trim_line_end("a\rb"), "a\rb");
}

// A client and a server handshake over loopback.
struct Pair {
    // Both start as failures, so a side that was never assigned cannot pass for a success. The
    // server has three outcomes: an error, an empty optional when the code was refused, and a
    // channel.
    Result<SecureChannel> client = fail("not run");
    Result<std::optional<SecureChannel>> server = fail("not run");
};
Pair handshake(std::string_view client_code, std::string_view server_code) {
    auto [a, b] = loopback_pair();
    // Each side waits for the other's bytes, so the two cannot run one after the other on one
    // thread. The lambda is mutable because it moves the stream out of its own capture.
    auto srv = std::async(std::launch::async, [s = std::move(b), server_code]() mutable {
        return server_handshake(std::move(s), server_code);
    });
    Pair p;
    p.client = client_handshake(std::move(a), client_code);
    // Waiting here also keeps the text behind server_code alive for as long as the thread reads
    // it.
    p.server = srv.get();
    return p;
}

TEST(Handshake, SameCodeGivesAWorkingChannelBothWays) {
    Pair p = handshake("123456", "123456");
    ASSERT_TRUE(p.client.has_value()) << p.client.error().chain();
    ASSERT_TRUE(p.server.has_value() && p.server->has_value());
    SecureChannel& c = *p.client;
    SecureChannel& s = **p.server;
    ASSERT_TRUE(c.write_frame("HELLO PC-ANA").has_value());
    // An empty frame is a valid message. It must read as an empty string, not as the empty
    // optional that stands for the end of the stream.
    ASSERT_TRUE(c.write_frame("").has_value());
    auto got = s.read_command();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "HELLO PC-ANA");
    got = s.read_command();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "");
    ASSERT_TRUE(s.write_frame("OK kibrax/net/2").has_value());
    got = c.read_command();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "OK kibrax/net/2");
    // A clean close before the next frame reads as the end of the stream.
    c.stream().close();
    // The outer result succeeds and the inner optional is empty: the peer left between frames, and
    // nothing was cut off.
    got = s.read_command();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

TEST(Handshake, WrongCodeIsRefusedWithoutError) {
    // The second pair differs by one trailing space, which must count as a wrong code.
    for (auto [client, server] : {std::pair{"123456", "654321"}, std::pair{"123456 ", "123456"}}) {
        Pair p = handshake(client, server);
        ASSERT_FALSE(p.client.has_value());
        EXPECT_EQ(p.client.error().message(), "código incorreto (handshake recusado pelo receptor)");
        // To the server a wrong code is an ordinary outcome: success with no channel inside, so a
        // caller can tell it from a broken connection. Only the client gets an error.
        ASSERT_TRUE(p.server.has_value()) << p.server.error().chain();
        EXPECT_FALSE(p.server->has_value());
    }
}

// Builds 4 bytes of magic, 32 of key and 16 of filler, 52 together. The fake server below splits
// its script at kHelloLen, so the two lengths must stay equal.
std::string hello(std::string_view magic, const Key32& key) {
    std::string h(magic);
    h.append(reinterpret_cast<const char*>(key.data()), 32);
    h.append(16, '\x5a');
    return h;
}

TEST(Handshake, ServerRefusesForeignOrZeroKeyClients) {
    struct Case {
        std::string hello;
        std::string error;
        size_t server_hello_bytes;  // what the client gets back before the close
    } cases[] = {
        {hello("KBN1", seq32(3)), "cliente incompatível no handshake (esperado kibrax/net/2)", 0},
        {hello("KBN2", Key32{}), "chave pública X25519 inválida recebida do cliente", kHelloLen},
        {"KBN2short", "cliente encerrou durante o handshake", 0},
    };
    for (const auto& c : cases) {
        auto [a, b] = loopback_pair();
        auto srv = std::async(std::launch::async, [s = std::move(b)]() mutable {
            return server_handshake(std::move(s), "111111");
        });
        write_raw(a, c.hello);
        // A short hello needs the close, or the server would go on waiting for the rest. Complete
        // hellos are judged with the connection still open.
        if (c.hello.size() < kHelloLen) a.shutdown_both();
        auto r = srv.get();
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // No hello of the server follows a wrong magic.
    auto [a, b] = loopback_pair();
    auto srv = std::async(std::launch::async, [s = std::move(b)]() mutable {
        return server_handshake(std::move(s), "111111");
    });
    write_raw(a, hello("XXXX", seq32(3)));
    EXPECT_FALSE(srv.get().has_value());
    // The server has already returned, so a hello it had sent would be here to read; an empty
    // result shows that it sent none.
    EXPECT_EQ(read_raw(a, kHelloLen), "");
}

TEST(Handshake, ClientRefusesForeignZeroKeyOrSilentServers) {
    // server_sends is a script: the first kHelloLen bytes are the server's hello, and whatever
    // follows is its verdict. A verdict of 02 refuses the code; 01 accepts it and is followed by a
    // 32-byte tag, here all zeros, which does not match the one the client expects.
    struct Case {
        std::string server_sends;
        std::string error;
    } cases[] = {
        {"", "receptor encerrou durante o handshake criptográfico"},
        {hello("KBN9", seq32(3)), "protocolo incompatível no receptor (esperado kibrax/net/2)"},
        {hello("KBN2", Key32{}), "chave pública X25519 inválida recebida do receptor"},
        // A server that takes the tag and closes without a verdict.
        {hello("KBN2", x25519_generate().public_key), "código incorreto ou conexão recusada no handshake"},
        {hello("KBN2", x25519_generate().public_key) + std::string(1, '\x02'),
         "código incorreto (handshake recusado pelo receptor)"},
        {hello("KBN2", x25519_generate().public_key) + std::string(1, '\x01') + std::string(32, '\0'),
         "falha na autenticação mútua do receptor"},
    };
    for (const auto& c : cases) {
        auto [a, b] = loopback_pair();
        // Plays the server's side in the protocol's order: take the client's hello, answer with
        // one, take the client's 32-byte tag, then give the verdict.
        auto fake = std::async(std::launch::async, [s = std::move(b), bytes = c.server_sends]() mutable {
            read_raw(s, kHelloLen);
            write_raw(s, bytes.substr(0, kHelloLen));
            // With an empty script no hello was sent, so no tag will come and waiting for one
            // would only delay the close. A client that refuses the hello closes, which ends this
            // read early.
            if (!bytes.empty()) read_raw(s, 32);
            if (bytes.size() > kHelloLen) {
                write_raw(s, bytes.substr(kHelloLen));
                read_raw(s, 1);  // until the client closes
            }
            s.shutdown_both();
        });
        auto r = client_handshake(std::move(a), "222222", Millis(3000));
        fake.get();
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Handshake, SilentPeerTimesOut) {
    auto [a, b] = loopback_pair();
    // The other end stays open and silent in a until the test ends, so only the 200 ms limit can
    // end the wait, not a close.
    auto r = server_handshake(std::move(b), "111111", {}, Millis(200));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cliente encerrou durante o handshake");
    // The outer text is the same as for a client that hung up; only the cause tells a timeout from
    // a close.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), kTimedOutText);
}

// Two channel ends with known keys, and the raw socket beneath the server.
struct Channels {
    SecureChannel client;
    SecureChannel server;
};
// Skips the handshake: both ends get the same keys and start with their counters at 0. Since the
// keys are fixed, a frame captured from one pair can be replayed into another, as the tests below
// do.
Channels channels() {
    auto [a, b] = loopback_pair();
    SessionKeys keys;
    keys.client_to_server = seq32(0x10);
    keys.server_to_client = seq32(0x30);
    // Both ends hold the same two keys; the role decides which one seals and which one opens.
    return {SecureChannel(std::move(a), SecureChannel::Role::Client, keys),
            SecureChannel(std::move(b), SecureChannel::Role::Server, keys)};
}

TEST(Frames, SizeLimitsOnWriteAndRead) {
    Channels ch = channels();
    std::vector<uint8_t> big(kMaxPlaintext, 0xab);
    auto w = std::async(std::launch::async, [&] { return ch.client.queue_frame(big); });
    ASSERT_TRUE(w.get().has_value());
    // The frame is larger than a socket buffer may hold, so the flush may have to wait for the
    // reader and runs beside it.
    auto fl = std::async(std::launch::async, [&] { return ch.client.flush(); });
    auto r = ch.server.read_frame();
    ASSERT_TRUE(fl.get().has_value());
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->size(), kMaxPlaintext);

    // One byte past the limit: 327680 is accepted, 327681 is not.
    big.push_back(0);
    auto refused = ch.client.queue_frame(big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "quadro maior que o limite permitido (327681 bytes)");
    // Still 1, from the frame before. A refused frame must not use up a counter, or the reader,
    // which counts only the frames it gets, would reject the next one.
    EXPECT_EQ(ch.client.send_counter(), 1u);
}

// Frames of every size in a row, most of them lying across the end of the
// reader's buffer when they come, one larger than that buffer: each is read
// whole, authenticated and in order.
TEST(Frames, FramesAcrossTheReadersBufferArriveWhole) {
    Channels ch = channels();
    const size_t sizes[] = {100'000, 7, 65'536, 262'144, kMaxPlaintext, 1, 200'003, 32'768};
    std::vector<std::vector<uint8_t>> sent;
    for (int round = 0; round < 5; ++round)
        for (size_t size : sizes) {
            std::vector<uint8_t> bytes(size);
            // Byte 0 is the frame's own index, 0 to 39, so frames of equal size from different
            // rounds differ, and one delivered out of order is noticed.
            for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + sent.size());
            sent.push_back(std::move(bytes));
        }
    // Nearly 5 MB go out in all, more than the sockets may hold, so writing and reading have to
    // run side by side. KX_TRY ends the writer at its first error, which writer.get() then
    // returns.
    auto writer = std::async(std::launch::async, [&]() -> Status {
        for (const auto& bytes : sent) {
            KX_TRY(ch.client.queue_frame(bytes));
            KX_TRY(ch.client.flush());
        }
        return {};
    });
    for (size_t i = 0; i < sent.size(); ++i) {
        auto f = ch.server.read_frame();
        ASSERT_TRUE(f.has_value()) << i << ": " << f.error().chain();
        ASSERT_TRUE(f->has_value()) << i;
        // With both ends given, std::equal compares the lengths too, so a truncated frame fails as
        // well.
        ASSERT_TRUE(std::equal((*f)->begin(), (*f)->end(), sent[i].begin(), sent[i].end())) << "frame " << i;
    }
    ASSERT_TRUE(writer.get().has_value());
}

// Frames sealed while a reply is awaited go out after the commands sealed
// later, in their own place: the reader authenticates every one in order.
TEST(Frames, SealedAheadGoOutInTheirPlace) {
    Channels ch = channels();
    SealedAhead ahead;
    // The 2 leaves room for two frames to be written first, so this one is sealed for counter 2.
    // The next call passes 2 again and gets counter 3, as it follows the frame already in ahead.
    ASSERT_TRUE(ch.client.seal_ahead(ahead, 2, std::vector<uint8_t>{1, 2, 3}).has_value());
    ASSERT_TRUE(ch.client.seal_ahead(ahead, 2, std::vector<uint8_t>{4}).has_value());
    // Sealing ahead does not move the channel's own counter, so the commands below still take 0
    // and 1.
    EXPECT_EQ(ch.client.send_counter(), 0u);
    ASSERT_TRUE(ch.client.write_frame("CHECK").has_value());
    ASSERT_TRUE(ch.client.write_frame("FILE").has_value());
    // The counter has reached 2, the place the first frame was sealed for; sending both brings it
    // to 4. Exactly two frames must go out before this call.
    ASSERT_TRUE(ch.client.write_sealed(ahead).has_value());
    EXPECT_EQ(ch.client.send_counter(), 4u);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        auto f = ch.server.read_frame();
        ASSERT_TRUE(f.has_value() && f->has_value()) << i;
        got.emplace_back(reinterpret_cast<const char*>((*f)->data()), (*f)->size());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"CHECK", "FILE", "\x01\x02\x03", "\x04"}));

    // Sealed for another place: refused as a bug, nothing sent.
    SealedAhead stale;
    // Sealed with 1 and written at once while the counter stands at 4, so place and counter
    // disagree. The reader could not authenticate such a frame, hence an exception rather than an
    // error result.
    ASSERT_TRUE(ch.client.seal_ahead(stale, 1, std::vector<uint8_t>{5}).has_value());
    EXPECT_THROW((void)ch.client.write_sealed(stale), std::logic_error);
}

TEST(Frames, LengthFieldOutsideLimitsIsRefused) {
    struct Case {
        // Counts the ciphertext with its 16-byte tag. The valid range is therefore 16 to 327680 +
        // 16 = 327696, or 0x50010, and 15 and 0x50011 lie just outside it.
        uint32_t n;
        std::string error;
    } cases[] = {
        {15, "quadro criptografado com tamanho inválido: 15"},
        {0, "quadro criptografado com tamanho inválido: 0"},
        {0x50011, "quadro criptografado com tamanho inválido: 327697"},
        {0xFFFFFFFF, "quadro criptografado com tamanho inválido: 4294967295"},
        // The largest length passes the size test; its bytes then fail to authenticate.
        {0x50010, "quadro adulterado ou inválido (falha na verificação AEAD ChaCha20-Poly1305)"},
    };
    for (const auto& c : cases) {
        Channels ch = channels();
        // The length goes on the wire highest byte first.
        std::string bytes = {char(c.n >> 24), char(c.n >> 16), char(c.n >> 8), char(c.n)};
        // Only this case needs a body. The others must be refused on the length field alone,
        // without waiting for bytes that never come or reserving up to 4 GiB for them.
        if (c.n == 0x50010) bytes += std::string(c.n, 'x');
        auto w = std::async(std::launch::async, [&] { write_raw(ch.client.stream(), bytes); });
        auto r = ch.server.read_frame();
        w.get();
        ASSERT_FALSE(r.has_value()) << c.n;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Frames, EndOfStreamOnlyCleanBetweenFrames) {
    // {bytes before the close, clean end?}
    std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {std::string("\0", 1), false},
        {std::string("\0\0\0", 3), false},
        {std::string("\0\0\0\x20", 4) + "short body", false},
    };
    // The cuts fall inside the length field, after 1 and 3 bytes, and inside the body, where 32
    // bytes are announced and 10 arrive. Each must be an error, so that a broken connection never
    // looks like a finished transfer.
    for (const auto& [bytes, clean] : cases) {
        Channels ch = channels();
        write_raw(ch.client.stream(), bytes);
        ch.client.stream().shutdown_both();
        auto r = ch.server.read_frame();
        if (clean) {
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->has_value());
        } else {
            EXPECT_FALSE(r.has_value()) << bytes.size();
        }
    }
}

TEST(Frames, TamperedReplayedAndReflectedFramesFail) {
    const std::string kAead = "quadro adulterado ou inválido (falha na verificação AEAD ChaCha20-Poly1305)";
    {   // One flipped bit in the body.
        // The frame is taken raw from the server's socket, so that channel never opens it; a
        // second server gets the altered copy.
        Channels ch = channels();
        ASSERT_TRUE(ch.client.write_frame("MKDIR a").has_value());
        std::string raw = read_raw(ch.server.stream(), 4 + 7 + 16);
        // Four bytes of length come first, so index 6 is the third byte of the ciphertext; the
        // length itself stays valid.
        raw[6] ^= 0x01;
        auto [x, y] = loopback_pair();
        SessionKeys keys;
        // The same key as in channels(), and both counters are at 0, which leaves the flipped bit
        // as the only reason to fail.
        keys.client_to_server = seq32(0x10);
        SecureChannel server(std::move(y), SecureChannel::Role::Server, keys);
        write_raw(x, raw);
        auto r = server.read_frame();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), kAead);
    }
    {   // The same frame twice: the second one has the wrong counter.
        Channels ch = channels();
        ASSERT_TRUE(ch.client.write_frame("END").has_value());
        auto first = ch.server.read_frame();
        ASSERT_TRUE(first.has_value() && first->has_value());
        Channels again = channels();
        ASSERT_TRUE(again.client.write_frame("END").has_value());
        std::string raw = read_raw(again.server.stream(), 4 + 3 + 16);
        // The first copy is opened with counter 0 and accepted. The reader then expects 1, so
        // identical bytes no longer authenticate.
        write_raw(again.client.stream(), raw);
        write_raw(again.client.stream(), raw);
        ASSERT_TRUE(again.server.read_frame().has_value());
        auto r = again.server.read_frame();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), kAead);
    }
    {   // A server frame sent back to the server: wrong direction.
        Channels ch = channels();
        ASSERT_TRUE(ch.server.write_frame("OK").has_value());
        std::string raw = read_raw(ch.client.stream(), 4 + 2 + 16);
        // The frame was sealed with server_to_client and direction 2, while a server opens with
        // client_to_server and direction 1.
        write_raw(ch.client.stream(), raw);
        auto r = ch.server.read_frame();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), kAead);
    }
}

TEST(Frames, CountersStopAtTheirLastValue) {
    Channels ch = channels();
    // The last value is refused rather than used: going on would wrap the counter to 0 and repeat
    // nonces under the same key.
    ch.client.set_counters_for_test(UINT64_MAX, 0);
    auto w = ch.client.write_frame("END");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "contador de nonce esgotado");

    Channels other = channels();
    // A valid frame is waiting, so the refusal below comes from the read counter and not from a
    // lack of data.
    ASSERT_TRUE(other.client.write_frame("END").has_value());
    other.server.set_counters_for_test(0, UINT64_MAX);
    auto r = other.server.read_frame();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "contador de nonce de leitura esgotado");
}

TEST(Frames, CommandsMustBeUtf8) {
    Channels ch = channels();
    // Sealing takes any bytes, and the frame authenticates on arrival; the text is checked only in
    // read_command. The bytes ff and fe never occur in UTF-8.
    ASSERT_TRUE(ch.client.write_frame("MKDIR \xff\xfe").has_value());
    auto r = ch.server.read_command();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "comando remoto não é UTF-8 válido");
}

}  // namespace
}  // namespace kibrax::net
