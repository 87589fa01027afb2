// A sender and a receiver on loopback: trees that arrive whole and verified,
// resume, wrong codes, hostile peers, interrupted files and stop flags.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/channel.h"
#include "net/paths.h"
#include "net/receiver.h"
#include "net/sender.h"
#include "net_test_util.h"
#include "own_sockets.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "util/digest.h"

namespace kibrax::net {
namespace {

using namespace testing;

// A receiver on a temporary folder, stopped and joined by finish().
struct Receiver {
    // Members are destroyed in reverse order, so the handle goes before the flag and the folder
    // its receiver was given.
    TempDir dir;
    StopFlag stop = new_stop();
    std::optional<ReceiverHandle> handle;
    int progress_calls = 0;
    std::function<void(const ReceiveStats&)> on_file;

    // Port 0 lets the system pick a free port, which port() then reports, so tests never compete
    // for a fixed one. The callback keeps this pointer: a Receiver must stay where it was built
    // while its run lasts.
    explicit Receiver(std::string code = "123456", ReceiverOptions options = loopback_options()) {
        auto h = start_receiver(dir.path, 0, code, *stop,
                                [this](const ReceiveStats& s) {
                                    // Counts every report, those within a long file too. Tests
                                    // read the count after finish() has joined the run. They
                                    // assign on_file before the first client connects, since no
                                    // report can come earlier.
                                    ++progress_calls;
                                    if (on_file) on_file(s);
                                },
                                options);
        EXPECT_TRUE(h.has_value()) << h.error().chain();
        handle.emplace(std::move(*h));
    }
    uint16_t port() const { return handle->port(); }
    // Joins a run that must end by itself; one that has not ended within
    // the bound fails the test and is stopped, instead of hanging it.
    Result<ReceiveStats> join_by_itself(std::chrono::seconds limit = std::chrono::seconds(20)) {
        // join() blocks, so it runs on its own thread while this one waits with a limit. On a
        // timeout the stop must be set before get(), or get() would wait for the same run that did
        // not end.
        auto joined = std::async(std::launch::async, [this] { return handle->join(); });
        if (joined.wait_for(limit) == std::future_status::timeout) {
            ADD_FAILURE() << "the receiver did not end by itself within " << limit.count() << " s";
            stop->store(true);
        }
        return joined.get();
    }
    // The flag comes first, because join() waits for a run that otherwise goes on serving. A
    // failed join is recorded and gives empty stats, so the caller's own checks go on without
    // reading a missing value.
    ReceiveStats finish() {
        stop->store(true);
        auto r = handle->join();
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? *r : ReceiveStats{};
    }
};

Result<SendStats> send(const std::string& source, uint16_t port, std::string code = "123456",
                       const std::atomic<bool>* stop = nullptr) {
    static std::atomic<bool> never{false};
    return net_send_session(source, "127.0.0.1", port, code, stop ? *stop : never, nullptr);
}

// A tree with empty files, Unicode names, nesting, an empty folder and a
// file of several data frames.
void make_tree(const TempDir& src) {
    write_host_file(src / "Docs/a.txt", "alpha");
    write_host_file(src / "Docs/vazio.txt", "");
    write_host_file(src / "Docs/relatório de ação.txt", "ção");
    write_host_file(src / "Docs/日本/深い/ファイル.bin", std::string(700'000, '\x07'));
    write_host_file(src / "Docs/sub dir/b c.txt", "with spaces");
    stdfs::create_directories(src / "Docs/empty folder");
}

// Two sends go to the same receiver. The first must store everything; the second finds each file
// already there with the same content, so it counts five resumed files, the empty one included,
// and no bytes.
TEST(Transfer, TreeArrivesIdenticalAndVerifiedThenResumes) {
    TempDir src;
    make_tree(src);
    Receiver rx;
    auto first = send(src / "Docs", rx.port());
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(snapshot(rx.dir / "Docs"), snapshot(src / "Docs"));
    EXPECT_EQ(first->files, 5u);
    EXPECT_EQ(first->dirs, 5u);  // Docs, 日本, 深い, sub dir, empty folder
    // Bytes, not characters: "alpha" is 5, the empty file 0, "ção" 5 because ç and ã take two
    // bytes each in UTF-8, then 700000, and "with spaces" 11, together 700021.
    EXPECT_EQ(first->bytes, 5u + 0 + 5 + 700'000 + 11);
    EXPECT_TRUE(first->encrypted);
    EXPECT_TRUE(first->mismatched.empty());
    EXPECT_TRUE(first->errors.empty());
    EXPECT_TRUE(first->unverified.empty());
    EXPECT_FALSE(first->cancelled);
    EXPECT_GT(first->seconds, 0.0);

    auto second = send(src / "Docs", rx.port());
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_EQ(second->resumed, 5u);
    EXPECT_EQ(second->files, 0u);
    EXPECT_EQ(second->bytes, 0u);

    ReceiveStats rs = rx.finish();
    EXPECT_EQ(rs.files, 5u);
    // The receiver counts the folders of both sends, 5 + 5, although the second found them in
    // place. Its file count stays at 5, since a resumed file is not received.
    EXPECT_EQ(rs.dirs, 10u);
    EXPECT_TRUE(rs.encrypted);
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
    EXPECT_EQ(rx.progress_calls, 5);
    // No temporary file is left behind.
    for (const auto& [rel, _] : snapshot(rx.dir.path)) EXPECT_EQ(rel.find(".kibrax-"), std::string::npos) << rel;
}

// Bytes that differ from file to file and from frame to frame, so a frame
// lost, repeated or swapped shows in the comparison.
std::string pattern(size_t size, uint32_t seed) {
    // Unsigned arithmetic wraps by definition, so a size and a seed give the same bytes on every
    // run. Each step depends on the one before, and the byte is taken from the top eight bits of
    // the state. A size of 0 gives an empty string.
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

TEST(Transfer, FilesOfEverySizeArriveVerifiedAndResume) {
    // Sizes around the frame sizes of small and large files, around the
    // receiver's switch to its writer thread and to digesting while
    // writing, among many tiny files.
    const size_t sizes[] = {0,       1,       32'767,    32'768,         32'769,         65'536, 65'537, 100 * 1024,
                            262'143, 262'144, 262'145,   524'288,        1u << 20,       (1u << 20) + 1,
                            3 * 262'144 + 5};
    TempDir src;
    uint32_t seed = 0;
    // The file name is the size in bytes, which is how 1048577.bin below is known to be the file
    // of (1 << 20) + 1. The seed grows with each file, 1 to 15 here.
    for (size_t size : sizes) write_host_file(src / fmt::format("Docs/s/{}.bin", size), pattern(size, ++seed));
    // File i holds i bytes, from 0 to 149, and i % 7 spreads them over seven folders. Their seeds
    // go on from 16 to 165, so no two files share a seed.
    for (int i = 0; i < 150; ++i) write_host_file(src / fmt::format("Docs/t/{}/{}.txt", i % 7, i), pattern(i, ++seed));
    // 15 sizes and 150 tiny files make 165. The empty files count like the others, both as sent
    // and as resumed.
    const uint64_t count = std::size(sizes) + 150;
    Receiver rx;
    auto first = send(src / "Docs", rx.port());
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(first->files, count);
    EXPECT_TRUE(first->mismatched.empty());
    EXPECT_TRUE(first->errors.empty());
    // Compared without printing megabytes when they differ.
    EXPECT_TRUE(snapshot(rx.dir / "Docs") == snapshot(src / "Docs"));

    auto second = send(src / "Docs", rx.port());
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_EQ(second->resumed, count);
    EXPECT_EQ(second->files, 0u);

    // A received file changed since is seen as different and sent again.
    write_host_file(rx.dir / "Docs/s/1048577.bin", pattern((1u << 20) + 1, 999));
    // The changed copy keeps its length of 1048577 bytes, and its seed 999 lies outside the 1 to
    // 165 used above, so a comparison of sizes would miss it. One file sent and 164 resumed
    // account for all 165.
    auto third = send(src / "Docs", rx.port());
    ASSERT_TRUE(third.has_value()) << third.error().chain();
    EXPECT_EQ(third->files, 1u);
    EXPECT_EQ(third->resumed, count - 1);
    EXPECT_TRUE(read_host_file(rx.dir / "Docs/s/1048577.bin") == read_host_file(src / "Docs/s/1048577.bin"));
    ReceiveStats rs = rx.finish();
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
}

TEST(Transfer, OnlyChangedFilesAreSentAgain) {
    TempDir src;
    write_host_file(src / "Docs/same.txt", "same");
    write_host_file(src / "Docs/other.txt", "1234");
    write_host_file(src / "Docs/longer.txt", "12");
    Receiver rx;
    write_host_file(rx.dir / "Docs/same.txt", "same");
    write_host_file(rx.dir / "Docs/other.txt", "abcd");  // same size, other content
    // The receiver's copy is one byte longer than the source's "12". The comparison of both trees
    // at the end would show a third byte left over from the old copy.
    write_host_file(rx.dir / "Docs/longer.txt", "123");
    auto r = send(src / "Docs", rx.port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->resumed, 1u);
    EXPECT_EQ(r->files, 2u);
    EXPECT_EQ(snapshot(rx.dir / "Docs"), snapshot(src / "Docs"));
    rx.finish();
}

// With a file as the source no folder is announced, so dirs stays 0 and the file lands directly in
// the receiver's folder.
TEST(Transfer, SingleFileGoesUnderItsOwnName) {
    TempDir src;
    write_host_file(src / "nota.txt", "só um");
    Receiver rx;
    auto r = send(src / "nota.txt", rx.port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->dirs, 0u);
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(read_host_file(rx.dir / "nota.txt"), "só um");
    rx.finish();
}

TEST(Transfer, DriveRootSendsItsContents) {
    auto m = kibrax::testing::TestMachine::create();
    m.write("D:\\Fotos\\praia.jpg", "jpeg");
    m.write("D:\\leia.txt", "oi");
    Receiver rx;
    // A drive root has no name of its own to create at the other end, so its entries land at the
    // top of the receiver's folder instead of inside a folder named after the source.
    auto r = send("D:\\", rx.port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(read_host_file(rx.dir / "Fotos/praia.jpg"), "jpeg");
    EXPECT_EQ(read_host_file(rx.dir / "leia.txt"), "oi");
    EXPECT_TRUE(r->errors.empty());
    rx.finish();
}

TEST(Transfer, LinksBelowTheSourceAreNotSent) {
    TempDir src, outside;
    write_host_file(outside / "secret.txt", "outside");
    write_host_file(src / "Docs/a.txt", "a");
    stdfs::create_symlink(outside / "secret.txt", src / "Docs/link.txt");
    stdfs::create_directory_symlink(outside.path, src / "Docs/linkdir");
    Receiver rx;
    auto r = send(src / "Docs", rx.port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // The whole receiving folder is compared, not just Docs, so a link, the file it points to or a
    // folder made for linkdir would show wherever it landed. A snapshot names a folder with a
    // trailing slash and gives it empty content.
    EXPECT_EQ(snapshot(rx.dir.path), (std::map<std::string, std::string>{{"Docs/", ""}, {"Docs/a.txt", "a"}}));
    rx.finish();
}

TEST(Transfer, UnopenableFilesAreSkippedAndNamedOnce) {
    TempDir src;
    for (int i = 0; i < 3; ++i) {
        write_host_file(src / fmt::format("Docs/a{}.txt", i), "a");
        write_host_file(src / fmt::format("Docs/locked{}.txt", i), "b");
        // The sender must find these files in the tree and fail when it opens them. The fault is
        // tied to one path, so the a*.txt files beside them still go.
        platform::inject_fault(src / fmt::format("Docs/locked{}.txt", i), platform::FaultOp::Open, EACCES);
    }
    Receiver rx;
    auto r = send(src / "Docs", rx.port());
    // Faults outlive the send, and a failed ASSERT leaves the test at once. Clearing them before
    // the first ASSERT keeps them out of the tests that follow.
    platform::clear_faults();
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->skipped, 3u);
    // Three skipped files and three errors: one message for each, not one for each attempt to open
    // it.
    ASSERT_EQ(r->errors.size(), 3u);
    for (const auto& e : r->errors) EXPECT_TRUE(e.starts_with("Docs/locked")) << e;
    rx.finish();
}

// Names the UTF-8 commands cannot carry (made on Linux, found on a shared
// disk): each such file, or folder with its contents, stays behind, named,
// and the rest of the tree goes and is verified.
TEST(Transfer, NamesThatAreNotUtf8StayBehindNamedAndTheRestGoes) {
    TempDir src;
    write_host_file(src / "Docs/normal.txt", "normal");
    // A hex escape takes in every hex digit that follows it. Here a space ends it, and in the
    // folder names below a slash does; a letter from a to f right after it would change the byte.
    write_host_file(src / "Docs/caf\xE9 antigo", "latin-1");
    write_host_file(src / "Docs/pasta\xFF/um.txt", "1");
    write_host_file(src / "Docs/pasta\xFF/sub/dois.txt", "2");
    write_host_file(src / "Docs/depois/tres.txt", "3");
    Receiver rx;
    auto r = send(src / "Docs", rx.port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->files, 2u);
    // Skipped counts files, not names: the Latin-1 file and the two below the badly named folder
    // make 3. The folder itself gives a single error, which carries the count of 2, so there are
    // two errors for three files.
    EXPECT_EQ(r->skipped, 3u);
    EXPECT_TRUE(r->mismatched.empty());
    EXPECT_TRUE(r->unverified.empty());
    std::vector<std::string> errors = r->errors;
    // A directory walk promises no order, so the errors are sorted before they are compared.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Docs/caf\xE9 antigo: o nome não é UTF-8 válido e não pode ir pela rede",
                          "Docs/pasta\xFF: o nome não é UTF-8 válido e não pode ir pela rede (2 arquivo(s) nela não enviados)"}));
    ReceiveStats rs = rx.finish();
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
    EXPECT_EQ(snapshot(rx.dir.path), (std::map<std::string, std::string>{{"Docs/", ""},
                                                                        {"Docs/normal.txt", "normal"},
                                                                        {"Docs/depois/", ""},
                                                                        {"Docs/depois/tres.txt", "3"}}));

    // The same name as the whole source.
    Receiver rx2;
    // A source that cannot be named on the network is still a session that succeeds: nothing is
    // sent and the file is counted as skipped. The error gives the bare name, as there is no
    // folder above it to show.
    auto one = send(src / "Docs/caf\xE9 antigo", rx2.port());
    ASSERT_TRUE(one.has_value()) << one.error().chain();
    EXPECT_EQ(one->files, 0u);
    EXPECT_EQ(one->skipped, 1u);
    EXPECT_EQ(one->errors, (std::vector<std::string>{"caf\xE9 antigo: o nome não é UTF-8 válido e não pode ir pela rede"}));
    rx2.finish();
    EXPECT_TRUE(stdfs::is_empty(rx2.dir.path));
}

TEST(Transfer, MissingSourceAndUnreachableReceiver) {
    TempDir src;
    // Nothing is expected to listen on this port, yet the error is about the path: a missing
    // source is reported ahead of any trouble with the connection.
    auto missing = send(src / "nada", 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "não existe: " + (src / "nada"));

    write_host_file(src / "a.txt", "a");
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so the
    // connection is refused at once instead of waiting for a time-out.
    auto listener = TcpListener::bind("127.0.0.1", 0);
    uint16_t closed_port = *listener->local_port();
    listener->close();
    auto r = send(src / "a.txt", closed_port);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("não consegui falar com 127.0.0.1:{}", closed_port));
}

TEST(Transfer, WrongCodeIsRefusedAndLeavesNoTrace) {
    TempDir src;
    write_host_file(src / "Docs/a.txt", "a");
    Receiver rx("123456");
    // The refusal must reach the sender as a wrong code, not as a broken connection, and must
    // leave the receiver ready for the send with the right code that follows.
    auto r = send(src / "Docs", rx.port(), "654321");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "código incorreto (handshake recusado pelo receptor)");
    auto ok = send(src / "Docs", rx.port(), "123456");
    ASSERT_TRUE(ok.has_value()) << ok.error().chain();
    ReceiveStats rs = rx.finish();
    // A refused code has its own counter and does not enter the error list, which stays empty
    // here.
    EXPECT_EQ(rs.pairing_refused, 1u);
    EXPECT_TRUE(rs.errors.empty());
    EXPECT_EQ(rs.files, 1u);
}

TEST(Transfer, FiveWrongCodesEndTheReceiver) {
    TempDir src;
    write_host_file(src / "a.txt", "a");
    Receiver rx("123456");
    for (int i = 0; i < 5; ++i) {
        // The codes run from 000000 to 000004, so none of them is the right one. The fifth refusal
        // is the one that ends the run.
        auto r = send(src / "a.txt", rx.port(), fmt::format("00000{}", i));
        ASSERT_FALSE(r.has_value());
    }
    // The run ends by itself; the caller's flag was never set.
    auto stats = rx.join_by_itself();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->pairing_refused, 5u);
    ASSERT_EQ(stats->errors.size(), 1u);
    EXPECT_EQ(stats->errors[0], "recepção encerrada após 5 tentativas com código incorreto");
    // Even the right code fails now, because the receiver no longer serves. The flag checked next
    // belongs to the caller, and a receiver that ends for its own reasons leaves it as it was.
    EXPECT_FALSE(send(src / "a.txt", rx.port(), "123456").has_value());
    EXPECT_FALSE(rx.stop->load());
}

TEST(Transfer, StartFailures) {
    TempDir dir;
    auto stop = new_stop();
    write_host_file(dir / "a.txt", "a file");
    // Three ways to have no usable folder: the parent is missing too, the path is a file, or the
    // drive does not exist. Each gives the same message with the path as the caller wrote it.
    for (const std::string& bad : {dir / "nope/deeper", dir / "a.txt", std::string("Z:\\Recebidos")}) {
        auto r = start_receiver(bad, 0, "1", *stop, nullptr, loopback_options());
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "pasta não existe: " + bad);
    }
    EXPECT_FALSE(stdfs::exists(dir / "nope"));

    // The listener stays open through the next call, so its port is taken. The folder "novo" would
    // be acceptable, as its parent exists, which leaves the port as the one reason to fail.
    auto taken = TcpListener::bind("127.0.0.1", 0);
    uint16_t port = *taken->local_port();
    auto busy = start_receiver(dir / "novo", port, "1", *stop, nullptr, loopback_options());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), fmt::format("não consegui abrir a porta {}", port));
    // A start that failed leaves no folder behind.
    EXPECT_FALSE(stdfs::exists(dir / "novo"));
}

TEST(Transfer, FirstReceiveCreatesTheFolderInsideAnExistingOne) {
    auto m = kibrax::testing::TestMachine::create(R"({"folders": ["C:\\Users\\ana\\Documents"]})");
    // Only the last folder of this path is missing: the machine is created with Documents. A
    // missing parent is refused, as StartFailures shows with nope/deeper.
    const std::string inbox = "C:\\Users\\ana\\Documents\\Kibrax recebidos";
    auto stop = new_stop();
    auto h = start_receiver(inbox, 0, "123456", *stop, nullptr, loopback_options());
    ASSERT_TRUE(h.has_value()) << h.error().chain();
    EXPECT_TRUE(fs::is_dir(inbox));
    TempDir src;
    write_host_file(src / "nota.txt", "chegou");
    auto r = send(src / "nota.txt", h->port());
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(fs::read_file(inbox + "\\nota.txt").value_or("<missing>"), "chegou");
    // This test holds the handle itself instead of a Receiver, so it has to set the flag and join
    // on its own, in that order.
    stop->store(true);
    EXPECT_TRUE(h->join().has_value());
}

TEST(Transfer, SenderStopBetweenFilesEndsCleanly) {
    TempDir src;
    for (int i = 0; i < 4; ++i) write_host_file(src / fmt::format("Docs/f{}.txt", i), "x");
    Receiver rx;
    std::atomic<bool> stop{false};
    // The receiver reports a file before it answers OK for it, so the flag is already set when the
    // sender learns that its first file was stored. That makes exactly one file certain, without
    // any sleep.
    rx.on_file = [&](const ReceiveStats&) { stop.store(true); };
    auto r = send(src / "Docs", rx.port(), "123456", &stop);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->files, 1u);
    EXPECT_TRUE(r->mismatched.empty());
    EXPECT_TRUE(r->errors.empty());
    // The one file sent was stored, but the stop came before its digest was compared. It is listed
    // as unverified, which is neither a mismatch nor an error.
    EXPECT_EQ(r->unverified.size(), 1u);
    ReceiveStats rs = rx.finish();
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
}

// --- A scripted peer on the other side -----------------------------------

// The client side of a session driven by the test: handshake and HELLO done.
struct RawClient {
    // Stays empty when the connection or the handshake fails. The methods below check it, so such
    // a test fails with "<no channel>" answers instead of reading an empty optional.
    std::optional<SecureChannel> ch;
    // ASSERT macros return from the function they stand in and cannot be used in a constructor,
    // hence ADD_FAILURE with a plain return. Once it succeeds, HELLO has been answered and the
    // session waits for its first command.
    explicit RawClient(uint16_t port, std::string code = "123456") {
        auto s = TcpStream::connect("127.0.0.1", port);
        if (!s.has_value()) {
            ADD_FAILURE() << s.error().chain();
            return;
        }
        auto c = client_handshake(std::move(*s), code);
        if (!c.has_value()) {
            ADD_FAILURE() << c.error().chain();
            return;
        }
        ch.emplace(std::move(*c));
        EXPECT_EQ(ask("HELLO test"), "OK kibrax/net/2");
    }
    // One command, one reply. FILE needs more: ask() returns READY, data() then sends the bytes,
    // and reply() fetches the final OK. A reply left unread would be taken for the answer to the
    // next command.
    std::string ask(std::string_view cmd) {
        if (!ch) return "<no channel>";
        EXPECT_TRUE(ch->write_frame(cmd).has_value());
        return reply();
    }
    // Three outcomes become text that a test can compare: a failure as "<error ...>", an orderly
    // end of the stream as "<end>", and otherwise the command received. The angle brackets keep
    // the first two apart from the protocol's own replies.
    std::string reply() {
        if (!ch) return "<no channel>";
        auto r = ch->read_command();
        if (!r.has_value()) return "<error " + r.error().message() + ">";
        if (!*r) return "<end>";
        return **r;
    }
    // Sends the bytes as one frame. A failed ASSERT here leaves this helper but not the test that
    // called it, which goes on to its next step.
    void data(std::string_view bytes) {
        ASSERT_TRUE(ch && ch->write_frame(bytes).has_value());
    }
};

TEST(Receiver, HostilePathsAndMalformedCommandsAreRefused) {
    TempDir outside;
    Receiver rx;
    RawClient c(rx.port());
    struct Case {
        std::string cmd, reply;
        std::string refused;  // what lands in `refused`, "" for nothing
    } cases[] = {
        {"MKDIR ../fora", "ERR path", "../fora"},
        {"MKDIR a\\..\\..\\fora", "ERR path", "a\\..\\..\\fora"},
        {"MKDIR " + outside.path, "ERR path", outside.path},
        {"MKDIR \\raiz", "ERR path", "\\raiz"},
        {"MKDIR C:/Windows", "ERR path", "C:/Windows"},
        {"MKDIR a//b", "ERR path", "a//b"},
        {"MKDIR a/", "ERR path", "a/"},
        {"MKDIR ./a", "ERR path", "./a"},
        {"FILE 3 ../x.txt", "ERR path", "../x.txt"},
        {"FILE 3 D:x.txt", "ERR path", "D:x.txt"},
        {"CHECK 3 /etc/passwd", "ERR path", "/etc/passwd"},
        {"HASH ../x", "HASH - ../x", ""},
        {"FILE 3", "ERR file", ""},
        {"FILE três x", "ERR size", ""},
        {"FILE 99999999999999999999 x", "ERR size", ""},
        // A size may carry one leading plus sign, nothing else.
        {"CHECK +5 plus.txt", "NEED", ""},
        {"FILE + x", "ERR size", ""},
        {"FILE ++5 x", "ERR size", ""},
        {"FILE  5 x", "ERR size", ""},
        {"CHECK 3", "ERR check", ""},
        {"CHECK -1 x", "ERR size", ""},
        {"HELLO again", "ERR unknown", ""},
        {"mkdir a", "ERR unknown", ""},
        {"END", "OK 0 0", ""},
        {"MKDIR ok/sub", "OK", ""},
    };
    // Filled in the order the commands are sent, since the receiver's list is compared element by
    // element. Malformed sizes and unknown commands add nothing to it, and neither does HASH,
    // which answers a bad path with a dash.
    std::vector<std::string> expected_refused;
    for (const auto& cs : cases) {
        // All cases share one connection, so each also proves that the refusal before it left the
        // session usable and its replies in step.
        EXPECT_EQ(c.ask(cs.cmd), cs.reply) << cs.cmd;
        if (!cs.refused.empty()) expected_refused.push_back(cs.refused);
    }
    EXPECT_EQ(c.ask("FILE +3 plus.txt"), "READY");
    c.data("abc");
    EXPECT_EQ(c.reply(), "OK");
    EXPECT_EQ(c.ask("CHECK +3 plus.txt"), "MATCH " + sha256_bytes_hex("abc"));
    // An empty command gets no reply: the next reply is END's.
    c.data("\r\n");
    // One file and three bytes. The END among the cases answered "OK 0 0", so neither the refused
    // FILE commands nor the checks were counted.
    EXPECT_EQ(c.ask("END"), "OK 1 3");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    EXPECT_EQ(rs.refused, expected_refused);
    // A single MKDIR ok/sub created two folders but counts as one: dirs counts commands carried
    // out, not levels made.
    EXPECT_EQ(rs.dirs, 1u);
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
    EXPECT_TRUE(stdfs::is_empty(outside.path));
    EXPECT_TRUE(stdfs::is_directory(rx.dir / "ok/sub"));
}

TEST(Receiver, ForeignAndZeroKeyHelloesAreRecordedAndServingGoesOn) {
    Receiver rx;
    // Builds a hello by hand: 4 bytes of magic, 32 of key and 16 more, 52 in all. The caller
    // varies the first two parts to fail one check at a time.
    auto raw_hello = [&](std::string magic, char key_byte) {
        auto s = TcpStream::connect("127.0.0.1", rx.port());
        ASSERT_TRUE(s.has_value());
        std::string hello = magic + std::string(32, key_byte) + std::string(16, 'n');
        ASSERT_TRUE(s->write_all(hello.data(), hello.size(), Millis(1000)).has_value());
        // Read until the receiver closes.
        char buf[64];
        // Waiting for each close keeps the two bad clients from being pending together, so their
        // errors come in the order expected below.
        while (true) {
            auto r = s->read_some(buf, sizeof buf, WaitPolicy{Millis(5000)});
            if (!r.has_value() || *r == 0) break;
        }
    };
    raw_hello("HTTP", 'k');
    raw_hello("KBN2", '\0');
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("END"), "OK 0 0");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    EXPECT_EQ(rs.errors, (std::vector<std::string>{"cliente incompatível no handshake (esperado kibrax/net/2)",
                                                   "chave pública X25519 inválida recebida do cliente"}));
    EXPECT_TRUE(stdfs::is_empty(rx.dir.path));
}

TEST(Receiver, ErrorListStaysBounded) {
    Receiver rx;
    // Junk of a full hello's length is judged at once. A shorter one would leave the receiver
    // waiting for the rest.
    const std::string junk(kHelloLen, 'J');
    // In batches that fit the listen queue, so the idle receiver need not
    // wake up once per connection.
    for (int done = 0; done < 1010;) {
        std::vector<TcpStream> batch;
        // Twenty batches of 50 and a last one of 10 make 1010 connections. The vector keeps each
        // batch open until its reads have returned, so a connection does not end from this side
        // first.
        for (int i = 0; i < 50 && done < 1010; ++i, ++done) {
            auto s = TcpStream::connect("127.0.0.1", rx.port());
            ASSERT_TRUE(s.has_value());
            ASSERT_TRUE(s->write_all(junk.data(), junk.size(), Millis(1000)).has_value());
            batch.push_back(std::move(*s));
        }
        for (auto& s : batch) {
            char b;
            (void)s.read_some(&b, 1, WaitPolicy{Millis(5000)});  // until the receiver closes
        }
    }
    ReceiveStats rs = rx.finish();
    // The first 1000 errors are kept and a single notice stands for the other 10, hence 1001
    // entries however many more would follow.
    ASSERT_EQ(rs.errors.size(), 1001u);
    EXPECT_EQ(rs.errors.front(), "cliente incompatível no handshake (esperado kibrax/net/2)");
    EXPECT_EQ(rs.errors.back(), "(outros erros omitidos)");
}

TEST(Receiver, PathRule) {
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    } cases[] = {
        {"a/b c/d.txt", "a\\b c\\d.txt"},
        {"a\\b", "a\\b"},
        {"CON", "CON"},
        {"...", "..."},
        {"", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"a/.", std::nullopt},
        {"/a", std::nullopt},
        {"\\a", std::nullopt},
        {"a:b", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt},
        {"a\rb", std::nullopt},
        {"a\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        // An accepted path comes back with its slashes turned into backslashes. Names such as CON
        // and "..." pass, because only "." and ".." are refused as whole components. The zero byte
        // case carries its length, or the view would end at the zero.
        auto r = check_relative_path(c.in);
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error().message(), fmt::format("caminho recusado: {}", c.in));
        }
    }
}

TEST(Receiver, NeverPassesThroughALinkInsideTheTarget) {
    TempDir outside;
    write_host_file(outside / "secret.txt", "segredo");
    Receiver rx;
    stdfs::create_directory_symlink(outside.path, rx.dir / "Docs");
    stdfs::create_symlink(outside / "secret.txt", rx.dir / "peek.txt");
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("MKDIR Docs"), "ERR path");
    EXPECT_EQ(c.ask("MKDIR Docs/novo"), "ERR path");
    EXPECT_EQ(c.ask("FILE 1 Docs/x.txt"), "ERR path");
    // "segredo" is 7 bytes long, so this size is the true one: a receiver that followed the link
    // would answer MATCH with the digest of a file outside its folder. The CHECK on peek.txt below
    // uses the same size for the same reason.
    EXPECT_EQ(c.ask("CHECK 7 Docs/secret.txt"), "ERR path");
    EXPECT_EQ(c.ask("HASH Docs/secret.txt"), "HASH - Docs/secret.txt");
    // A link as the last component is not followed: no digest of its target.
    EXPECT_EQ(c.ask("CHECK 7 peek.txt"), "NEED");
    EXPECT_EQ(c.ask("HASH peek.txt"), "HASH - peek.txt");
    // Writing there replaces the link itself.
    EXPECT_EQ(c.ask("FILE 2 peek.txt"), "READY");
    c.data("ok");
    EXPECT_EQ(c.reply(), "OK");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    // Five commands went through the linked folder but four paths are listed, because HASH answers
    // with a dash and records nothing.
    EXPECT_EQ(rs.refused, (std::vector<std::string>{"Docs", "Docs/novo", "Docs/x.txt", "Docs/secret.txt"}));
    EXPECT_EQ(snapshot(outside.path), (std::map<std::string, std::string>{{"secret.txt", "segredo"}}));
    EXPECT_FALSE(stdfs::is_symlink(rx.dir / "peek.txt"));
    EXPECT_EQ(read_host_file(rx.dir / "peek.txt"), "ok");
}

TEST(Receiver, InterruptedFileKeepsThePreviousCopy) {
    struct Case {
        std::string name;
        std::function<void(RawClient&)> break_it;
        std::string error;
    } cases[] = {
        {"closed", [](RawClient& c) { c.data("new!"); c.ch->stream().shutdown_both(); },
         "conexão encerrada antes do fim de a.txt (faltaram 6 bytes)"},
        {"overflow", [](RawClient& c) { c.data("new!"); c.data("0123456789"); },
         "quadro de dados excedeu o tamanho declarado de a.txt"},
        {"tampered", [](RawClient& c) {
             c.data("new!");
             // Four bytes of length, most significant first, announce 20 bytes that were never
             // encrypted. They go straight to the stream, past the channel, so the receiver reads
             // a well-formed frame that fails its authentication. The braces build the string from
             // single characters, which keeps the zero bytes.
             std::string junk = {0, 0, 0, 20};
             junk += std::string(20, 'z');
             ASSERT_TRUE(c.ch->stream().write_all(junk.data(), junk.size(), Millis(1000)).has_value());
         },
         "quadro adulterado ou inválido (falha na verificação AEAD ChaCha20-Poly1305)"},
        {"oversized", [](RawClient& c) {
             // The bytes 00 10 00 00 read as a length of 1048576, the number in the expected
             // error. No body follows: the length alone must be enough to refuse the frame.
             std::string big = {0, 0x10, 0, 0};
             ASSERT_TRUE(c.ch->stream().write_all(big.data(), big.size(), Millis(1000)).has_value());
         },
         "quadro criptografado com tamanho inválido: 1048576"},
    };
    for (auto& cs : cases) {
        Receiver rx;
        write_host_file(rx.dir / "a.txt", "previous");
        {
            // This scope closes the broken client before the next one connects. The receiver
            // serves one session at a time, so a client left open could hold up the second.
            RawClient c(rx.port());
            // Ten bytes are declared and each case first delivers four. That leaves the 6 missing
            // in the first error, and in the second case 4 + 10 exceeds the declared size.
            EXPECT_EQ(c.ask("FILE 10 a.txt"), "READY");
            cs.break_it(c);
            // The receiver ends the connection.
            EXPECT_EQ(c.reply().substr(0, 4), "<end");
        }
        // The receiver serves the next sender as before.
        RawClient next(rx.port());
        EXPECT_EQ(next.ask("HASH a.txt"), "HASH " + sha256_bytes_hex("previous") + " a.txt") << cs.name;
        next.ask("BYE");
        ReceiveStats rs = rx.finish();
        EXPECT_EQ(rs.errors, std::vector<std::string>{cs.error}) << cs.name;
        EXPECT_EQ(rs.files, 0u);
        // The exact snapshot also proves that no temporary file stayed behind beside the previous
        // copy.
        EXPECT_EQ(snapshot(rx.dir.path), (std::map<std::string, std::string>{{"a.txt", "previous"}})) << cs.name;
    }
}

// A disk that fills up in the middle of a file, one written at once and one
// written while its frames still arrive: the connection ends with the
// cause, no part is left, and the previous copy stays.
TEST(Receiver, AFullDiskEndsTheFileAndKeepsThePreviousCopy) {
    for (const size_t size : {size_t(100 * 1024), size_t(3 << 20)}) {
        SCOPED_TRACE(size);
        Receiver rx;
        write_host_file(rx.dir / "a.bin", "previous");
        // The fault names the final path, although the bytes go to a temporary file first. Both
        // sizes, 102400 and 3145728 bytes, are above the 64 KiB given here, so each file meets it
        // before its end.
        platform::inject_fault(rx.dir / "a.bin", platform::FaultOp::Write, ENOSPC, 64 * 1024);
        {
            RawClient c(rx.port());
            ASSERT_EQ(c.ask(fmt::format("FILE {} a.bin", size)), "READY");
            // substr() stops at the end of the string, so the last frame may be shorter: 102400
            // bytes make three frames of 32768 and one of 4096.
            const std::string content = pattern(size, 5);
            // The receiver may go away before all of it is sent.
            for (size_t at = 0; at < size; at += 32 * 1024)
                if (!c.ch->write_frame(std::string_view(content).substr(at, 32 * 1024)).has_value()) break;
            // "<e" matches both "<end>" and "<error ...>". A socket closed with data still unread
            // can reset the connection, so the client may see either one.
            EXPECT_EQ(c.reply().substr(0, 2), "<e");
        }
        // The run is joined before the faults are cleared, so it never works with half of them
        // gone. Clearing comes before the first ASSERT, which could leave the test.
        ReceiveStats rs = rx.finish();
        platform::clear_faults();
        ASSERT_EQ(rs.errors.size(), 1u);
        EXPECT_NE(rs.errors[0].find("(os error 28)"), std::string::npos) << rs.errors[0];
        EXPECT_EQ(rs.files, 0u);
        EXPECT_EQ(snapshot(rx.dir.path), (std::map<std::string, std::string>{{"a.bin", "previous"}}));
    }
}

TEST(Receiver, EmptyFileAndRewrite) {
    Receiver rx;
    write_host_file(rx.dir / "d/old.txt", "0123456789");
    RawClient c(rx.port());
    // A size of 0 is complete as soon as it is accepted: READY and OK follow each other and no
    // data frame is sent between them.
    EXPECT_EQ(c.ask("FILE 0 d/empty.txt"), "READY");
    EXPECT_EQ(c.reply(), "OK");
    EXPECT_EQ(c.ask("CHECK 0 d/empty.txt"), "MATCH " + sha256_bytes_hex(""));
    EXPECT_EQ(c.ask("FILE 3 d/old.txt"), "READY");
    c.data("abc");
    EXPECT_EQ(c.reply(), "OK");
    EXPECT_EQ(c.ask("CHECK 3 d/old.txt"), "MATCH " + sha256_bytes_hex("abc"));
    EXPECT_EQ(c.ask("CHECK 4 d/old.txt"), "NEED");
    // A folder is never a match for a file, not even with a size of 0. The line above covers a
    // file that exists with another size, 3 against 4.
    EXPECT_EQ(c.ask("CHECK 0 d"), "NEED");
    // A name near the file system's limit still has room for its temporary file.
    const std::string longest(250, 'n');
    // With 250 of the 255 bytes Linux file systems usually allow, five are left. A temporary name
    // made by adding a longer suffix to this one could not be created.
    EXPECT_EQ(c.ask("FILE 1 d/" + longest), "READY");
    c.data("L");
    EXPECT_EQ(c.reply(), "OK");
    // The three files are the empty one, the rewritten one and the one with the long name, with 0
    // + 3 + 1 bytes.
    EXPECT_EQ(c.ask("END"), "OK 3 4");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    EXPECT_EQ(read_host_file(rx.dir / "d/old.txt"), "abc");
    EXPECT_EQ(read_host_file(rx.dir / ("d/" + longest)), "L");
    EXPECT_EQ(rs.files, 3u);
}

// A name free when FILE came and taken while the data arrives: the file
// sent replaces what appeared, as it replaces an older copy.
TEST(Receiver, AFileThatAppearsWhileOneArrivesIsReplaced) {
    Receiver rx;
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("FILE 3 novo.txt"), "READY");
    // Written after READY, so the receiver had already accepted a name that was free. The text is
    // longer than "abc", which would show any of it left behind.
    write_host_file(rx.dir / "novo.txt", "alheio");
    c.data("abc");
    EXPECT_EQ(c.reply(), "OK");
    EXPECT_EQ(c.ask("HASH novo.txt"), "HASH " + sha256_bytes_hex("abc") + " novo.txt");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
    EXPECT_EQ(read_host_file(rx.dir / "novo.txt"), "abc");
}

TEST(Receiver, DigestsSeeAFileChangedAfterItWasReceived) {
    Receiver rx;
    RawClient c(rx.port());
    const std::string big = pattern(5 << 20, 7);  // read ahead of its digest
    for (const std::string& name : {std::string("x.txt"), std::string("big.bin")}) {
        // The short file is written at once and the large one while its 20 frames arrive. Both
        // must behave the same: the digest may be remembered only while the file is unchanged.
        const std::string content = name == "x.txt" ? "abc" : big;
        EXPECT_EQ(c.ask(fmt::format("FILE {} {}", content.size(), name)), "READY");
        for (size_t at = 0; at < content.size(); at += 262'144) c.data(std::string_view(content).substr(at, 262'144));
        EXPECT_EQ(c.reply(), "OK");
        EXPECT_EQ(c.ask("HASH " + name), "HASH " + sha256_bytes_hex(content) + " " + name);
        // Other bytes, same size, same time: only reading the disk sees it.
        auto before = fs::stat(rx.dir / name);
        ASSERT_TRUE(before.has_value());
        std::string changed = content;
        // Flipping one bit of the last byte keeps the size. With the old time put back below, a
        // remembered digest trusted by size and time would still look current.
        changed.back() ^= 1;
        write_host_file(rx.dir / name, changed);
        ASSERT_TRUE(fs::set_mtime(rx.dir / name, before->mtime_ns).has_value());
        // Makes sure the file system kept the time exactly. If it had rounded it, the changed time
        // could give the change away and the test would prove less.
        ASSERT_EQ(fs::stat(rx.dir / name)->mtime_ns, before->mtime_ns);
        EXPECT_EQ(c.ask("HASH " + name), "HASH " + sha256_bytes_hex(changed) + " " + name) << name;
        // MATCH speaks only of the size and carries the digest of what is stored. The content
        // differs from what was sent and the reply is still MATCH: comparing digests is left to
        // the sender.
        EXPECT_EQ(c.ask(fmt::format("CHECK {} {}", content.size(), name)), "MATCH " + sha256_bytes_hex(changed))
            << name;
    }
    c.ask("BYE");
    rx.finish();
}

// Another program writes into the file while it arrives, where its bytes were
// already stored (and digested): what a verification hears is what the disk
// holds. The file is checked in parts; the change lands in the first part of
// a file of one, and in a later part of a larger file.
TEST(Receiver, AFileChangedWhileItArrivesIsAnsweredFromTheDisk) {
    constexpr size_t kFrame = 262'144;
    struct Case {
        // The first case sends 4 of 20 frames and changes the start of the file. The second sends
        // 480 of 600 frames, 120 MiB, and changes bytes at 100 MiB. changed_at plus the 4096 bytes
        // written must lie below sent_first, so that bytes already stored are hit, and sent_first
        // must be a whole number of frames.
        size_t size, sent_first, changed_at;
    } cases[] = {
        {5 << 20, 4 * kFrame, 0},
        {150 << 20, 120 << 20, 100 << 20},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.size);
        Receiver rx;
        RawClient c(rx.port());
        const std::string content = pattern(cs.size, 11);
        ASSERT_EQ(c.ask(fmt::format("FILE {} big.bin", content.size())), "READY");
        for (size_t at = 0; at < cs.sent_first; at += kFrame) c.data(std::string_view(content).substr(at, kFrame));
        // The temporary file, once what was sent is stored.
        std::string temp;
        // The temporary name is not known here, so the file is found by its size. It reaches
        // sent_first only when every frame sent so far is written, and it can grow no further, as
        // no more are sent until the change is made.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
            for (const auto& e : stdfs::directory_iterator(rx.dir.path))
                if (e.file_size() == cs.sent_first) temp = e.path().string();
            if (!temp.empty()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the first frames were not stored within the bound";
            std::this_thread::sleep_for(Millis(2));
        }
        const std::string other(4096, '\x5a');
        {
            // Opened without truncation, and pwrite() changes bytes in place: the file keeps its
            // length and the receiver goes on appending as if nothing had happened.
            int fd = ::open(temp.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), static_cast<off_t>(cs.changed_at)),
                      static_cast<ssize_t>(other.size()));
            ::close(fd);
        }
        for (size_t at = cs.sent_first; at < content.size(); at += kFrame)
            c.data(std::string_view(content).substr(at, kFrame));
        EXPECT_EQ(c.reply(), "OK");
        std::string stored = content;
        // The expected content is the sent one with the foreign bytes in place. The receiver still
        // answers OK and does not repair them; the digests are what must tell the sender.
        stored.replace(cs.changed_at, other.size(), other);
        ASSERT_TRUE(read_host_file(rx.dir / "big.bin") == stored);
        EXPECT_EQ(c.ask("HASH big.bin"), "HASH " + sha256_bytes_hex(stored) + " big.bin");
        EXPECT_EQ(c.ask(fmt::format("CHECK {} big.bin", content.size())), "MATCH " + sha256_bytes_hex(stored));
        c.ask("BYE");
        rx.finish();
    }
}

// A large file whose check against the disk cannot be read keeps no
// digest: the verification reads what is stored.
TEST(Receiver, AReadBackThatFailsLeavesTheDiskToAnswer) {
    Receiver rx;
    const std::string content = pattern(5 << 20, 13);
    platform::inject_fault(rx.dir / "big.bin", platform::FaultOp::Read, EIO, 1 << 20);
    RawClient c(rx.port());
    ASSERT_EQ(c.ask(fmt::format("FILE {} big.bin", content.size())), "READY");
    for (size_t at = 0; at < content.size(); at += 262'144) c.data(std::string_view(content).substr(at, 262'144));
    EXPECT_EQ(c.reply(), "OK");
    // With the fault gone the disk can be read again. HASH must do so now, as the failed read left
    // no digest to answer with, and the failure itself is neither an error in the stats nor a
    // refusal of the file.
    platform::clear_faults();
    EXPECT_EQ(read_host_file(rx.dir / "big.bin"), content);
    EXPECT_EQ(c.ask("HASH big.bin"), "HASH " + sha256_bytes_hex(content) + " big.bin");
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    EXPECT_EQ(rs.files, 1u);
    EXPECT_TRUE(rs.errors.empty()) << rs.errors.front();
}

TEST(Receiver, DigestsAreOfTheStoredBytesNotOfTheFramesReceived) {
    // A disk that hands back other bytes than it was given: the digest a
    // verification gets must show it, for a file written at once and for
    // one read back while its bytes still arrive.
    const std::string big = pattern(5 << 20, 3);
    for (const std::string& content : {std::string("abc"), big}) {
        SCOPED_TRACE(content.size());
        Receiver rx;
        platform::inject_fault(rx.dir / "x.bin", platform::FaultOp::Corrupt, 0);
        RawClient c(rx.port());
        EXPECT_EQ(c.ask(fmt::format("FILE {} x.bin", content.size())), "READY");
        for (size_t at = 0; at < content.size(); at += 262'144) c.data(std::string_view(content).substr(at, 262'144));
        EXPECT_EQ(c.reply(), "OK");
        // Asked while the fault is still active, so the digest comes from the altered reads. The
        // next lines clear the fault and find the file intact on disk, which shows that only
        // reading it back was at fault.
        const std::string answer = c.ask("HASH x.bin");
        platform::clear_faults();
        EXPECT_EQ(read_host_file(rx.dir / "x.bin"), content);
        EXPECT_TRUE(answer.starts_with("HASH ")) << answer;
        // The digest of the frames would hide the difference, and a dash would mean that nothing
        // could be read. The answer must be neither: a real digest, but of other bytes.
        EXPECT_NE(answer, "HASH " + sha256_bytes_hex(content) + " x.bin");
        EXPECT_NE(answer, "HASH - x.bin");
        c.ask("BYE");
        rx.finish();
    }
}

TEST(Receiver, ALongFileReportsProgressBeforeItEnds) {
    Receiver rx;
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // files, bytes
    rx.on_file = [&](const ReceiveStats& s) {
        // The callback runs on the receiver's side while this thread sends, so the list is guarded
        // by a mutex.
        std::lock_guard lock(mu);
        seen.emplace_back(s.files, s.bytes);
    };
    RawClient c(rx.port());
    constexpr size_t kFrame = 262'144;
    const std::string frame(kFrame, 'l');
    EXPECT_EQ(c.ask(fmt::format("FILE {} lento.bin", 8 * kFrame)), "READY");
    for (int i = 0; i < 8; ++i) {
        c.data(frame);
        // Longer than the 150 ms between two reports.
        if (i < 2) std::this_thread::sleep_for(Millis(300));
    }
    EXPECT_EQ(c.reply(), "OK");
    c.ask("BYE");
    rx.finish();
    std::lock_guard lock(mu);
    ASSERT_GE(seen.size(), 2u);
    // Reports within the file, before it was complete, then the file's own.
    EXPECT_EQ(seen.front().first, 0u);
    // The pauses follow the first two frames, so the first report falls after one or two of them:
    // between 262144 and 524288 bytes of 2097152, with no file finished yet.
    EXPECT_GE(seen.front().second, kFrame);
    EXPECT_LE(seen.front().second, 2 * kFrame);
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{1, 8 * kFrame}));
}

TEST(Receiver, FilesThatCannotBeCreatedAreRefusedAndTheSessionGoesOn) {
    Receiver rx;
    write_host_file(rx.dir / "a.txt", "a file");
    stdfs::create_directories(rx.dir / "pasta");
    // 300 bytes exceed the usual limit of 255 for one name, so the file cannot be created even
    // under a valid path.
    const std::string too_long(300, 'n');
    RawClient c(rx.port());
    struct Case {
        std::string path;
        std::string error_start;
    } cases[] = {
        {"a.txt/b.txt", "criando " + (rx.dir / "a.txt/b.txt") + ": "},
        {"pasta", "criando " + (rx.dir / "pasta") + ": "},
        {too_long, "criando " + (rx.dir / too_long) + ": "},
    };
    for (const auto& cs : cases) {
        // Refused before any data: the file's bytes are never read as commands.
        EXPECT_EQ(c.ask("FILE 14 " + cs.path), "ERR file") << cs.path;
        // The client sends no bytes after "ERR file", so the next thing read must be this command.
        // Its OK proves that both sides still agree on where the session stands.
        EXPECT_EQ(c.ask("MKDIR seguiu"), "OK") << cs.path;
    }
    c.ask("BYE");
    ReceiveStats rs = rx.finish();
    ASSERT_EQ(rs.errors.size(), std::size(cases));
    for (size_t i = 0; i < rs.errors.size(); ++i) EXPECT_TRUE(rs.errors[i].starts_with(cases[i].error_start)) << rs.errors[i];
    // The same folder is asked for once per case and each OK counts, so dirs is 3 although one
    // folder exists.
    EXPECT_EQ(rs.dirs, std::size(cases));
    EXPECT_EQ(read_host_file(rx.dir / "a.txt"), "a file");
    EXPECT_TRUE(stdfs::is_empty(rx.dir / "pasta"));
}

TEST(Receiver, RefusedPathsAndLongCommandsStayBounded) {
    const std::string padding(2'000, 'p');
    Receiver rx;
    RawClient c(rx.port());
    // A command longer than any path is refused without keeping it.
    const std::string huge = "MKDIR " + std::string(200'000, 'h');
    EXPECT_EQ(c.ask(huge), "ERR path");
    EXPECT_EQ(c.ask("MKDIR ainda"), "OK");
    c.ask("BYE");
    ReceiveStats first = rx.finish();
    ASSERT_EQ(first.refused.size(), 1u);
    // The record keeps the first 64 bytes, "MKDIR " and 58 letters, and adds the full length: 6 +
    // 200000 = 200006.
    EXPECT_EQ(first.refused[0], "MKDIR " + std::string(58, 'h') + "… (200006 bytes)");

    Receiver rx2;
    RawClient c2(rx2.port());
    // Each path is a little over 2000 bytes, so about 520 of them reach 1 MiB and the rest find
    // the list full. They must still be refused one by one with the same reply.
    for (int i = 0; i < 1'100; ++i) ASSERT_EQ(c2.ask(fmt::format("MKDIR ../{}{}", i, padding)), "ERR path");
    EXPECT_EQ(c2.ask("MKDIR ainda"), "OK");
    // A short path would still fit in what is left, but it comes after the list was closed. The
    // notice has to remain the last entry.
    EXPECT_EQ(c2.ask("MKDIR ../curto"), "ERR path");
    c2.ask("BYE");
    ReceiveStats rs = rx2.finish();
    size_t bytes = 0;
    for (const auto& r : rs.refused) bytes += r.size();
    // The 64 bytes on top leave room for the closing notice, which is added after the limit is
    // reached.
    EXPECT_LE(bytes, (1u << 20) + 64);
    EXPECT_LT(rs.refused.size(), 1'100u);
    EXPECT_EQ(rs.refused[0], "../0" + padding);
    EXPECT_EQ(rs.refused.back(), "(outros caminhos omitidos)");
    EXPECT_EQ(rs.dirs, 1u);
}

TEST(Receiver, SilentPeersAreDropped) {
    {   // Silent before the handshake.
        ReceiverOptions o = loopback_options();
        // Short, because this part waits for it to run out. The client connects and never writes a
        // byte.
        o.handshake_timeout = Millis(300);
        Receiver rx("123456", o);
        auto s = TcpStream::connect("127.0.0.1", rx.port());
        ASSERT_TRUE(s.has_value());
        std::string b;
        b.resize(1);
        // The receiver closes it: an end of stream, long before this end
        // would give up waiting.
        auto r = s->read_some(b.data(), 1, WaitPolicy{Millis(20'000)});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // Zero bytes with a value is an orderly close by the receiver. A read that timed out on
        // this side would have failed the ASSERT above.
        EXPECT_EQ(*r, 0u);
        ReceiveStats rs = rx.finish();
        EXPECT_EQ(rs.errors, std::vector<std::string>{"cliente encerrou durante o handshake"});
    }
    {   // Silent between commands. The handshake keeps its own long limit, and
        // the first command has a second: a loaded machine may stall the
        // client between the two for longer than a short limit.
        ReceiverOptions o = loopback_options();
        o.command_timeout = Millis(1'000);
        Receiver rx("123456", o);
        {
            RawClient c(rx.port());
            // The constructor has finished the handshake and HELLO, so the client is now silent
            // where a command is due. It only listens, and the receiver closes without sending a
            // reply.
            EXPECT_EQ(c.reply(), "<end>");
        }
        ReceiveStats rs = rx.finish();
        EXPECT_EQ(rs.errors, std::vector<std::string>{"remetente inativo por 1 s; conexão encerrada"});
    }
}

TEST(Receiver, StopEndsAnIdleConnection) {
    Receiver rx;
    RawClient c(rx.port());
    rx.stop->store(true);
    // An idle session is told why it ends and then closed. The stop needs no command from the
    // client to be noticed.
    EXPECT_EQ(c.reply(), "ERR cancelled");
    EXPECT_EQ(c.reply(), "<end>");
    auto rs = rx.handle->join();
    ASSERT_TRUE(rs.has_value());
    EXPECT_TRUE(rs->errors.empty());
}

TEST(Receiver, ACommandThatArrivesAfterTheStopIsNotServed) {
    Receiver rx;
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("MKDIR antes"), "OK");
    rx.stop->store(true);
    // The answer is the same whether the receiver saw the flag before this command or on reading
    // it. The missing folder and the count of 1 confirm that it was not carried out first.
    EXPECT_EQ(c.ask("MKDIR depois"), "ERR cancelled");
    EXPECT_EQ(c.reply(), "<end>");
    auto rs = rx.handle->join();
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ(rs->dirs, 1u);
    EXPECT_FALSE(stdfs::exists(rx.dir / "depois"));
}

TEST(Receiver, AStopDuringAFileCompletesItOrNamesIt) {
    {   // The sender goes on: the file completes, then the stop is answered.
        Receiver rx;
        RawClient c(rx.port());
        EXPECT_EQ(c.ask("FILE 8 inteiro.txt"), "READY");
        c.data("meta");
        // Set with 4 of the 8 bytes sent. A file under way is finished if its sender goes on, so
        // OK comes first and the cancel notice takes the place of the next command.
        rx.stop->store(true);
        c.data("de 2");
        EXPECT_EQ(c.reply(), "OK");
        EXPECT_EQ(c.reply(), "ERR cancelled");
        auto rs = rx.handle->join();
        ASSERT_TRUE(rs.has_value());
        EXPECT_EQ(rs->files, 1u);
        EXPECT_TRUE(rs->errors.empty()) << rs->errors.front();
        EXPECT_EQ(read_host_file(rx.dir / "inteiro.txt"), "metade 2");
    }
    {   // The sender goes quiet: the unfinished file is named.
        Receiver rx;
        write_host_file(rx.dir / "meio.txt", "previous");
        RawClient c(rx.port());
        EXPECT_EQ(c.ask("FILE 10 meio.txt"), "READY");
        c.data("meta");
        rx.stop->store(true);
        // Here the end comes without "ERR cancelled", unlike the case above where the file was
        // complete. The error names the file and the 10 - 4 = 6 bytes missing, and the old copy
        // stays.
        EXPECT_EQ(c.reply(), "<end>");
        auto rs = rx.handle->join();
        ASSERT_TRUE(rs.has_value());
        EXPECT_EQ(rs->errors, std::vector<std::string>{"recepção parada antes do fim de meio.txt (faltaram 6 bytes)"});
        EXPECT_EQ(read_host_file(rx.dir / "meio.txt"), "previous");
    }
}

TEST(Receiver, ASlowStrangerDoesNotKeepThePairedSenderOut) {
    ReceiverOptions o = loopback_options();
    // At a byte every 100 ms about 15 arrive within this limit, far fewer than the 52 of a hello
    // as raw_hello builds it. The stranger is therefore cut off by the deadline and never by a
    // finished hello.
    o.handshake_timeout = Millis(1'500);
    Receiver rx("123456", o);
    // A stranger who sends one byte of his hello every 100 ms.
    auto stranger = TcpStream::connect("127.0.0.1", rx.port());
    ASSERT_TRUE(stranger.has_value());
    std::atomic<bool> closed{false};
    const auto began = std::chrono::steady_clock::now();
    std::thread trickle([&] {
        const char byte = 'K';
        // A failed write is how this side learns that the receiver closed the connection. After 20
        // s the thread gives up without setting the flag, so a receiver that never closes fails
        // the test instead of hanging it.
        while (stranger->write_all(&byte, 1, Millis(1000)).has_value()) {
            std::this_thread::sleep_for(Millis(100));
            if (std::chrono::steady_clock::now() - began > std::chrono::seconds(20)) return;
        }
        closed.store(true);
    });
    TempDir src;
    write_host_file(src / "a.txt", "paired");
    auto r = send(src / "a.txt", rx.port());
    EXPECT_FALSE(closed.load());  // served while the stranger was still pending
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->files, 1u);
    // One deadline for the whole handshake, however often he sends a byte.
    trickle.join();
    EXPECT_TRUE(closed.load());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ReceiveStats rs = rx.finish();
    EXPECT_EQ(rs.errors, std::vector<std::string>{"cliente encerrou durante o handshake"});
}

TEST(Receiver, StopEndsASilentHandshake) {
    Receiver rx;
    auto s = TcpStream::connect("127.0.0.1", rx.port());
    ASSERT_TRUE(s.has_value());
    // The receiver has taken the connection: this process holds both ends.
    ASSERT_TRUE(kibrax::testing::eventually([&] {
        int ends = 0;
        for (const auto& o : kibrax::testing::own_sockets("tcp")) ends += o.state == 0x01 && o.port == rx.port();
        return ends == 1;
    })) << "the receiver never accepted";
    // Set only once the connection was accepted. Any earlier, the stop might end a receiver that
    // was merely waiting for clients, and the silent handshake would go untested.
    rx.stop->store(true);
    auto rs = rx.handle->join();
    ASSERT_TRUE(rs.has_value());
    // A stop is no error: the receiver ended as it was asked to.
    EXPECT_TRUE(rs->errors.empty());
}

TEST(Receiver, AbnormalServerEndIsAnError) {
    Receiver rx;
    // The exception leaves the callback inside the receiver's own run. It must not bring the
    // process down: join() hands it over as an error that includes its text.
    rx.on_file = [](const ReceiveStats&) { throw std::runtime_error("boom"); };
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("FILE 0 x"), "READY");
    // The stream ends where OK was due, because the report is made before the file is answered.
    // Nothing sets the stop flag, so the run is joined with a time limit.
    EXPECT_EQ(c.reply(), "<end>");
    auto rs = rx.join_by_itself();
    ASSERT_FALSE(rs.has_value());
    EXPECT_EQ(rs.error().message(), "o receptor terminou de forma anormal: boom");
}

TEST(Receiver, CanEndAfterTheFirstCompletedSession) {
    ReceiverOptions o = loopback_options();
    o.stop_after_first_session = true;
    Receiver rx("123456", o);
    // A refused code is not a completed session.
    auto s = TcpStream::connect("127.0.0.1", rx.port());
    ASSERT_TRUE(s.has_value());
    // The refusal is counted in pairing_refused, and the receiver must still be there for the
    // client below. Had this ended the run, that client could not connect.
    EXPECT_FALSE(client_handshake(std::move(*s), "999999").has_value());
    RawClient c(rx.port());
    EXPECT_EQ(c.ask("MKDIR a"), "OK");
    // BYE is what completes the session, and with this option the run then ends without the
    // caller's flag, which is still false at the end.
    c.ask("BYE");
    auto rs = rx.join_by_itself();
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ(rs->dirs, 1u);
    EXPECT_EQ(rs->pairing_refused, 1u);
    EXPECT_FALSE(rx.stop->load());
}

TEST(Receiver, SecondSenderWaitsForTheFirst) {
    Receiver rx;
    RawClient first(rx.port());
    // The second client blocks inside its constructor or in ask() while the first session is open,
    // so it needs a thread of its own.
    auto second = std::async(std::launch::async, [&] {
        RawClient c(rx.port());
        return c.ask("END");
    });
    EXPECT_EQ(second.wait_for(Millis(300)), std::future_status::timeout);
    EXPECT_EQ(first.ask("FILE 1 one.txt"), "READY");
    first.data("1");
    EXPECT_EQ(first.reply(), "OK");
    // Must come before second.get(): the second client is served only after the first session
    // ends, and waiting for it earlier would block for good.
    first.ask("BYE");
    // The second client sent no file, yet END answers with one file and one byte: the totals
    // belong to the receiver's whole run, not to a single connection.
    EXPECT_EQ(second.get(), "OK 1 1");
    rx.finish();
}

}  // namespace
}  // namespace kibrax::net
