// The pack catalogue: what an environment pack can carry from this PC, and
// the probes it shares with export, inspection and restore (user folders,
// timed size measurement, tool runs and their output, where Steam lives).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packs/records.h"
#include "transfer/folder_scan.h"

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

using PathMeasure = transfer::FolderMeasure;

inline constexpr std::chrono::milliseconds kMeasureBudget{600};
inline constexpr std::chrono::milliseconds kSnippetsBudget{250};

// This PC's user folders from the environment; a variable unset or blank
// takes the default user's folder (a set one is used untrimmed).
UserDirs resolve_user_dirs();

// A file's size, or a folder's files and bytes counted for at most budget
// (partial when cut short); nothing for a path that is not there.
PathMeasure measure_path(std::string_view path, std::chrono::milliseconds budget);

// Standard output of a tool that ran and exited 0; nothing otherwise.
std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args);
// Tool output (UTF-8 or UTF-16LE) as trimmed, non-empty lines.
std::vector<std::string> decode_output_lines(std::string_view bytes);

// The editor's command line to try, in order: its installed one under
// local_app_data when there, then the names found on PATH.
std::vector<std::string> vscode_cli_candidates(std::string_view local_app_data);
std::vector<std::string> cursor_cli_candidates(std::string_view local_app_data);
// The valid extension ids the first candidate that answers lists; none when
// no candidate answers with one.
std::vector<std::string> list_editor_extensions(const std::vector<std::string>& candidates);
// Bytes and files of an editor's user settings (settings, key bindings,
// tasks, MCP servers, snippets) in user_folder; {0, 0} when it is missing.
std::pair<uint64_t, uint64_t> measure_editor_user_files(std::string_view user_folder);

// The items of each kind, in the catalogue's order, each saying whether its
// place exists on this PC and what it holds; what cannot be read counts
// nothing, and a folder is measured for at most kMeasureBudget.
std::vector<PackItem> scan_dev_items(const UserDirs& d);
std::vector<PackItem> scan_creator_items(const UserDirs& d);
std::vector<PackItem> scan_gamer_items(const UserDirs& d);
// Developer items, then creator items, then gamer items, for this PC's user
// folders.
std::vector<PackItem> pack_catalogue();

// Where Steam lives (its files are read by packs/steam_files.h).
// Appends candidate to dirs when it is a folder not yet seen (ASCII case folded).
void push_unique_dir(std::set<std::string>& seen, std::vector<std::string>& dirs, const std::string& candidate);
// The Steam folders of this PC: the one the user's registry names (when
// d.probe_editors), then those under both Program Files folders; each once.
std::vector<std::string> find_steam_roots(const UserDirs& d);
std::optional<std::string> read_reg_string(std::string_view hive, std::string_view path, std::string_view name,
                                           std::string_view view);

}  // namespace kibrax::packs
