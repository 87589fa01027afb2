/*
 * Builds registry hives for tests by laying out an empty one in memory, saving it to a temporary
 * folder and letting hivex add keys and commit the result to another path. The HiveValue makers
 * encode data just as a hive stores it, because write_hive hands the bytes to hivex unchanged.
 * hive_bytes goes through write_hive too and reads the file back. In the hand-made layout,
 * references between cells count from the first hbin at 0x1000, not from the start of the file.
 */
#include "hive_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <hivex.h>

#include "platform/hive.h"
#include "test_machine.h"

namespace kibrax::testing {
namespace {

// Writes the low byte first, as hives store numbers. It overwrites in place and never grows the
// string, so at + 4 must lie within it.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

HiveValue HiveValue::sz(std::string name, const std::string& text) {
    HiveValue v{std::move(name), 1, {}};
    // The fixtures' texts are ASCII or Latin-1 in UTF-8; enough for names and versions.
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint8_t>(text[i]);
        // Joins a two-byte UTF-8 sequence: "é" is C3 A9, so 3 << 6 | 0x29 gives 0xE9, stored as E9
        // 00.
        if (c >= 0xC0 && i + 1 < text.size()) c = ((c & 0x1F) << 6) | (static_cast<uint8_t>(text[++i]) & 0x3F);
        v.data.push_back(static_cast<uint8_t>(c & 0xFF));
        v.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

HiveValue HiveValue::dword(std::string name, uint32_t value) {
    return {std::move(name), 4,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
             static_cast<uint8_t>(value >> 24)}};
}

HiveValue HiveValue::binary(std::string name, std::vector<uint8_t> bytes) { return {std::move(name), 3, std::move(bytes)}; }

std::string minimal_hive_bytes() {
    std::string b(0x2000, '\0');
    // Base block.
    std::memcpy(b.data(), "regf", 4);
    put32(b, 0x04, 1);       // sequence numbers, equal: closed cleanly
    put32(b, 0x08, 1);
    put32(b, 0x14, 1);       // major version
    put32(b, 0x18, 3);       // minor version
    put32(b, 0x1C, 0);       // primary file
    put32(b, 0x20, 1);       // direct memory load
    put32(b, 0x24, 0x20);    // root key cell, from the first hbin
    put32(b, 0x28, 0x1000);  // size of the hbins
    put32(b, 0x2C, 1);       // clustering factor
    // Computed after the header fields above, since it covers them; a field changed later would
    // need a new checksum.
    put32(b, 0x1FC, platform::hive_base_block_checksum(b));

    // One hbin of 4 KiB.
    const size_t bin = 0x1000;
    std::memcpy(b.data() + bin, "hbin", 4);
    put32(b, bin + 0x04, 0);
    put32(b, bin + 0x08, 0x1000);

    // The root key: an nk cell named ROOT, no subkeys, no values.
    const size_t nk = bin + 0x20;
    // The security cell follows the 0x20-byte hbin header and the 0x58-byte root cell, so it sits
    // at 0x78 from the hbin, 0x1078 in the file.
    const size_t sk_rel = 0x20 + 0x58;
    // A negative size marks a cell in use and counts its own four bytes. Size field, fixed part
    // and name take 4 + 0x4C + 4 = 0x54 bytes, rounded up to a multiple of 8.
    put32(b, nk, static_cast<uint32_t>(-0x58));
    std::memcpy(b.data() + nk + 4, "nk", 2);
    put16(b, nk + 4 + 0x02, 0x2C);  // hive entry, no delete, compressed name
    put32(b, nk + 4 + 0x10, 0);     // parent
    put32(b, nk + 4 + 0x14, 0);     // subkeys
    put32(b, nk + 4 + 0x1C, 0xFFFFFFFF);
    put32(b, nk + 4 + 0x20, 0xFFFFFFFF);
    put32(b, nk + 4 + 0x24, 0);     // values
    put32(b, nk + 4 + 0x28, 0xFFFFFFFF);
    put32(b, nk + 4 + 0x2C, static_cast<uint32_t>(sk_rel));
    put32(b, nk + 4 + 0x30, 0xFFFFFFFF);
    put16(b, nk + 4 + 0x48, 4);
    std::memcpy(b.data() + nk + 4 + 0x4C, "ROOT", 4);

    // Its security cell, linked to itself, with an empty self-relative descriptor.
    const size_t sk = bin + sk_rel;
    put32(b, sk, static_cast<uint32_t>(-0x30));
    std::memcpy(b.data() + sk + 4, "sk", 2);
    put32(b, sk + 4 + 0x04, static_cast<uint32_t>(sk_rel));
    put32(b, sk + 4 + 0x08, static_cast<uint32_t>(sk_rel));
    put32(b, sk + 4 + 0x0C, 1);
    put32(b, sk + 4 + 0x10, 20);
    b[sk + 4 + 0x14] = 1;                               // revision
    put16(b, sk + 4 + 0x16, 0x8000);                    // self-relative

    // The rest of the bin is one free cell.
    const size_t free_at = sk + 0x30;
    // A positive size marks a free cell. It runs from 0x10A8 to 0x2000, 0xF58 bytes, so the cells
    // fill the bin without a gap.
    put32(b, free_at, static_cast<uint32_t>(bin + 0x1000 - free_at));
    return b;
}

void write_hive(const std::string& host_path, const std::vector<HiveKey>& keys) {
    const TempFolder dir("kibrax-hive");
    const std::string base = dir / "empty";
    { std::ofstream(base, std::ios::binary) << minimal_hive_bytes(); }
    hive_h* h = hivex_open(base.c_str(), HIVEX_OPEN_WRITE);
    if (h == nullptr) throw std::runtime_error(std::string("hivex_open of the minimal hive: ") + std::strerror(errno));
    // Keeps the error text before closing, as hivex_close may change errno, and closes the handle
    // here because nothing else would before the throw.
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        const std::string why = std::strerror(errno);
        hivex_close(h);
        throw std::runtime_error(what + ": " + why);
    };
    for (const auto& key : keys) {
        hive_node_h node = hivex_root(h);
        size_t start = 0;
        // Walks one name at a time from the root: "A\\B" finds or adds A, then B below it. An
        // empty path skips the loop, so its values land on the root key.
        while (start < key.path.size()) {
            size_t cut = key.path.find('\\', start);
            std::string name = key.path.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
            hive_node_h child = hivex_node_get_child(h, node, name.c_str());
            if (child == 0) child = hivex_node_add_child(h, node, name.c_str());
            check(child != 0, "adding key " + name);
            node = child;
            if (cut == std::string::npos) break;
            start = cut + 1;
        }
        // The entries point into key.values without copying. hivex_node_set_values replaces all
        // values of the node, so a path listed twice keeps those of its last entry that has any.
        std::vector<hive_set_value> set;
        for (const auto& v : key.values)
            set.push_back({const_cast<char*>(v.name.c_str()), static_cast<hive_type>(v.type), v.data.size(),
                           reinterpret_cast<char*>(const_cast<uint8_t*>(v.data.data()))});
        if (!set.empty()) check(hivex_node_set_values(h, node, set.size(), set.data(), 0) == 0, "values of " + key.path);
    }
    check(hivex_commit(h, host_path.c_str(), 0) == 0, "writing " + host_path);
    hivex_close(h);
}

std::string hive_bytes(const std::vector<HiveKey>& keys) {
    const TempFolder dir("kibrax-hive");
    write_hive(dir / "SOFTWARE", keys);
    return read_all(dir / "SOFTWARE");
}

}  // namespace kibrax::testing
