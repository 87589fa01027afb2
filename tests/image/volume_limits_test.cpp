// Volume images at the sizes real drives give, read under a memory cap: a
// manifest of millions of entries shown and restored, and a block of hundreds
// of MiB restored and checked, each in a child process whose address space is
// capped a little above what it already holds. Images are written by hand
// (their members deflated), targets are files with holes: neither needs
// gigabytes of disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "image/volume_image.h"
#include "support/test_machine.h"
#include "util/digest.h"

namespace kibrax::image {
namespace {

using kibrax::testing::TestMachine;
constexpr uint64_t MiB = 1048576;
// What a capped child may take beyond what it holds when it starts.
constexpr uint64_t kAllowance = 256 * MiB;

// A member's bytes, produced piece by piece: an empty piece ends it.
using Pieces = std::function<std::string()>;

// A ZIP archive written as a stream: each member deflated (or stored) as its
// pieces come, with a data descriptor after it, so that no member is ever
// whole in memory. Sizes stay below 4 GiB: no ZIP64 form is needed.
class StreamedZip {
public:
    explicit StreamedZip(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}

    void add(const std::string& name, const Pieces& pieces, bool deflate) {
        Entry e{name, deflate, uint32_t(at_), 0, 0, 0};
        put32(0x04034b50), put16(20), put16(0x0008), put16(deflate ? 8 : 0), put16(0), put16(0x21);
        put32(0), put32(0), put32(0), put16(uint16_t(name.size())), put16(0);
        write(name);
        z_stream z{};
        if (deflate) deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string buf(1 << 20, '\0');
        for (std::string piece = pieces();; piece = pieces()) {
            const bool last = piece.empty();
            e.crc = uint32_t(crc32(e.crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size())));
            e.size += piece.size();
            if (!deflate) {
                write(piece);
                e.packed += piece.size();
            } else {
                z.next_in = reinterpret_cast<Bytef*>(piece.data());
                z.avail_in = uInt(piece.size());
                do {
                    z.next_out = reinterpret_cast<Bytef*>(buf.data());
                    z.avail_out = uInt(buf.size());
                    ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                    const size_t n = buf.size() - z.avail_out;
                    write(std::string_view(buf.data(), n));
                    e.packed += n;
                } while (z.avail_out == 0);
            }
            if (last) break;
        }
        if (deflate) deflateEnd(&z);
        put32(0x08074b50), put32(e.crc), put32(uint32_t(e.packed)), put32(uint32_t(e.size));
        entries_.push_back(e);
    }

    void add(const std::string& name, const std::string& bytes) {
        bool given = false;
        add(name, [&] { return std::exchange(given, true) ? std::string() : bytes; }, false);
    }

    void finish() {
        const uint64_t start = at_;
        for (const Entry& e : entries_) {
            put32(0x02014b50), put16(20), put16(20), put16(0x0008), put16(e.deflate ? 8 : 0), put16(0), put16(0x21);
            put32(e.crc), put32(uint32_t(e.packed)), put32(uint32_t(e.size)), put16(uint16_t(e.name.size()));
            put16(0), put16(0), put16(0), put16(0), put32(0), put32(e.offset);
            write(e.name);
        }
        const uint64_t size = at_ - start;
        put32(0x06054b50), put16(0), put16(0), put16(uint16_t(entries_.size())), put16(uint16_t(entries_.size()));
        put32(uint32_t(size)), put32(uint32_t(start)), put16(0);
        out_.close();
        ASSERT_TRUE(out_.good());
    }

private:
    struct Entry {
        std::string name;
        bool deflate;
        uint32_t offset;
        uint32_t crc;
        uint64_t size, packed;
    };
    void write(std::string_view s) {
        out_.write(s.data(), std::streamsize(s.size()));
        at_ += s.size();
    }
    void put16(uint16_t v) { write(std::string{char(v & 0xff), char(v >> 8)}); }
    void put32(uint32_t v) { put16(uint16_t(v & 0xffff)), put16(uint16_t(v >> 16)); }

    std::ofstream out_;
    uint64_t at_ = 0;
    std::vector<Entry> entries_;
};

uint64_t address_space_bytes() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Runs body in a child whose address space may grow by kAllowance at most;
// its answer ("ok", or what went wrong), or how the child ended. The wait is
// bounded: a child that does not answer is killed and said so.
std::string capped(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const rlim_t cap = address_space_bytes() + kAllowance;
        rlimit limit{cap, cap};
        std::string answer;
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            answer = "setrlimit failed";
        } else {
            try {
                answer = body();
            } catch (const std::exception& e) {
                answer = std::string("exception: ") + e.what();
            }
        }
        (void)!::write(fds[1], answer.data(), answer.size());
        _exit(0);  // nothing of the parent's (its machine folder above all) is torn down here
    }
    close(fds[1]);
    std::string answer;
    char buf[4096];
    pollfd p{fds[0], POLLIN, 0};
    bool timed_out = false;
    for (;;) {
        if (poll(&p, 1, 150'000) <= 0) {
            timed_out = true;
            break;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out) return "the child gave no answer within 150 s";
    if (WIFSIGNALED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status)) + ": " + answer;
    return answer;
}

// A file of this length, with holes where nothing was written.
void sparse_file(const std::string& host, uint64_t length) {
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(length)), 0);
    close(fd);
}

std::string read_at(const std::string& host, uint64_t offset, size_t n) {
    std::ifstream f(host, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    s.resize(size_t(f.gcount()));
    return s;
}

// One entry as images written before this form wrote them: an object of its
// keys, pretty-printed.
std::string pretty_entry(const BlockEntry& b) {
    return fmt::format(
        "    {{\n      \"index\": {},\n      \"offset\": {},\n      \"bytes\": {},\n      \"sha256\": \"{}\",\n"
        "      \"stored\": {},\n      \"compressed\": {},\n      \"unchanged\": {}\n    }}",
        b.index, b.offset, b.bytes, b.sha256, b.stored, b.compressed, b.unchanged);
}

std::string manifest_head(uint64_t block_size, uint64_t total, const char* kind) {
    return fmt::format(
        "{{\n  \"schema\": \"kibrax/volume/1\",\n  \"created\": 1700000000,\n  \"source\": \"\\\\\\\\.\\\\F:\",\n"
        "  \"host\": \"PC\",\n  \"block_size\": {},\n  \"total_bytes\": {},\n  \"imaged_bytes\": {},\n"
        "  \"kind\": \"{}\",\n  \"source_total_bytes\": {},\n  \"base\": null,\n  \"snapshot\": null,\n"
        "  \"blocks\": [\n",
        block_size, total, total, kind, total);
}

// An image of today's form whose manifest is past the 1 GiB an archive member
// could hold before: millions of one-byte blocks, the first ten stored, the
// others unchanged against a target that holds 'z' everywhere.
TEST(VolumeLimits, AManifestPastAGibibyteIsShownAndRestoredInBoundedMemory) {
    auto m = TestMachine::create(R"({"folders": ["D:\\img"]})");
    constexpr uint64_t kEntries = 4'700'000;
    constexpr uint64_t kStored = 10;
    const std::string z_digest = sha256_bytes_hex("z");
    const std::string image = m.host("D:\\img\\grande.kbi");
    uint64_t manifest_bytes = 0;
    {
        StreamedZip zip(image);
        for (uint64_t i = 0; i < kStored; ++i) zip.add(block_member_name(i), std::string(1, char('a' + i)));
        uint64_t next = 0;
        bool head = false;
        zip.add(
            "manifest.json",
            [&]() -> std::string {
                std::string piece;
                if (!std::exchange(head, true)) piece = manifest_head(1, kEntries, "incremental");
                for (; next < kEntries && piece.size() < MiB; ++next) {
                    const bool stored = next < kStored;
                    BlockEntry b{next, next, 1, stored ? sha256_bytes_hex(std::string(1, char('a' + next))) : z_digest,
                                 stored ? 1u : 0u, false, !stored};
                    piece += pretty_entry(b);
                    piece += next + 1 < kEntries ? ",\n" : "\n  ]\n}";
                }
                manifest_bytes += piece.size();
                return piece;
            },
            true);
        zip.finish();
    }
    ASSERT_GT(manifest_bytes, 1ull << 30);
    m.write("D:\\alvo.bin", std::string(kEntries, 'z'));

    EXPECT_EQ(capped([] {
                  auto v = read_volume_overview("D:\\img\\grande.kbi");
                  if (!v.has_value()) return "show: " + v.error().message();
                  if (v->tally.blocks != kEntries || v->tally.changed != kStored || v->tally.stored != kStored)
                      return fmt::format("show counted {} blocks, {} changed, {} stored", v->tally.blocks,
                                         v->tally.changed, v->tally.stored);
                  auto r = restore_volume_image("D:\\img\\grande.kbi", "D:\\alvo.bin", false, {}, {});
                  if (!r.has_value()) return "restore: " + r.error().message();
                  if (r->blocks_written != kStored || r->blocks_skipped != kEntries - kStored || !r->errors.empty() ||
                      !r->mismatches.empty())
                      return fmt::format("restore wrote {}, skipped {}, {} errors, {} mismatches", r->blocks_written,
                                         r->blocks_skipped, r->errors.size(), r->mismatches.size());
                  return std::string("ok");
              }),
              "ok");
    EXPECT_EQ(read_at(m.host("D:\\alvo.bin"), 0, 12), "abcdefghijzz");
}

// One honest block of 512 MiB, twice the child's allowance: restored onto a
// target with holes, then checked there by an incremental image that leaves
// it out. Only a few MiB of it are ever in memory at once.
TEST(VolumeLimits, ABlockLargerThanTheMemoryAllowedIsRestoredAndCheckedInPieces) {
    auto m = TestMachine::create(R"({"folders": ["D:\\img"]})");
    constexpr uint64_t kBlock = 512 * MiB;
    // Mostly zeros, so that it deflates to little; marks where pieces meet.
    auto content = [](uint64_t at) { return char(at % (3 * MiB) == 7 ? 'k' : 0); };
    Sha256 sha;
    for (uint64_t at = 0; at < kBlock; at += MiB) {
        std::string piece(MiB, '\0');
        for (uint64_t i = 0; i < MiB; ++i) piece[i] = content(at + i);
        sha.update(piece);
    }
    const std::string digest = sha.finish_hex();
    const BlockEntry big{0, 0, kBlock, digest, kBlock, true, false};
    const BlockEntry small{1, kBlock, 5, sha256_bytes_hex("12345"), 5, false, false};
    for (const char* name : {"D:\\img\\bloco.kbi", "D:\\img\\inc.kbi"}) {
        const bool incremental = std::string(name).ends_with("inc.kbi");
        StreamedZip zip(m.host(name));
        if (!incremental) {
            uint64_t at = 0;
            zip.add(
                block_member_name(0),
                [&]() -> std::string {
                    if (at == kBlock) return {};
                    std::string piece(MiB, '\0');
                    for (uint64_t i = 0; i < MiB; ++i) piece[i] = content(at + i);
                    at += MiB;
                    return piece;
                },
                true);
        }
        zip.add(block_member_name(1), "12345");
        BlockEntry first = big;
        if (incremental) first.unchanged = true, first.stored = 0;
        zip.add("manifest.json", manifest_head(kBlock, kBlock + 5, incremental ? "incremental" : "completo") +
                                     pretty_entry(first) + ",\n" + pretty_entry(small) + "\n  ]\n}");
        zip.finish();
    }
    sparse_file(m.host("D:\\alvo.bin"), kBlock + 5);

    EXPECT_EQ(capped([] {
                  for (const char* name : {"D:\\img\\bloco.kbi", "D:\\img\\inc.kbi"}) {
                      auto r = restore_volume_image(name, "D:\\alvo.bin", false, {}, {});
                      if (!r.has_value()) return fmt::format("{}: {}", name, r.error().message());
                      if (!r->errors.empty() || !r->mismatches.empty())
                          return fmt::format("{}: {} errors, {} mismatches", name, r->errors.size(), r->mismatches.size());
                  }
                  return std::string("ok");
              }),
              "ok");
    const std::string host = m.host("D:\\alvo.bin");
    EXPECT_EQ(read_at(host, 3 * MiB + 6, 3), std::string("\0k\0", 3));
    EXPECT_EQ(read_at(host, kBlock - 2, 7), std::string("\0\0", 2) + "12345");
}

}  // namespace
}  // namespace kibrax::image
