/*
 * Creates and deletes volume snapshots by running PowerShell scripts and reading the marker lines
 * they print. Creation reduces the volume text to a drive letter, runs the script, and accepts the
 * answer only when both a braced id and a device path come back. Those two go into a guard, which
 * deletes the snapshot when it is released, destroyed or assigned over. Deletion checks the shape
 * of the id first, because the id becomes part of a script.
 */
#include "image/shadow_copy.h"

#include "image/volume_source.h"
#include "platform/machine_queries.h"
#include "platform/process.h"
#include "util/drive_letter.h"
#include "util/text.h"

namespace kibrax::image {

namespace {

std::string create_script(char letter) {
    // The letter enters the script text without escaping, so callers must pass a single drive
    // letter, as snapshot_letter gives.
    const std::string l(1, letter);
    // With the 'Stop' preference a failing cmdlet ends the script instead of letting later
    // statements run on missing values. When the new snapshot has no device path, the script tries
    // to remove it before exiting with 1, since the caller would get no guard to do so.
    const std::vector<std::string> statements = {
        "$ErrorActionPreference = 'Stop'",
        "$r = Invoke-CimMethod -ClassName Win32_ShadowCopy -MethodName Create -Arguments @{ Volume = '" + l +
            ":\\'; Context = 'ClientAccessible' }",
        "if ($r.ReturnValue -ne 0 -or -not $r.ShadowID) { Write-Error \"VSS Create falhou "
        "(ReturnValue=$($r.ReturnValue))\"; exit 1 }",
        "$id = $r.ShadowID",
        "$dev = (Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object { $_.ID -eq $id } | Select-Object "
        "-ExpandProperty DeviceObject)",
        "if (-not $dev) { Get-CimInstance -ClassName Win32_ShadowCopy -Filter \"ID='$id'\" -ErrorAction "
        "SilentlyContinue | Remove-CimInstance; Write-Error \"DeviceObject não encontrado para $id\"; exit 1 }",
        "Write-Output \"SHADOW_ID=$id\"",
        "Write-Output \"DEVICE=$dev\"",
    };
    std::string out;
    for (const auto& s : statements) {
        // The separator lets the whole script travel as one line in a single -Command argument.
        if (!out.empty()) out += "; ";
        out += s;
    }
    return out;
}

platform::Command powershell(std::string script) {
    platform::Command cmd;
    cmd.program = "powershell";
    // -NoProfile keeps a user's profile from running and adding its output to the lines parsed
    // later; -NonInteractive keeps a prompt from waiting for an answer behind the hidden window.
    cmd.args = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
    cmd.window = platform::Window::Hidden;
    return cmd;
}

std::optional<char> snapshot_letter(std::string_view volume) {
    if (auto l = parse_drive_letter(volume)) return l;
    // Second attempt, for text parse_drive_letter does not take. Trailing backslashes go before
    // colons: "c:\" becomes "c:", then "c", and is returned as 'C'. Anything that leaves more or
    // less than one ASCII letter gives no value.
    std::string_view s = trim_unicode(volume);
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    if (s.size() != 1) return std::nullopt;
    char c = s[0];
    if (c >= 'a' && c <= 'z') return char(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c;
    return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& bytes) {
    const std::string text = utf8_lossy(bytes);
    std::vector<std::string> out;
    // Each line becomes a string of its own, so the result does not depend on the local text.
    for (auto line : split_lines(text)) out.emplace_back(line);
    return out;
}

}  // namespace

SnapshotGuard::SnapshotGuard(SnapshotGuard&& other) noexcept
    : device_(std::move(other.device_)), id_(std::move(other.id_)), volume_(std::move(other.volume_)),
      held_(other.held_) {
    // The moved-from guard must stop holding, or its destructor would delete the snapshot that now
    // belongs to this one.
    other.held_ = false;
}

SnapshotGuard& SnapshotGuard::operator=(SnapshotGuard&& other) noexcept {
    // Without this test, assigning a guard to itself would delete the snapshot it is meant to
    // keep.
    if (this != &other) {
        // The snapshot held so far is deleted while its id is still known; after the next moves
        // nothing here could name it.
        release();
        device_ = std::move(other.device_);
        id_ = std::move(other.id_);
        volume_ = std::move(other.volume_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void SnapshotGuard::release() {
    if (!held_ || id_.empty()) return;
    // Cleared before the attempt, so the destructor does not try again after an explicit release,
    // even if the deletion failed.
    held_ = false;
    (void)vss_delete_snapshot(id_);
}

bool is_braced_guid(std::string_view text) {
    std::string_view s = trim_unicode(text);
    // Two braces around 36 characters make 38. Only the shape is checked: hexadecimal digits and
    // hyphens may stand in any order, but no quote can pass, which the quoted filter in the
    // deletion script relies on. Surrounding blanks are tolerated, so callers embed the trimmed
    // text.
    if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
    for (char c : s.substr(1, 36)) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

std::optional<std::string> first_nonempty_line(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        std::string_view t = trim_unicode(line);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

Result<SnapshotGuard> vss_create_snapshot(std::string_view volume) {
    if (!platform::is_admin())
        return fail("snapshot do VSS precisa de elevação: abra o Kibrax como administrador para fotografar o "
                    "volume em vez de ler ele mudando");
    auto letter = snapshot_letter(volume);
    if (!letter) return fail("volume inválido: {}", volume);
    std::string root = fmt::format("{}:\\", *letter);
    auto run = platform::run(powershell(create_script(*letter)));
    if (!run.has_value())
        return fail(std::move(run.error()).context("chamando PowerShell CIM para criar snapshot VSS"));
    auto out = lines_of(run->out);
    std::string id, device;
    // Markers count only after a successful exit. A value that fails its check leaves its variable
    // as it was, and a later valid marker of the same kind replaces an earlier one.
    if (run->success()) {
        for (const auto& raw : out) {
            std::string_view line = trim_unicode(raw);
            if (line.size() >= 10 && line.starts_with("SHADOW_ID=")) {
                std::string_view v = trim_unicode(line.substr(10));
                if (is_braced_guid(v)) id = std::string(v);
            } else if (line.size() >= 7 && line.starts_with("DEVICE=")) {
                std::string_view v = trim_unicode(line.substr(7));
                if (is_shadow_device(v)) device = std::string(v);
            }
        }
        if (!id.empty() && !device.empty()) return SnapshotGuard(std::move(device), std::move(id), root);
    }
    // Output lines come before error lines, so the detail is the first non-blank line of standard
    // output, and standard error supplies it only when the output is blank.
    auto all = out;
    for (auto& l : lines_of(run->err)) all.push_back(std::move(l));
    auto detail = first_nonempty_line(all);
    return fail("o VSS não devolveu um snapshot para {}: ({})", *letter, detail ? *detail : "sem detalhe");
}

Status vss_delete_snapshot(std::string_view id) {
    std::string trimmed(trim_unicode(id));
    if (!is_braced_guid(trimmed)) return fail("ID de snapshot VSS inválido: {}", trimmed);
    // When no snapshot has this id the script does nothing and still succeeds, so deleting one
    // that is already gone counts as done.
    auto ps = platform::run(powershell("$s = Get-CimInstance -ClassName Win32_ShadowCopy -Filter \"ID='" + trimmed +
                                       "'\" -ErrorAction SilentlyContinue; if ($s) { $s | Remove-CimInstance }"));
    // A PowerShell that cannot start and one that fails both fall through to vssadmin, and only
    // the vssadmin failure is reported.
    if (ps.has_value() && ps->success()) return {};
    platform::Command cmd;
    cmd.program = "vssadmin";
    cmd.args = {"delete", "shadows", "/shadow=" + trimmed, "/quiet"};
    cmd.window = platform::Window::Hidden;
    auto va = platform::run(cmd);
    if (!va.has_value()) return fail(std::move(va.error()).context("removendo snapshot VSS"));
    if (va->success()) return {};
    return fail("não consegui remover o snapshot VSS {}: {}", trimmed, trim_unicode(utf8_lossy(va->err)));
}

}  // namespace kibrax::image
