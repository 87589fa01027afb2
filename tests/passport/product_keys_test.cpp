// Product keys: the DigitalProductId decoding of Windows 7 and of Windows 8
// and later, the four places keys are looked for, masking and the keys file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "passport/product_keys.h"
#include "platform/faults.h"
#include "test_machine.h"

namespace kibrax::passport {
namespace {

using nlohmann::json;
using testing::FakeTools;
using testing::TestMachine;

// A character's index is its digit value: B is 0, C is 1, F is 3. N is not among the 24, so it has
// to be stored another way.
constexpr std::string_view kChars = "BCDFGHJKMPQRTVWXY2346789";

// A DigitalProductId of 164 bytes holding key (25 characters, "-" ignored)
// the way Windows stores it: base 24 in bytes 52..66, little-endian. A key
// with an N is stored as Windows 8 does: the N's position as the leading
// digit of the other 24 characters, and bit 3 of byte 66 set.
std::vector<uint8_t> encode_key(std::string_view dashed) {
    std::string key;
    for (char c : dashed)
        if (c != '-') key += c;
    std::vector<unsigned> digits;
    // N must be taken out before the digits are looked up, because find would not know it.
    // W269N-... gives the leading digit 4, followed by the digits of W, 2, 6, 9 and the rest,
    // again 25 in all. A digit ends at 23, so an N in the very last place, index 24, cannot be
    // stored.
    const size_t n_at = key.find('N');
    if (n_at != std::string::npos) {
        key.erase(n_at, 1);
        digits.push_back(static_cast<unsigned>(n_at));
    }
    for (char c : key) digits.push_back(static_cast<unsigned>(kChars.find(c)));
    // The filler byte makes a decoder that reads outside bytes 52 to 66 give a wrong key. Those 15
    // bytes are cleared because the number is built up from zero.
    std::vector<uint8_t> value(164, 0xA5);
    std::fill(value.begin() + 52, value.begin() + 67, 0);
    for (unsigned d : digits) {  // number = number * 24 + d, over 15 bytes
        unsigned carry = d;
        for (size_t j = 52; j < 67; ++j) {
            // cur is at most 255 * 24 + 23 = 6143, so the carry never exceeds 23 and the next byte
            // stays within the same bound.
            unsigned cur = value[j] * 24u + carry;
            value[j] = static_cast<uint8_t>(cur & 0xFF);
            carry = cur >> 8;
        }
    }
    // The flag goes in last, since the multiplications would otherwise move it. It cannot hit the
    // number: 24^25 is below 2^115, so byte 66 uses only its bits 0 to 2.
    if (n_at != std::string::npos) value[66] |= 0x08;
    return value;
}

// Builds the shortest value that still holds byte 66. key_bytes must not exceed 15 bytes, or the
// copy would run past the end.
std::vector<uint8_t> bytes_at_52(std::vector<uint8_t> key_bytes) {
    std::vector<uint8_t> value(67, 0);
    std::copy(key_bytes.begin(), key_bytes.end(), value.begin() + 52);
    return value;
}

TEST(ProductKeyDecode, KnownKeysComeBackFromTheirStoredForm) {
    const char* keys[] = {
        "FJ82H-XT6CR-J8D7P-XQJJ2-GPDD4",  // a Windows 7 key: no N
        "W269N-WFGWX-YVC9B-4J6C9-T83GX",  // Windows 10 and later: N at 4
        "NPPR9-FWDCX-D2C8J-H872K-2YT43",  // N first
        "VK7JG-NPHTM-C97JM-9MPGT-3V66T",
        "BBBBB-BBBBB-BBBBB-BBBBB-BBBNB",  // the last place the leading digit can name
    };
    // A round trip would also pass if encoder and decoder shared one mistake; the next test
    // therefore gives the stored bytes directly, without encode_key.
    for (const char* k : keys) EXPECT_EQ(decode_digital_product_id(encode_key(k)), k) << k;
}

TEST(ProductKeyDecode, VectorsWorkedOutByHand) {
    // The number 1: 24 zero digits and a one.
    std::vector<uint8_t> one(15, 0);
    // The lowest byte comes first, so this 1 ends up as the last character, C.
    one[0] = 1;
    EXPECT_EQ(decode_digital_product_id(bytes_at_52(one)), "BBBBB-BBBBB-BBBBB-BBBBB-BBBBC");
    // The same with the Windows 8 flag: the leading digit 0 puts N first.
    auto flagged = one;
    // Index 14 here is byte 66 of the value. The leading B is used up as the position of N, and
    // the other 24 characters follow it.
    flagged[14] = 0x08;
    EXPECT_EQ(decode_digital_product_id(bytes_at_52(flagged)), "NBBBB-BBBBB-BBBBB-BBBBB-BBBBC");
    // 3 * 24^24 + 1 = 0x00c546562aa3000000000000000001: the leading digit 3
    // is "F" the old way and, with the flag, puts N after three characters.
    const std::vector<uint8_t> three = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xa3, 0x2a, 0x56, 0x46, 0xc5, 0x00};
    EXPECT_EQ(decode_digital_product_id(bytes_at_52(three)), "FBBBB-BBBBB-BBBBB-BBBBB-BBBBC");
    auto three_flagged = three;
    // The bit has to be removed before the number is divided. Left in, it would add 2^115 and
    // change the digits.
    three_flagged[14] |= 0x08;
    EXPECT_EQ(decode_digital_product_id(bytes_at_52(three_flagged)), "BBBNB-BBBBB-BBBBB-BBBBB-BBBBC");
}

TEST(ProductKeyDecode, NoKeyInShortOrEmptyValues) {
    // One byte short: byte 66, the last of the number, is missing.
    EXPECT_EQ(decode_digital_product_id(std::vector<uint8_t>(66, 0x11)), std::nullopt);
    // Zero means that no key is stored; it must not come back as 25 times B.
    EXPECT_EQ(decode_digital_product_id(std::vector<uint8_t>(67, 0)), std::nullopt);
    std::vector<uint8_t> only_flag(67, 0);
    // With the flag taken out the number is still zero, so this is no key either, and not one that
    // starts with N.
    only_flag[66] = 0x08;
    EXPECT_EQ(decode_digital_product_id(only_flag), std::nullopt);
    auto value = encode_key("FJ82H-XT6CR-J8D7P-XQJJ2-GPDD4");
    const auto before = value;
    ASSERT_TRUE(decode_digital_product_id(value).has_value());
    EXPECT_EQ(value, before);  // decoded on a copy
}

TEST(ProductKeyMask, KeepsTheLastFiveCharacters) {
    EXPECT_EQ(mask_product_key("W269N-WFGWX-YVC9B-4J6C9-T83GX"), "XXXXX-XXXXX-XXXXX-XXXXX-T83GX");
    // A value that is already just the last five characters gets the same full-length mask.
    EXPECT_EQ(mask_product_key("T83GX"), "XXXXX-XXXXX-XXXXX-XXXXX-T83GX");
    // The five are characters and not bytes: these take ten bytes in UTF-8, and cutting at five
    // bytes would split a letter.
    EXPECT_EQ(mask_product_key("ÁÉÍÓÚ"), "XXXXX-XXXXX-XXXXX-XXXXX-ÁÉÍÓÚ");
    // With fewer than five characters nothing of the value is shown, only the dash.
    EXPECT_EQ(mask_product_key("ABCD"), "—");
    EXPECT_EQ(mask_product_key(""), "—");
}

// Writes the bytes as two hex digits each, the form in which the test machine takes REG_BINARY
// data. Without a product_id the value is absent altogether, which differs from an empty one.
json install_registry(const std::vector<uint8_t>& dpid, std::optional<json> product_id) {
    std::string hex;
    for (uint8_t b : dpid) hex += fmt::format("{:02x}", b);
    json values = json::array({{{"name", "DigitalProductId"}, {"type", "REG_BINARY"}, {"hex", hex}}});
    if (product_id) values.push_back(*product_id);
    return json::array({{{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"}, {"values", values}}});
}

TEST(ProductKeys, FoundInAllFourPlaces) {
    auto m = TestMachine::create(json{{"registry", install_registry(encode_key("W269N-WFGWX-YVC9B-4J6C9-T83GX"),
                                                                    json{{"name", "ProductId"},
                                                                         {"data", "00330-80000-00000-AA000"}})}});
    FakeTools tools;
    tools.install("powershell");
    // The fake picks its reply by a piece of the command text, so the two questions to PowerShell
    // can be answered differently. The line ends must be trimmed from both answers, and the
    // firmware key counts although its command exits with 1.
    tools.reply("powershell", {.contains = "SoftwareLicensingProduct", .out = "T83GX\r\n"});
    tools.reply("powershell", {.contains = "OA3xOriginalProductKey",
                               .out = "YTMG3-N6DKC-DKB77-7M9GH-8HVX7\r\n", .exit_code = 1});
    const std::vector<ProductKeyEntry> want = {
        {"Windows (registro da instalação)", "W269N-WFGWX-YVC9B-4J6C9-T83GX", "serve para reinstalar a mesma edição"},
        {"Chave parcial que o Windows reporta", "T83GX",
         "os 5 últimos caracteres da chave em uso; serve para identificar a licença no suporte"},
        {"Windows (firmware OEM)", "YTMG3-N6DKC-DKB77-7M9GH-8HVX7", "chave gravada na placa; costuma valer para reinstalar"},
        {"Product ID do Windows", "00330-80000-00000-AA000", "identificador da instalação, não é a chave de ativação"},
    };
    // The order is part of the result: registry, partial key, firmware, Product ID.
    EXPECT_EQ(product_keys(), want);
    const auto calls = tools.calls("powershell");
    // Only the partial key and the firmware key need PowerShell; the other two places are read
    // from the registry.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                        "(Get-CimInstance -ClassName SoftwareLicensingProduct -Filter \"PartialProductKey "
                                        "IS NOT NULL\" -ErrorAction SilentlyContinue | Select-Object -First 1)."
                                        "PartialProductKey"}));
    // Index 3 is the script itself, after the three switches checked in full for the first call.
    EXPECT_EQ(calls[1].args[3],
              "(Get-CimInstance -ClassName SoftwareLicensingService -ErrorAction SilentlyContinue).OA3xOriginalProductKey");
}

TEST(ProductKeys, WithoutPowerShellOrKeyOnlyTheAlwaysListedPlaces) {
    // A 66-byte DigitalProductId is too short to decode, and the Product ID is present but empty.
    auto m = TestMachine::create(json{{"registry", install_registry(std::vector<uint8_t>(66, 1),
                                                                    json{{"name", "ProductId"}, {"data", ""}})}});
    FakeTools tools;  // nothing installed: powershell cannot start
    const auto keys = product_keys();
    // The registry and firmware places stay in the list with no value and a note, while the
    // partial key disappears when there is none. The third entry is the Product ID.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].value, std::nullopt);
    EXPECT_EQ(keys[0].note,
              "este Windows não guarda a chave aqui: é licença digital (a chave está na sua conta Microsoft, ou no "
              "firmware em PCs de fábrica)");
    EXPECT_EQ(keys[1].source, "Windows (firmware OEM)");
    EXPECT_EQ(keys[1].value, std::nullopt);
    EXPECT_EQ(keys[2].value, "");  // an empty Product ID is still listed
    EXPECT_EQ(to_key_lines(keys)[2].masked, "—");
}

TEST(ProductKeys, FirmwareAnswerWithoutDashAndProductIdOfAnotherTypeCountAsNothing) {
    // Ten bytes cannot reach the key at byte 52, and the ProductId is binary where text is
    // expected.
    auto m = TestMachine::create(json{{"registry", install_registry(std::vector<uint8_t>(10, 0),
                                                                    json{{"name", "ProductId"}, {"type", "REG_BINARY"},
                                                                         {"hex", "41 00"}})}});
    FakeTools tools;
    // The partial-key question gets this general answer, which is blank once trimmed and therefore
    // adds no entry.
    tools.install("powershell", {.out = "   \r\n"});
    // A real answer has dashes between its groups; text without one is not accepted as a firmware
    // key.
    tools.reply("powershell", {.contains = "OA3x", .out = "NOTAKEY\r\n"});
    const auto keys = product_keys();
    // Only the two places that are always listed remain, so the binary ProductId was left out and
    // not shown as text.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].source, "Windows (firmware OEM)");
    EXPECT_EQ(keys[1].value, std::nullopt);
}

TEST(ProductKeys, ProductIdLosesTrailingNuls) {
    // The bytes are UTF-16 with the low byte first: 0x0041 is A, 0x0042 is B, and then come two
    // NUL characters that must not remain in the string.
    auto m = TestMachine::create(json{{"registry", install_registry({}, json{{"name", "ProductId"}, {"type", "REG_SZ"},
                                                                            {"hex", "41 00 42 00 00 00 00 00"}})}});
    FakeTools tools;
    EXPECT_EQ(read_product_id(), "AB");
}

TEST(KeyLines, MaskEveryValueAndKeepOrderAndNotes) {
    // A missing value stays missing after masking and does not turn into the dash that stands for
    // a value too short to show.
    const auto lines = to_key_lines({{"a", "W269N-WFGWX-YVC9B-4J6C9-T83GX", "n1"}, {"b", std::nullopt, "n2"}});
    const std::vector<KeyLine> want = {{"a", "XXXXX-XXXXX-XXXXX-XXXXX-T83GX", "n1"}, {"b", std::nullopt, "n2"}};
    EXPECT_EQ(lines, want);
}

TEST(KeysFile, TextLinesAndOwnerOnlyFile) {
    auto m = TestMachine::create();
    const std::vector<ProductKeyEntry> none = {{"Windows (registro da instalação)", std::nullopt, "nota um"},
                                               {"Windows (firmware OEM)", std::nullopt, "nota dois"}};
    const std::string path = "C:\\Users\\ana\\Documents\\kibrax-chaves.txt";
    ASSERT_TRUE(write_keys_file(path, none).has_value());
    // An absent value is spelled out as "não encontrado" above its note, and each entry ends with
    // a blank line.
    EXPECT_EQ(m.read(path),
              "Chaves e identificadores deste PC (arquivo local)\n\n"
              "Windows (registro da instalação)\n  não encontrado\n  nota um\n\n"
              "Windows (firmware OEM)\n  não encontrado\n  nota dois\n\n"
              "Gerado pelo Kibrax localmente. Nada foi enviado para lugar nenhum.\n");
    struct stat st {};
    ASSERT_EQ(::stat(m.host(path).c_str(), &st), 0);
    // The mask keeps the nine permission bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second save replaces the file whole, also one that others could read.
    ::chmod(m.host(path).c_str(), 0644);
    // The file has just been opened up to 0644. The keys must end in a file with mode 0600 again,
    // so the old file's permissions may not carry over.
    ASSERT_TRUE(write_keys_file(path, {{"s", "ABCDE-FGHJK-MNPQR-TVWXY-23467", "n"}}).has_value());
    EXPECT_NE(m.read(path).find("  ABCDE-FGHJK-MNPQR-TVWXY-23467\n"), std::string::npos);
    ASSERT_EQ(::stat(m.host(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeysFile, AFailedWriteLeavesTheOldFileAndAnswersTheSystemText) {
    auto m = TestMachine::create();
    const std::string path = "C:\\Users\\ana\\kibrax-chaves.txt";
    m.write(path, "old keys");
    // Error 28 is the full disk again. The old keys must outlast it, so they cannot be cleared
    // before the new text is written.
    platform::inject_fault(path, platform::FaultOp::Write, 28);
    auto r = write_keys_file(path, {{"s", "v", "n"}});
    ASSERT_FALSE(r.has_value());
    // The system's text is the message itself here, with no outer step around it as passport_write
    // has.
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(m.read(path), "old keys");
    // The fault is removed so that the next failure can come only from the missing folder.
    platform::clear_faults();
    // Unlike passport_write, this does not create the folder: a missing one is an error, even with
    // no entries to write.
    auto missing = write_keys_file("C:\\Nope\\kibrax-chaves.txt", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kibrax::passport
