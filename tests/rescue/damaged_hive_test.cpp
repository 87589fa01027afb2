// A dead PC's hive is untrusted input: a seeded stream of damaged hives goes
// through the registry part of the scan, which must answer with notes and
// never crash, hang or read outside the file (run it in the sanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "platform/hive.h"
#include "rescue/offline_scan.h"
#include "support/hive_fixture.h"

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
        ASSERT_LE(scan.programs.size(), 2 * kMaxUninstallEntries) << "round " << round;
        for (const auto& p : scan.programs) ASSERT_FALSE(p.name.empty()) << "round " << round;
    }
    // The damage was not all fatal: many hives still gave programs.
    EXPECT_GT(with_programs, 100u);
}

}  // namespace
}  // namespace kibrax::rescue
