// Offline registry hive files (the SOFTWARE hive of a dead PC's disk), read
// only, from the file's bytes held in memory. A hive from another disk is
// untrusted input: the base block is checked by our own rules before the
// parser sees it, and every lookup is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::platform {

inline constexpr size_t kHiveBaseBlockSize = 4096;

// The base block's own checks: "regf", sequence numbers equal (a hive
// closed cleanly), major version 1, and the checksum over its first 508
// bytes. Fails with what is wrong.
Status check_hive_base_block(std::string_view bytes);
// The checksum a base block must carry (XOR of its first 127 dwords, 0 and
// 0xFFFFFFFF kept apart), for tools that write one.
uint32_t hive_base_block_checksum(std::string_view bytes);

class OfflineHive {
public:
    using Node = uint64_t;

    enum class Check { Strict, Lenient };
    // Strict: check_hive_base_block, then the parser's own checks. Lenient:
    // the parser's recovery mode, for a hive that was not closed cleanly.
    static Result<OfflineHive> open(std::string_view bytes, Check check);

    OfflineHive(OfflineHive&&) noexcept;
    OfflineHive& operator=(OfflineHive&&) noexcept;
    ~OfflineHive();

    Result<Node> root() const;
    // A key below node by names separated by backslashes, compared without
    // letter case; nothing when a step is missing.
    Result<std::optional<Node>> find(Node node, std::string_view path) const;
    // The direct subkeys in the hive's order; more than max_children fails.
    Result<std::vector<Node>> children(Node node, size_t max_children) const;
    // A value's text (REG_SZ, REG_EXPAND_SZ), 32-bit number (REG_DWORD) or
    // raw bytes (at most max_bytes); nothing when the value is missing.
    Result<std::optional<std::string>> value_text(Node node, std::string_view name) const;
    Result<std::optional<uint32_t>> value_dword(Node node, std::string_view name) const;
    Result<std::optional<std::vector<uint8_t>>> value_bytes(Node node, std::string_view name, size_t max_bytes) const;

    struct Impl;

private:
    explicit OfflineHive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kibrax::platform
