// Application definition files: "KEY: value" lines that say which folders,
// files and registry keys belong to one application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::defs {

struct DefinitionEntry {
    std::string key;    // trimmed, 1 to 32 bytes
    std::string value;  // after the first colon, trimmed; may be empty
    uint64_t line = 0;  // 1-based line number in the file
};

struct AppDefinition {
    std::string path;
    std::string kind;  // the extension upper-cased ("INC", "EXC", "INCEX"), "UNKNOWN" without one
    std::vector<DefinitionEntry> entries;
    std::optional<std::string> app_name;     // first APPNAME
    std::optional<std::string> app_key;      // first APPKEY
    std::optional<std::string> app_version;  // first APPVERSION
    std::optional<std::string> app_dir;      // first APPDIR, folder tokens expanded
    std::optional<std::string> subapp_key;   // first SUBAPPKEY
};

struct DefinitionTargets {
    std::vector<std::string> paths;     // folders and files, tokens expanded
    std::vector<std::string> registry;  // registry keys, as written
};

// The definition files directly in folder (extension INC, EXC or INCEX in
// any case), in the order the folder lists them. A file that cannot be read
// costs only itself and a line "skip {path}: {error}" on standard error.
// Fails with the system's error when the folder cannot be listed.
Result<std::vector<AppDefinition>> load_defs(std::string_view folder);


// One file, read whole, decoded and parsed. Read as every document the user
// picks is: a pipe, a device or a folder fails with "{path} is not a file",
// a file over fs::kDefinitionLimit with "{path} is larger than {max} bytes";
// else the system's error when it cannot be read.
Result<AppDefinition> read_definition_file(std::string_view path);

// UTF-16LE (byte-order mark, or many zero bytes in the first 256) or UTF-8
// (with or without its mark); invalid sequences become U+FFFD. Never fails.
std::string decode_definition_text(std::string_view bytes);

// The accepted "KEY: value" lines of a text and the fields taken from them.
AppDefinition parse_definition(std::string path, std::string kind, std::string_view text);

// The path targets (APPDIR, COMPONENTSDIR, COMPONENTSFILE, APPENDCOMPONENTSDIR,
// COMPONENTSDELETEFILE) and registry targets (COMPONENTSREG) of the entries,
// in order; empty values give none.
DefinitionTargets definition_targets(const AppDefinition& def);

}  // namespace kibrax::defs
