// The two manifests: their JSON forms, reading rules and summary texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/folder_manifest.h"
#include "image/volume_manifest.h"
#include "util/digest.h"
#include "util/json.h"

namespace kibrax::image {
namespace {

// Manifest texts are written, parsed and summarised in memory, first for volume images and then
// for folder images. The helpers build a valid volume manifest, with each entry's offset set to
// index times size and its stored size to 0 when the block is unchanged; a test then alters a
// field or edits the JSON to reach one fault. One test reads the same text through the streaming
// parser and the plain JSON reader, which must agree on values and messages. Success is turned
// into "ok", so good and bad cases fit in one table.
BlockEntry block(uint64_t index, uint64_t bytes, bool unchanged = false, uint64_t size = 1048576) {
    return {index, index * size, bytes, std::string(64, 'a'), unchanged ? 0 : bytes, true, unchanged};
}

// The total is three blocks of 1 MiB whatever entries are passed, so indexes 0 to 2 fit and a list
// with gaps is still accepted.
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
    // The second block is unchanged, so its record ends in 0,true,true: nothing stored for it,
    // though its size and digest are kept.
    VolumeImage v = image_of({block(0, 1048576), block(1, 1048576, true)});
    std::string text = write_volume_manifest(v);
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"kibrax/volume/1\",\n  \"created\": 1700000000,\n"));
    const std::string a64(64, 'a');
    EXPECT_TRUE(text.ends_with("\"base\": null,\n  \"snapshot\": null,\n  \"blocks\": [\n    [0,0,1048576,\"" + a64 +
                               "\",1048576,true,false],\n    [1,1048576,1048576,\"" + a64 + "\",0,true,true]\n  ]\n}"))
        << text;
    auto back = parse_volume_manifest("x.kbi", text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(write_volume_manifest(*back), text);
    // Images written before kept each entry as an object of its keys.
    auto older = parse_volume_manifest("x.kbi", json::write_pretty(v));
    ASSERT_TRUE(older.has_value()) << older.error().message();
    EXPECT_EQ(write_volume_manifest(*older), text);

    nlohmann::json j = nlohmann::json::parse(json::write_pretty(v));
    // These two keys may be absent and read as no value, while unknown keys are ignored both in
    // the record and in an entry. Writing puts the absent key back as null.
    j.erase("source_total_bytes");
    j.erase("base");
    j["comment"] = {1, 2};
    j["blocks"][0]["note"] = "x";
    auto lean = parse_volume_manifest("x.kbi", j.dump());
    ASSERT_TRUE(lean.has_value()) << lean.error().message();
    EXPECT_EQ(lean->source_total_bytes, std::nullopt);
    EXPECT_EQ(lean->blocks.size(), 2u);
    EXPECT_NE(write_volume_manifest(*lean).find("\"source_total_bytes\": null"), std::string::npos);
}

TEST(VolumeManifest, RefusesWhatIsNoVolumeManifest) {
    nlohmann::json good = nlohmann::json::parse(json::write_pretty(image_of({block(0, 10)})));
    auto without_unchanged = good;
    without_unchanged["blocks"][0].erase("unchanged");
    auto other_schema = good;
    // The schema is compared with its letter case, and its error stands alone, without the prefix
    // the other errors carry.
    other_schema["schema"] = "KIBRAX/VOLUME/1";
    // This record has the wrong schema and also lacks block_size. The missing field is what gets
    // reported, so the shape is checked before the schema value.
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

// The manifest is read as a stream, its block list cut out entry by entry:
// whatever the order of its keys and the form of its records, it reads as the
// whole document would, and a fault is named where it stands in the document.
TEST(VolumeManifest, ReadAsAStreamItAgreesWithTheWholeDocument) {
    VolumeImage v = image_of({block(0, 1048576), block(1, 1048576, true), block(2, 5)});
    const std::string pretty = json::write_pretty(v);
    // The ordered type keeps the keys as written; the plain one would sort them and spoil the
    // array of values built below, where position stands for the key.
    const auto j = nlohmann::ordered_json::parse(pretty);
    nlohmann::ordered_json first = {{"blocks", j["blocks"]}};
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& [k, val] : j.items()) {
        if (k != "blocks") first[k] = val;
        values.push_back(val);
    }
    // Changes the first occurrence only. A pattern that is not found fails the test, since the
    // case would otherwise run on unedited text.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string blocks_first = json::dump_pretty(first);
    const std::pair<const char*, std::string> readable[] = {
        {"entries as objects", pretty},
        {"entries as arrays", write_volume_manifest(v)},
        {"blocks before the values they are checked against", blocks_first},
        {"the record as the array of its values", json::dump_pretty(values)},
        {"the key escaped", replaced(pretty, "\"blocks\"", "\"bl\\u006fcks\"")},
    };
    for (const auto& [name, text] : readable) {
        auto back = parse_volume_manifest("x.kbi", text);
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message();
        EXPECT_EQ(write_volume_manifest(*back), write_volume_manifest(v)) << name;
    }

    // Each edit hits one place: only block 1 is unchanged, so the cases on "unchanged" and on
    // true,true] touch its record. In the last case the list precedes block_size, so its entries
    // can be checked only once the later key is known.
    const std::pair<const char*, std::string> faulty[] = {
        {"an entry without a key", replaced(pretty, ",\n      \"unchanged\": true", "")},
        {"a text for a number", replaced(pretty, "\"index\": 2", "\"index\": \"2\"")},
        {"a broken literal in an entry", replaced(write_volume_manifest(v), "true,true]", "true,tru]")},
        {"a fault after the list", replaced(blocks_first, "\"created\": 1700000000", "\"created\": -1")},
        {"the list twice", replaced(pretty, "\n  \"schema\"", "\n  \"blocks\": [],\n  \"schema\"")},
        {"a second record after the first", pretty + " {}"},
        {"an entry out of place after the list", replaced(blocks_first, "\"block_size\": 1048576", "\"block_size\": 4")},
    };
    for (const auto& [name, text] : faulty) {
        // The plain reader supplies the expected message. It accepts the last case, where only the
        // rules between values fail: block 0 has 1048576 bytes but blocks are now 4 bytes long, so
        // that text is spelled out here.
        auto whole = json::read<VolumeImage>(text);
        const std::string want =
            whole.has_value() ? "o manifesto de x.kbi não é de uma imagem de volume do Kibrax: bloco 0: 1048576 bytes em "
                                "blocos de 4"
                              : "o manifesto de x.kbi não é de uma imagem de volume do Kibrax: " + whole.error().message();
        EXPECT_EQ(parse_message(text), want) << name;
    }
}

// What the caller does with each entry is its own: its error ends the reading
// as it is, and the entries before it were handed over in order.
TEST(VolumeManifest, AnErrorOfTheCallerEndsTheReading) {
    VolumeImage v = image_of({block(0, 1048576), block(1, 1048576), block(2, 1048576)});
    const std::string text = write_volume_manifest(v);
    auto open = [&]() -> Result<ManifestBytes> {
        // Each call to open gives a reader with its own position starting at 0, so the text can be
        // read again from the beginning. Pieces of 7 bytes split keys and numbers across reads,
        // and a return of 0 marks the end.
        return ManifestBytes([&, at = size_t(0)](char* buf, size_t len) mutable -> Result<size_t> {
            const size_t n = std::min<size_t>({len, text.size() - at, 7});  // in small pieces
            std::copy_n(text.data() + at, n, buf);
            at += n;
            return n;
        });
    };
    std::vector<uint64_t> seen;
    auto r = scan_volume_manifest("x.kbi", open, [&](const BlockEntry& b) -> Status {
        seen.push_back(b.index);
        // The failure comes at the second of three blocks, so block 2 must not be handed over, and
        // the message arrives without the manifest prefix.
        if (b.index == 1) return fail("parou no bloco 1");
        return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parou no bloco 1");
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1}));
}

TEST(VolumeManifest, ChecksEveryBlockIsWhereARestoreWritesIt) {
    struct Case {
        BlockEntry entry;
        const char* want;
        uint64_t total = 3 * 1048576;
    };
    BlockEntry shifted = block(1, 10);
    shifted.offset = 7;
    // Index 3 starts at 3 * 1048576 = 3145728, already the total. For index 2^60 the true offset
    // is 2^80, which wraps to 0 in 64 bits; the entry carries offset 0, so an unchecked product
    // would accept it. With a total of 2621440, block 2 starts at 2097152: 524288 bytes end
    // exactly on the total and pass, one more does not.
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
    // The index is padded to eight digits and simply grows beyond that, so large indexes are not
    // cut short or repeated.
    EXPECT_EQ(block_member_name(0), "data/blocks/00000000");
    EXPECT_EQ(block_member_name(1234), "data/blocks/00001234");
    EXPECT_EQ(block_member_name(99999999), "data/blocks/99999999");
    EXPECT_EQ(block_member_name(100000000), "data/blocks/100000000");

    std::vector<BlockEntry> blocks;
    // Blocks 0 and 1 are changed and the other eight store nothing, so ten blocks are read but 2 *
    // 1048576 bytes are kept, shown as 2.0 MB.
    for (uint64_t i = 0; i < 10; ++i) blocks.push_back(block(i, 1048576, i >= 2));
    VolumeImage v = image_of(blocks);
    v.imaged_bytes = 10 * 1048576;
    v.kind = "incremental";
    EXPECT_EQ(volume_summary_text(v), "10 blocos, 10.0 MB lidos, 2.0 MB guardados (2 bloco(s) alterado(s)), incremental");
    // A partial image adds a warning that sets the total, 3145728 bytes or 3.0 MB, against the
    // size of the source, 1.0 GB.
    v.kind = "parcial";
    v.total_bytes = 3 * 1048576;
    v.source_total_bytes = 1073741824;
    EXPECT_EQ(volume_summary_text(v),
              "10 blocos, 10.0 MB lidos, 2.0 MB guardados (2 bloco(s) alterado(s)), parcial — ATENÇÃO: são os "
              "primeiros 3.0 MB de 1.0 GB; limite aplicado, não use como cópia completa");
}

TEST(FolderManifest, ReadingRules) {
    // The schema here is that of a volume, yet reading succeeds: json::read checks the shape of
    // the record, not the schema's value.
    const std::string head =
        R"({"schema":"kibrax/volume/1","created":5,"source":"C:\\x","host":"PC","user":"ana","compression":"deflate",)";
    // The three entries give the modified time as absent, as null and as the fourth value of an
    // array. The first two both read as no value.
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
    // A repeated key is an error; the later value does not silently win.
    auto twice = json::read<ImageManifest>(head + R"("files":[],"bytes":0,"dirs":1,"dirs":2})");
    EXPECT_TRUE(twice.error().message().starts_with("duplicate field `dirs`"));
}

TEST(FolderManifest, WritesEveryKeyInOrder) {
    // The schema is not set here but is expected in the text, so the type supplies it by default.
    // A file without a time is written with an explicit null.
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
    // Empty parts from doubled or trailing slashes are dropped, while three dots or a leading dot
    // make an ordinary name. Only a part that is exactly . or .. is refused, and a target ending
    // in a backslash gets no second one.
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo", "a//b"), "D:\\Alvo\\a\\b");
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo", "a/b/"), "D:\\Alvo\\a\\b");
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo", "a/.../b"), "D:\\Alvo\\a\\...\\b");
    EXPECT_EQ(*safe_join_image_path("D:\\Alvo\\", ".a/x"), "D:\\Alvo\\.a\\x");
}

TEST(FolderManifest, BiggestEntriesAndSummary) {
    ImageManifest m;
    m.compression = "deflate";
    m.dirs = 2;
    m.bytes = 5242880;
    m.files = {{"a", 5, "", {}}, {"b", 9, "", {}}, {"c", 5, "", {}}};
    // Entries a and c tie at 5 bytes, and the one listed first in the manifest takes the second
    // place.
    auto top = biggest_image_entries(m, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].path, "b");
    EXPECT_EQ(top[1].path, "a");
    EXPECT_EQ(biggest_image_entries(m, 0).size(), 0u);
    EXPECT_EQ(biggest_image_entries(m, 10).size(), 3u);
    // The size comes from the bytes field, 5 * 1048576, and not from adding up the entries, which
    // would give 19.
    EXPECT_EQ(folder_image_summary_text(m), "3 arquivo(s), 5.0 MB em 2 pasta(s), deflate");
}

}  // namespace
}  // namespace kibrax::image
