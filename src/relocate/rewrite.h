// Rewriting what names a moved program's folder: the one root replacement
// rule, configuration files in their own encoding, shortcuts (through one
// PowerShell script), command-alias links, and the junction primitives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relocate/journal.h"
#include "util/error.h"

namespace kibrax::relocate {

// text with every accepted occurrence of old_root (ASCII case folded, trailing
// backslashes of both roots ignored) replaced by new_root. An occurrence is
// accepted at the end of the text or before any byte that is not an ASCII
// letter, digit, "-", "." or "_". Nothing when nothing was replaced.
std::optional<std::string> replace_root_prefix(std::string_view text, std::string_view old_root,
                                               std::string_view new_root);

// A configuration file's bytes with the old root replaced in their own
// encoding, and the count rewrite_config_file answers; nothing when the old
// root is not in them.
std::optional<std::pair<std::string, uint64_t>> rewritten_config(std::string_view bytes, std::string_view old_root,
                                                                  std::string_view new_root);
// Rewrites a configuration file in its own encoding (UTF-16 with
// either mark, UTF-8, or raw bytes). 0 when the old root is not in it (the
// file is then not written). The new content is written beside the file and
// renamed over it, so a failed write leaves the file as it was. Read and write
// failures are the system's errors.
Result<uint64_t> rewrite_config_file(std::string_view path, std::string_view old_root,
                                     std::string_view new_root);

std::vector<uint16_t> bytes_to_utf16_units(std::string_view bytes, bool big_endian);
// Each pair of bytes taken as one Latin-1 character (its first byte), as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// The shortcut script in report mode ("hit|lnk|target" lines) or apply mode
// ("fixed|lnk|before|after" lines).
std::string shortcut_script_text(bool apply);
// Runs a script with KIBRAX_OLD and KIBRAX_NEW set. Fails with "chamar o
// powershell para os atalhos" or "o powershell recusou o comando ({}): {}".
Result<std::string> run_shortcut_script(const std::string& script, std::string_view old_root,
                                        std::string_view new_root);
Result<std::vector<ShortcutRef>> find_shortcut_refs(std::string_view old_root, std::string_view new_root);
std::optional<ShortcutRef> parse_shortcut_hit(std::string_view line, std::string_view old_root,
                                              std::string_view new_root);
Result<uint64_t> rewrite_shortcuts(std::string_view old_root, std::string_view new_root);

// The user's command-alias links (WinGet Links, WindowsApps) that point into
// old_root, sorted by link. Never fails.
std::vector<LinkRef> find_link_refs(std::string_view old_root, std::string_view new_root);
struct RetargetResult {
    uint64_t count = 0;
    std::vector<std::string> errors;  // "{link}: {error}"
};
RetargetResult retarget_links(std::string_view from_root, std::string_view to_root);

bool is_reparse_point(std::string_view path);
// Fails with "criando junction NTFS {}".
Status make_junction(std::string_view link, std::string_view target);
// Removes the junction entry only, never what it points to. Fails with
// "removendo junction NTFS {}" or "{} não é uma junction NTFS".
Status remove_junction(std::string_view path);

}  // namespace kibrax::relocate
