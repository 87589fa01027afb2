// The junk catalogue: the fixed places the system offers to empty, the ones
// that exist on this PC now, and how much each holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kibrax::cleanup {

struct JunkEntry {
    std::string name;      // the Portuguese title shown to the user
    std::string path;      // the folder
    std::string category;  // several entries share one
    std::optional<std::string> note;
    bool enabled_by_default = false;
    bool operator==(const JunkEntry&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using E = JunkEntry;
        return record("JunkEntry", field("name", &E::name), field("path", &E::path),
                      field("category", &E::category), field("note", &E::note),
                      field("enabled_by_default", &E::enabled_by_default));
    }
};

struct JunkCategory {
    std::string name;
    std::string path;
    std::string category;
    uint64_t bytes = 0;  // summed size of the regular files below the folder
    uint64_t files = 0;  // their number
    bool enabled_by_default = false;
    std::optional<std::string> note;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using C = JunkCategory;
        return record("JunkCategory", field("name", &C::name), field("path", &C::path),
                      field("category", &C::category), field("bytes", &C::bytes), field("files", &C::files),
                      field("enabled_by_default", &C::enabled_by_default), field("note", &C::note));
    }
};

// A catalogue place that exists but is not offered, and why.
struct LeftOutJunk {
    std::string name;
    std::string path;
    std::string category;
    std::string reason;
    bool operator==(const LeftOutJunk&) const = default;
};

struct JunkCatalogue {
    std::vector<JunkEntry> entries;     // offered, in the catalogue's order
    std::vector<LeftOutJunk> left_out;  // existing places that hold what the user owns
};

// The user's own folder that path is, or holds, through its text or where
// links lead ("C:\Users\ana" holds Documents); none when it holds none.
// Such a place is never junk.
std::optional<std::string> user_place_held(std::string_view path, const std::vector<std::string>& user_places);

// "não é lixo: é ou contém a pasta do usuário {}".
std::string user_place_reason(std::string_view user_place);

// The variable's value joined with rel as a path ("\" between them unless the
// value ends with one; an empty rel leaves the value followed by "\"). None
// when the variable is unset, not valid UTF-8, or blank.
std::optional<std::string> join_env_path(std::string_view var, std::string_view rel);

// True when the path names no folder below a root: "", "\", "C:", "C:\",
// "\\server\share", also once "." and ".." steps are taken out ("C:\a\..").
bool is_root_path(std::string_view path);

// Appends the entry when path is present and names an existing folder (a link
// to one counts). A path that is a drive root, or that resolves to one through
// links, is never appended: a clean must never reach a whole drive. A place
// that is or holds one of user_places goes to left_out with its reason.
void push_junk_if_exists(JunkCatalogue& list, const std::vector<std::string>& user_places, std::string name,
                         std::optional<std::string> path, std::string category, bool enabled,
                         std::optional<std::string> note);

// The entries whose folder exists right now, in the catalogue's fixed order.
// A place under a folder variable (TEMP, LOCALAPPDATA) that is unset, blank or
// a drive root is left out; so, with its reason, is one that is or holds a
// profile or user folder (TEMP set to the profile). Never fails.
JunkCatalogue junk_catalogue();

// Each entry measured (links below the folder not followed, what cannot be
// read skipped), largest first; equal sizes keep the given order. Never fails.
std::vector<JunkCategory> junk_sizes(const std::vector<JunkEntry>& entries);

}  // namespace kibrax::cleanup
