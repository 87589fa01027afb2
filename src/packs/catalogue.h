// The pack catalogue: what an environment pack can carry from this PC, and
// the probes it shares with export, inspection and restore (user folders,
// timed size measurement, tool runs and their output, Steam files).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packs/records.h"

namespace kibrax::packs {

struct UserDirs {
    std::string user_profile;
    std::string app_data;
    std::string local_app_data;
    std::string program_data;
    std::string program_files;
    std::string program_files_x86;
    bool probe_editors = true;
};

struct PathMeasure {
    uint64_t bytes = 0;
    uint64_t files = 0;
    bool partial = false;
};

inline constexpr std::chrono::milliseconds kMeasureBudget{600};
inline constexpr std::chrono::milliseconds kSnippetsBudget{250};

UserDirs resolve_user_dirs();

PathMeasure measure_path(std::string_view path, std::chrono::milliseconds budget);

// Standard output of a tool that ran and exited 0; nothing otherwise.
std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args);
// Tool output (UTF-8 or UTF-16LE) as trimmed, non-empty lines.
std::vector<std::string> decode_output_lines(std::string_view bytes);

std::vector<std::string> vscode_cli_candidates(std::string_view local_app_data);
std::vector<std::string> cursor_cli_candidates(std::string_view local_app_data);
std::vector<std::string> list_editor_extensions(const std::vector<std::string>& candidates);
std::pair<uint64_t, uint64_t> measure_editor_user_files(std::string_view user_folder);

std::vector<PackItem> scan_dev_items(const UserDirs& d);
std::vector<PackItem> scan_creator_items(const UserDirs& d);
std::vector<PackItem> scan_gamer_items(const UserDirs& d);
// Developer items, then creator items, then gamer items.
std::vector<PackItem> pack_catalogue();

// Steam files.
void push_unique_dir(std::set<std::string>& seen, std::vector<std::string>& dirs, const std::string& candidate);
std::vector<std::string> find_steam_roots(const UserDirs& d);
std::string steam_vdf_path(std::string_view root);  // root\steamapps\libraryfolders.vdf
std::vector<std::pair<std::string, std::string>> parse_vdf_pairs(std::string_view text);
std::vector<std::string> steam_library_paths(std::string_view vdf_text);
std::string to_backslash_path(std::string_view text);
std::pair<std::optional<std::string>, uint64_t> read_acf_game_name(std::string_view text);
std::optional<std::string> read_reg_string(std::string_view hive, std::string_view path, std::string_view name,
                                           std::string_view view);

}  // namespace kibrax::packs
