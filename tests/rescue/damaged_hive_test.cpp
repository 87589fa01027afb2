// A dead PC's hive is untrusted input: a seeded stream of damaged hives goes
// through the registry part of the scan, which must answer with notes and
// never crash, hang or read outside the file (run it in the sanitizer build).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "platform/hive.h"
#include "rescue/offline_scan.h"
#include "support/hive_fixture.h"
#include "platform/winpath.h"

namespace kibrax::rescue {
namespace {

using testing::HiveKey;
using testing::HiveValue;

std::string seed_hive() {
    std::vector<HiveKey> keys = {
        {"Microsoft\\Windows NT\\CurrentVersion",
         {HiveValue::sz("ProductName", "Windows 10 Pro"), HiveValue::sz("CurrentBuild", "19045"),
          HiveValue::binary("DigitalProductId", std::vector<uint8_t>(164, 0x5a))}},
        {"Microsoft\\Cryptography", {HiveValue::sz("MachineGuid", "guid")}},
    };
    for (int i = 0; i < 24; ++i)
        keys.push_back({"Microsoft\\Windows\\CurrentVersion\\Uninstall\\App" + std::to_string(i),
                        {HiveValue::sz("DisplayName", "App " + std::to_string(i)), HiveValue::dword("EstimatedSize", i),
                         HiveValue::sz("DisplayVersion", "1." + std::to_string(i))}});
    keys.push_back({"WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old", {HiveValue::sz("DisplayName", "Old")}});
    return testing::hive_bytes(keys);
}

void fix_checksum(std::string& b) {
    const uint32_t sum = platform::hive_base_block_checksum(b);
    for (int i = 0; i < 4; ++i) b[0x1FC + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
}

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

// Where the subkey count of the key record named `name` that has `subkeys` subkeys lies.
size_t subkey_count_at(const std::string& b, const std::string& name, uint32_t subkeys) {
    for (size_t at = b.find(name); at != std::string::npos; at = b.find(name, at + 1)) {
        const size_t nk = at - 0x4C;
        if (at >= 0x4C && b.compare(nk, 2, "nk") == 0 && get32(b, nk + 0x14) == subkeys) return nk + 0x14;
    }
    return std::string::npos;
}

// The seed with its 64-bit Uninstall key listing App0 `times` times: an index
// of two leaf lists in a bin of their own at the end of the file.
std::string with_repeated_subkey(std::string b, uint32_t times) {
    const size_t uninstall = subkey_count_at(b, "Uninstall", 24) - 0x14;
    const size_t app0 = subkey_count_at(b, "App0", 0) - 0x14;
    const uint32_t app0_cell = uint32_t(app0 - 4 - 0x1000);
    const uint32_t bin = uint32_t(b.size() - 0x1000);
    const uint32_t half[2] = {times / 2, times - times / 2};
    std::string cells;
    auto cell = [&](std::string body) {
        body.resize((body.size() + 4 + 7) / 8 * 8 - 4, '\0');
        std::string c(4, '\0');
        put32(c, 0, uint32_t(-int32_t(body.size() + 4)));
        cells += c + body;
    };
    const uint32_t first_leaf = bin + 32 + 16;
    const uint32_t leaf_bytes = 8 + 8 * half[0];  // rounded up to 8 already
    std::string index = "ri" + std::string("\x02\x00", 2) + std::string(8, '\0');
    put32(index, 4, first_leaf);
    put32(index, 8, first_leaf + leaf_bytes);
    cell(index);
    for (uint32_t n : half) {
        std::string leaf = "lf" + std::string(2, '\0') + std::string(8 * size_t(n), '\0');
        leaf[2] = char(n & 0xFF);
        leaf[3] = char(n >> 8);
        for (uint32_t i = 0; i < n; ++i) {
            put32(leaf, 4 + 8 * size_t(i), app0_cell);
            leaf.replace(8 + 8 * size_t(i), 4, "App0");
        }
        cell(leaf);
    }
    const uint32_t size = uint32_t((32 + cells.size() + 8 + 4095) / 4096 * 4096);
    std::string free_cell(4, '\0');
    put32(free_cell, 0, uint32_t(size - 32 - cells.size()));
    std::string header = "hbin" + std::string(28, '\0');
    put32(header, 4, bin);
    put32(header, 8, size);
    b += header + cells + free_cell;
    b.resize(0x1000 + bin + size, '\0');
    put32(b, 0x28, get32(b, 0x28) + size);
    put32(b, uninstall + 0x14, times);
    put32(b, uninstall + 0x1C, bin + 32);
    fix_checksum(b);
    return b;
}

TEST(DamagedHives, AKeyListingMoreSubkeysThanTheCapGivesNoneOfThem) {
    const uint32_t cap = uint32_t(kMaxUninstallEntries);
    struct Case {
        uint32_t listed;
        std::vector<std::string> programs;
    };
    const Case cases[] = {
        {cap, {"App 0", "Old"}},  // at the cap, still read (App0 once, however often it is listed)
        {cap + 1, {"Old"}},
    };
    for (const auto& c : cases) {
        OfflineScan scan;
        read_offline_software(with_repeated_subkey(seed_hive(), c.listed), scan);
        std::vector<std::string> names;
        for (const auto& p : scan.programs) names.push_back(p.name);
        EXPECT_EQ(names, c.programs) << c.listed;
    }
}

TEST(DamagedHives, SeededDamageNeverEndsTheScan) {
    const std::string seed = seed_hive();
    {
        OfflineScan clean;
        read_offline_software(seed, clean);
        ASSERT_EQ(clean.programs.size(), 25u);  // the seed itself reads whole
    }
    std::mt19937_64 rng(20261219);
    const uint32_t nasty[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF8, 0x1000, 0x20, 0xFFFF};
    size_t with_programs = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string b = seed;
        const int kind = static_cast<int>(rng() % 5);
        const size_t body = b.size() - 0x1000;
        if (kind == 0) {  // flipped bytes in the cells
            for (int i = 0, n = 1 + static_cast<int>(rng() % 16); i < n; ++i)
                b[0x1000 + rng() % body] ^= static_cast<char>(1 + rng() % 255);
        } else if (kind == 1) {  // offsets and counts replaced by edge values
            for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
                put32(b, 0x1000 + (rng() % body & ~size_t(3)), nasty[rng() % std::size(nasty)]);
        } else if (kind == 2) {  // cut short
            b.resize(0x1000 + rng() % body);
        } else if (kind == 3) {  // a base block that lies about the bins
            put32(b, 0x24, nasty[rng() % std::size(nasty)]);
            put32(b, 0x28, nasty[rng() % std::size(nasty)]);
        } else {  // a bin header damaged
            const size_t bin = 0x1000 + (rng() % (body / 0x1000)) * 0x1000;
            put32(b, bin + 4 + 4 * (rng() % 2), nasty[rng() % std::size(nasty)]);
        }
        if (rng() % 2 == 0) fix_checksum(b);  // so the strict open gets past the base block too
        OfflineScan scan;
        read_offline_software(b, scan);
        with_programs += scan.programs.empty() ? 0 : 1;
        // Damage never makes programs the seed does not hold, and never lists one twice.
        ASSERT_LE(scan.programs.size(), 25u) << "round " << round;
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& p : scan.programs) {
            ASSERT_FALSE(p.name.empty()) << "round " << round;
            ASSERT_TRUE(seen.insert({winpath::ascii_lower(p.name), p.arch}).second) << "round " << round << ": " << p.name;
        }
    }
    // The damage was not all fatal: many hives still gave programs.
    EXPECT_GT(with_programs, 100u);
}

}  // namespace
}  // namespace kibrax::rescue
