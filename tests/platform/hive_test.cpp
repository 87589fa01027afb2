// Offline hive files: our base-block check, then hivex, on hives the test
// support writes (a minimal hive by hand, keys by hivex).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/hive.h"
#include "support/hive_fixture.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

using testing::HiveKey;
using testing::HiveValue;

// The three keys of a SOFTWARE hive, with paths that start at the hive's root and carry no
// SOFTWARE prefix. The sizes serve the limit tests below: the 164 bytes of DigitalProductId fit a
// bound of 1024 but not one of 100, and Uninstall has two subkeys, which fit a limit of 10 but not
// one of 1.
std::string sample() {
    return testing::hive_bytes({
        {"Microsoft\\Windows NT\\CurrentVersion",
         {HiveValue::sz("ProductName", "Windows 10 Pro"), HiveValue::dword("InstallDate", 1700000000),
          HiveValue::binary("DigitalProductId", std::vector<uint8_t>(164, 7))}},
        {"Microsoft\\Windows\\CurrentVersion\\Uninstall\\A", {HiveValue::sz("DisplayName", "Alpha")}},
        {"Microsoft\\Windows\\CurrentVersion\\Uninstall\\B", {HiveValue::sz("DisplayName", "Beta")}},
    });
}

TEST(OfflineHive, TheMinimalHiveIsSoundAndReadBySomeoneElse) {
    const std::string bytes = testing::minimal_hive_bytes();
    // 4096 bytes of base block and one hive bin of 4096.
    EXPECT_EQ(bytes.size(), 8192u);
    EXPECT_TRUE(check_hive_base_block(bytes).has_value());
    auto hive = OfflineHive::open(bytes, OfflineHive::Check::Strict);
    ASSERT_TRUE(hive.has_value()) << hive.error().chain();
    EXPECT_TRUE(hive->root().has_value());

    const kibrax::testing::TempFolder temp("kibrax-hive-test");
    const std::string dir = temp.path();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // hivexsh opens the file.
    std::ofstream(dir + "/SOFTWARE", std::ios::binary) << sample();
    // The backslashes are unescaped twice. Four in the source are two in the shell's single
    // quotes, and printf makes them one, so hivexsh reads "cd Microsoft\Windows NT\CurrentVersion"
    // and then "lsval".
    const std::string cmd = "printf 'cd Microsoft\\\\Windows NT\\\\CurrentVersion\\nlsval\\n' | hivexsh '" + dir + "/SOFTWARE'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    // If hivexsh cannot be run, the output stays empty and this check fails, so the tool is needed
    // for the test to pass.
    EXPECT_NE(out.find("\"ProductName\"=\"Windows 10 Pro\""), std::string::npos) << out;
}

TEST(OfflineHive, KeysAndValuesByNameWithoutLetterCase) {
    auto hive = OfflineHive::open(sample(), OfflineHive::Check::Strict);
    ASSERT_TRUE(hive.has_value()) << hive.error().chain();
    const auto root = hive->root().value();
    // Two layers: the outer result says whether the lookup worked, the inner optional whether the
    // key exists.
    auto cv = hive->find(root, "MICROSOFT\\windows nt\\CurrentVersion").value();
    ASSERT_TRUE(cv.has_value());
    EXPECT_EQ(hive->value_text(*cv, "productname").value(), "Windows 10 Pro");
    EXPECT_EQ(hive->value_dword(*cv, "InstallDate").value(), 1700000000u);
    EXPECT_EQ(hive->value_bytes(*cv, "DigitalProductId", 1024).value(), std::vector<uint8_t>(164, 7));
    EXPECT_FALSE(hive->value_bytes(*cv, "DigitalProductId", 100).has_value());  // over the bound
    EXPECT_FALSE(hive->value_text(*cv, "InstallDate").has_value());             // not a text
    EXPECT_FALSE(hive->value_dword(*cv, "ProductName").has_value());
    // A missing name is a successful answer with nothing in it, unlike the wrong types above,
    // which are errors.
    EXPECT_EQ(hive->value_text(*cv, "Missing").value(), std::nullopt);
    EXPECT_EQ(hive->find(root, "Microsoft\\Nope").value(), std::nullopt);

    auto un = hive->find(root, "Microsoft\\Windows\\CurrentVersion\\Uninstall").value();
    ASSERT_TRUE(un.has_value());
    EXPECT_EQ(hive->children(*un, 10).value().size(), 2u);
    // Two subkeys against a limit of one give an error, not a shortened list.
    EXPECT_FALSE(hive->children(*un, 1).has_value());
}

TEST(OfflineHive, BaseBlockChecks) {
    const std::string good = sample();
    // Copies the good hive and overwrites one byte. With fix_checksum the sum is computed again,
    // so the field under test is what gets refused and not the checksum.
    auto damaged = [&](size_t at, char byte, bool fix_checksum) {
        std::string b = good;
        b[at] = byte;
        if (fix_checksum) {
            const uint32_t sum = hive_base_block_checksum(b);
            // The sum is stored at 0x1FC with its low byte first: 0x11223344 becomes 44 33 22 11.
            for (int i = 0; i < 4; ++i) b[0x1FC + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
        }
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // 4095 is one byte short of the base block. The byte at 4 belongs to the first of two sequence
    // numbers, so changing it alone makes them differ. The last case leaves the old sum in place
    // on purpose.
    const Case cases[] = {
        {"truncated", good.substr(0, 4095), "base block truncated"},
        {"signature", damaged(0, 'x', true), "no regf signature"},
        {"sequence", damaged(4, 9, true), "sequence numbers differ: the hive was not closed cleanly"},
        {"version", damaged(0x14, 2, true), "major version 2 is not 1"},
        {"checksum", damaged(0x30, 'A', false), "base block checksum mismatch"},
    };
    for (const auto& c : cases) {
        auto r = check_hive_base_block(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        EXPECT_FALSE(OfflineHive::open(c.bytes, OfflineHive::Check::Strict).has_value()) << c.what;
    }
    // A hive left dirty is read in the recovery mode.
    auto dirty = OfflineHive::open(damaged(4, 9, true), OfflineHive::Check::Lenient);
    // Strict refused these same bytes as the sequence case in the loop above, so only the mode
    // makes the difference.
    ASSERT_TRUE(dirty.has_value()) << dirty.error().chain();
    EXPECT_TRUE(dirty->find(dirty->root().value(), "Microsoft\\Windows NT\\CurrentVersion").value().has_value());
}

}  // namespace
}  // namespace kibrax::platform
