// The machine's registry: the stand-in for the Win32 registry API, kept in the
// machine's registry folder. Keys are case-insensitive and case-preserving;
// the default value has the empty name; values are raw (type number and
// bytes). HKLM\SOFTWARE seen through the 32-bit view is HKLM\SOFTWARE\WOW6432Node;
// HKCU is shared by both views. Safe for several threads and processes; every
// change is durable (atomic replace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::platform::reg {

enum class Hive { LocalMachine, CurrentUser, Users };
enum class View { Bits64, Bits32 };

// Windows value type numbers.
inline constexpr uint32_t kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4,
                          kDwordBigEndian = 5, kLink = 6, kMultiSz = 7, kQword = 11;

struct RawValue {
    std::string name;            // "" is the default value
    uint32_t type = kNone;
    std::vector<uint8_t> data;   // as Windows stores it (strings UTF-16LE with their NUL)
};

// Errors read as the Win32 API's would: "The system cannot find the file
// specified. (os error 2)" for a missing key or value, "Access is denied.
// (os error 5)" for a key the process may not open.
bool key_exists(Hive hive, std::string_view path, View view);
Status create_key(Hive hive, std::string_view path, View view);  // with its parents
Result<RawValue> get_value(Hive hive, std::string_view path, View view, std::string_view name);
Status set_value(Hive hive, std::string_view path, View view, const RawValue& value);
Status delete_value(Hive hive, std::string_view path, View view, std::string_view name);
// Deletes a key with everything below it (the path must not be empty).
Status delete_tree(Hive hive, std::string_view path, View view);
// Subkey names and values in the order they were created.
Result<std::vector<std::string>> subkeys(Hive hive, std::string_view path, View view);
Result<std::vector<RawValue>> values(Hive hive, std::string_view path, View view);

// UTF-8 <-> the UTF-16LE bytes of a REG_SZ (with its terminating NUL).
std::vector<uint8_t> sz_bytes(std::string_view utf8);
std::string sz_text(const std::vector<uint8_t>& data);

}  // namespace kibrax::platform::reg
