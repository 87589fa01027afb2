// The two manifests: their JSON forms, reading rules and summary texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/folder_manifest.h"
#include "image/volume_manifest.h"
#include "util/digest.h"

namespace kibrax::image {
namespace {

BlockEntry block(uint64_t index, uint64_t bytes, bool unchanged = false, uint64_t size = 1048576) {
    return {index, index * size, bytes, std::string(64, 'a'), unchanged ? 0 : bytes, true, unchanged};
}

VolumeImage image_of(std::vector<BlockEntry> blocks) {
    VolumeImage v;
    v.created = 1700000000;
    v.source = "\\\\.\\F:";
    v.host = "PC-ANA";
    v.block_size = 1048576;
    v.total_bytes = 3 * 1048576;
    v.imaged_bytes = 3 * 1048576;
    v.kind = "completo";
    v.source_total_bytes = 3 * 1048576;
    v.blocks = std::move(blocks);
    return v;
}

std::string parse_message(std::string_view text) {
    auto r = parse_volume_manifest("x.kbi", text);
    return r.has_value() ? "ok" : r.error().message();
}

TEST(VolumeManifest, WritesEveryKeyInOrderAndReadsItBack) {
    VolumeImage v = image_of({block(0, 1048576), block(1, 1048576, true)});
    std::string text = write_volume_manifest(v);
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"kibrax/volume/1\",\n  \"created\": 1700000000,\n"));
    EXPECT_NE(text.find("\"base\": null,\n  \"snapshot\": null,\n  \"blocks\": [\n    {\n      \"index\": 0,"),
              std::string::npos);
    EXPECT_NE(text.back(), '\n');
    auto back = parse_volume_manifest("x.kbi", text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(write_volume_manifest(*back), text);

    nlohmann::json j = nlohmann::json::parse(text);
    j.erase("source_total_bytes");
    j.erase("base");
    j["comment"] = {1, 2};
    j["blocks"][0]["note"] = "x";
    auto lean = parse_volume_manifest("x.kbi", j.dump());
    ASSERT_TRUE(lean.has_value()) << lean.error().message();
    EXPECT_EQ(lean->source_total_bytes, std::nullopt);
    EXPECT_NE(write_volume_manifest(*lean).find("\"source_total_bytes\": null"), std::string::npos);
}

TEST(VolumeManifest, RefusesWhatIsNoVolumeManifest) {
    nlohmann::json good = nlohmann::json::parse(write_volume_manifest(image_of({block(0, 10)})));
    auto without_unchanged = good;
    without_unchanged["blocks"][0].erase("unchanged");
    auto other_schema = good;
    other_schema["schema"] = "KIBRAX/VOLUME/1";
    nlohmann::json folder = {{"schema", "kibrax/image/1"}, {"created", 1}, {"source", "x"}, {"host", "h"},
                             {"user", "u"}, {"compression", "deflate"}, {"files", nlohmann::json::array()},
                             {"bytes", 0}, {"dirs", 0}};
    EXPECT_TRUE(parse_message(without_unchanged.dump()).starts_with(
        "o manifesto de x.kbi não é de uma imagem de volume do Kibrax: missing field `unchanged`"));
    EXPECT_EQ(parse_message(other_schema.dump()), "schema inesperado: KIBRAX/VOLUME/1");
    EXPECT_TRUE(parse_message(folder.dump()).starts_with(
        "o manifesto de x.kbi não é de uma imagem de volume do Kibrax: missing field `block_size`"));
    auto empty = good;
    empty["blocks"] = nlohmann::json::array();
    EXPECT_EQ(parse_message(empty.dump()), "ok");
}

TEST(VolumeManifest, ChecksEveryBlockIsWhereARestoreWritesIt) {
    struct Case {
        BlockEntry entry;
        const char* want;
        uint64_t total = 3 * 1048576;
    };
    BlockEntry shifted = block(1, 10);
    shifted.offset = 7;
    const Case cases[] = {
        {block(2, 1048576), "ok"},
        {shifted, "bloco 1: deslocamento 7 em vez de 1048576"},
        {block(0, 1048577), "bloco 0: 1048577 bytes em blocos de 1048576"},
        {block(3, 1), "bloco 3: passa do total de 3145728 bytes"},
        {block(uint64_t(1) << 60, 1, false, 0), "bloco 1152921504606846976: índice grande demais"},
        // The last block of a volume that ends inside it: its start is inside,
        // its end must be too.
        {block(2, 524288), "ok", 2621440},
        {block(2, 524289), "bloco 2: passa do total de 2621440 bytes", 2621440},
        {block(2, 1048576), "bloco 2: passa do total de 2621440 bytes", 2621440},
    };
    for (const auto& c : cases) {
        std::string want = std::string(c.want) == "ok"
                               ? "ok"
                               : std::string("o manifesto de x.kbi não é de uma imagem de volume do Kibrax: ") + c.want;
        VolumeImage v = image_of({c.entry});
        v.total_bytes = c.total;
        EXPECT_EQ(parse_message(write_volume_manifest(v)), want) << c.entry.index << " " << c.entry.bytes;
    }
}

TEST(VolumeManifest, NamesBlockMembersAndSummarises) {
    EXPECT_EQ(block_member_name(0), "data/blocks/00000000");
    EXPECT_EQ(block_member_name(1234), "data/blocks/00001234");
    EXPECT_EQ(block_member_name(99999999), "data/blocks/99999999");
    EXPECT_EQ(block_member_name(100000000), "data/blocks/100000000");

    std::vector<BlockEntry> blocks;
    for (uint64_t i = 0; i < 10; ++i) blocks.push_back(block(i, 1048576, i >= 2));
    VolumeImage v = image_of(blocks);
    v.imaged_bytes = 10 * 1048576;
    v.kind = "incremental";
    EXPECT_EQ(volume_summary_text(v), "10 blocos, 10.0 MB lidos, 2.0 MB guardados (2 bloco(s) alterado(s)), incremental");
    v.kind = "parcial";
    v.total_bytes = 3 * 1048576;
    v.source_total_bytes = 1073741824;
    EXPECT_EQ(volume_summary_text(v),
              "10 blocos, 10.0 MB lidos, 2.0 MB guardados (2 bloco(s) alterado(s)), parcial — ATENÇÃO: são os "
              "primeiros 3.0 MB de 1.0 GB; limite aplicado, não use como cópia completa");
}

TEST(FolderManifest, ReadingRules) {
    const std::string head =
        R"({"schema":"kibrax/volume/1","created":5,"source":"C:\\x","host":"PC","user":"ana","compression":"deflate",)";
    auto ok = json::read<ImageManifest>(
        head + R"("files":[{"path":"a","bytes":1,"sha256":"x"},{"path":"b","bytes":2,"sha256":"y","modified":null},)"
               R"(["c",3,"z",7]],"bytes":6,"dirs":1,"extra":{"a":[1]}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->files[0].modified, std::nullopt);
    EXPECT_EQ(ok->files[1].modified, std::nullopt);
    EXPECT_EQ(ok->files[2].modified, 7u);
    auto no_dirs = json::read<ImageManifest>(head + R"("files":[],"bytes":0})");
    ASSERT_FALSE(no_dirs.has_value());
    EXPECT_TRUE(no_dirs.error().message().starts_with("missing field `dirs`"));
    auto twice = json::read<ImageManifest>(head + R"("files":[],"bytes":0,"dirs":1,"dirs":2})");
    EXPECT_TRUE(twice.error().message().starts_with("duplicate field `dirs`"));
}

TEST(FolderManifest, WritesEveryKeyInOrder) {
    ImageManifest m;
    m.created = 9;
    m.source = "C:\\Fotos";
    m.host = "PC-ANA";
    m.user = "ana";
    m.compression = "sem compressão";
    m.files = {{"a/ção.txt", 0, sha256_bytes_hex(""), std::nullopt}};
    EXPECT_EQ(json::write_pretty(m),
              "{\n  \"schema\": \"kibrax/image/1\",\n  \"created\": 9,\n  \"source\": \"C:\\\\Fotos\",\n  \"host\": "
              "\"PC-ANA\",\n  \"user\": \"ana\",\n  \"compression\": \"sem compressão\",\n  \"files\": [\n    {\n      "
              "\"path\": \"a/ção.txt\",\n      \"bytes\": 0,\n      \"sha256\": "
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n      \"modified\": null\n    "
              "}\n  ],\n  \"bytes\": 0,\n  \"dirs\": 0\n}");
}

TEST(FolderManifest, JoinsOnlyPathsThatStayInsideTheTarget) {
    for (const char* bad : {"/etc/x", "\\x", "C:x", "a/../b", "a/./b", ".", "", "a\\..\\b", "..", "a/.."}) {
        auto r = safe_join_image_path("D:\\Alvo", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), std::string("caminho recusado: ") + bad);
    }
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo", "a//b"), "D:\\Alvo\\a\\\\b");
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo", "a/.../b"), "D:\\Alvo\\a\\...\\b");
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo\\", ".a/x"), "D:\\Alvo\\.a\\x");
}

TEST(FolderManifest, BiggestEntriesAndSummary) {
    ImageManifest m;
    m.compression = "deflate";
    m.dirs = 2;
    m.bytes = 5242880;
    m.files = {{"a", 5, "", {}}, {"b", 9, "", {}}, {"c", 5, "", {}}};
    auto top = biggest_image_entries(m, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].path, "b");
    EXPECT_EQ(top[1].path, "a");
    EXPECT_EQ(biggest_image_entries(m, 0).size(), 0u);
    EXPECT_EQ(biggest_image_entries(m, 10).size(), 3u);
    EXPECT_EQ(folder_image_summary_text(m), "3 arquivo(s), 5.0 MB em 2 pasta(s), deflate");
}

}  // namespace
}  // namespace kibrax::image
