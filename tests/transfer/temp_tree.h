// A unique host folder for one test, addressed by the Windows path texts the
// engine works with (the host machine maps C: to the host root).
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "support/temp_folder.h"

namespace kibrax::testing {

class TempTree {
public:
    TempTree() = default;
    ~TempTree() { platform::clear_faults(); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The Windows text of rel ("a\b") below the folder.
    std::string win(const std::string& rel = "") const {
        std::string base = fs::windows_path(host_);
        return rel.empty() ? base : winpath::join(base, rel);
    }
    std::filesystem::path host(const std::string& rel = "") const {
        std::string r = rel;
        for (char& c : r) c = c == '\\' ? '/' : c;
        return r.empty() ? std::filesystem::path(host_) : std::filesystem::path(host_) / r;
    }

    void write(const std::string& rel, const std::string& bytes) const {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream out(host(rel), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(host(rel)); }
    std::string read(const std::string& rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(host(rel), ec));
    }

private:
    TempFolder folder_{"kibrax-transfer"};
    std::string host_ = folder_.path();
};

// Bytes that differ from block to block, so a misplaced block shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    for (; i < size; ++i) s[i] = char(x >> (8 * (i % 8)));
    return s;
}

}  // namespace kibrax::testing
