/*
 * Gathers the Windows keys and identifiers of this PC from the registry and from PowerShell
 * queries. product_keys asks the sources in a fixed order and returns values in clear;
 * to_key_lines turns those entries into masked lines for a passport, while write_keys_file stores
 * them unmasked. A source that yields nothing gives an entry without a value or no entry at all,
 * so reading reports no error. Nothing is cached: another product_keys call starts PowerShell
 * again.
 */
#include "passport/product_keys.h"

#include <algorithm>
#include <array>

#include "platform/fs.h"
#include "platform/process.h"
#include "registry/key_read.h"
#include "util/text.h"

namespace kibrax::passport {
namespace {

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// A base 24 digit is an index into this text, so the order matters: 0 gives B, 23 gives 9. N is
// absent; the decoder inserts it by position.
constexpr std::string_view kKeyChars = "BCDFGHJKMPQRTVWXY2346789";
constexpr size_t kKeyOffset = 52;
constexpr size_t kKeyBytes = 15;
constexpr uint8_t kWin8Flag = 0x08;

constexpr std::string_view kSourceInstall = "Windows (registro da instalação)";
constexpr std::string_view kSourcePartial = "Chave parcial que o Windows reporta";
constexpr std::string_view kSourceFirmware = "Windows (firmware OEM)";
constexpr std::string_view kSourceProductId = "Product ID do Windows";

// A failed run and blank output both give no value, so callers cannot tell an unset property from
// a query that did not run.
std::optional<std::string> powershell_text(std::string_view script) {
    platform::Command cmd{.program = "powershell",
                          .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                          .window = platform::Window::Shown};
    auto out = platform::run(cmd);
    if (!out.has_value()) return std::nullopt;
    std::string text(trim_unicode(utf8_lossy(out->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> decode_digital_product_id(std::span<const uint8_t> value) {
    if (value.size() < kKeyOffset + kKeyBytes) return std::nullopt;
    std::array<uint8_t, kKeyBytes> n{};
    std::copy_n(value.begin() + kKeyOffset, kKeyBytes, n.begin());
    const bool win8 = (n[kKeyBytes - 1] & kWin8Flag) != 0;
    // The flag shares its byte with the number: left set, it would add 2^115 (bit 3 of n[14]) and
    // change the digits.
    n[kKeyBytes - 1] &= static_cast<uint8_t>(~kWin8Flag);

    std::string digits(25, ' ');
    std::array<unsigned, 25> index{};
    // Long division of a little-endian number by 24: bytes run from the highest down, the quotient
    // replaces them, and the last remainder is the next digit from the right. With n[0] = 25 and
    // the rest 0, the first two passes each leave 1, so the text is 23 B's and then CC. cur is at
    // most 23 * 256 + 255 = 6143, whose quotient 255 still fits a byte.
    for (int i = 24; i >= 0; --i) {
        unsigned rem = 0;
        for (int j = static_cast<int>(kKeyBytes) - 1; j >= 0; --j) {
            unsigned cur = rem * 256 + n[static_cast<size_t>(j)];
            n[static_cast<size_t>(j)] = static_cast<uint8_t>(cur / 24);
            rem = cur % 24;
        }
        index[static_cast<size_t>(i)] = rem;
        digits[static_cast<size_t>(i)] = kKeyChars[rem];
    }
    // Tested before the N goes in: a value of zero would otherwise come out as a well-formed key
    // of B's.
    if (std::all_of(index.begin(), index.end(), [](unsigned d) { return d == 0; })) return std::nullopt;

    std::string key = digits;
    if (win8) {
        // The leading digit is no key character: it says how many characters
        // of the rest stand before the N.
        key = digits.substr(1);
        // With index[0] = 3, BCDFG... becomes BCDNFG... The digit is at most 23 and 24 characters
        // remain, so the position is within the text, and the length returns to the 25 that the
        // grouping below needs.
        key.insert(index[0], 1, 'N');
    }
    std::string out;
    for (size_t g = 0; g < 5; ++g) {
        if (g > 0) out += '-';
        out += key.substr(g * 5, 5);
    }
    return out;
}

namespace {

// HKLM's CurrentVersion key with its values, read once; an absent key when it
// cannot be read.
registry::Key current_version() {
    // The place is built from constants and dereferenced untested, so kCurrentVersion must stay a
    // path that parse accepts.
    auto key = registry::read_key(*registry::Place::parse("HKLM", kCurrentVersion, registry::kView64), 0);
    return key.has_value() ? std::move(*key) : registry::Key();
}

}  // namespace

std::optional<std::string> read_product_id() { return registry::read_text(current_version(), "ProductId"); }

std::optional<std::string> read_partial_product_key() {
    return powershell_text(
        "(Get-CimInstance -ClassName SoftwareLicensingProduct -Filter \"PartialProductKey IS NOT NULL\" "
        "-ErrorAction SilentlyContinue | Select-Object -First 1).PartialProductKey");
}

std::optional<std::string> read_oem_firmware_key() {
    auto text = powershell_text(
        "(Get-CimInstance -ClassName SoftwareLicensingService -ErrorAction SilentlyContinue).OA3xOriginalProductKey");
    if (!text.has_value() || text->find('-') == std::string::npos) return std::nullopt;
    return text;
}

std::vector<ProductKeyEntry> product_keys() {
    std::vector<ProductKeyEntry> out;
    const registry::Key version = current_version();
    std::optional<std::string> key;
    if (const registry::RegValue* v = version.value("DigitalProductId")) key = decode_digital_product_id(v->data);
    // Chosen before the push_back below, which moves key away.
    std::string note = key.has_value()
                           ? "serve para reinstalar a mesma edição"
                           : "este Windows não guarda a chave aqui: é licença digital (a chave está na sua conta "
                             "Microsoft, ou no firmware em PCs de fábrica)";
    out.push_back({std::string(kSourceInstall), std::move(key), std::move(note)});
    if (auto partial = read_partial_product_key())
        out.push_back({std::string(kSourcePartial), std::move(partial),
                       "os 5 últimos caracteres da chave em uso; serve para identificar a licença no suporte"});
    out.push_back({std::string(kSourceFirmware), read_oem_firmware_key(),
                   "chave gravada na placa; costuma valer para reinstalar"});
    if (auto id = registry::read_text(version, "ProductId"))
        out.push_back({std::string(kSourceProductId), std::move(id),
                       "identificador da instalação, não é a chave de ativação"});
    return out;
}

std::string mask_product_key(std::string_view key) {
    const std::u32string chars = utf8_chars(key);
    if (chars.size() <= 4) return "—";
    return "XXXXX-XXXXX-XXXXX-XXXXX-" + chars_utf8(std::u32string_view(chars).substr(chars.size() - 5));
}

// Takes the entries by value so their texts can be moved out. Masking covers the Product ID as
// well as the keys, and an absent value stays absent rather than becoming a dash.
std::vector<KeyLine> to_key_lines(std::vector<ProductKeyEntry> entries) {
    std::vector<KeyLine> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        std::optional<std::string> masked;
        if (e.value.has_value()) masked = mask_product_key(*e.value);
        out.push_back({std::move(e.source), std::move(masked), std::move(e.note)});
    }
    return out;
}

std::string keys_file_text(const std::vector<ProductKeyEntry>& entries) {
    std::string out = "Chaves e identificadores deste PC (arquivo local)\n\n";
    for (const auto& e : entries) {
        out += e.source + "\n";
        out += "  " + (e.value.has_value() ? *e.value : std::string("não encontrado")) + "\n";
        out += "  " + e.note + "\n\n";
    }
    out += "Gerado pelo Kibrax localmente. Nada foi enviado para lugar nenhum.\n";
    return out;
}

Status write_keys_file(std::string_view path, const std::vector<ProductKeyEntry>& entries) {
    return fs::write_file_atomic(path, keys_file_text(entries), fs::Readers::OwnerOnly);
}

}  // namespace kibrax::passport
