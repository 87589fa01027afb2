// Volume images: full, partial and incremental images, their base checks,
// the manifest reader's messages, and restores onto files and devices.
#include "image/volume_image.h"

#include <tuple>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_test_support.h"
#include "platform/faults.h"
#include "support/test_machine.h"
#include "support/zip_check.h"
#include "util/digest.h"

namespace kibrax::image {
namespace {

using kibrax::testing::TestMachine;
using testing::folder_names;
using testing::member_names;
using testing::write_archive;
constexpr uint64_t MiB = 1048576;

// The salt is added to each byte, so equal lengths with different salts give different data. With
// one salt the bytes repeat after 1 MiB, so full blocks of that size are alike.
std::string pattern(size_t n, char salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(((i * 13) ^ (i >> 12)) + salt);
    return s;
}

// An elevated machine with the output folder in place. Drive F: reports 2 MiB in total while its
// device holds 3 MiB, so a test can tell which of the two sizes was used.
TestMachine machine() {
    return TestMachine::create(R"({"elevated": true, "folders": ["D:\\img"],
        "drives": [{"letter": "F", "label": "Backup", "filesystem": "NTFS", "kind": "fixed",
                    "total_bytes": 2097152, "device_size": 3145728}]})");
}

// A compressing request without base, limit, stop or progress; tests set those afterwards as they
// need them.
VolumeCreate request(std::string source, std::string out, uint64_t block = MiB) {
    VolumeCreate r;
    r.source = std::move(source);
    r.output = std::move(out);
    r.block_size = block;
    r.compress = true;
    return r;
}

// Gives "ok" on success, so an image made against expectation fails the text comparison.
std::string create_error(const VolumeCreate& r) {
    auto v = create_volume_image(r);
    return v.has_value() ? "ok" : v.error().message();
}

TEST(VolumeImage, AFullImageStoresEveryBlockAndOutsideReadersOpenIt) {
    auto m = machine();
    const std::string data = pattern(5 * MiB / 2);
    m.write("D:\\disco.bin", data);
    std::vector<VolumeProgress> events;
    auto req = request("D:\\disco.bin", "D:\\img\\a.kbi");
    // Copies each event, because the test looks at the last one after the run is over.
    req.progress = [&](const VolumeProgress& p) { events.push_back(p); };
    auto v = create_volume_image(req);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->source, "D:\\disco.bin");
    EXPECT_EQ(v->kind, "completo");
    EXPECT_EQ(v->total_bytes, data.size());
    EXPECT_EQ(v->imaged_bytes, data.size());
    EXPECT_EQ(v->source_total_bytes, data.size());
    EXPECT_EQ(v->snapshot, std::nullopt);
    ASSERT_EQ(v->blocks.size(), 3u);
    EXPECT_EQ(v->blocks[2].bytes, MiB / 2);
    // substr without a length runs to the end, which is the half MiB of the short last block.
    EXPECT_EQ(v->blocks[2].sha256, sha256_bytes_hex(data.substr(2 * MiB)));
    // The length before compression, although this image is deflated.
    EXPECT_EQ(v->blocks[1].stored, MiB);
    EXPECT_EQ(member_names(m.host("D:\\img\\a.kbi")),
              (std::vector<std::string>{"data/blocks/00000000", "data/blocks/00000001", "data/blocks/00000002",
                                        "manifest.json"}));
    // The archive is also opened by something other than the project's own zip reader; an empty
    // failure text means it passed.
    EXPECT_EQ(kibrax::testing::zip_outside_check(m.host("D:\\img\\a.kbi"), true).failure, "");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().blocks_done, 3u);
    EXPECT_EQ(events.back().bytes_done, data.size());
    auto back = read_volume_manifest("D:\\img\\a.kbi");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Comparing the written manifests covers the fields they hold in one step: what is read back
    // must write out as the same text as what creation returned.
    EXPECT_EQ(write_volume_manifest(*back), write_volume_manifest(*v));
}

TEST(VolumeImage, ADriveIsImagedFromItsDeviceAndALimitCutsTheRange) {
    auto m = machine();
    // A drive letter is turned into its device path, and the size comes from the device: 3 MiB,
    // not the 2 MiB that the drive reports.
    auto v = create_volume_image(request("F:", "D:\\img\\f.kbi"));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->source, "\\\\.\\F:");
    EXPECT_EQ(v->total_bytes, 3 * MiB);
    EXPECT_EQ(v->kind, "completo");

    auto req = request("F:\\", "D:\\img\\p.kbi");
    // A limit below the device size makes the image partial. The imaged range shrinks to 2 MiB,
    // while the full 3 MiB are still recorded as the source's size.
    req.limit = 2 * MiB;
    auto p = create_volume_image(req);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->kind, "parcial");
    EXPECT_EQ(p->total_bytes, 2 * MiB);
    EXPECT_EQ(p->source_total_bytes, 3 * MiB);
    EXPECT_EQ(p->blocks.size(), 2u);

    // A limit beyond the end is cut back to the device, so nothing is left out and the image
    // counts as complete.
    req.limit = 100 * MiB;
    EXPECT_EQ(create_volume_image(req)->kind, "completo");
    // Zero is not the same as no limit: it leaves an empty range, which is refused. The message
    // quotes the source as typed, not its device path.
    req.limit = 0;
    EXPECT_EQ(create_error(req), "nada para ler em F:\\");
    EXPECT_EQ(req.block_size, MiB);
    req.limit.reset();
    // Below the 512 KiB floor. The image must record the size really used, since later
    // incrementals and restores work from it.
    req.block_size = 4096;
    EXPECT_EQ(create_volume_image(req)->block_size, 524288u);
}

TEST(VolumeImage, AnUnchangedSourceAgainstItsBaseStoresNothing) {
    auto m = machine();
    std::string data = pattern(4 * MiB);
    m.write("D:\\disco.bin", data);
    ASSERT_TRUE(create_volume_image(request("D:\\disco.bin", "D:\\img\\base.kbi")).has_value());
    auto req = request("D:\\disco.bin", "D:\\img\\inc.kbi");
    // The base was made from the same unchanged file with the same block size, so every block has
    // a match.
    req.base = "D:\\img\\base.kbi";
    VolumeProgress last;
    req.progress = [&](const VolumeProgress& p) { last = p; };
    auto inc = create_volume_image(req);
    ASSERT_TRUE(inc.has_value()) << inc.error().message();
    EXPECT_EQ(inc->kind, "incremental");
    EXPECT_EQ(inc->base, "D:\\img\\base.kbi");
    // Only the manifest is written. It still lists all four blocks, marked unchanged, so a restore
    // knows which blocks the target must already hold.
    EXPECT_EQ(member_names(m.host("D:\\img\\inc.kbi")), (std::vector<std::string>{"manifest.json"}));
    for (const auto& b : inc->blocks) EXPECT_TRUE(b.unchanged && b.stored == 0);
    EXPECT_EQ(last.changed_bytes, 0u);
    EXPECT_EQ(volume_summary_text(*inc), "4 blocos, 4.0 MB lidos, 0 B guardados (0 bloco(s) alterado(s)), incremental");

    // An XOR with a nonzero value is sure to change the byte. This one lies in block 3, since 3
    // MiB + 1 divided by 1 MiB gives 3.
    data[3 * MiB + 1] ^= 0x55;
    m.write("D:\\disco.bin", data);
    req.output = "D:\\img\\inc2.kbi";
    auto changed = create_volume_image(req);
    ASSERT_TRUE(changed.has_value());
    // The member is named after the block's index in the source, not its position in the archive;
    // otherwise a restore would put block 3 in the place of block 0.
    EXPECT_EQ(member_names(m.host("D:\\img\\inc2.kbi")),
              (std::vector<std::string>{"data/blocks/00000003", "manifest.json"}));
    EXPECT_EQ(kibrax::testing::zip_outside_check(m.host("D:\\img\\inc2.kbi"), true).failure, "");
}

TEST(VolumeImage, ABaseThatCannotBeUsedIsAnErrorAndWritesNothing) {
    auto m = machine();
    m.write("D:\\disco.bin", pattern(2 * MiB));
    // The one usable image here, but in blocks of 4 MiB where the request below asks for 1 MiB.
    ASSERT_TRUE(create_volume_image(request("D:\\disco.bin", "D:\\img\\base4.kbi", 4 * MiB)).has_value());
    m.write("D:\\img\\texto.kbi", "texto");
    auto req = request("D:\\disco.bin", "D:\\img\\inc.kbi");
    req.base = "D:\\img\\nada.kbi";
    EXPECT_EQ(create_error(req), "não consegui ler a imagem base D:\\img\\nada.kbi");
    req.base = "D:\\img\\texto.kbi";
    // A base that is no archive gives the same message as one that does not exist.
    EXPECT_EQ(create_error(req), "não consegui ler a imagem base D:\\img\\texto.kbi");
    req.base = "D:\\img\\base4.kbi";
    EXPECT_EQ(create_error(req),
              "a base D:\\img\\base4.kbi tem blocos de 4.0 MB, e esta imagem usa blocos de 1.0 MB: uma imagem "
              "incremental precisa do mesmo tamanho de bloco");
    // Neither the incremental image nor a temporary file may be left behind by the three refusals.
    EXPECT_EQ(folder_names(m.host("D:\\img")), (std::vector<std::string>{"base4.kbi", "texto.kbi"}));
}

TEST(VolumeImage, AStopOrFailureLeavesTheOutputPathAsItWas) {
    auto m = machine();
    m.write("D:\\disco.bin", pattern(3 * MiB));
    // An older file at the output path, which has to come through both cancelled runs untouched.
    m.write("D:\\img\\a.kbi", "antiga");
    std::atomic<bool> stop{true};
    auto req = request("D:\\disco.bin", "D:\\img\\a.kbi");
    // The token refers to the flag and does not copy its value: clearing the flag later, and
    // setting it from the progress callback, both act on this same request.
    req.stop = stop;
    EXPECT_EQ(create_error(req), "cancelado");
    stop = false;
    req.progress = [&](const VolumeProgress&) { stop = true; };  // the first block's event stops the run
    EXPECT_EQ(create_error(req), "cancelado");
    EXPECT_EQ(m.read("D:\\img\\a.kbi"), "antiga");
    // A single name in the folder: a run stopped halfway clears away what it had begun to write.
    EXPECT_EQ(folder_names(m.host("D:\\img")), (std::vector<std::string>{"a.kbi"}));
    // The callback left the flag set, so the token is detached; otherwise the next run would end
    // as cancelled before reaching the error wanted here.
    req.stop = {};
    req.output = "D:\\nao\\existe.kbi";
    EXPECT_EQ(create_error(req), "criando D:\\nao\\existe.kbi");
    EXPECT_EQ(create_error(request("D:\\vazio.bin", "D:\\img\\v.kbi")),
              "D:\\vazio.bin não existe: para a imagem do volume inteiro use a unidade (F:) ou o disco (\\\\.\\F:)");
    // The same path again, now present but empty: a missing source and an empty one get different
    // messages.
    m.write("D:\\vazio.bin", "");
    EXPECT_EQ(create_error(request("D:\\vazio.bin", "D:\\img\\v.kbi")), "nada para ler em D:\\vazio.bin");
}

// Blocks are read, digested and compressed on several threads at once; the
// archive must still hold each block's own bytes under its own name, in order.
TEST(VolumeImage, ManyBlocksKeepTheirOrderAndTheirBytesStoredOrDeflated) {
    auto m = machine();
    // Exactly the floor for block sizes, so it is used as given.
    constexpr uint64_t kBlock = 524288;
    constexpr size_t kBlocks = 40;
    std::string data;
    // Each block gets its own salt, and its first byte equals that salt: 1, 8, 15 and so on. The
    // 40 values stay distinct in a byte, so two swapped blocks cannot go unnoticed.
    for (size_t i = 0; i < kBlocks; ++i) data += pattern(kBlock, char(i * 7 + 1));
    data.resize(data.size() - 1000);  // a short last block
    m.write("D:\\disco.bin", data);
    std::vector<std::string> names;
    for (size_t i = 0; i < kBlocks; ++i) names.push_back(block_member_name(i));
    names.push_back("manifest.json");
    // Both turns write to the same path, so the second image also has to replace the first.
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "deflate" : "stored");
        auto req = request("D:\\disco.bin", "D:\\img\\muitos.kbi", kBlock);
        req.compress = compress;
        auto v = create_volume_image(req);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        const std::string host = m.host("D:\\img\\muitos.kbi");
        EXPECT_EQ(member_names(host), names);
        EXPECT_EQ(kibrax::testing::zip_outside_check(host, compress).failure, "");
        auto zip = archive::ZipReader::open(host, archive::NameCheck::Allow);
        ASSERT_TRUE(zip.has_value());
        ASSERT_EQ(v->blocks.size(), kBlocks);
        for (size_t i = 0; i < kBlocks; ++i) {
            const std::string expected = data.substr(i * kBlock, kBlock);
            // Entry i of the archive must be block i. Deflate has to make it smaller, and storing
            // must not, so the comparison has to equal the flag.
            EXPECT_EQ(zip->entries()[i].compressed_size < zip->entries()[i].size, compress) << i;
            // Compared inside EXPECT_TRUE so that a failure prints the block number instead of
            // half a MiB of bytes. The last block is 1000 bytes short, and its expected text is
            // short as well.
            EXPECT_TRUE(zip->read_all(i, kBlock).value() == expected) << "block " << i;
            EXPECT_EQ(v->blocks[i].sha256, sha256_bytes_hex(expected)) << i;
            // The same in both modes, since it counts the bytes before compression.
            EXPECT_EQ(v->blocks[i].stored, expected.size()) << i;
        }
    }
}

TEST(VolumeImage, AReadFailureInTheMiddleLeavesTheOutputAsItWas) {
    auto m = machine();
    m.write("D:\\disco.bin", pattern(12 * MiB));
    m.write("D:\\img\\a.kbi", "antiga");
    // Several blocks are read at once: which one meets the fault varies,
    // that the run fails and leaves nothing does not.
    platform::inject_fault(m.host("D:\\disco.bin"), platform::FaultOp::Read, EIO, 5 * MiB);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "deflate" : "stored");
        auto req = request("D:\\disco.bin", "D:\\img\\a.kbi");
        req.compress = compress;
        auto v = create_volume_image(req);
        ASSERT_FALSE(v.has_value());
        // The system code must still be found in the error that comes out, and the chain is
        // printed to show where it was lost if it is not.
        EXPECT_EQ(v.error().os_code(), EIO) << v.error().chain();
        EXPECT_EQ(m.read("D:\\img\\a.kbi"), "antiga");
        EXPECT_EQ(folder_names(m.host("D:\\img")), (std::vector<std::string>{"a.kbi"}));
    }
}

// A source with more blocks than one image takes is refused before a byte of
// it is read (every read of it would fail here), naming the smallest whole
// MiB block that would do.
TEST(VolumeImage, ASourceOfTooManyBlocksIsRefusedBeforeItIsRead) {
    auto m = machine();
    constexpr uint64_t TiB = MiB * MiB;
    m.write("D:\\grande.bin", "");
    // Gives the file its size without writing data, so 8 TiB and one byte cost next to no disk
    // space.
    ASSERT_EQ(::truncate(m.host("D:\\grande.bin").c_str(), off_t(8 * TiB + 1)), 0);
    platform::inject_fault(m.host("D:\\grande.bin"), platform::FaultOp::Read, EIO);
    struct Case {
        uint64_t block;
        std::optional<uint64_t> limit;
        std::string want;
    };
    // The extra byte settles both answers. 8 TiB + 1 in blocks of 4 MiB makes 2097153 blocks, one
    // over the bound, hence 5 MB. 4 TiB + 1 in blocks of 2 MiB also makes 2097153, hence 3 MB. The
    // second message says 4.0 TB because it is the limit that counts, not the size of the file.
    const Case cases[] = {
        {MiB, std::nullopt,
         "D:\\grande.bin tem 8.0 TB: em blocos de 1.0 MB seriam 8388609 blocos, e uma imagem guarda no máximo "
         "2097152; use blocos de 5 MB ou maiores"},
        {524288, 4 * TiB + 1,
         "D:\\grande.bin tem 4.0 TB: em blocos de 512.0 KB seriam 8388609 blocos, e uma imagem guarda no máximo "
         "2097152; use blocos de 3 MB ou maiores"},
        {MiB, MiB, "read"},  // a limit within the bound: the reading starts
    };
    for (const auto& c : cases) {
        auto req = request("D:\\grande.bin", "D:\\img\\g.kbi", c.block);
        req.limit = c.limit;
        auto v = create_volume_image(req);
        ASSERT_FALSE(v.has_value()) << c.block;
        // With a limit of one block the size check passes, and the injected read error proves that
        // reading began. In the other cases the same error would have come up had a read been
        // tried.
        if (c.want == "read") EXPECT_EQ(v.error().os_code(), EIO) << c.block << ": " << v.error().chain();
        else EXPECT_EQ(v.error().message(), c.want);
        EXPECT_EQ(folder_names(m.host("D:\\img")), std::vector<std::string>{}) << c.block;
    }
}

TEST(VolumeImage, FromASnapshotTheDriveIsTheSourceAndTheDeviceTheSnapshot) {
    auto m = machine();
    const std::string device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9";
    // An ordinary file stands at the snapshot's device path, 3 bytes longer than one block.
    ASSERT_TRUE(fs::write_file(device, pattern(MiB + 3)).has_value());
    SnapshotGuard guard(device, "{00000000-0000-0000-0000-000000000000}", "F:\\");
    // The source in the request is not used: the bytes come from the guard's device and the
    // recorded source from its volume, so "F:\" becomes the device path of the drive.
    auto v = create_volume_image_from_snapshot(guard, request("ignored", "D:\\img\\s.kbi"));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->source, "\\\\.\\F:");
    EXPECT_EQ(v->snapshot, device);
    EXPECT_EQ(v->total_bytes, MiB + 3);
    guard = SnapshotGuard("", "", "");  // nothing to delete on this machine
}

TEST(VolumeImage, ManifestReaderMessages) {
    auto m = machine();
    m.write("D:\\t.kbi", "texto");
    write_archive(m.host("D:\\z.kbi"), {{"x", "y"}});
    // A well-formed manifest of another kind of image, without block sizes, so the reader gets as
    // far as the fields before it refuses.
    nlohmann::json folder = {{"schema", "kibrax/image/1"}, {"created", 1}, {"source", "x"}, {"host", "h"},
                             {"user", "u"}, {"compression", "deflate"}, {"files", nlohmann::json::array()},
                             {"bytes", 0}, {"dirs", 0}};
    write_archive(m.host("D:\\f.kbi"), {{"manifest.json", folder.dump()}});
    // Takes the error without checking for one, so it suits only paths that must fail.
    auto message = [](const char* p) { return read_volume_manifest(p).error().message(); };
    EXPECT_EQ(message("D:\\nada.kbi"), "abrir D:\\nada.kbi");
    // Only the start is compared, because the rest of the message is the detail from the zip
    // reader.
    EXPECT_TRUE(message("D:\\t.kbi").starts_with(
        "D:\\t.kbi não é uma imagem de volume do Kibrax (nem sequer é um arquivo zip): "));
    EXPECT_EQ(message("D:\\z.kbi"), "D:\\z.kbi não tem o manifesto de uma imagem de volume do Kibrax (é outro tipo "
                                    "de arquivo, como um pacote .kbx de migração?)");
    EXPECT_TRUE(message("D:\\f.kbi").starts_with(
        "o manifesto de D:\\f.kbi não é de uma imagem de volume do Kibrax: missing field `block_size`"));
}

// Each test starts from the same pair: a full image of data, and an incremental on top of it that
// holds block 1 alone, the one block in which changed differs. Restoring the first must give data,
// and the second after it changed.
class VolumeRestore : public ::testing::Test {
protected:
    void SetUp() override {
        data = pattern(3 * MiB);
        m.write("D:\\disco.bin", data);
        // The base has to be taken before the disk file is altered, or the incremental would find
        // nothing changed.
        ASSERT_TRUE(create_volume_image(request("D:\\disco.bin", "D:\\img\\base.kbi")).has_value());
        changed = data;
        changed[MiB + 9] ^= 1;
        m.write("D:\\disco.bin", changed);
        auto req = request("D:\\disco.bin", "D:\\img\\inc.kbi");
        req.base = "D:\\img\\base.kbi";
        ASSERT_TRUE(create_volume_image(req).has_value());
    }
    // Shortens the calls: a real run with no stop flag unless asked for, and no progress callback.
    Result<VolumeRestoreReport> restore(const std::string& image, const std::string& target, bool dry = false,
                                        StopToken stop = {}) {
        return restore_volume_image(image, target, dry, stop, {});
    }
    TestMachine m = machine();
    std::string data, changed;
};

TEST_F(VolumeRestore, AFullImageOntoAFileOrADevice) {
    // Filled with a byte run unlike the image, so a block left unwritten would show in the
    // comparison below.
    m.write("D:\\alvo.bin", std::string(3 * MiB, 'z'));
    auto r = restore("D:\\img\\base.kbi", "D:\\alvo.bin");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->blocks_written, 3u);
    EXPECT_EQ(r->verified, 3u);
    EXPECT_EQ(r->bytes, 3 * MiB);
    EXPECT_EQ(m.read("D:\\alvo.bin"), data);
    // The device is exactly as long as the image, 3 MiB, which is enough.
    auto dev = restore("D:\\img\\base.kbi", "\\\\.\\F:");
    ASSERT_TRUE(dev.has_value()) << dev.error().message();
    EXPECT_EQ(*fs::read_file("\\\\.\\F:"), data);
}

TEST_F(VolumeRestore, ADryRunOnlyCountsAndTouchesNoTarget) {
    // The target does not exist, and the dry run succeeds all the same: it neither opens it nor
    // looks for the base on it.
    auto r = restore("D:\\img\\inc.kbi", "D:\\nao-existe.bin", true);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->dry_run);
    EXPECT_EQ(r->blocks_written, 1u);
    EXPECT_EQ(r->blocks_skipped, 2u);
    // The bytes of the one stored block; the two unchanged blocks count as skipped and add
    // nothing. Verified stays at 0 because no data is checked.
    EXPECT_EQ(r->bytes, MiB);
    EXPECT_EQ(r->verified, 0u);
    EXPECT_FALSE(fs::exists("D:\\nao-existe.bin"));
}

TEST_F(VolumeRestore, ANewPlainFileIsMadeAsTheDryRunPromised) {
    const auto before = folder_names(m.host("D:\\img"));
    // The dry run comes first, on the same path, so the real run also shows that it left nothing
    // in the way.
    ASSERT_TRUE(restore("D:\\img\\base.kbi", "D:\\img\\novo.bin", true).has_value());
    auto r = restore("D:\\img\\base.kbi", "D:\\img\\novo.bin");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->blocks_written, 3u);
    EXPECT_EQ(r->verified, 3u);
    EXPECT_EQ(m.read("D:\\img\\novo.bin"), data);
    auto after = before;
    after.push_back("novo.bin");
    // The expected list is sorted again after the new name is added. Its equality also rules out a
    // leftover temporary file.
    std::sort(after.begin(), after.end());
    EXPECT_EQ(folder_names(m.host("D:\\img")), after);

    // What cannot be finished leaves nothing where the file would be, nor beside it.
    auto no_base = restore("D:\\img\\inc.kbi", "D:\\img\\outro.bin");
    ASSERT_FALSE(no_base.has_value());
    EXPECT_EQ(no_base.error().message(), "o destino D:\\img\\outro.bin não tem a base desta imagem (o bloco 0 é "
                                         "diferente): restaure antes a imagem base, depois esta");
    std::atomic<bool> stop{true};
    // A cancelled restore returns a report with a flag, not an error, and still must leave no
    // partial file.
    auto stopped = restore("D:\\img\\base.kbi", "D:\\img\\parado.bin", false, stop);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->cancelled);
    EXPECT_EQ(folder_names(m.host("D:\\img")), after);

    // A missing folder is made, as for every output file.
    auto no_folder = restore("D:\\img\\base.kbi", "D:\\nada\\x.bin");
    ASSERT_TRUE(no_folder.has_value()) << no_folder.error().chain();
    EXPECT_TRUE(fs::is_file("D:\\nada\\x.bin"));
    // Relative, it would land wherever the process runs (in a folder that
    // does not exist there either, so that nothing lands anywhere).
    auto relative = restore("D:\\img\\base.kbi", "sem-pasta-aqui\\novo.bin");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message(), "o destino precisa ser um caminho completo: sem-pasta-aqui\\novo.bin");
}

TEST_F(VolumeRestore, ADeviceOrDriveTargetMustExist) {
    // No drive G: exists on this machine. These four spellings name a drive or device, so no plain
    // file may be created in their place; the message repeats the spelling given.
    for (const std::string target : {"\\\\.\\G:", "G:", "G:\\", "\\\\?\\G:"}) {
        auto r = restore("D:\\img\\base.kbi", target);
        ASSERT_FALSE(r.has_value()) << target;
        EXPECT_EQ(r.error().message(), "abrindo " + target + " para escrita (volume exige elevação)");
    }
}

TEST_F(VolumeRestore, TheTargetMustBeLongEnoughAndHoldTheBase) {
    // One byte short of the 3145728 needed. The length is checked before anything is written, so
    // the file keeps its old content.
    m.write("D:\\curto.bin", std::string(3 * MiB - 1, 'z'));
    auto short_target = restore("D:\\img\\base.kbi", "D:\\curto.bin");
    ASSERT_FALSE(short_target.has_value());
    EXPECT_EQ(short_target.error().message(), "o destino D:\\curto.bin tem 3145727 bytes e a imagem precisa de 3145728: "
                                              "escolha um destino do tamanho do volume ou maior");
    EXPECT_EQ(m.read("D:\\curto.bin"), std::string(3 * MiB - 1, 'z'));

    m.write("D:\\alvo.bin", std::string(3 * MiB, 'z'));
    // The target is long enough but does not hold the base. Block 0 is marked unchanged in the
    // incremental, and its digest does not match the z's found there.
    auto no_base = restore("D:\\img\\inc.kbi", "D:\\alvo.bin");
    ASSERT_FALSE(no_base.has_value());
    EXPECT_EQ(no_base.error().message(), "o destino D:\\alvo.bin não tem a base desta imagem (o bloco 0 é "
                                         "diferente): restaure antes a imagem base, depois esta");
    // Block 1 is stored in the image, yet it was not written either: the refusal comes before the
    // first write.
    EXPECT_EQ(m.read("D:\\alvo.bin"), std::string(3 * MiB, 'z'));

    // The order matters: the full image puts blocks 0 and 2 in place, then the incremental finds
    // them and writes block 1.
    ASSERT_TRUE(restore("D:\\img\\base.kbi", "D:\\alvo.bin").has_value());
    auto inc = restore("D:\\img\\inc.kbi", "D:\\alvo.bin");
    ASSERT_TRUE(inc.has_value()) << inc.error().message();
    EXPECT_EQ(inc->blocks_written, 1u);
    EXPECT_EQ(inc->blocks_skipped, 2u);
    EXPECT_EQ(m.read("D:\\alvo.bin"), changed);
}

TEST_F(VolumeRestore, BadBlocksAreReportedAndNotWritten) {
    auto v = *read_volume_manifest("D:\\img\\base.kbi");
    // The right digest, put in capitals by the next line. It still counts as a mismatch, so
    // digests are compared as text and must be in lower case.
    v.blocks[0].sha256 = sha256_bytes_hex(data.substr(0, MiB));
    for (auto& c : v.blocks[0].sha256) c = char(std::toupper(c));
    // Block 0 has good bytes under the capital digest, block 1 has 5 bytes, and block 2 is left
    // out, which makes three different faults in one image.
    write_archive(m.host("D:\\img\\mexida.kbi"),
                  {{"data/blocks/00000000", data.substr(0, MiB)}, {"data/blocks/00000001", "curto"},
                   {"manifest.json", write_volume_manifest(v)}});
    m.write("D:\\alvo.bin", std::string(3 * MiB, 'z'));
    // Bad blocks do not end the restore: it goes on to the next, and the report gathers them,
    // wrong digests apart from blocks of the wrong length or absent.
    auto r = restore("D:\\img\\mexida.kbi", "D:\\alvo.bin");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->mismatches, (std::vector<std::string>{"bloco 0: hash diferente do manifesto"}));
    EXPECT_EQ(r->errors, (std::vector<std::string>{"bloco 1: 5 bytes na imagem, esperado 1048576",
                                                    "bloco 2 não está na imagem"}));
    EXPECT_EQ(r->blocks_written, 0u);
    EXPECT_EQ(m.read("D:\\alvo.bin"), std::string(3 * MiB, 'z'));
}

// The archive with the sizes of member name set to `declared` in its local
// header and in the central directory, its data left as it is.
std::string with_declared_size(std::string zip, const std::string& name, uint32_t declared) {
    // Writes the four bytes lowest first, as the zip format stores its numbers.
    auto put = [&](size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = char((declared >> (8 * i)) & 0xFF);
    };
    // For each of the two headers: its signature, then the distance from there to the uncompressed
    // size and to the member name. The local header has them at 22 and 30, the central directory
    // at 24 and 46.
    for (const auto& [sig, size_at, name_at] : {std::tuple{std::string("PK\x03\x04", 4), 22, 30},
                                                std::tuple{std::string("PK\x01\x02", 4), 24, 46}}) {
        size_t at = 0;
        while ((at = zip.find(sig, at)) != std::string::npos) {
            // Other members have the same signatures, so the name decides which header is changed.
            if (zip.compare(at + name_at, name.size(), name) == 0) put(at + size_at);
            at += 4;
        }
    }
    return zip;
}

TEST_F(VolumeRestore, AMemberIsReadNoFurtherThanItsEntrySays) {
    auto v = *read_volume_manifest("D:\\img\\base.kbi");
    // Leaves block 0 as the only entry, so the archives below need a single member.
    v.blocks.resize(1);
    m.write("D:\\alvo.bin", std::string(3 * MiB, 'z'));
    // A member the directory says is longer than its entry: listed, never read.
    write_archive(m.host("D:\\img\\longo.kbi"),
                  {{"data/blocks/00000000", pattern(2 * MiB)}, {"manifest.json", write_volume_manifest(v)}});
    auto r = restore("D:\\img\\longo.kbi", "D:\\alvo.bin");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The archive's own directory says 2 MiB against the 1 MiB in the manifest. That goes into the
    // report and the restore finishes.
    EXPECT_EQ(r->errors, (std::vector<std::string>{"bloco 0: 2097152 bytes na imagem, esperado 1048576"}));
    EXPECT_EQ(r->blocks_written, 0u);

    // One whose data inflates past the length both declare stops there.
    write_archive(m.host("D:\\img\\infla.kbi"),
                  {{"data/blocks/00000000", std::string(16 * MiB, '\0')}, {"manifest.json", write_volume_manifest(v)}});
    // Both headers now claim 1 MiB, so the length check passes, while the data still inflates to
    // 16 MiB. Only the limit during inflation can catch this.
    m.write("D:\\img\\infla.kbi", with_declared_size(m.read("D:\\img\\infla.kbi"), "data/blocks/00000000", MiB));
    auto inflating = restore("D:\\img\\infla.kbi", "D:\\alvo.bin");
    // Here the restore ends with an error, unlike a wrong declared length, which is listed in the
    // report.
    ASSERT_FALSE(inflating.has_value());
    EXPECT_EQ(inflating.error().message(), "data/blocks/00000000: more bytes than the 1048576 its entry declares");
    EXPECT_EQ(m.read("D:\\alvo.bin"), std::string(3 * MiB, 'z'));
}

TEST_F(VolumeRestore, AnImageIsReadOnlyFromAFile) {
    // A folder, and a device that never runs out of bytes: a reader looking for the end of the
    // archive there would not finish, so the kind of path is checked first.
    for (const std::string path : {"D:\\img", "/dev/zero"}) {
        auto r = restore(path, "D:\\alvo.bin");
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().message(), path + " is not a file");
    }
}

TEST_F(VolumeRestore, AStoppedRestoreSaysSo) {
    m.write("D:\\alvo.bin", std::string(3 * MiB, 'z'));
    // Set before the call, so the restore has to stop before its first block. The result is still
    // a value, and callers must look at cancelled to tell it from a finished restore.
    std::atomic<bool> stop{true};
    auto r = restore("D:\\img\\base.kbi", "D:\\alvo.bin", false, stop);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->blocks_written, 0u);
}

}  // namespace
}  // namespace kibrax::image
