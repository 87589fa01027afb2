// Helpers of the image tests: archives written by hand, and their members read back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "platform/fs.h"

namespace kibrax::image::testing {

// An archive of exactly these members, in this order.
inline void write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    auto w = archive::ZipWriter::create(path);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    for (const auto& [name, bytes] : members) ASSERT_TRUE(w->add_bytes(name, bytes).has_value()) << name;
    auto done = w->finish();
    ASSERT_TRUE(done.has_value()) << done.error().message();
}

inline std::vector<std::string> member_names(const std::string& path) {
    auto r = archive::ZipReader::open(path, archive::NameCheck::Allow);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r.has_value())
        for (const auto& e : r->entries()) out.push_back(e.name);
    return out;
}

// The names in a folder, sorted: what a failed run left behind.
inline std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> out;
    auto l = fs::list(dir);
    if (l.has_value())
        for (const auto& e : *l) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kibrax::image::testing
