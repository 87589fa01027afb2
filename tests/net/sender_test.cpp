// The sender against a scripted receiver: refusals, a file that shrinks while
// it is sent, a receiver that leaves during verification, digests that differ.
#include <algorithm>
#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "net/channel.h"
#include "net/sender.h"
#include "net_test_util.h"
#include "own_sockets.h"
#include "util/digest.h"

namespace kibrax::net {
namespace {

using namespace testing;

// Runs the real sender against a receiver whose answers each test can replace. FakeReceiver
// accepts one connection on its own thread, does the real handshake, logs each command and then
// asks the test's script for the reply, falling back to a plain in-memory receiver. The session
// itself runs on the test's thread. Tests call wait() before reading the log, as it joins the
// serving thread. This marker enters the log when more input arrives before a command was
// answered, so its absence shows that the sender waited.
constexpr const char* kEarly = "<sent before the reply>";

// Serves one sender. Every command first goes to `script`, which may answer
// it (true) or leave it to the ordinary behaviour kept in memory here.
class FakeReceiver {
public:
    using Script = std::function<bool(const std::string& cmd, SecureChannel& ch, FakeReceiver& self)>;

    // The listener is bound before the thread starts, so port() is valid at once and an early
    // connection waits in the queue. The thread keeps a pointer to this object, which therefore
    // must not move.
    explicit FakeReceiver(Script script) : script_(std::move(script)) {
        auto l = TcpListener::bind("127.0.0.1", 0);
        port_ = *l->local_port();
        done_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { serve(l); });
    }
    uint16_t port() const { return port_; }
    // May be called once, as get() empties the future. It blocks until serving ends and passes on
    // an exception thrown there; after it the log has no other user.
    std::vector<std::string> wait() {
        done_.get();
        return log_;
    }
    // Content by path, stored as FILE data arrives and used to answer HASH.
    std::map<std::string, std::string> files;

    // Reads size bytes of FILE data.
    std::string take_data(SecureChannel& ch, uint64_t size) {
        std::string out;
        while (out.size() < size) {
            auto f = ch.read_frame();
            // A failed read or a closed channel ends the loop, so the result can be shorter than
            // size.
            if (!f.has_value() || !*f) break;
            out.append(reinterpret_cast<const char*>((*f)->data()), (*f)->size());
        }
        return out;
    }

private:
    void serve(TcpListener& l) {
        std::optional<TcpStream> s;
        while (!s) {
            auto a = l.accept();
            if (!a.has_value()) return;
            // An empty accept means that nobody has connected yet, so it is tried again after 5
            // ms.
            if (*a) s = std::move(**a);
            else std::this_thread::sleep_for(Millis(5));
        }
        // The code must equal the one the tests pass to the sender, or the handshake gives no
        // channel.
        auto hs = server_handshake(std::move(*s), "123456");
        if (!hs.has_value() || !*hs) return;
        SecureChannel& ch = **hs;
        for (;;) {
            auto cmd = ch.read_command();
            if (!cmd.has_value() || !*cmd) return;
            // Logged before the script runs, so refused commands appear as well.
            log_.push_back(**cmd);
            // Nothing may follow a command before its reply (FILE's data only
            // after READY).
            if (**cmd != "BYE" && ch.wait_readable(WaitPolicy{Millis(20)}) == WaitResult::Ready)
                log_.push_back(kEarly);
            // True means the script has dealt with the command, and the ordinary reply is skipped.
            // closed_ is looked at only on this path, so a script that calls close() must also
            // return true.
            if (script_(**cmd, ch, *this)) {
                if (closed_) return;
                continue;
            }
            // The ordinary replies accept everything, and CHECK gets NEED, so each file is sent in
            // full unless a script says otherwise.
            Command c = split_command(**cmd);
            std::string rest(c.rest);
            if (c.verb == "HELLO") (void)ch.write_frame("OK kibrax/net/2");
            else if (c.verb == "MKDIR") (void)ch.write_frame("OK");
            else if (c.verb == "CHECK") (void)ch.write_frame("NEED");
            else if (c.verb == "END") (void)ch.write_frame("OK");
            else if (c.verb == "BYE") return;
            else if (c.verb == "HASH") {
                // A path that was not received is answered with a dash in place of the digest.
                auto it = files.find(rest);
                (void)ch.write_frame(it == files.end() ? "HASH - " + rest
                                                       : "HASH " + sha256_bytes_hex(it->second) + " " + rest);
            } else if (c.verb == "FILE") {
                // Only the first space splits, so paths may contain spaces: "1 Docs/a.txt" gives
                // size 1 and path Docs/a.txt.
                size_t sp = rest.find(' ');
                uint64_t size = std::stoull(rest.substr(0, sp));
                (void)ch.write_frame("READY");
                files[rest.substr(sp + 1)] = take_data(ch, size);
                (void)ch.write_frame("OK");
            }
        }
    }

public:
    // Called from scripts, which run on the serving thread, so a plain bool is enough.
    void close() { closed_ = true; }

private:
    // Runs on the serving thread. What a test captures by reference must outlive this object, and
    // if it changes, it must be atomic or be read only after wait().
    Script script_;
    uint16_t port_ = 0;
    bool closed_ = false;
    std::vector<std::string> log_;
    // Declared last so that it is destroyed first: the future of std::async waits in its
    // destructor, while the members the thread uses still exist.
    std::future<void> done_;
};

// Runs a whole session on the calling thread with default options and a stop flag that stays
// false.
Result<SendStats> send_to(const FakeReceiver& rx, const std::string& source) {
    static std::atomic<bool> never{false};
    return net_send_session(source, "127.0.0.1", rx.port(), "123456", never, nullptr);
}

TEST(Sender, ProtocolOrderOfAPlainRun) {
    TempDir src;
    write_host_file(src / "Docs/a.txt", "a");
    FakeReceiver rx([](const std::string&, SecureChannel&, FakeReceiver&) { return false; });
    auto r = send_to(rx, src / "Docs");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    auto log = rx.wait();
    ASSERT_EQ(log.size(), 7u);
    // Only the verb of the greeting is checked; its argument is left open.
    EXPECT_TRUE(log[0].starts_with("HELLO "));
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
              (std::vector<std::string>{"MKDIR Docs", "CHECK 1 Docs/a.txt", "FILE 1 Docs/a.txt", "END",
                                        "HASH Docs/a.txt", "BYE"}));
}

TEST(Sender, RefusalsEndTheRunWithTheirText) {
    struct Case {
        std::string verb, answer, error;
    } cases[] = {
        {"MKDIR", "ERR path", "remoto recusou: ERR path"},
        {"CHECK", "ERR cancelled", "remoto recusou CHECK de Docs/a.txt: ERR cancelled"},
        {"FILE", "ERR path", "remoto recusou Docs/a.txt: ERR path"},
        {"HELLO", "ERR hello", "remoto recusou: ERR hello"},
    };
    // Each refusal makes the whole session an error, not statistics with an entry in errors. For
    // CHECK and FILE the message also names the path.
    for (const auto& c : cases) {
        TempDir src;
        write_host_file(src / "Docs/a.txt", "a");
        FakeReceiver rx([&](const std::string& cmd, SecureChannel& ch, FakeReceiver&) {
            if (!cmd.starts_with(c.verb)) return false;
            (void)ch.write_frame(c.answer);
            // The fake goes on serving after the refusal, so it is the sender that ends the
            // connection.
            return true;
        });
        auto r = send_to(rx, src / "Docs");
        ASSERT_FALSE(r.has_value()) << c.verb;
        EXPECT_EQ(r.error().message(), c.error);
        rx.wait();
    }
}

TEST(Sender, EveryCommandWaitsForItsReply) {
    TempDir src;
    // 786,439 bytes: three full chunks of 262,144 and a last one of 7, so the data spans several
    // frames.
    write_host_file(src / "Docs/a/big.bin", std::string(3 * 262'144 + 7, 'b'));
    write_host_file(src / "Docs/b/small.txt", "small");
    // An empty file still goes through CHECK, FILE and HASH like the others.
    write_host_file(src / "Docs/c.txt", "");
    FakeReceiver rx([](const std::string&, SecureChannel&, FakeReceiver&) { return false; });
    auto r = send_to(rx, src / "Docs");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->files, 3u);
    auto log = rx.wait();
    EXPECT_EQ(std::find(log.begin(), log.end(), kEarly), log.end());
    // Folders, then per file its CHECK and its FILE, then END, one HASH per file, BYE.
    std::string shape;
    // Keeps only the verb, as in "CHECK 5 Docs/b/small.txt" to "CHECK ", so the result does not
    // depend on the order in which the files are listed. END has no space and is kept whole.
    for (const auto& cmd : log) shape += cmd.substr(0, cmd.find(' ')) + " ";
    // The three MKDIR are Docs, Docs/a and Docs/b.
    EXPECT_EQ(shape, "HELLO MKDIR MKDIR MKDIR CHECK FILE CHECK FILE CHECK FILE END HASH HASH HASH BYE ");
}

TEST(Sender, ARefusalStopsWhatWouldHaveFollowed) {
    struct Case {
        std::string verb;  // the second command with this verb is refused
        std::string answer, error_start;
    } cases[] = {
        {"MKDIR", "ERR path", "remoto recusou: ERR path"},
        {"CHECK", "ERR cancelled", "remoto recusou CHECK de Docs/"},
        {"FILE", "ERR file", "remoto recusou Docs/"},
    };
    for (const auto& c : cases) {
        TempDir src;
        // Data read as commands would show in the log.
        for (const char* dir : {"x", "y", "z"}) write_host_file(src / fmt::format("Docs/{}/f.txt", dir), "MKDIR injected");
        int seen = 0;
        FakeReceiver rx([&](const std::string& cmd, SecureChannel& ch, FakeReceiver&) {
            // The verb is tested first, so only matching commands are counted. The first one gets
            // the ordinary reply and the second the refusal; for MKDIR that is Docs accepted and
            // one of its subfolders refused.
            if (!cmd.starts_with(c.verb + " ") || ++seen != 2) return false;
            (void)ch.write_frame(c.answer);
            return true;
        });
        auto r = send_to(rx, src / "Docs");
        ASSERT_FALSE(r.has_value()) << c.verb;
        // Only the start is compared, because the listing order decides which path comes second.
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
        auto log = rx.wait();
        ASSERT_FALSE(log.empty());
        // The refused command is the last thing the sender said.
        EXPECT_TRUE(log.back().starts_with(c.verb + " ")) << c.verb << ": " << log.back();
        // Two means the accepted one and the refused one, with no further try after the refusal.
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(c.verb + " "); }), 2)
            << c.verb;
        // The files hold this text, so data sent without waiting for READY would be read, and
        // logged, as a command.
        EXPECT_EQ(std::find(log.begin(), log.end(), "MKDIR injected"), log.end());
        EXPECT_EQ(std::find(log.begin(), log.end(), kEarly), log.end());
    }
}

TEST(Sender, DigestsThatDifferAreMismatched) {
    TempDir src;
    write_host_file(src / "Docs/a.txt", "a");
    write_host_file(src / "Docs/b.txt", "b");
    write_host_file(src / "Docs/c.txt", "c");
    FakeReceiver rx([](const std::string& cmd, SecureChannel& ch, FakeReceiver&) {
        // The comma expression writes the reply and then returns true. Sixty-four zeros have the
        // length of a SHA-256 digest in hex but do not match the file.
        if (cmd == "HASH Docs/b.txt") return ch.write_frame("HASH " + std::string(64, '0') + " Docs/b.txt"), true;
        // An error in reply to HASH is counted as a mismatch too; it neither ends the run nor
        // enters errors.
        if (cmd == "HASH Docs/c.txt") return ch.write_frame("ERR cancelled"), true;
        return false;
    });
    auto r = send_to(rx, src / "Docs");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->mismatched, (std::vector<std::string>{"Docs/b.txt", "Docs/c.txt"}));
    EXPECT_TRUE(r->errors.empty());
    rx.wait();
}

TEST(Sender, ResumeAnswersAreCheckedAgainstTheLocalDigest) {
    TempDir src;
    write_host_file(src / "Docs/same.txt", "same");
    write_host_file(src / "Docs/other.txt", "new!");
    FakeReceiver rx([](const std::string& cmd, SecureChannel& ch, FakeReceiver&) {
        // The digest equals that of the local file, so the sender may skip the data.
        if (cmd == "CHECK 4 Docs/same.txt") return ch.write_frame("MATCH " + sha256_bytes_hex("same")), true;
        // Same size, 4 bytes, but other content: only comparing digests can show that this file
        // must be sent.
        if (cmd == "CHECK 4 Docs/other.txt") return ch.write_frame("MATCH " + sha256_bytes_hex("old!")), true;
        return false;
    });
    auto r = send_to(rx, src / "Docs");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // A resumed file is counted apart and not in files, which holds only what was sent.
    EXPECT_EQ(r->resumed, 1u);
    EXPECT_EQ(r->files, 1u);
    auto log = rx.wait();
    EXPECT_NE(std::find(log.begin(), log.end(), "FILE 4 Docs/other.txt"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "FILE 4 Docs/same.txt"), log.end());
    // The digests were already compared at CHECK, so the resumed file is not verified again.
    EXPECT_EQ(std::find(log.begin(), log.end(), "HASH Docs/same.txt"), log.end());
}

TEST(Sender, FileThatShrinksEndsTheRunAndNamesWhatWasNotVerified) {
    TempDir src;
    write_host_file(src / "Docs/a.txt", "first");
    // Larger than what is read ahead of the receiver's answers.
    constexpr uint64_t kSize = 8 << 20;
    write_host_file(src / "Docs/b.bin", std::string(kSize, 'b'));
    write_host_file(src / "Docs/c.txt", "never sent");
    const std::string b_path = src / "Docs/b.bin";
    const std::string b_check = fmt::format("CHECK {} Docs/b.bin", kSize);
    FakeReceiver rx([&](const std::string& cmd, SecureChannel& ch, FakeReceiver&) {
        // The sender has opened b.bin and measured it; it shrinks now.
        if (cmd == b_check) {
            // Done before the reply, so the sender has announced 8,388,608 bytes but finds only
            // 400 left beyond what it had already read.
            stdfs::resize_file(b_path, 400);
            (void)ch.write_frame("NEED");
            return true;
        }
        return false;
    });
    auto r = send_to(rx, src / "Docs");
    // The run still returns statistics; the short file is reported in errors.
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    auto log = rx.wait();
    // Without END the verification does not begin, which is why files sent in full end up as
    // unverified.
    EXPECT_EQ(std::find(log.begin(), log.end(), "END"), log.end());
    // Whatever went in full before b.bin (the listing order decides) is named.
    std::vector<std::string> before;
    uint64_t bytes_before = 0;
    for (const auto& cmd : log) {
        if (cmd == fmt::format("FILE {} Docs/b.bin", kSize)) break;
        if (cmd.starts_with("FILE ")) {
            // In "FILE 5 Docs/a.txt" the size starts at index 5, the next space is at 6 and the
            // path at 7.
            before.push_back(cmd.substr(cmd.find(' ', 5) + 1));
            // stoull stops at the space after the size, so the path does no harm.
            bytes_before += std::stoull(cmd.substr(5));
        }
    }
    // The total includes the part of b.bin that left, so taking off the complete files gives the
    // count the error text must show.
    const uint64_t sent = r->bytes - bytes_before;
    EXPECT_LT(sent, kSize);
    EXPECT_EQ(r->errors, std::vector<std::string>{fmt::format("Docs/b.bin: enviado {} de {}", sent, kSize)});
    EXPECT_EQ(r->unverified, before);
    // The partly sent file is not counted.
    EXPECT_EQ(r->files, before.size());
}

TEST(Sender, ReceiverLeavingDuringVerificationIsAnError) {
    TempDir src;
    // All five files have the same content, so one digest is right for whichever is verified
    // first.
    for (int i = 0; i < 5; ++i) write_host_file(src / fmt::format("Docs/f{}.txt", i), "x");
    int hashes = 0;
    std::string first_sent;
    FakeReceiver rx([&](const std::string& cmd, SecureChannel& ch, FakeReceiver& self) {
        // The counter grows only on HASH commands. The first is answered properly; the second
        // finds it at 1 and falls through to the branch that hangs up.
        if (cmd.starts_with("HASH ") && hashes++ == 0) {
            first_sent = cmd.substr(5);
            return ch.write_frame("HASH " + sha256_bytes_hex("x") + " " + first_sent), true;
        }
        if (cmd.starts_with("HASH ")) {
            // Cuts the connection in place of a reply, then has the serving loop end.
            ch.stream().shutdown_both();
            self.close();
            return true;
        }
        return false;
    });
    auto r = send_to(rx, src / "Docs");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    rx.wait();
    // Five files sent less the one verified; the file whose HASH went unanswered is among the
    // four.
    ASSERT_EQ(r->unverified.size(), 4u);
    EXPECT_EQ(std::find(r->unverified.begin(), r->unverified.end(), first_sent), r->unverified.end());
    EXPECT_EQ(r->errors, std::vector<std::string>{"o receptor encerrou a verificação; 4 arquivo(s) não verificados"});
    EXPECT_TRUE(r->mismatched.empty());
}

TEST(Sender, SilentReceiverTimesOut) {
    TempDir src;
    write_host_file(src / "a.txt", "a");
    // Silent until the sender has given up.
    std::atomic<bool> gave_up{false};
    FakeReceiver rx([&](const std::string& cmd, SecureChannel&, FakeReceiver& self) {
        if (cmd.starts_with("CHECK")) {
            // The connection stays open without a reply, so the sender meets silence and not a
            // disconnect. The 20 second limit keeps the thread from waiting forever if the session
            // does not return.
            EXPECT_TRUE(kibrax::testing::eventually([&] { return gave_up.load(); }, std::chrono::seconds(20)));
            self.close();
            return true;
        }
        return false;
    });
    std::atomic<bool> never{false};
    SendOptions o;
    // Shortened so that the test waits 200 ms for the missing reply.
    o.reply_timeout = Millis(200);
    auto r = net_send_session(src / "a.txt", "127.0.0.1", rx.port(), "123456", never, nullptr, o);
    // Set before the assertions, because the serving thread waits for it and an early return would
    // otherwise block in the destructor of rx.
    gave_up = true;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kTimedOutText);
    rx.wait();
}

TEST(Sender, StopDuringALargeFileEndsAfterTheChunk) {
    TempDir src;
    write_host_file(src / "Docs/big.bin", std::string(4 * 262'144, 'z'));
    std::atomic<bool> stop{false};
    FakeReceiver rx([&](const std::string& cmd, SecureChannel& ch, FakeReceiver& self) {
        if (cmd.starts_with("FILE ")) {
            // The flag is set before READY, so the sender has not sent any of the data yet; one
            // chunk still leaves.
            stop.store(true);
            (void)ch.write_frame("READY");
            // Asks for the whole file but returns early, with what came, once the sender closes.
            self.take_data(ch, 4 * 262'144);
            self.close();
            return true;
        }
        return false;
    });
    auto r = net_send_session(src / "Docs", "127.0.0.1", rx.port(), "123456", stop, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_TRUE(r->cancelled);
    EXPECT_TRUE(r->errors.empty());
    // One chunk out of 1,048,576 bytes. A stop shows as cancelled, not as an error, and the
    // partial file is not counted in files.
    EXPECT_EQ(r->bytes, 262'144u);
    EXPECT_EQ(r->files, 0u);
    auto log = rx.wait();
    // Neither END nor HASH follows a stop.
    EXPECT_EQ(log.back(), "FILE 1048576 Docs/big.bin");
}

TEST(Sender, ALargeFileReportsProgressBeforeItEndsWithinTheThrottle) {
    TempDir src;
    // 2,097,157 bytes: eight full chunks and a last one of 5 bytes.
    const uint64_t size = 8 * 262'144 + 5;
    write_host_file(src / "big.bin", std::string(size, 'g'));
    struct Case {
        const char* name;
        std::chrono::milliseconds step;  // how far the clock moves at each look
        bool expect_within_file;
    } cases[] = {
        {"reports pass", std::chrono::milliseconds(200), true},
        // Fewer looks than 150 ms of steps: only the first report goes out.
        {"throttled", std::chrono::milliseconds(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReceiver rx([](const std::string&, SecureChannel&, FakeReceiver&) { return false; });
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        SendOptions o;
        // Time moves only when the sender looks at this clock. A step of 200 ms exceeds the 150 ms
        // throttle, so each look lets a report pass, whatever the real speed of the machine.
        o.clock = [&] { return now += c.step; };
        std::vector<SendStats> seen;
        static std::atomic<bool> never{false};
        auto r = net_send_session(src / "big.bin", "127.0.0.1", rx.port(), "123456", never,
                                  [&](const SendStats& s) { seen.push_back(s); }, o);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->files, 1u);
        rx.wait();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().bytes, 0u);  // the report before any file
        std::vector<uint64_t> within;
        // Leaves out the opening report, which has no bytes, and those made once the file is
        // counted.
        for (const SendStats& s : seen)
            if (s.files == 0 && s.bytes > 0) within.push_back(s.bytes);
        if (c.expect_within_file) {
            // Each chunk but the last, as it left.
            std::vector<uint64_t> chunks;
            // Runs from 262,144 to 2,097,152, eight values; the total with the last 5 bytes is not
            // expected while files is still 0.
            for (uint64_t b = 262'144; b < size; b += 262'144) chunks.push_back(b);
            EXPECT_EQ(within, chunks);
        } else {
            // The single report is the opening one, so even the end of the file adds none within
            // the throttle.
            EXPECT_EQ(seen.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace kibrax::net
