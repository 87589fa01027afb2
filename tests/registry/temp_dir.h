// A unique temporary folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kibrax::platform::reg::testing {

class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / ("kibrax-" + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // A copy would remove the same folder a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kibrax::platform::reg::testing
