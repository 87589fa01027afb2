// Registry hive files for tests of the offline rescue: a minimal empty hive
// written byte by byte (hivex cannot create one), then keys and values
// written into it by hivex itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kibrax::testing {

struct HiveValue {
    std::string name;
    uint32_t type = 1;  // REG_SZ
    std::vector<uint8_t> data;

    static HiveValue sz(std::string name, const std::string& text);  // UTF-16LE with its NUL
    static HiveValue dword(std::string name, uint32_t value);
    static HiveValue binary(std::string name, std::vector<uint8_t> bytes);
};

struct HiveKey {
    std::string path;  // below the root, "Microsoft\\Windows NT\\CurrentVersion"
    std::vector<HiveValue> values;
};

// An 8 KiB hive: base block with its checksum, one hbin holding the root
// key, its security cell and one free cell.
std::string minimal_hive_bytes();

// Writes a hive with these keys (parents made as needed, in order) to a host
// path. Throws std::runtime_error when hivex refuses.
void write_hive(const std::string& host_path, const std::vector<HiveKey>& keys);

// The same as bytes.
std::string hive_bytes(const std::vector<HiveKey>& keys);

}  // namespace kibrax::testing
