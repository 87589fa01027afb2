/*
 * Replaces one root folder by another in text, configuration files, .lnk shortcuts and symbolic
 * links, and makes or removes the junction that can stand in for a folder. Text, UTF-16 files and
 * link targets go through replace_root_prefix; files in other encodings are handled byte by byte,
 * and shortcuts by a PowerShell script that does its own matching. The find functions only report
 * what would change, while the rewrite and retarget functions change it. Nothing is shared between
 * calls: the two roots are passed in each time, so swapping them turns the replacement round.
 */
#include "relocate/rewrite.h"

#include <algorithm>

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::relocate {

namespace {

// Makes "C:\App\" and "C:\App" the same root, so the separator after a match stays in the text and
// is not doubled. A string of backslashes alone becomes empty, which is why both replace functions
// test the old root after trimming.
std::string_view trim_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

// The byte after an occurrence that continues a name, so the occurrence is
// only a prefix of another folder's name ("App2", "App.old").
bool continues_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Callers add their own context: only the system's error is kept.
Error bare(const Error& e) { return e.os_code() != 0 ? Error::os(e.os_code()) : e; }

// Writes two bytes per UTF-16 unit and no byte order mark; rewritten_config puts the file's own
// mark back in front. "A" (0x0041) becomes 41 00, or 00 41 when big_endian is set.
std::string encode_utf16(std::string_view text, bool big_endian) {
    std::string out;
    for (uint16_t u : utf8_to_utf16(text)) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

// The raw-byte replacement of files that are not UTF-8 (ANSI code pages).
std::pair<std::string, uint64_t> replace_bytes(std::string_view bytes, std::string_view old_root,
                                               std::string_view new_root) {
    // Both sides are lowered for ASCII letters only, so bytes of 0x80 and above must match
    // exactly, whatever code page the file uses.
    const std::string old_lower = winpath::ascii_lower(trim_backslashes(old_root));
    const std::string_view replacement = trim_backslashes(new_root);
    std::string out;
    uint64_t count = 0;
    // An empty root would match at every position while adding nothing to i, and the loop could
    // not end.
    if (old_lower.empty()) return {out, 0};
    const size_t n = old_lower.size();
    size_t i = 0;
    while (i < bytes.size()) {
        // The length test comes first: it keeps the slice complete and makes bytes[i + n] readable
        // unless the match ends the file.
        if (i + n <= bytes.size() && winpath::ascii_lower(bytes.substr(i, n)) == old_lower &&
            (i + n == bytes.size() || !continues_name(bytes[i + n]))) {
            out += replacement;
            ++count;
            i += n;
        } else {
            out += bytes[i];
            ++i;
        }
    }
    return {out, count};
}

// Windows reports crashes as NTSTATUS values with the top bit set, which would read as negative
// numbers: -1073741819 is shown as 0xc0000005, while 1 stays "exit code: 1".
std::string exit_code_text(int code) {
    const auto u = static_cast<uint32_t>(code);
    if (u & 0x80000000u) return fmt::format("exit code: 0x{:x}", u);
    return fmt::format("exit code: {}", code);
}

}  // namespace

// Replaces each occurrence of the old root, wherever it stands in the text, ignoring ASCII case,
// and returns nullopt when there is nothing to replace so callers can leave the source untouched.
// With old root "C:\App\" and new root "D:\App", "c:\app\x;C:\App2" becomes "D:\App\x;C:\App2":
// the second hit is followed by "2" and is copied as it was.
std::optional<std::string> replace_root_prefix(std::string_view text, std::string_view old_root,
                                               std::string_view new_root) {
    const std::string_view old_trim = trim_backslashes(old_root);
    const std::string_view new_trim = trim_backslashes(new_root);
    if (old_trim.empty()) return std::nullopt;
    // The search runs on the lowered copy but the output is cut from the original text with the
    // same offsets. This holds because ASCII lowering never changes the length.
    const std::string lower_text = winpath::ascii_lower(text);
    const std::string lower_old = winpath::ascii_lower(old_trim);
    std::string out;
    size_t pos = 0, count = 0;
    for (;;) {
        const size_t i = lower_text.find(lower_old, pos);
        if (i == std::string::npos) break;
        const size_t end = i + lower_old.size();
        if (end == text.size() || !continues_name(text[end])) {
            out.append(text.substr(pos, i - pos));
            out.append(new_trim);
            ++count;
        } else {
            // A longer folder name is copied through, including the part before it, and is not
            // counted, so a text with only such hits still ends in nullopt.
            out.append(text.substr(pos, end - pos));
        }
        pos = end;
    }
    if (count == 0) return std::nullopt;
    out.append(text.substr(pos));
    return out;
}

// Undoes encode_utf16 for bytes whose mark has already been cut off. An odd last byte has no
// partner and is dropped.
std::vector<uint16_t> bytes_to_utf16_units(std::string_view bytes, bool big_endian) {
    std::vector<uint16_t> units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        units.push_back(big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a));
    }
    return units;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<uint8_t>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Picks the encoding, replaces the root and returns the new content in that same encoding, or
// nullopt when the root does not occur. The number beside it is 1 for UTF-16 and UTF-8 files,
// however many places changed, and the count of occurrences for other files.
std::optional<std::pair<std::string, uint64_t>> rewritten_config(std::string_view bytes, std::string_view old_root,
                                                                  std::string_view new_root) {
    const bool le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
    const bool be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
    // The mark decides before the UTF-8 test, since FF and FE never occur in valid UTF-8. It is
    // cut off for the conversion and written back unchanged.
    if (le || be) {
        const std::string text = utf16_to_utf8(bytes_to_utf16_units(bytes.substr(2), be));
        auto replaced = replace_root_prefix(text, old_root, new_root);
        if (!replaced.has_value()) return std::nullopt;
        return std::pair{std::string(bytes.substr(0, 2)) + encode_utf16(*replaced, be), uint64_t{1}};
    }
    // Plain ASCII files take this path too, and a UTF-8 mark passes through as ordinary text.
    if (is_valid_utf8(bytes)) {
        auto replaced = replace_root_prefix(bytes, old_root, new_root);
        if (!replaced.has_value()) return std::nullopt;
        return std::pair{std::move(*replaced), uint64_t{1}};
    }
    auto [out, count] = replace_bytes(bytes, old_root, new_root);
    if (count == 0) return std::nullopt;
    return std::pair{std::move(out), count};
}

// Returns the number from rewritten_config, or 0 when the root does not occur, in which case the
// file is not written at all.
Result<uint64_t> rewrite_config_file(std::string_view path, std::string_view old_root,
                                     std::string_view new_root) {
    auto read = fs::read_file(path);
    if (!read.has_value()) return fail(bare(read.error()));
    auto rewritten = rewritten_config(*read, old_root, new_root);
    if (!rewritten.has_value()) return 0;
    // Written beside it and renamed over it: a write that fails part way
    // leaves the program's settings as they were, not cut short.
    auto written = fs::write_file_atomic(path, rewritten->first);
    if (!written.has_value()) return fail(bare(written.error()));
    return rewritten->second;
}

// Both modes share one script, so a listing and a rewrite select shortcuts by the same test:
// target, working folder or icon starts with the old root. It prints one line per shortcut, "hit|"
// or "fixed|", which the functions below parse; the two must change together.
std::string shortcut_script_text(bool apply) {
    static constexpr std::string_view kRoots =
        R"("$env:APPDATA\Microsoft\Windows\Start Menu", "$env:ProgramData\Microsoft\Windows\Start Menu", )"
        R"("$env:USERPROFILE\Desktop", "$env:PUBLIC\Desktop", )"
        R"("$env:APPDATA\Microsoft\Internet Explorer\Quick Launch")";
    // In a regex replacement "$" starts a group reference, so it is doubled to keep a folder name
    // with "$" literal. The old values are read before any assignment because the output line
    // reports the old target beside the new one.
    static constexpr std::string_view kApply =
        "\n"
        "      $newEsc = if ($env:KIBRAX_NEW) { $env:KIBRAX_NEW.Replace('$', '$$') } else { '' }\n"
        "      $t = $lnk.TargetPath\n"
        "      $w = $lnk.WorkingDirectory\n"
        "      $i = $lnk.IconLocation\n"
        "      if ($t -and ($t -match $pattern)) { $lnk.TargetPath = ($t -replace $pattern, $newEsc) }\n"
        "      if ($w -and ($w -match $pattern)) { $lnk.WorkingDirectory = ($w -replace $pattern, $newEsc) }\n"
        "      if ($i -and ($i -match $pattern)) { $lnk.IconLocation = ($i -replace $pattern, $newEsc) }\n"
        "      $lnk.Save()\n"
        "      Write-Output (\"fixed|\" + $lnkPath + \"|\" + $t + \"|\" + $lnk.TargetPath)";
    // Doubled braces are fmt escapes for single ones, while kRoots and kApply are arguments and
    // keep theirs single. The pattern's lookahead accepts the end, a slash or a comma, the last
    // for icon locations such as "C:\App\app.exe,0". Under 'Stop', a shortcut that cannot be saved
    // ends the run with earlier ones already changed.
    return fmt::format(
        "$ErrorActionPreference = 'Stop'\n"
        "$old = $env:KIBRAX_OLD\n"
        "if (-not $old) {{ Write-Error 'KIBRAX_OLD nao foi passado'; exit 2 }}\n"
        "$old = $old.TrimEnd('\\')\n"
        "$pattern = '^' + [regex]::Escape($old) + '(?=$|[\\\\/,])'\n"
        "$shell = New-Object -ComObject WScript.Shell\n"
        "$roots = @({})\n"
        "foreach ($r in $roots) {{\n"
        "  Get-ChildItem -Path $r -Filter *.lnk -Recurse -ErrorAction SilentlyContinue | ForEach-Object {{\n"
        "    $lnkPath = $_.FullName\n"
        "    $lnk = $shell.CreateShortcut($lnkPath)\n"
        "    $hit = $false\n"
        "    foreach ($v in @($lnk.TargetPath, $lnk.WorkingDirectory, $lnk.IconLocation)) {{\n"
        "      if ($v -and ($v -match $pattern)) {{ $hit = $true }}\n"
        "    }}\n"
        "    if ($hit) {{\n"
        "      if ('{}' -eq 'yes') {{{}\n"
        "      }} else {{\n"
        "        Write-Output (\"hit|\" + $lnkPath + \"|\" + $lnk.TargetPath)\n"
        "      }}\n"
        "    }}\n"
        "  }}\n"
        "}}",
        kRoots, apply ? "yes" : "no", apply ? kApply : std::string_view());
}

Result<std::string> run_shortcut_script(const std::string& script, std::string_view old_root,
                                        std::string_view new_root) {
    platform::Command cmd;
    cmd.program = "powershell";
    cmd.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
    // The roots travel as environment variables, so quotes or "$" in a path never become part of
    // the script's text.
    cmd.env = {{"KIBRAX_OLD", std::string(old_root)}, {"KIBRAX_NEW", std::string(new_root)}};
    cmd.window = platform::Window::Shown;
    auto out = platform::run(cmd);
    if (!out.has_value()) return fail(Error("chamar o powershell para os atalhos", out.error()));
    if (out->success()) return utf8_lossy(out->out);
    std::string message = "sem mensagem";
    const std::string err = utf8_lossy(out->err);
    // PowerShell spreads an error over several lines; only the first one that is not blank goes
    // into the message.
    for (std::string_view line : split_lines(trim_unicode(err))) {
        if (!is_blank(line)) {
            message = std::string(line);
            break;
        }
    }
    const std::string code = out->exit_code.has_value() ? exit_code_text(*out->exit_code) : "signal";
    return fail("o powershell recusou o comando ({}): {}", code, message);
}

// Reads "hit|<lnk>|<target>" and returns nullopt for any other line. A "|" cannot occur in a
// Windows file name, so the first one after the tag ends the shortcut's path.
std::optional<ShortcutRef> parse_shortcut_hit(std::string_view line, std::string_view old_root,
                                              std::string_view new_root) {
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos || line.substr(0, bar) != "hit") return std::nullopt;
    const std::string_view rest = line.substr(bar + 1);
    const size_t bar2 = rest.find('|');
    ShortcutRef ref;
    ref.lnk = std::string(rest.substr(0, bar2));
    if (bar2 != std::string_view::npos) ref.old_target = std::string(rest.substr(bar2 + 1));
    // A shortcut may be listed for its working folder or icon alone; its target then has no old
    // root and stays the same in both fields.
    ref.new_target = replace_root_prefix(ref.old_target, old_root, new_root).value_or(ref.old_target);
    return ref;
}

Result<std::vector<ShortcutRef>> find_shortcut_refs(std::string_view old_root, std::string_view new_root) {
    const std::string out = KX_TRY(run_shortcut_script(shortcut_script_text(false), old_root, new_root));
    std::vector<ShortcutRef> refs;
    for (std::string_view line : split_lines(out))
        if (auto ref = parse_shortcut_hit(line, old_root, new_root)) refs.push_back(std::move(*ref));
    return refs;
}

// Counts shortcuts, not changed fields: one with a new target and a new icon adds 1.
Result<uint64_t> rewrite_shortcuts(std::string_view old_root, std::string_view new_root) {
    const std::string out = KX_TRY(run_shortcut_script(shortcut_script_text(true), old_root, new_root));
    uint64_t count = 0;
    for (std::string_view line : split_lines(out))
        if (line.size() > 5 && line.starts_with("fixed|")) ++count;
    return count;
}

// A missing LOCALAPPDATA, a folder that cannot be listed and an entry that is not a readable link
// are skipped without an error, so an empty result can also mean that nothing could be looked at.
std::vector<LinkRef> find_link_refs(std::string_view old_root, std::string_view new_root) {
    std::vector<LinkRef> refs;
    auto local = platform::env_text("LOCALAPPDATA");
    if (!local.has_value()) return refs;
    for (const char* sub : {"Microsoft\\WinGet\\Links", "Microsoft\\WindowsApps"}) {
        const std::string dir = winpath::join(*local, sub);
        auto entries = fs::list(dir);
        if (!entries.has_value()) continue;
        for (const auto& e : *entries) {
            const std::string path = winpath::join(dir, e.name);
            auto target = fs::read_link(path);
            if (!target.has_value()) continue;
            if (auto changed = replace_root_prefix(*target, old_root, new_root))
                refs.push_back(LinkRef{path, *target, std::move(*changed)});
        }
    }
    // Sorted by link path so the result does not depend on the order in which the folder was
    // listed.
    std::sort(refs.begin(), refs.end(), [](const LinkRef& a, const LinkRef& b) { return a.link < b.link; });
    return refs;
}

// Works through a list gathered beforehand, so the temporary links made here are not picked up by
// the search. One failing link is recorded in errors and the rest are still tried.
RetargetResult retarget_links(std::string_view from_root, std::string_view to_root) {
    RetargetResult r;
    for (const LinkRef& ref : find_link_refs(from_root, to_root)) {
        // The new link is made beside the old one and renamed over it, so a
        // link that cannot be recreated is kept as it was, not lost.
        const std::string fresh = ref.link + ".kibrax-new";
        (void)fs::remove_file(fresh);
        // Windows has separate file and directory symlinks, and the kind is read from the new
        // target, so that target must already be in place when this runs.
        Status made = fs::create_symlink(ref.new_target, fresh, fs::is_dir(ref.new_target));
        if (made.has_value()) {
            made = fs::rename(fresh, ref.link);
            if (!made.has_value()) (void)fs::remove_file(fresh);
        }
        if (made.has_value()) {
            ++r.count;
        } else {
            r.errors.push_back(fmt::format("{}: {}", ref.link, bare(made.error()).message()));
        }
    }
    return r;
}

bool is_reparse_point(std::string_view path) { return fs::is_reparse_point(path); }

Status make_junction(std::string_view link, std::string_view target) {
    KX_TRY_CTX(fs::create_junction(target, link), "criando junction NTFS {}", link);
    // Success is reported only once the path is seen to be a reparse point.
    if (!is_reparse_point(link)) return fail("criando junction NTFS {}", link);
    return {};
}

Status remove_junction(std::string_view path) {
    // This test keeps an ordinary folder or file at the path from reaching the removal; it accepts
    // any reparse point, not junctions alone.
    if (!is_reparse_point(path)) return fail("{} não é uma junction NTFS", path);
    KX_TRY_CTX(fs::remove_file(path), "removendo junction NTFS {}", path);
    return {};
}

}  // namespace kibrax::relocate
