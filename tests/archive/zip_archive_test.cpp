// The ZIP writer and reader: member order, digests from the packing read,
// attributes as outside readers see them, nothing left behind on failure,
// and untrusted member names refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "archive/member_name.h"
#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_machine.h"
#include "support/zip_check.h"
#include "util/digest.h"

namespace kibrax::archive {
namespace {

// Packs files, byte strings and generated members into an archive in a temporary folder, then
// reads it back with ZipReader and, in several tests, with an outside checker. put() makes a
// source file, the add calls queue members and hand out MemberIds, finish() settles the archive,
// and result() then tells by id what became of a member. Faults are injected by path and live
// outside the fixture, so they are cleared after a test. listing() compares the folder's exact
// contents, which is how leftover temporary files show. Other tests feed the reader archives with
// bad names, damage or false sizes.
class ZipArchiveTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test body early, so that an injected fault does not
    // reach the next test.
    void TearDown() override { platform::clear_faults(); }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
    std::string put(std::string_view name, std::string_view bytes) const {
        std::string p = path(name);
        EXPECT_TRUE(fs::write_file(p, bytes).has_value());
        return p;
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // Held in a named vector so the entries outlive the loop: before C++23, a range-for
        // straight over value() of a temporary result can refer into a destroyed object.
        const std::vector<fs::DirEntry> entries = fs::list(dir_).value();
        for (const auto& e : entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read_member(const ZipReader& r, std::string_view name) {
        auto index = r.find(name);
        EXPECT_TRUE(index.has_value()) << name;
        return r.read_all(*index, 1 << 30).value();
    }
    // Must stay ahead of dir_, whose initializer calls temp_.path(): members are built in the
    // order they are declared.
    kibrax::testing::TempFolder temp_{"kibrax-zip"};
    std::string dir_ = temp_.path();
};

TEST_F(ZipArchiveTest, MembersKeepTheirOrderAndDigestsComeFromThePackingRead) {
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    const std::string a = put("a.bin", big);
    const std::string e = put("empty", "");
    ZipWriter w = ZipWriter::create(path("out.zip")).value();
    MemberId ma = w.add_file("payload/a.bin", a, big.size()).value();
    MemberId me = w.add_file("payload/empty", e, 0).value();
    MemberId mu = w.add_bytes("payload/ação ünï.txt", "texto").value();
    std::string seen;
    // The generator asks the writer about the members added before it, so it has to run after they
    // are packed. It captures w by reference, and w must stay where it is until finish() returns.
    w.add_generated("manifest.json", [&]() -> Result<std::string> {
         // A dash would stand for a member that was not done yet, and the comparison of seen below
         // would fail on it.
         for (MemberId id : {ma, me, mu}) seen += (w.result(id).done ? w.result(id).sha256 : "-") + " ";
         return std::string("{\"m\":1}");
     }).value();
    ASSERT_TRUE(w.finish().has_value());

    EXPECT_EQ(seen, sha256_bytes_hex(big) + " " + sha256_bytes_hex("") + " " + sha256_bytes_hex("texto") + " ");
    EXPECT_EQ(w.result(ma).bytes, big.size());
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.bin", "empty", "out.zip"}));

    auto r = ZipReader::open(path("out.zip"));
    ASSERT_TRUE(r.has_value()) << r.error().error.message();
    std::vector<std::string> names;
    for (const auto& entry : r->entries()) names.push_back(entry.name);
    const std::vector<std::string> expected{"payload/a.bin", "payload/empty", "payload/ação ünï.txt", "manifest.json"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(read_member(*r, "payload/a.bin"), big);
    EXPECT_EQ(read_member(*r, "payload/empty"), "");
    EXPECT_EQ(read_member(*r, "payload/ação ünï.txt"), "texto");
    EXPECT_EQ(read_member(*r, "manifest.json"), "{\"m\":1}");
    EXPECT_FALSE(r->find("MANIFEST.JSON").has_value());

    const auto outside = kibrax::testing::zip_outside_check(path("out.zip"), true);
    EXPECT_EQ(outside.failure, "");
    EXPECT_EQ(outside.names, expected);
}

// A name made on another system need not be UTF-8: it is stored as its bytes
// with the UTF-8 flag only on names that are UTF-8, and read back as stored
// (not taken as code page 437 and converted).
TEST_F(ZipArchiveTest, NamesAreStoredAndReadAsTheirBytes) {
    // 0xE9 opens a three-byte UTF-8 sequence but a space follows it, and 0xFF and 0xFE occur in no
    // UTF-8 text, so the first two names are not UTF-8; the third is, and the fourth is plain
    // ASCII.
    const std::vector<std::string> names{"payload/caf\xE9 antigo/nota.txt", "payload/bad\xFF\xFEname.bin",
                                         "payload/ação.txt", "plain.txt"};
    {
        ZipWriter w = ZipWriter::create(path("names.zip")).value();
        for (const std::string& name : names) w.add_bytes(name, "bytes of " + name).value();
        ASSERT_TRUE(w.finish().has_value());
    }
    // Python's zipfile sees the flag exactly on the UTF-8 names.
    const auto outside = kibrax::testing::zip_outside_check(path("names.zip"), true);
    EXPECT_EQ(outside.failure, "");
    EXPECT_EQ(outside.names, names);

    auto r = ZipReader::open(path("names.zip"));
    ASSERT_TRUE(r.has_value()) << r.error().error.message();
    std::vector<std::string> read;
    for (const auto& entry : r->entries()) read.push_back(entry.name);
    EXPECT_EQ(read, names);
    for (const std::string& name : names) EXPECT_EQ(read_member(*r, name), "bytes of " + name);
}

TEST_F(ZipArchiveTest, AFailedOrDroppedWriteLeavesTheOutputAsItWas) {
    struct Case {
        const char* what;
        // Empty means that finish() is not called and the writer is just destroyed.
        std::string expected_error;
    };
    // 5 MiB, so that the cancel just past 1 MiB and the faults at 2 MiB strike in the middle of
    // the member.
    const std::string src = put("src.bin", std::string(5 * 1024 * 1024, 'y'));
    for (const Case& c : {Case{"read fault", "Input/output error (os error 5)"},
                          Case{"write fault", "Input/output error (os error 5)"},
                          Case{"generator error", "no manifest today"}, Case{"cancel", "cancelado"},
                          Case{"dropped", ""}}) {
        SCOPED_TRACE(c.what);
        put("out.zip", "old bundle");
        std::atomic<bool> stop{false};
        WriterOptions options;
        options.stop = stop;
        if (std::string(c.what) == "cancel")
            options.progress = [&](const WriteProgress& p) { stop = p.bytes_done > 1024 * 1024; };
        if (std::string(c.what) == "read fault") platform::inject_fault(src, platform::FaultOp::Read, EIO, 2 * 1024 * 1024);
        {
            // The block's end destroys the writer before the folder is examined; in the dropped
            // case that destruction is what must remove the temporary file.
            ZipWriter w = ZipWriter::create(path("out.zip"), options).value();
            MemberOptions member;
            if (std::string(c.what) == "write fault") {
                // The output is written behind the members on a thread of
                // its own: a write that fails in the middle still fails it.
                member.level = 0;
                // create() has already made the temporary file, so its name is found in the
                // listing. The member is stored at level 0 because 5 MiB of one letter would
                // deflate to a few KiB and not reach the fault's offset of 2097152 bytes.
                for (const std::string& name : listing())
                    if (name.ends_with(".tmp")) platform::inject_fault(path(name), platform::FaultOp::Write, EIO, 2 * 1024 * 1024);
            }
            w.add_file("payload/src.bin", src, 5 * 1024 * 1024, member).value();
            w.add_generated("manifest.json", [&]() -> Result<std::string> {
                 if (std::string(c.what) == "generator error") return fail("no manifest today");
                 return std::string("{}");
             }).value();
            if (!c.expected_error.empty()) {
                Status done = w.finish();
                ASSERT_FALSE(done.has_value());
                EXPECT_EQ(done.error().message(), c.expected_error);
                // Cancelling ends finish() with an error too, so cancelled() is what separates it
                // from a real failure.
                EXPECT_EQ(w.cancelled(), std::string(c.what) == "cancel");
            }
        }
        // src.bin serves all the rounds, so a read fault left in place would fail the next ones
        // with EIO.
        platform::clear_faults();
        EXPECT_EQ(fs::read_file(path("out.zip")).value(), "old bundle");
        EXPECT_EQ(listing(), (std::vector<std::string>{"out.zip", "src.bin"}));
    }
}

TEST_F(ZipArchiveTest, KeepGoingEndsAFailingMemberAndFinishesTheArchive) {
    const std::string bad = put("bad.bin", std::string(300000, 'b'));
    const std::string gone = path("gone.bin");
    const std::string good = put("good.bin", "good");
    ZipWriter w = ZipWriter::create(path("out.zip")).value();
    MemberOptions keep;
    keep.on_read_failure = OnReadFailure::KeepGoing;
    MemberId mb = w.add_file("bad.bin", bad, 300000, keep).value();
    // The file does not exist and the size of 10 is just a claim: the add is accepted, and the
    // failure shows in the member's result after finish().
    MemberId mg = w.add_file("gone.bin", gone, 10, keep).value();
    MemberId mo = w.add_file("good.bin", good, 4, keep).value();
    // The same for members large enough to be compressed block by block.
    const std::string big_bad = put("big_bad.bin", std::string(5 * 1024 * 1024, 'c'));
    MemberId mbb = w.add_file("big_bad.bin", big_bad, 5 * 1024 * 1024, keep).value();
    MemberId mbg = w.add_file("big_gone.bin", path("big_gone.bin"), 5 * 1024 * 1024, keep).value();
    // Set after the adds and before finish(): the reads must not have got past these offsets by
    // then.
    platform::inject_fault(bad, platform::FaultOp::Read, EIO, 100000);
    platform::inject_fault(big_bad, platform::FaultOp::Read, EIO, 3 * 1024 * 1024);
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_FALSE(w.result(mbb).done);
    // bytes counts what was read before the fault, 3145728 of 5242880, and not the size announced
    // to add_file.
    EXPECT_EQ(w.result(mbb).bytes, 3u * 1024 * 1024);
    EXPECT_FALSE(w.result(mbg).done);
    EXPECT_EQ(w.result(mbg).error->message(), "No such file or directory (os error 2)");

    EXPECT_FALSE(w.result(mb).done);
    EXPECT_EQ(w.result(mb).error->message(), "Input/output error (os error 5)");
    EXPECT_FALSE(w.result(mg).done);
    EXPECT_EQ(w.result(mg).error->message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(w.result(mo).done);
    EXPECT_EQ(w.result(mo).sha256, sha256_bytes_hex("good"));
    platform::clear_faults();
    EXPECT_EQ(kibrax::testing::zip_outside_check(path("out.zip"), true).failure, "");
    auto r = ZipReader::open(path("out.zip")).value();
    // A failing member is closed at the bytes it had, so it reads back as a whole, shorter member:
    // 3 MiB here, nothing for the missing file and 100000 of 300000 bytes for bad.bin.
    EXPECT_EQ(read_member(r, "big_bad.bin"), std::string(3 * 1024 * 1024, 'c'));
    EXPECT_EQ(read_member(r, "big_gone.bin"), "");
    EXPECT_EQ(read_member(r, "bad.bin"), std::string(100000, 'b'));
}

TEST_F(ZipArchiveTest, ProgressCountsEveryByteUpToTheTotal) {
    const std::string a = put("a", std::string(2500000, 'a'));
    const std::string b = put("b", std::string(10, 'b'));
    std::vector<WriteProgress> seen;
    WriterOptions options;
    options.progress = [&](const WriteProgress& p) { seen.push_back(p); };
    ZipWriter w = ZipWriter::create(path("out.zip"), options).value();
    w.add_file("a", a, 2500000).value();
    w.add_file("b", b, 10).value();
    w.add_bytes("c", "ccc").value();
    ASSERT_TRUE(w.finish().has_value());
    ASSERT_GE(seen.size(), 4u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done);
    // 2500000 + 10 + 3: byte strings count towards the totals like files.
    EXPECT_EQ(seen.back().bytes_done, 2500013u);
    EXPECT_EQ(seen.back().bytes_total, 2500013u);
    EXPECT_EQ(seen.back().members_done, 3u);
    EXPECT_EQ(seen.back().members_total, 3u);
}

TEST_F(ZipArchiveTest, RefusesWhatCannotBeWritten) {
    ZipWriter w = ZipWriter::create(path("out.zip")).value();
    w.add_bytes("a/b.txt", "1").value();
    EXPECT_EQ(w.add_bytes("a/b.txt", "2").error().message(), "a/b.txt: File already exists");
    EXPECT_EQ(w.add_bytes("../b.txt", "2").error().message(), "unsafe member name: ../b.txt");
    MemberOptions level;
    level.level = 10;
    EXPECT_EQ(w.add_bytes("c", "2", level).error().message(), "compression level 10 out of range");
    EXPECT_EQ(ZipWriter::create(path("no/such/out.zip")).error().message(), "No such file or directory (os error 2)");
    MemberOptions stored;
    stored.level = 0;
    const std::string file = put("stored.bin", std::string(3 * 1024 * 1024, 's'));
    w.add_file("stored.bin", file, 3 * 1024 * 1024, stored).value();
    ASSERT_TRUE(w.finish().has_value());
    auto r = ZipReader::open(path("out.zip")).value();
    // The three refused adds left no entry and did not stop the writer: a/b.txt and stored.bin are
    // what remains.
    EXPECT_EQ(r.entries().size(), 2u);
    EXPECT_EQ(r.entries()[1].compressed_size, 3u * 1024 * 1024);
    EXPECT_EQ(read_member(r, "stored.bin"), std::string(3 * 1024 * 1024, 's'));
    EXPECT_EQ(kibrax::testing::zip_outside_check(path("out.zip"), false).failure, "");
}

TEST(MemberName, UntrustedNamesThatLeaveTheirFolderAreRefused) {
    // Refused are the empty name, a . or .. component between slashes of either kind, a leading
    // slash, a drive letter even in a later component (dir/C:x), and a control character.
    for (const char* name : {"", "..", "../x", "a/../b", "a\\..\\b", "a/..", "/etc/passwd", "\\root", "\\\\server\\x",
                             "C:/x", "c:x", "Z:\\x", "dir/C:x", "a/./b", "a\nb"}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(check_member_name(name).has_value());
        EXPECT_EQ(check_member_name(name).error().message(), std::string("unsafe member name: ") + name);
    }
    // Dots are judged by whole components: a..b and ..z are ordinary names. In payload/x\y/..z a
    // backslash is allowed as such, and dir//x/ passes with its empty component and trailing
    // slash.
    for (const char* name : {"payload/app0-tree0/a/b.txt", "registry/app0-reg0.json", "manifest.json", "a..b/c",
                             "payload/x\\y/..z", "dir//x/"})
        EXPECT_TRUE(check_member_name(name).has_value()) << name;
}

TEST_F(ZipArchiveTest, TheReaderRefusesUnsafeNamesDamageAndWhatIsNoArchive) {
    // An archive with names our writer refuses, made by another writer.
    auto made = platform::run({.program = "python3",
                               .args = {"-c",
                                        "import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                        "    z.writestr('ok.txt', 'ok')\n"
                                        "    z.writestr('payload/../../evil.txt', 'x')\n",
                                        path("evil.zip")}});
    ASSERT_TRUE(made.has_value() && made->success()) << (made.has_value() ? made->err : "");
    auto refused = ZipReader::open(path("evil.zip"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what, OpenFailure::UnsafeName);
    EXPECT_EQ(refused.error().error.message(), "unsafe member name: payload/../../evil.txt");
    // NameCheck::Allow lifts the refusal and lists the bad name too, so a caller that uses it has
    // to judge the names on its own.
    auto allowed = ZipReader::open(path("evil.zip"), NameCheck::Allow);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->entries().size(), 2u);

    put("plain.txt", "not an archive at all");
    auto plain = ZipReader::open(path("plain.txt"));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().what, OpenFailure::NotZip);
    auto missing = ZipReader::open(path("none.zip"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().what, OpenFailure::Open);
    EXPECT_EQ(missing.error().error.message(), "No such file or directory (os error 2)");

    // A damaged member fails its read; the others still read.
    std::string noise;
    // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) noise.push_back(char((i * 7919) % 251));
    {
        ZipWriter w = ZipWriter::create(path("damaged.zip")).value();
        w.add_bytes("first", noise).value();
        w.add_bytes("second", "intact").value();
        ASSERT_TRUE(w.finish().has_value());
    }
    std::string bytes = fs::read_file(path("damaged.zip")).value();
    // Inverts one byte a quarter of the way in. first stands at the front with far more data than
    // second, so the damage falls on it and leaves second and the directory alone.
    bytes[bytes.size() / 4] = char(~bytes[bytes.size() / 4]);
    ASSERT_TRUE(fs::write_file(path("damaged.zip"), bytes).has_value());
    // Opening still succeeds: damage to member data comes out when that member is read.
    auto r = ZipReader::open(path("damaged.zip")).value();
    auto first = r.read_all(*r.find("first"), 1 << 20);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message().rfind("first: ", 0), 0u) << first.error().message();
    EXPECT_EQ(read_member(r, "second"), "intact");
}

// A member whose entries (local and central) declare another size than its
// data inflates to: the stream stops one byte past a smaller declared size,
// so a hostile archive cannot pour out more than it claims, and a member that
// ends short of it fails rather than passing as whole.
TEST_F(ZipArchiveTest, AMemberReadsExactlyItsDeclaredSize) {
    struct Case {
        const char* name;
        int method;        // zipfile.ZIP_STORED = 0, ZIP_DEFLATED = 8
        uint32_t declared;
        const char* error;  // empty: reads whole
    };
    // The data is 300000 bytes in each case and just the declared size differs. Method and size
    // together decide which check speaks, and so which message is expected.
    const Case cases[] = {
        {"stored larger", 0, 1000, "m: more bytes than the 1000 its entry declares"},
        {"deflated larger", 8, 1000, "m: more bytes than the 1000 its entry declares"},
        {"deflated as declared", 8, 300000, ""},
        {"stored shorter", 0, 400000, "m: Zip archive inconsistent"},  // the archive library sees it
        {"deflated shorter", 8, 400000, "m: 300000 bytes where its entry declares 400000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = path("declared.zip");
        // The script patches the uncompressed size in both headers: at offset 22 of the local one,
        // which starts the file, and at offset 24 of the central one, found by its signature. The
        // compressed sizes stay true, so the entries disagree with the data in this one field.
        auto made = platform::run({.program = "python3",
                                   .args = {"-c",
                                            "import struct, sys, zipfile\n"
                                            "with zipfile.ZipFile(sys.argv[1], 'w', int(sys.argv[2])) as z:\n"
                                            "    z.writestr('m', b'z' * 300000)\n"
                                            "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                                            "size = int(sys.argv[3])\n"
                                            "struct.pack_into('<I', b, 22, size)\n"
                                            "c = b.rfind(b'PK\\x01\\x02')\n"
                                            "struct.pack_into('<I', b, c + 24, size)\n"
                                            "open(sys.argv[1], 'wb').write(b)\n",
                                            zip, std::to_string(c.method), std::to_string(c.declared)}});
        ASSERT_TRUE(made.has_value() && made->success()) << (made.has_value() ? made->err : "");
        auto r = ZipReader::open(zip).value();
        // Makes sure the altered size reached the reader; otherwise the cases would test an
        // ordinary archive.
        ASSERT_EQ(r.entries()[0].size, c.declared);
        MemberStream s = r.open_member(0).value();
        uint64_t got = 0;
        std::string error;
        // 64 KiB at a time, so 300000 bytes take at least five reads and an error can come after
        // some data was handed over.
        char buf[1 << 16];
        for (;;) {
            auto n = s.read(buf, sizeof buf);
            if (!n.has_value()) {
                error = n.error().message();
                break;
            }
            if (*n == 0) break;
            got += *n;
        }
        EXPECT_EQ(error, c.error);
        // got may count bytes delivered before an error, so it is bounded here and compared
        // exactly just for the case without one.
        EXPECT_LE(got, 300000u);
        if (error.empty()) {
            EXPECT_EQ(got, 300000u);
        }
        // The whole-member read takes the same check.
        auto whole = r.read_all(0, 1 << 20);
        EXPECT_EQ(whole.has_value() ? std::string() : whole.error().message(), c.error);
    }
}

}  // namespace
}  // namespace kibrax::archive
