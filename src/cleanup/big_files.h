// The big-file finder: the largest files under a folder or drive, within a
// time budget, leaving out the folders of Windows the user must not touch.
// Nothing is changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kibrax::cleanup {

struct BigFile {
    std::string path;                 // as the walk produced it
    uint64_t bytes = 0;
    std::optional<uint64_t> modified;  // Unix seconds; none before 1970
    bool system = false;               // page, hibernation or swap file, or under a Windows folder
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("BigFile", field("path", &BigFile::path), field("bytes", &BigFile::bytes),
                      field("modified", &BigFile::modified), field("system", &BigFile::system));
    }
};

// The walk filter: true for a path ending (case-sensitively) with one of the
// folders of Windows that are never entered ("\Windows\WinSxS", ...).
bool skip_system_dirs(std::string_view path);

// Whether a file belongs to the system, by its lower-cased path.
bool is_system_file(std::string_view path);

// The regular files of at least min_bytes under root (links not followed,
// what cannot be read skipped), largest first (equal sizes in walk order), at
// most limit of them. The walk ends once the budget has passed, keeping what
// it found; a budget whose end the clock cannot hold is no limit. Never fails.
std::vector<BigFile> find_big_files(std::string_view root, uint64_t min_bytes, std::chrono::seconds budget,
                                    size_t limit);

}  // namespace kibrax::cleanup
