// Folder images: creation, outside readers, unreadable files, restore with
// its temporary files, refused paths and links.
#include "image/folder_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_test_support.h"
#include "platform/faults.h"
#include "support/kill_point.h"
#include "support/test_machine.h"
#include "support/zip_check.h"
#include "util/digest.h"

namespace kibrax::image {
namespace {

using kibrax::testing::TestMachine;
using testing::folder_names;
using testing::member_names;
using testing::write_archive;

// Folder images are created, read and restored on a simulated Windows machine, and the results are
// compared with what lies on its disk. A test builds its machine first, because the image
// functions take Windows paths and no machine, then packs kSrc into kOut or writes an archive by
// hand with chosen entries. Problems come back in two ways: a failed Result ends the whole run,
// while unreadable, errors and mismatches list entries left out as the rest went on. Several
// restore tests end by listing the target folder, so a leftover temporary file makes them fail.
const std::string kSrc = "C:\\Users\\ana\\Documents\\Fotos";
const std::string kOut = "D:\\imagens\\fotos.kbi";

// Builds the tree that the expected values are counted from: three regular files under kSrc, one
// of them empty, an empty folder inside sub, and two links. Both links lead to D:\fora, outside
// the source, so following either would bring foreign content into the image. C:\Fotos2 is a
// second name for kSrc itself.
TestMachine machine() {
    return TestMachine::create(R"({
        "folders": ["C:\\Users\\ana\\Documents\\Fotos\\sub\\vazio", "D:\\imagens", "D:\\fora"],
        "files": [
            {"path": "C:\\Users\\ana\\Documents\\Fotos\\a.txt", "text": "olá", "mtime": 1700000000},
            {"path": "C:\\Users\\ana\\Documents\\Fotos\\sub\\b.bin", "size": 1048577, "mtime": 1600000000},
            {"path": "C:\\Users\\ana\\Documents\\Fotos\\vazio.txt", "text": ""},
            {"path": "D:\\fora\\x.txt", "text": "de fora"}
        ],
        "links": [
            {"path": "C:\\Users\\ana\\Documents\\Fotos\\atalho", "target": "D:\\fora", "type": "junction"},
            {"path": "C:\\Users\\ana\\Documents\\Fotos\\f.lnk", "target": "D:\\fora\\x.txt", "type": "file"},
            {"path": "C:\\Fotos2", "target": "C:\\Users\\ana\\Documents\\Fotos", "type": "dir"}
        ]
    })");
}

Result<FolderImageResult> create(const std::string& out = kOut, bool compress = true,
                                 StopToken stop = {}, const ImageProgressFn& progress = {}) {
    return create_folder_image(kSrc, out, compress, stop, progress);
}

// Gives "ok" on success and the error's message otherwise, so one comparison covers both outcomes.
std::string create_error(const std::string& source, const std::string& out) {
    auto r = create_folder_image(source, out, true, {}, {});
    return r.has_value() ? "ok" : r.error().message();
}

TEST(FolderImage, WritesEveryRegularFileAndAManifestThatOutsideReadersOpen) {
    auto m = machine();
    std::vector<ImageProgress> calls;
    auto r = create(kOut, true, {}, [&](const ImageProgress& p) { calls.push_back(p); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const ImageManifest& man = r->manifest;
    EXPECT_EQ(man.schema, "kibrax/image/1");
    EXPECT_EQ(man.source, kSrc);
    EXPECT_EQ(man.host, "PC-ANA");
    EXPECT_EQ(man.user, "ana");
    EXPECT_EQ(man.compression, "deflate");
    EXPECT_EQ(man.dirs, 2u);  // sub and sub\vazio; links are not folders
    EXPECT_TRUE(r->unreadable.empty());
    std::vector<std::string> paths;
    for (const auto& f : man.files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/b.bin", "vazio.txt"}));
    EXPECT_EQ(man.files[0].sha256, sha256_bytes_hex("olá"));
    EXPECT_EQ(man.files[0].modified, 1700000000u);
    EXPECT_EQ(man.files[1].bytes, 1048577u);
    EXPECT_EQ(man.files[2].sha256, sha256_bytes_hex(""));
    // In UTF-8 "olá" takes 4 bytes, since á needs two, and vazio.txt adds none: 1048577 + 4 + 0 =
    // 1048581.
    EXPECT_EQ(man.bytes, 1048577u + 4);

    // Content members carry the manifest path under data/, and manifest.json comes last, after the
    // files whose digests it records.
    EXPECT_EQ(member_names(m.host(kOut)),
              (std::vector<std::string>{"data/a.txt", "data/sub/b.bin", "data/vazio.txt", "manifest.json"}));
    auto outside = kibrax::testing::zip_outside_check(m.host(kOut), true);
    EXPECT_EQ(outside.failure, "");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().files_done, 3u);
    EXPECT_EQ(calls.back().bytes_done, man.bytes);

    auto back = read_image_manifest(kOut);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Comparing the JSON text checks every written field at once: what the archive holds equals
    // what the call returned.
    EXPECT_EQ(json::write_pretty(*back), json::write_pretty(man));

    auto stored = create("D:\\imagens\\plana.kbi", false);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->manifest.compression, "sem compressão");
    EXPECT_EQ(kibrax::testing::zip_outside_check(m.host("D:\\imagens\\plana.kbi"), false).failure, "");
}

TEST(FolderImage, AFileThatCannotBeReadIsReportedAndLeftOut) {
    auto m = machine();
    // One file fails when it is opened, the other while it is being read. Both must end up in
    // unreadable without failing the image, and a partly read file gets no manifest entry.
    platform::inject_fault(m.host(kSrc + "\\a.txt"), platform::FaultOp::Open, EACCES);
    platform::inject_fault(m.host(kSrc + "\\sub\\b.bin"), platform::FaultOp::Read, EIO, 4096);
    ImageProgress last;
    auto r = create(kOut, true, {}, [&](const ImageProgress& p) { last = p; });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->unreadable.size(), 2u);
    EXPECT_TRUE(r->unreadable[0].starts_with("a.txt: Permission denied")) << r->unreadable[0];
    EXPECT_TRUE(r->unreadable[1].starts_with("sub/b.bin: Input/output error")) << r->unreadable[1];
    ASSERT_EQ(r->manifest.files.size(), 1u);
    EXPECT_EQ(r->manifest.files[0].path, "vazio.txt");
    // The last progress report must reach its own total even though two of the three files were
    // left out.
    EXPECT_EQ(last.files_done, last.files_total);
}

TEST(FolderImage, RefusesAnOutputInsideTheSourceAndBadPaths) {
    auto m = machine();
    // The letter case differs from kSrc, since Windows names match regardless of case; a plain
    // prefix comparison would take this path for one outside the source. The message quotes both
    // paths as given.
    const std::string inside = "C:\\users\\ANA\\Documents\\Fotos\\sub\\img.kbi";
    EXPECT_EQ(create_error(kSrc, inside), inside + " fica dentro da pasta " + kSrc +
                                              ": escolha para a imagem um arquivo fora da pasta de origem");
    EXPECT_NE(create_error(kSrc, "C:\\Fotos2\\img.kbi"), "ok");  // the same folder through a link
    // The refusal has to come before the output is created, or an image file would be left inside
    // the source.
    EXPECT_FALSE(fs::exists(kSrc + "\\sub\\img.kbi"));
    EXPECT_EQ(create_error("C:\\nada", kOut), "pasta não existe: C:\\nada");
    EXPECT_EQ(create_error(kSrc + "\\a.txt", kOut), "pasta não existe: " + kSrc + "\\a.txt");
    // Missing parent folders of the output are not made for the caller; they surface as the error
    // of creating the file.
    EXPECT_EQ(create_error(kSrc, "D:\\nao\\existe\\x.kbi"), "criando D:\\nao\\existe\\x.kbi");
}

TEST(FolderImage, AStopLeavesTheOutputPathAsItWas) {
    auto m = machine();
    m.write(kOut, "imagem antiga");
    std::atomic<bool> stop{true};
    auto r = create(kOut, true, stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cancelado");
    EXPECT_EQ(m.read(kOut), "imagem antiga");
    // Only the old image is in the folder, so the stopped run left no partial output beside it.
    EXPECT_EQ(folder_names(m.host("D:\\imagens")), (std::vector<std::string>{"fotos.kbi"}));
}

TEST(FolderImage, ManifestReadingErrors) {
    auto m = machine();
    m.write("D:\\texto.kbi", "não é zip");
    write_archive(m.host("D:\\sem.kbi"), {{"data/a", "x"}});
    auto missing = read_image_manifest("D:\\nada.kbi");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "abrir D:\\nada.kbi");
    EXPECT_FALSE(read_image_manifest("D:\\texto.kbi").has_value());
    EXPECT_EQ(read_image_manifest("D:\\sem.kbi").error().message(),
              "imagem sem manifest.json (não é uma imagem Kibrax)");
}

TEST(FolderImage, RestoresVerifiedFilesWithTheirTimes) {
    auto m = machine();
    ASSERT_TRUE(create().has_value());
    const std::string target = "D:\\restaurado";
    // The three flags are overwrite, verify and dry run, in that order. A dry run counts the files
    // but does not even create the target folder.
    auto dry = apply_folder_image(kOut, target, false, true, true, {}, {});
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->files, 3u);
    EXPECT_TRUE(dry->dry_run);
    EXPECT_FALSE(fs::exists(target));

    auto r = apply_folder_image(kOut, target, false, true, false, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->verified, 3u);
    // The image holds files only, and a folder is made when a file needs it. The empty sub\vazio
    // is therefore not brought back, and the manifest's 2 folders become 1.
    EXPECT_EQ(r->dirs, 1u);  // sub
    EXPECT_TRUE(r->errors.empty());
    EXPECT_EQ(m.read(target + "\\a.txt"), "olá");
    EXPECT_EQ(m.read(target + "\\sub\\b.bin"), m.read(kSrc + "\\sub\\b.bin"));
    // The manifest keeps whole seconds while stat reports nanoseconds, hence the factor. The ll
    // suffix makes the product 64-bit; 1.6e18 would overflow an int.
    EXPECT_EQ(fs::stat(target + "\\sub\\b.bin")->mtime_ns, 1600000000ll * 1'000'000'000);
    EXPECT_EQ(folder_names(m.host(target)), (std::vector<std::string>{"a.txt", "sub", "vazio.txt"}));

    // The changed text tells the next two runs apart: without overwrite all three existing files
    // are skipped and it survives, with overwrite it gives way to the image's content.
    m.write(target + "\\a.txt", "mudado");
    auto again = apply_folder_image(kOut, target, false, true, false, {}, {});
    EXPECT_EQ(again->skipped, 3u);
    EXPECT_EQ(m.read(target + "\\a.txt"), "mudado");
    auto over = apply_folder_image(kOut, target, true, true, false, {}, {});
    EXPECT_EQ(over->files, 3u);
    EXPECT_EQ(m.read(target + "\\a.txt"), "olá");
}

TEST(FolderImage, RestoreReportsEachBadEntryAndNeverReplacesAGoodFileWithABadOne) {
    auto m = machine();
    // Builds an entry whose size is that of the given bytes. The digest is computed from them
    // unless one is passed in, which is how bom.txt gets a wrong one.
    auto entry = [](std::string path, std::string_view bytes, std::string digest = "") {
        return nlohmann::json{{"path", path}, {"bytes", bytes.size()},
                              {"sha256", digest.empty() ? sha256_bytes_hex(bytes) : digest}};
    };
    nlohmann::json man = {{"schema", "kibrax/image/1"}, {"created", 1}, {"source", "x"}, {"host", "h"},
                          {"user", "u"}, {"compression", "deflate"}, {"bytes", 0}, {"dirs", 0}};
    // One entry for each outcome: a climb out of the target, a dot component, a drive-relative
    // path, a good file, an entry without a member, a wrong digest, and a path through a link that
    // already stands in the target.
    man["files"] = {entry("../fora.txt", "x"), entry("a/./b", "x"), entry("C:x", "x"), entry("ok.txt", "bom"),
                    entry("falta.txt", "x"), entry("bom.txt", "outro", std::string(64, '0')),
                    entry("atalho/x.txt", "invasor")};
    // The first three paths have no member here, yet must be reported as refused and not as absent
    // from the image, so the path check comes before the lookup.
    write_archive(m.host("D:\\feita.kbi"), {{"data/ok.txt", "bom"}, {"data/bom.txt", "outro"},
                                            {"data/atalho/x.txt", "invasor"}, {"manifest.json", man.dump()}});
    const std::string target = "D:\\alvo";
    m.write(target + "\\bom.txt", "o arquivo bom");
    // In the entry's path atalho looks like a plain subfolder. Writing through this junction would
    // replace D:\fora\x.txt, whose text is checked below.
    ASSERT_TRUE(fs::create_junction("D:\\fora", target + "\\atalho").has_value());

    auto r = apply_folder_image("D:\\feita.kbi", target, true, true, false, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->errors, (std::vector<std::string>{"../fora.txt: caminho recusado", "a/./b: caminho recusado",
                                                    "C:x: caminho recusado", "falta.txt: não está na imagem",
                                                    "atalho/x.txt: caminho recusado"}));
    EXPECT_EQ(r->mismatches, (std::vector<std::string>{"bom.txt: hash diferente do manifesto"}));
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(m.read(target + "\\ok.txt"), "bom");
    // A hash is known only once all bytes are read, so the new content must not go into the
    // existing file before it has matched.
    EXPECT_EQ(m.read(target + "\\bom.txt"), "o arquivo bom");
    EXPECT_EQ(m.read("D:\\fora\\x.txt"), "de fora");
    EXPECT_EQ(folder_names(m.host(target)), (std::vector<std::string>{"atalho", "bom.txt", "ok.txt"}));
}

TEST(FolderImage, ADamagedMemberEndsTheRestoreAndLeavesNoTemporaryFile) {
    auto m = machine();
    ASSERT_TRUE(create(kOut, false).has_value());
    // Flip a byte of a.txt's stored content inside the archive: its CRC-32 fails.
    std::string bytes = m.read(kOut);
    // The archive is stored uncompressed and a.txt is its first member, so the search hits its
    // content. Swapping one byte for another keeps the length, and with it every offset in the
    // zip.
    size_t at = bytes.find("olá");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'O';
    m.write(kOut, bytes);
    const std::string target = "D:\\alvo";
    m.write(target + "\\a.txt", "o arquivo bom");
    auto r = apply_folder_image(kOut, target, true, true, false, {}, {});
    // A damaged member fails the whole call, unlike a hash that differs from the manifest, which
    // is listed while the restore goes on.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(m.read(target + "\\a.txt"), "o arquivo bom");
    EXPECT_EQ(folder_names(m.host(target)), (std::vector<std::string>{"a.txt"}));
}

// A manifest of one entry, as a hostile or damaged image may hold it.
std::string one_entry_manifest(const std::string& path, uint64_t bytes, const std::string& digest) {
    nlohmann::json man = {{"schema", "kibrax/image/1"}, {"created", 1}, {"source", "x"}, {"host", "h"},
                          {"user", "u"}, {"compression", "deflate"}, {"bytes", bytes}, {"dirs", 0}};
    // The outer braces hold one object, not a key and a value, so the JSON library makes files an
    // array of one entry.
    man["files"] = {{{"path", path}, {"bytes", bytes}, {"sha256", digest}}};
    return man.dump();
}

TEST(FolderImage, AMemberLongerThanItsEntryIsNeverRestored) {
    auto m = machine();
    // The entry says 1000 bytes and carries the digest of all that the member
    // holds, so only the declared size can tell.
    const std::string big(200000, 'g');
    write_archive(m.host("D:\\hostil.kbi"),
                  {{"data/grande.bin", big}, {"manifest.json", one_entry_manifest("grande.bin", 1000, sha256_bytes_hex(big))}});
    const std::string target = "D:\\alvo";
    m.write(target + "\\grande.bin", "o arquivo bom");
    auto r = apply_folder_image("D:\\hostil.kbi", target, true, true, false, {}, {});
    // Surplus bytes end the call with an error; they are not listed in errors or mismatches as a
    // refused path or a wrong hash would be.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "grande.bin: mais bytes na imagem do que os 1000 que o manifesto declara");
    EXPECT_EQ(m.read(target + "\\grande.bin"), "o arquivo bom");
    EXPECT_EQ(folder_names(m.host(target)), (std::vector<std::string>{"grande.bin"}));
}

TEST(FolderImage, TheReportCountsTheBytesWritten) {
    auto m = machine();
    // The member has 3 bytes and its entry declares 10, so a reported 10 would mean the manifest
    // was counted instead of the output.
    write_archive(m.host("D:\\curta.kbi"),
                  {{"data/curto.txt", "abc"}, {"manifest.json", one_entry_manifest("curto.txt", 10, std::string(64, '0'))}});
    // Unverified, a short member is restored as it is; the report says what reached the disk.
    auto r = apply_folder_image("D:\\curta.kbi", "D:\\alvo", true, false, false, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->bytes, 3u);
    EXPECT_EQ(r->verified, 0u);
    EXPECT_EQ(m.read("D:\\alvo\\curto.txt"), "abc");
}

TEST(FolderImage, AnImageIsReadOnlyFromAFile) {
    auto m = machine();
    ASSERT_EQ(::mkfifo(m.host("D:\\cano.kbi").c_str(), 0600), 0);
    // Held open both ways, so that a reader opening it would fail, not wait.
    const int held = ::open(m.host("D:\\cano.kbi").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // Opening a pipe would wait for a writer; a device would pour out forever.
    for (const std::string path : {"D:\\cano.kbi", "D:\\imagens", "/dev/zero"}) {
        auto manifest = read_image_manifest(path);
        ASSERT_FALSE(manifest.has_value()) << path;
        EXPECT_EQ(manifest.error().message(), path + " is not a file");
        auto applied = apply_folder_image(path, "D:\\alvo", true, true, false, {}, {});
        ASSERT_FALSE(applied.has_value()) << path;
        EXPECT_EQ(applied.error().message(), path + " is not a file");
    }
    EXPECT_FALSE(fs::exists("D:\\alvo"));
    ::close(held);
}

TEST(FolderImage, AStoppedRestoreSaysSo) {
    auto m = machine();
    ASSERT_TRUE(create().has_value());
    std::atomic<bool> stop{true};
    // A stopped restore returns a value with cancelled set, so the caller still gets the counts. A
    // stopped creation returns the error "cancelado" instead.
    auto r = apply_folder_image(kOut, "D:\\alvo", false, true, false, stop, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->files, 0u);
}

// Entries whose path this machine cannot hold (Windows' 32,767 units, a
// name past 255, or the host's own limit) are refused before any folder on
// their way is made, and the restore goes on with the next entry.
TEST(FolderImage, PathsTooLongForTheMachineAreRefusedBeforeAnyFolderIsMade) {
    auto m = machine();
    std::string deep, deeper;
    // With f.txt the paths come to 20,005 and 34,005 characters. The second passes 32,767; the
    // first stays below it and its names are short, so it is the host's own limit that refuses it.
    for (int i = 0; i < 10000; ++i) deep += "d/";
    for (int i = 0; i < 17000; ++i) deeper += "e/";
    // The third path is short as a whole, but its last name has 256 characters. Its parent n is a
    // valid name and would show in the final listing if folders were made before the check.
    const std::vector<std::string> refused = {deep + "f.txt", deeper + "f.txt", "n/" + std::string(256, 'n')};
    nlohmann::json man = {{"schema", "kibrax/image/1"}, {"created", 1}, {"source", "x"}, {"host", "h"},
                          {"user", "u"}, {"compression", "deflate"}, {"bytes", 0}, {"dirs", 0}};
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& path : refused) {
        man["files"].push_back({{"path", path}, {"bytes", 4}, {"sha256", sha256_bytes_hex("deep")}});
        members.push_back({"data/" + path, "deep"});
    }
    man["files"].push_back({{"path", "depois.txt"}, {"bytes", 2}, {"sha256", sha256_bytes_hex("ok")}});
    members.push_back({"data/depois.txt", "ok"});
    members.push_back({"manifest.json", man.dump()});
    write_archive(m.host("D:\\funda.kbi"), members);
    std::vector<std::string> said;
    for (const std::string& path : refused) said.push_back(path + ": caminho recusado");
    // The dry run goes first and must report the same errors. It also has to leave depois.txt
    // unwritten: with overwrite off, the real run would otherwise skip it and report 0 files.
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "real run");
        auto r = apply_folder_image("D:\\funda.kbi", "D:\\alvo", false, true, dry, {}, {});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->errors, said);
        EXPECT_EQ(r->files, 1u);
    }
    EXPECT_EQ(m.read("D:\\alvo\\depois.txt"), "ok");
    EXPECT_EQ(folder_names(m.host("D:\\alvo")), std::vector<std::string>{"depois.txt"});
}

// A restore killed at any point of its writing leaves a temporary file of
// its own; the next run is not stopped by it, restores every file and
// removes what the ended run left.
TEST(FolderImage, ARestoreKilledPartWayIsRunAgainToTheEnd) {
    // Each file has 3 MiB plus one closing byte, 3145729 in all, so the highest kill point,
    // 3145728, still falls one byte short of a complete file.
    const std::string big1 = std::string(3 << 20, 'a') + "1", big2 = std::string(3 << 20, 'b') + "2";
    int killed = 0;
    for (const uint64_t at : {uint64_t(1), uint64_t(1) << 20, uint64_t(2) << 20, uint64_t(3) << 20}) {
        SCOPED_TRACE(at);
        auto m = TestMachine::create(R"({"folders": ["D:\\imagens"]})");
        m.write("C:\\Origem\\um.bin", big1);
        m.write("C:\\Origem\\dois.bin", big2);
        ASSERT_TRUE(create_folder_image("C:\\Origem", kOut, true, {}, {}).has_value());
        const std::string target = "D:\\alvo";
        ASSERT_TRUE(fs::create_dirs(target).has_value());
        const pid_t child = kibrax::testing::run_killed_when_temp_holds(m.host(target), at, [&] {
            (void)apply_folder_image(kOut, target, true, true, false, {}, {});
        });
        // A round that returns 0 counts as one without a kill and is passed over. The final tally
        // requires three real kills out of four rounds, so the test cannot pass by skipping them.
        if (child == 0) continue;
        ++killed;
        const auto left = folder_names(m.host(target));
        EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) { return fs::is_leftover_temp(n); }))
            << ::testing::PrintToString(left);

        // With overwrite on, both files are written again whatever the ended run had completed, so
        // the count is 2 in every round.
        auto r = apply_folder_image(kOut, target, true, true, false, {}, {});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->errors, std::vector<std::string>{});
        EXPECT_EQ(r->files, 2u);
        EXPECT_EQ(r->verified, 2u);
        EXPECT_EQ(m.read(target + "\\um.bin"), big1);
        EXPECT_EQ(m.read(target + "\\dois.bin"), big2);
        EXPECT_EQ(folder_names(m.host(target)), (std::vector<std::string>{"dois.bin", "um.bin"}));
    }
    EXPECT_GE(killed, 3);
}

// What an earlier version left under its fixed temporary name goes too.
TEST(FolderImage, AFixedTemporaryNameOfAnEarlierRestoreIsRemoved) {
    auto m = machine();
    ASSERT_TRUE(create().has_value());
    // The two names differ in what follows the last dash, 0 against x, and in whether the image
    // holds a file of that name. The restore must remove the first and leave the second alone.
    m.write("D:\\alvo\\.a.txt.kibrax-0.tmp", "half");
    m.write("D:\\alvo\\.notas.kibrax-x.tmp", "not a temporary name of a restore");
    auto r = apply_folder_image(kOut, "D:\\alvo", true, true, false, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(m.read("D:\\alvo\\a.txt"), "olá");
    EXPECT_FALSE(fs::exists("D:\\alvo\\.a.txt.kibrax-0.tmp"));
    EXPECT_TRUE(fs::exists("D:\\alvo\\.notas.kibrax-x.tmp"));
}

}  // namespace
}  // namespace kibrax::image
